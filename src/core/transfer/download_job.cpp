#include "core/transfer/download_job.h"

#include "core/transfer/download_space.h"
#include "core/functions.h"
#include "core/peer/secure_client.h"
#include "core/transfer/kept_connections.h"
#include "core/transfer/resume.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace vantrel {

namespace {

// Reads of the socket are capped at this, and so is what the socket buffers ahead of us.
constexpr qint64 kPiece = 1 << 20;
// A reply head beyond this is not one of a file; our own server sends well under 1 KiB.
constexpr qint64 kMaxReplyHead = 64 * 1024;
// A path with nothing there, a folder or a refused one is answered with a small JSON status
// object, not an error status. A reply this small without file headers is held until it ends to
// tell the two apart; a larger one is a file from its first byte (so no file is ever buffered).
constexpr qsizetype kMaxStatusReply = 1 << 20;
// The body is gathered into writes of this size: a fast link delivers it in socket-sized
// pieces, and a write per piece costs more than the copy. Not larger: at 1 MiB the gathered
// bytes leave the CPU's cache before they are written, and a download ran at half the speed.
constexpr qsizetype kWriteChunk = 256 << 10;

// The message for a listing status that came back in place of a file; empty for any other body.
QString statusReplyMessage(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject()) return QString();
    const QString status = doc.object().value(QStringLiteral("status")).toString();
    if (status == QLatin1String("error")) return QStringLiteral("nothing at that path on the peer");
    if (status == QLatin1String("accessDenied")) return QStringLiteral("access denied");
    if (status == QLatin1String("directory")) return QStringLiteral("is a folder");
    return QString();
}

// The reader names what was wrong ("malformed reply (bad chunk)"); the user is told whose reply.
QString malformedText(const QString &fault)
{
    static const QLatin1String kReaderWords("malformed reply");
    const QString what
        = fault.startsWith(kReaderWords) ? fault.mid(kReaderWords.size()) : QStringLiteral(" (%1)").arg(fault);
    return QStringLiteral("malformed reply from the peer") + what;
}

} // namespace

DownloadJob::DownloadJob(QUrl url, std::optional<SecureOffer> pin, QFile *part, QList<qint64> existing,
    std::function<void(int)> onProgress, std::function<void(qint64, qint64)> onBytes, qint64 offset,
    QByteArray lastModified)
    : m_url(std::move(url))
    , m_pin(std::move(pin))
    , m_part(part)
    , m_offset(offset)
    , m_ifRange(std::move(lastModified))
    , m_existing(std::move(existing))
    , m_onProgress(std::move(onProgress))
    , m_onBytes(std::move(onBytes))
{
}

DownloadJob::~DownloadJob()
{
    if (m_socket) m_socket->deleteLater();
}

void DownloadJob::setResumable(QString name, qint64 size)
{
    m_describeAs = std::move(name);
    m_knownSize = size;
}

void DownloadJob::start()
{
    m_limits = downloadLimits();
    newReader();
    m_folder = QFileInfo(m_part->fileName()).absolutePath();
    m_budget = freeBytesOf(m_folder) - m_limits.spaceMargin;

    m_head.setSingleShot(true);
    m_head.setInterval(m_limits.head);
    connect(&m_head, &QTimer::timeout, this, [this] {
        // Silence is a stall, worth another try; a head that drips in is a peer holding the
        // queue, and is not tried again.
        const QString error = QStringLiteral("no complete reply head within %1 ms").arg(m_head.interval());
        if (m_received == 0)
            failOnNetwork(error);
        else
            fail(error);
    });
    // Restarting a timer on every read costs more than the read on a fast link; instead the
    // timer checks when it fires and waits out the rest of the limit from the last byte.
    m_idleLimitMs = transferIdleLimitMs();
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_idleLimitMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        const qint64 quiet = m_lastByte.elapsed();
        if (quiet < m_idleLimitMs) {
            m_idle.start(int(m_idleLimitMs - quiet));
            return;
        }
        failOnNetwork(QStringLiteral("no data received for %1 ms").arg(m_idleLimitMs));
    });
    m_floor.setInterval(m_limits.floorWindow);
    connect(&m_floor, &QTimer::timeout, this, [this] {
        const qint64 wanted = m_limits.floorBytesPerSecond * m_limits.floorWindow.count() / 1000;
        if (m_received - m_receivedAtWindow < wanted) {
            // Not tried again: a peer that drips bytes is holding the queue, not losing the link.
            fail(QStringLiteral("the peer sent %1 bytes in %2 ms, under %3 bytes/s")
                     .arg(m_received - m_receivedAtWindow)
                     .arg(m_limits.floorWindow.count())
                     .arg(m_limits.floorBytesPerSecond));
            return;
        }
        m_receivedAtWindow = m_received;
    });

    // From the address this device announces, as every request to a peer: the peer checks
    // requests by the address it sees.
    m_to = peerDestination(m_url.host(), quint16(m_url.port(80)), m_pin);
    m_key = keptConnectionKey(m_to, m_pin);
    m_head.start();
    m_lastByte.start();
    m_idle.start();
    m_floor.start();
    m_socket = KeptConnections::instance()->take(m_key);
    m_reused = m_socket != nullptr;
    if (m_reused) {
        attach();
        sendRequest();
    } else {
        connectFresh();
    }
}

void DownloadJob::cancel()
{
    finish({DownloadOutcome::Cancelled, {}, QStringLiteral("cancelled")});
}

// --- The connection ---------------------------------------------------------------------------

void DownloadJob::connectFresh()
{
    // Connecting (and over TLS the handshake) counts toward the head's limit, which runs from
    // the request; the dialer's own limit is the same, so a silent address ends by either.
    m_dialer = http::Dialer::open(m_to, m_limits.head, this);
    connect(m_dialer, &http::Dialer::ready, this, [this] {
        m_socket = m_dialer->takeSocket();
        m_dialer->deleteLater();
        m_dialer = nullptr;
        m_socket->setReadBufferSize(kPiece);
        attach();
        sendRequest();
    });
    connect(m_dialer, &http::Dialer::failed, this, [this] {
        const http::Dialer::Failure failure = m_dialer->failure();
        const QString text = m_dialer->failureText();
        m_dialer->deleteLater();
        m_dialer = nullptr;
        // Another certificate than the pinned one is a device we never paired with; not a byte
        // of the request went out, and trying again cannot change that.
        if (failure == http::Dialer::Failure::WrongPeer)
            fail(identityChangedMessage());
        else
            failOnNetwork(text);
    });
}

// Reads the reply on the socket, whether connected just now or kept from an earlier reply.
void DownloadJob::attach()
{
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { readAvailable(); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { readAvailable(true); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The peer closing after its reply is how a reply without a length ends.
        if (error == QAbstractSocket::RemoteHostClosedError)
            readAvailable(true);
        else if (!retryFresh())
            failOnNetwork(m_socket->errorString());
    });
}

void DownloadJob::sendRequest()
{
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (m_url.hasQuery()) target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    // HTTP/1.1 keeps the connection open after the reply unless the peer says otherwise, so
    // the next download from this peer can use it.
    m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + m_url.host(QUrl::FullyEncoded).toLatin1() + ':'
        + QByteArray::number(m_to.port) + "\r\n" + rangeFields() + "\r\n");
}

QByteArray DownloadJob::rangeFields() const
{
    if (m_offset <= 0) return {};
    return "Range: bytes=" + QByteArray::number(m_offset) + "-\r\nIf-Range: " + m_ifRange + "\r\n";
}

// A kept connection may have been closed by the peer just as this request went out, or may
// carry the tail of an earlier reply that overran its length: either way this request got
// no reply of its own, and it is sent once more on a new connection. Not a peer failure.
bool DownloadJob::retryFresh()
{
    if (!m_reused || m_done || m_headSeen) return false;
    m_reused = false;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
    m_received = 0;
    m_receivedAtWindow = 0;
    m_beyond = false;
    newReader();
    m_head.start();
    m_lastByte.start();
    connectFresh();
    return true;
}

void DownloadJob::newReader()
{
    m_reader = std::make_unique<http::ReplyReader>(http::ReplyCaps {kMaxReplyHead, -1});
    m_reader->setSink([this](const char *data, std::size_t size) { return deliver(data, size); });
}

// --- The reply --------------------------------------------------------------------------------

void DownloadJob::readAvailable(bool atEnd)
{
    if (m_done || !m_socket) return;
    while (!m_done && m_socket->bytesAvailable() > 0) {
        // The rest of a body of known length needs no parsing: it goes from the socket straight
        // into the write chunk.
        const std::optional<quint64> rest = m_headSeen && !m_holding ? m_reader->directRest() : std::nullopt;
        if (rest) {
            if (!readDirect(*rest)) return;
            continue;
        }
        const QByteArray piece = m_socket->read(kPiece);
        if (piece.isEmpty()) break;
        m_received += piece.size();
        m_lastByte.start();
        if (!feed(piece)) return;
    }
    if (!m_done && atEnd) endOfInput();
}

// Reads body bytes of a known length into the write chunk; false once the job has ended.
bool DownloadJob::readDirect(quint64 rest)
{
    const qint64 left = qint64(std::min<quint64>(rest, std::numeric_limits<qint64>::max()));
    const qint64 want = std::min<qint64>(left, kWriteChunk - m_out.size());
    if (!fits(m_written + want)) return fail(notEnoughSpaceMessage());
    const qsizetype at = m_out.size();
    // Room for the chunk, or for the whole rest of a smaller file.
    const qsizetype room = qsizetype(std::min<qint64>(kWriteChunk, at + left));
    if (m_out.capacity() < room) m_out.reserve(room);
    m_out.resize(at + want);
    const qint64 n = m_socket->read(m_out.data() + at, want);
    m_out.resize(at + std::max<qint64>(n, 0));
    if (n <= 0) return n < 0 ? failOnNetwork(m_socket->errorString()) : false;
    m_received += n;
    m_lastByte.start();
    m_body += n;
    m_reader->tookDirectly(quint64(n));
    if (!taken(n)) return false;
    if (m_reader->state() == http::ReplyReader::State::Done) {
        complete();
        return false;
    }
    return true;
}

// Offers bytes off the socket to the reader; false once the job has ended.
bool DownloadJob::feed(const QByteArray &piece)
{
    const qsizetype took = m_reader->feed(piece);
    if (m_done) return false; // the body ended the job (a full disk, a file already there)
    const http::ReplyReader::State state = m_reader->state();
    // A head whose reply has no body byte in this piece (or none at all) is looked at here; any
    // other is looked at before its first body byte is taken (deliver).
    if (state != http::ReplyReader::State::Head && m_reader->headDone() && !m_headSeen && !onHead()) return false;
    switch (state) {
    case http::ReplyReader::State::Head:
    case http::ReplyReader::State::Body:
        return true;
    case http::ReplyReader::State::Done:
        m_beyond = took < piece.size();
        complete();
        return false;
    case http::ReplyReader::State::Failed:
        return readerFailed();
    }
    return true;
}

void DownloadJob::endOfInput()
{
    if (!m_reader->headDone()) {
        if (m_received == 0 && retryFresh()) return;
        failOnNetwork(QStringLiteral("the peer closed the connection before replying"));
        return;
    }
    m_reader->endOfInput();
    if (m_reader->state() == http::ReplyReader::State::Done) {
        complete();
        return;
    }
    if (m_done) return;
    if (m_length >= 0)
        failOnNetwork(QStringLiteral("the body ended after %1 of %2 bytes").arg(m_body).arg(m_length));
    else
        failOnNetwork(QStringLiteral("the reply was cut short"));
}

// The reader refused the reply; false, the job has ended.
bool DownloadJob::readerFailed()
{
    const QString fault = m_reader->faultText();
    switch (m_reader->fault()) {
    case http::ReplyReader::Fault::HeadTooLarge:
        return fail(QStringLiteral("reply head too large"));
    case http::ReplyReader::Fault::CutShort:
        return failOnNetwork(fault);
    default:
        // On a kept connection, bytes before any head of ours are no reply to this request.
        if (retryFresh()) return false;
        return fail(malformedText(fault));
    }
}

// One decoded piece of the body.
bool DownloadJob::deliver(const char *data, std::size_t size)
{
    if (m_done) return false;
    if (!m_headSeen && !onHead()) return false;
    m_body += qint64(size);
    if (m_holding) {
        m_held.append(data, qsizetype(size));
        if (m_held.size() <= kMaxStatusReply) return true;
        m_holding = false;
        if (!write(m_held.constData(), m_held.size())) return false;
        m_held.clear();
        return true;
    }
    return write(data, qint64(size));
}

bool DownloadJob::onHead()
{
    m_headSeen = true;
    m_head.stop();
    const int status = m_reader->status();
    m_lastModified = m_reader->field("Last-Modified");
    const std::optional<quint64> framed = m_reader->contentLength();
    if (status == 206 && m_offset > 0) {
        // Only the rest of the very file that was kept may be appended, framed as exactly the
        // bytes it names; anything else would splice two different files into one, or count
        // a short body as the whole rest.
        const std::optional<ContentRange> range
            = m_reader->hasField("Content-Range") ? parseContentRange(m_reader->field("Content-Range")) : std::nullopt;
        const RangeAsked asked {m_offset, m_knownSize > 0 ? m_knownSize : -1, m_ifRange};
        if (!partialReplyFits(asked, range, framed, m_lastModified)) {
            m_misfit = true;
            return fail(QStringLiteral("the peer's part of the file does not continue the bytes kept"));
        }
        m_resumed = true;
        m_written = m_offset;
        m_body = m_offset;
        m_budget += m_offset; // those bytes are on the disk already
        m_length = range->size;
    } else if (status == 200) {
        // A peer without ranges, or a file that changed since: the whole file, from byte 0.
        if (m_offset > 0 && (!m_part->resize(0) || !m_part->seek(0))) return fail(m_part->errorString());
        m_offset = 0;
        m_whole = true;
        if (framed)
            m_length = *framed > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                             : qint64(*framed);
    } else {
        m_refused = true;
        return fail(QStringLiteral("the peer replied with status %1").arg(status));
    }
    if (m_length >= 0 && m_existing.contains(m_length)) {
        finish({DownloadOutcome::Present, {}, {}});
        return false;
    }
    if (m_length >= 0 && !fits(m_length)) return fail(notEnoughSpaceMessage());
    // A part file written to already now holds this reply's version (a 200 emptied it).
    if (m_part->isOpen()) describe();
    const bool fileHeaders = m_reader->hasField("Accept-Ranges") || m_reader->hasField("Last-Modified");
    m_holding = !m_resumed && !fileHeaders && (m_length < 0 || m_length <= kMaxStatusReply);
    return true;
}

// Keeps beside the part file what a later attempt, after a restart too, needs to go on from
// it: the target and the version its bytes are of (how many are whole is the part file's
// length, as it is written in order). A part that cannot be resumed loses its description,
// so a restart starts it over.
void DownloadJob::describe()
{
    if (m_describeAs.isEmpty() || !m_part->isOpen()) return;
    if (m_lastModified.isEmpty() || m_length <= 0
        || !writePartInfo(m_part->fileName(), {m_describeAs, m_length, m_lastModified}))
        QFile::remove(partInfoPath(m_part->fileName()));
}

// --- The body on the disk ---------------------------------------------------------------------

// Whether `bytes` in all fit in the part file; on the estimate first, then on the system's
// own figure (taking back what this job already wrote).
bool DownloadJob::fits(qint64 bytes)
{
    if (bytes <= m_budget) return true;
    if (m_budgetFresh) return false;
    m_budgetFresh = true;
    m_budget = freeBytesOf(m_folder, true) - m_limits.spaceMargin + m_onDisk + (m_resumed ? m_offset : 0);
    return bytes <= m_budget;
}

bool DownloadJob::write(const char *data, qint64 size)
{
    if (!fits(m_written + size)) {
        fail(notEnoughSpaceMessage());
        return false;
    }
    m_out.append(data, size);
    return taken(size);
}

// Counts `size` more body bytes gathered in m_out, writing them out once there is a chunk.
bool DownloadJob::taken(qint64 size)
{
    m_written += size;
    if (m_out.size() >= kWriteChunk && !flushOut()) return false;
    report();
    return true;
}

// Tells the caller the body bytes gathered so far.
void DownloadJob::report()
{
    const qint64 bytes = m_written;
    if (m_onBytes) m_onBytes(bytes, m_length);
    if (m_length > 0 && m_onProgress) {
        const int percent = int(bytes * 100 / m_length);
        if (percent != m_lastPercent) {
            m_lastPercent = percent;
            m_onProgress(percent);
        }
    }
}

// Writes the gathered body bytes; on a failure m_written drops to what is on the disk.
bool DownloadJob::writeOut(QString *error)
{
    if (m_out.isEmpty()) return true;
    // The part file is made only once a body outgrows one write chunk (or a failure keeps
    // what came): a small file goes from memory to its target at once, without a hidden
    // file made, renamed and its mode set for every one of a thousand files.
    if (!m_part->isOpen()) {
        if (!m_part->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
            if (error) *error = m_part->errorString();
            m_written = m_resumed ? m_offset : 0;
            m_out.resize(0);
            return false;
        }
        describe();
    }
    const qint64 n = m_part->write(m_out.constData(), m_out.size());
    if (n > 0) m_onDisk += n;
    const bool whole = n == m_out.size();
    if (!whole) {
        const int code = errno;
        if (error) *error = writeFailure(code, m_part->errorString());
        m_written = (m_resumed ? m_offset : 0) + m_onDisk;
    }
    m_out.resize(0); // keeps its room for the next chunk
    return whole;
}

bool DownloadJob::flushOut()
{
    QString error;
    return writeOut(&error) || fail(error);
}

// --- The end ----------------------------------------------------------------------------------

void DownloadJob::complete()
{
    if (m_done) return;
    // Bytes beyond the reply (no second request was sent) mean the peer lied about its
    // length, and the body cannot be trusted either.
    if (m_beyond || (m_socket && m_socket->bytesAvailable() > 0)) {
        fail(QStringLiteral("malformed reply from the peer (more bytes than its length)"));
        return;
    }
    // The connection can carry the next download when the reply ended where its framing said
    // and the peer keeps it open.
    m_keepable = m_reader->keepAlive() && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    if (m_holding) {
        const QString status = statusReplyMessage(m_held);
        if (!status.isEmpty()) {
            fail(status);
            return;
        }
        if (!write(m_held.constData(), m_held.size())) return;
        m_held.clear();
    }
    if (m_length < 0 && m_existing.contains(m_written)) {
        finish({DownloadOutcome::Present, {}, {}});
        return;
    }
    // A whole body still in memory is written to its target by the caller.
    if (!m_part->isOpen()) {
        finish({DownloadOutcome::Saved, {}, {}});
        return;
    }
    if (!flushOut()) return;
    if (!m_part->flush()) {
        const int error = errno;
        fail(writeFailure(error, m_part->errorString()));
        return;
    }
    finish({DownloadOutcome::Saved, {}, {}});
}

// A failure of the link or of the peer's presence (refused, reset, unreachable, silent,
// cut short), which trying again later may get past; a peer's answer never is one.
bool DownloadJob::failOnNetwork(const QString &error)
{
    m_retryable = true;
    return fail(error);
}

bool DownloadJob::fail(const QString &error)
{
    finish({DownloadOutcome::Failed, {}, error});
    return false;
}

void DownloadJob::finish(DownloadOutcome outcome)
{
    if (m_done) return;
    // Every download ends here, so here is where a file is held to the size its peer
    // declared: whatever the framing let through, a file short of it (or past it) must never
    // take its name.
    if (outcome.kind == DownloadOutcome::Saved && m_length >= 0 && m_written != m_length) {
        m_retryable = true;
        outcome = {DownloadOutcome::Failed, {},
            QStringLiteral("only %1 of the %2 bytes of the file arrived").arg(m_written).arg(m_length)};
    }
    m_done = true;
    m_head.stop();
    m_idle.stop();
    m_floor.stop();
    if (m_dialer) {
        m_dialer->disconnect(this);
        m_dialer->deleteLater(); // with the connection it was opening
        m_dialer = nullptr;
    }
    // What arrived before a failure stays in the part file for a resume.
    if (outcome.kind != DownloadOutcome::Cancelled && bodyTaken()
        && (outcome.kind != DownloadOutcome::Saved || m_part->isOpen()))
        writeOut(nullptr);
    if (outcome.kind == DownloadOutcome::Saved && !m_part->isOpen()) m_inMemory = std::exchange(m_out, QByteArray());
    m_fetched = bodyTaken() ? m_written - (m_resumed ? m_offset : 0) : 0;
    m_out = QByteArray();
    noteWritten(m_folder, m_onDisk);
    m_outcome = std::move(outcome);
    m_outcome.retryable = m_outcome.kind == DownloadOutcome::Failed && m_retryable;
    if (m_socket) {
        m_socket->disconnect(this);
        if (m_keepable && m_outcome.kind != DownloadOutcome::Cancelled) {
            KeptConnections::instance()->keep(m_key, m_socket, m_limits.keepIdle);
            m_socket = nullptr;
        } else {
            m_socket->abort();
        }
    }
    Q_EMIT done();
}

} // namespace vantrel
