#include "utils/download.h"
#include "http/sink_body.h"

#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/secure_client.h"
#include "utils/resume.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// What a failed write of a download tells the user: a full disk in words of its own, anything
// else as the file system put it.
QString writeFailure(int code, const QString &otherwise)
{
    return code == ENOSPC || code == EDQUOT ? notEnoughSpaceMessage() : otherwise;
}

int s_transferIdleLimitMs = 30000;
DownloadLimits s_limits;

const QString kDownloadClue = QStringLiteral("functions > downloadUrl()");

// Reads of the socket are capped at this, and so is what Qt buffers ahead of us.
constexpr qint64 kPiece = 1 << 20;
// A reply head beyond this is not one of a file; our own server sends well under 1 KiB.
constexpr std::uint32_t kMaxReplyHead = 64 * 1024;
// Bytes the parser may leave unconsumed (a chunk-size line being read). A chunk header is a
// few bytes; anything longer is a peer trying to make us hold it.
constexpr qsizetype kMaxPending = 64 * 1024;
// A path with nothing there, a folder or a refused one is answered with a small JSON status
// object, not an error status. A reply this small without file headers is held until it ends to
// tell the two apart; a larger one is a file from its first byte (so no file is ever buffered).
constexpr qsizetype kMaxStatusReply = 1 << 20;
// Numbered names tried beside an existing file before the download gives up.
constexpr int kMaxNumberedNames = 1000;
// The body is gathered into writes of this size: a fast link delivers it in socket-sized
// pieces, and a write per piece costs more than the copy. Not larger: at 1 MiB the gathered
// bytes leave the CPU's cache before they are written, and a download ran at half the speed.
constexpr qsizetype kWriteChunk = 256 << 10;
// The system's free-space figure is asked for again after this long. In between, a queue of
// small files uses the last figure less what it wrote, instead of a statfs per file; a file
// that would not fit on the estimate asks again before it is refused.
constexpr qint64 kFreeSpaceFreshMs = 2000;
// Hidden names tried for a new temporary file before the download gives up.
constexpr int kMaxTemporaryNames = 100;

qint64 systemFreeBytes(const QString &folder)
{
    if (s_limits.freeBytes) return s_limits.freeBytes(folder);
    QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : std::numeric_limits<qint64>::max();
}

struct FreeSpaceFigure
{
    QString folder;
    qint64 bytes = 0;
    QElapsedTimer age;
};
FreeSpaceFigure s_freeSpace;

// Free bytes in `folder`: the system's figure when it is old or `fresh` is asked for, else the
// last one less what was written there since.
qint64 freeBytesOf(const QString &folder, bool fresh = false)
{
    if (fresh || s_freeSpace.folder != folder || !s_freeSpace.age.isValid()
        || s_freeSpace.age.elapsed() > kFreeSpaceFreshMs) {
        s_freeSpace.folder = folder;
        s_freeSpace.bytes = systemFreeBytes(folder);
        s_freeSpace.age.start();
    }
    return s_freeSpace.bytes;
}

void noteWritten(const QString &folder, qint64 bytes)
{
    if (bytes > 0 && s_freeSpace.folder == folder && s_freeSpace.bytes != std::numeric_limits<qint64>::max())
        s_freeSpace.bytes -= bytes;
}

// Connections left open after a whole reply, at most one idle per peer (host and port, and for a
// pinned peer the pin its certificate was checked against): a
// queue of small files from one peer then pays for one TCP handshake, not one per file. An
// idle connection that the peer closes, or that receives anything, is dropped; so is one idle
// for longer than DownloadLimits::keepIdle.
class KeptConnections : public QObject
{
public:
    static KeptConnections *instance()
    {
        static QPointer<KeptConnections> pool;
        if (!pool) pool = new KeptConnections(QCoreApplication::instance());
        return pool;
    }

    // The idle connection to `peer`, now the caller's; nullptr when there is none.
    QTcpSocket *take(const QString &peer)
    {
        QTcpSocket *socket = m_kept.take(peer);
        if (!socket) return nullptr;
        release(socket);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) return socket;
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }

    void keep(const QString &peer, QTcpSocket *socket, std::chrono::milliseconds idle)
    {
        if (QTcpSocket *older = m_kept.take(peer)) {
            release(older);
            older->abort();
            older->deleteLater();
        }
        socket->disconnect();
        socket->setParent(this);
        m_kept.insert(peer, socket);
        const auto drop = [this, peer, socket] {
            if (m_kept.value(peer) != socket) return;
            m_kept.remove(peer);
            release(socket);
            socket->abort();
            socket->deleteLater();
        };
        connect(socket, &QTcpSocket::readyRead, this, drop);
        connect(socket, &QTcpSocket::disconnected, this, drop);
        connect(socket, &QTcpSocket::errorOccurred, this, drop);
        auto *timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("keepIdle"));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, drop);
        timer->start(idle);
    }

    void closeAll()
    {
        const auto kept = std::exchange(m_kept, {});
        for (QTcpSocket *socket : kept) {
            release(socket);
            socket->abort();
            socket->deleteLater();
        }
    }

private:
    using QObject::QObject;

    void release(QTcpSocket *socket)
    {
        socket->disconnect(this);
        delete socket->findChild<QTimer *>(QStringLiteral("keepIdle"), Qt::FindDirectChildrenOnly);
        socket->setParent(nullptr);
    }

    QHash<QString, QTcpSocket *> m_kept;
};

// "name.ext" -> "name (n).ext"; a leading dot is part of the name, not an extension.
QString numberedName(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString file = info.fileName();
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? file.left(dot) : file;
    const QString ext = dot > 0 ? file.mid(dot) : QString();
    return info.path() + QLatin1Char('/') + base + QStringLiteral(" (%1)").arg(n) + ext;
}

// Characters that would cut the name (NUL) or make it lie on a terminal (controls).
bool hasControlCharacters(const QString &name)
{
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) return true;
    }
    return false;
}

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

// One GET over a socket of its own, fed through Beast's response parser: it holds the peer to
// the framing it announced (Content-Length or valid chunks), which a general client let pass
// (a broken chunk size read as the end of an empty body).
class DownloadJob : public QObject
{
    Q_OBJECT
public:
    // `part` receives the body; `existing` are the sizes of files that would make this download
    // a repeat (checked against the reply's length as soon as the head arrives).
    // With `offset` > 0 the part file already holds that many bytes of the version dated
    // `lastModified`, and only the rest is asked for.
    // With a `pin` the request goes over TLS to the pin's port, and only once the peer has
    // presented the pinned certificate.
    DownloadJob(QUrl url, std::optional<SecureOffer> pin, QFile *part, QList<qint64> existing,
        std::function<void(int)> onProgress, std::function<void(qint64, qint64)> onBytes, qint64 offset = 0,
        QByteArray lastModified = {})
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

    ~DownloadJob() override
    {
        if (m_socket) m_socket->deleteLater();
    }

    // Makes the part file resumable after a restart: its description (PartInfo) names the
    // target `name` and the version its bytes are of. `size` is what the bytes kept belong to,
    // which a 206 must name again (0 when nothing is kept). Before start().
    void setResumable(QString name, qint64 size)
    {
        m_describeAs = std::move(name);
        m_knownSize = size;
    }

    void start()
    {
        m_limits = s_limits;
        resetParser();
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

        m_peer = m_url.host() + QLatin1Char(':') + QString::number(port());
        if (m_pin) m_peer += QLatin1Char('/') + QString::fromLatin1(m_pin->digest.toHex());
        m_head.start();
        m_lastByte.start();
        m_idle.start();
        m_floor.start();
        m_socket = KeptConnections::instance()->take(m_peer);
        m_reused = m_socket != nullptr;
        if (m_reused) {
            wire(true);
            sendRequest();
        } else {
            connectFresh();
        }
    }
    bool isDone() const { return m_done; }
    // The reply's Last-Modified date, which a later attempt names in If-Range; empty when the
    // reply had none (and so cannot be resumed safely).
    const QByteArray &lastModified() const { return m_lastModified; }
    // Whether this reply's body went into the part file: a whole file (200) or the fitting rest
    // (206). Until then, and after a refusal, the part file holds what it held before.
    bool bodyTaken() const { return m_resumed || m_whole; }
    // Bytes the part file holds whole from its start now.
    qint64 written() const { return bodyTaken() ? m_written : m_offset; }
    // The size the reply declared for the whole file; -1 when it declared none.
    qint64 declaredSize() const { return m_length; }
    // Body bytes this job put in the part file.
    qint64 fetched() const { return m_fetched; }
    // The peer answered the range with a part that does not continue the part file.
    bool rangeMisfit() const { return m_misfit; }
    // The peer answered with a status other than a file's (403 after it forgot this device).
    bool refused() const { return m_refused; }
    // Whether the last attempt appended to what was kept.
    bool resumed() const { return m_resumed; }
    const DownloadOutcome &outcome() const { return m_outcome; }
    void cancel() { finish({DownloadOutcome::Cancelled, {}, QStringLiteral("cancelled")}); }
    // A Saved body that never needed the part file (it never outgrew one write chunk), for the
    // caller to write to the target; empty otherwise (an empty file has no part file either).
    QByteArray takeBody() { return std::exchange(m_inMemory, QByteArray()); }
    // For a Present outcome: the size that matched one of the existing files.
    qint64 matchedSize() const { return m_length >= 0 ? m_length : m_written; }

    // One decoded piece of the body.
    bool deliver(const char *data, std::size_t size)
    {
        if (m_done) return false;
        m_body += size;
        if (m_holding) {
            m_held.append(data, size);
            if (m_held.size() <= kMaxStatusReply) return true;
            m_holding = false;
            if (!write(m_held.constData(), m_held.size())) return false;
            m_held.clear();
            return true;
        }
        return write(data, size);
    }

Q_SIGNALS:
    void done();

private:
    using Parser = bhttp::response_parser<http::SinkBody<DownloadJob>>;

    // Whether `bytes` in all fit in the part file; on the estimate first, then on the system's
    // own figure (taking back what this job already wrote).
    bool fits(qint64 bytes)
    {
        if (bytes <= m_budget) return true;
        if (m_budgetFresh) return false;
        m_budgetFresh = true;
        m_budget = freeBytesOf(m_folder, true) - m_limits.spaceMargin + m_onDisk + (m_resumed ? m_offset : 0);
        return bytes <= m_budget;
    }

    bool write(const char *data, qint64 size)
    {
        if (!fits(m_written + size)) {
            fail(notEnoughSpaceMessage());
            return false;
        }
        m_out.append(data, size);
        return taken(size);
    }

    // Counts `size` more body bytes gathered in m_out, writing them out once there is a chunk.
    bool taken(qint64 size)
    {
        m_written += size;
        if (m_out.size() >= kWriteChunk && !flushOut()) return false;
        report();
        return true;
    }

    // Tells the caller the body bytes gathered so far.
    void report()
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

    void readAvailable(bool atEnd = false)
    {
        if (m_done) return;
        while (!m_done && m_socket->bytesAvailable() > 0) {
            if (m_direct > 0) {
                if (!readDirect()) return;
                continue;
            }
            const QByteArray piece = m_socket->read(kPiece);
            m_received += piece.size();
            m_lastByte.start();
            m_pending += piece;
            if (!feed()) return;
            // The rest of a body of known length needs no parsing: it goes from the socket
            // straight into the write chunk.
            if (m_headSeen && !m_holding && m_pending.isEmpty() && !m_parser->chunked()) {
                if (const auto left = m_parser->content_length_remaining(); left && *left > 0)
                    m_direct = qint64(std::min<std::uint64_t>(*left, std::numeric_limits<qint64>::max()));
            }
        }
        if (m_done || !atEnd) return;
        if (m_direct > 0) {
            failOnNetwork(QStringLiteral("the body ended after %1 of %2 bytes").arg(m_body).arg(m_length));
            return;
        }
        if (!m_parser->is_header_done()) {
            if (m_received == 0 && retryFresh()) return;
            failOnNetwork(QStringLiteral("the peer closed the connection before replying"));
            return;
        }
        beast::error_code ec;
        m_parser->put_eof(ec);
        if (ec || !m_parser->is_done()) {
            if (m_length >= 0)
                failOnNetwork(QStringLiteral("the body ended after %1 of %2 bytes").arg(m_body).arg(m_length));
            else
                failOnNetwork(QStringLiteral("the reply was cut short"));
            return;
        }
        complete();
    }

    // Reads body bytes of a known length into the write chunk; false once the job has ended.
    bool readDirect()
    {
        const qint64 want = std::min<qint64>(m_direct, kWriteChunk - m_out.size());
        if (!fits(m_written + want)) return fail(notEnoughSpaceMessage());
        const qsizetype at = m_out.size();
        // Room for the chunk, or for the whole rest of a smaller file.
        const qsizetype room = qsizetype(std::min<qint64>(kWriteChunk, at + m_direct));
        if (m_out.capacity() < room) m_out.reserve(room);
        m_out.resize(at + want);
        const qint64 n = m_socket->read(m_out.data() + at, want);
        m_out.resize(at + std::max<qint64>(n, 0));
        if (n <= 0) return n < 0 ? failOnNetwork(m_socket->errorString()) : false;
        m_received += n;
        m_lastByte.start();
        m_body += n;
        m_direct -= n;
        if (!taken(n)) return false;
        if (m_direct == 0) {
            complete();
            return false;
        }
        return true;
    }

    // Offers the unparsed bytes to the parser; false once the job has ended.
    bool feed()
    {
        try {
            while (!m_done && !m_pending.isEmpty()) {
                beast::error_code ec;
                const std::size_t n = m_parser->put(
                    boost::asio::const_buffer(m_pending.constData(), std::size_t(m_pending.size())), ec);
                m_pending.remove(0, qsizetype(n));
                if (m_done) return false;
                if (ec == bhttp::error::need_more) break;
                if (ec == bhttp::error::header_limit) return fail(QStringLiteral("reply head too large"));
                if (ec && retryFresh()) return false;
                if (ec)
                    return fail(
                        QStringLiteral("malformed reply from the peer (%1)").arg(QString::fromStdString(ec.message())));
                if (m_parser->is_header_done() && !m_headSeen && !onHead()) return false;
                if (m_parser->is_done()) {
                    complete();
                    return false;
                }
            }
        } catch (const std::exception &e) {
            // Beast's field store throws on a trailer field beyond its size limits.
            return fail(QStringLiteral("malformed reply from the peer (%1)").arg(QString::fromUtf8(e.what())));
        }
        if (m_pending.size() > kMaxPending) return fail(QStringLiteral("malformed reply from the peer"));
        return true;
    }

    bool onHead()
    {
        m_headSeen = true;
        m_head.stop();
        const auto &message = m_parser->get();
        const int status = message.result_int();
        if (const auto it = message.find(bhttp::field::last_modified); it != message.end())
            m_lastModified = QByteArray(it->value().data(), qsizetype(it->value().size()));
        if (status == 206 && m_offset > 0) {
            // Only the rest of the very file that was kept may be appended, framed as exactly the
            // bytes it names; anything else would splice two different files into one, or count
            // a short body as the whole rest.
            const auto it = message.find(bhttp::field::content_range);
            const std::optional<ContentRange> range = it == message.end()
                ? std::nullopt
                : parseContentRange(QByteArrayView(it->value().data(), qsizetype(it->value().size())));
            const RangeAsked asked {m_offset, m_knownSize > 0 ? m_knownSize : -1, m_ifRange};
            if (!partialReplyFits(asked, range, framedLength(), m_lastModified)) {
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
            if (const auto length = m_parser->content_length()) {
                m_length = *length > std::uint64_t(std::numeric_limits<qint64>::max())
                    ? std::numeric_limits<qint64>::max()
                    : qint64(*length);
            }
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
        const bool fileHeaders = message.find(bhttp::field::accept_ranges) != message.end()
            || message.find(bhttp::field::last_modified) != message.end();
        m_holding = !m_resumed && !fileHeaders && (m_length < 0 || m_length <= kMaxStatusReply);
        m_parser->eager(true);
        return true;
    }

    // Keeps beside the part file what a later attempt, after a restart too, needs to go on from
    // it: the target and the version its bytes are of (how many are whole is the part file's
    // length, as it is written in order). A part that cannot be resumed loses its description,
    // so a restart starts it over.
    void describe()
    {
        if (m_describeAs.isEmpty() || !m_part->isOpen()) return;
        if (m_lastModified.isEmpty() || m_length <= 0
            || !writePartInfo(m_part->fileName(), {m_describeAs, m_length, m_lastModified}))
            QFile::remove(partInfoPath(m_part->fileName()));
    }

    // Writes the gathered body bytes; on a failure m_written drops to what is on the disk.
    bool writeOut(QString *error)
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

    bool flushOut()
    {
        QString error;
        return writeOut(&error) || fail(error);
    }

    void complete()
    {
        if (m_done) return;
        // The connection can carry the next download when the reply ended where its framing said
        // and the peer keeps it open.
        // Bytes beyond the reply (no second request was sent) mean the peer lied about its
        // length, and the body cannot be trusted either.
        if (!m_pending.isEmpty() || (m_socket && m_socket->bytesAvailable() > 0)) {
            fail(QStringLiteral("malformed reply from the peer (more bytes than its length)"));
            return;
        }
        m_keepable = m_parser->keep_alive() && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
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
    bool failOnNetwork(const QString &error)
    {
        m_retryable = true;
        return fail(error);
    }

    bool fail(const QString &error)
    {
        finish({DownloadOutcome::Failed, {}, error});
        return false;
    }

    void finish(DownloadOutcome outcome)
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
        // What arrived before a failure stays in the part file for a resume.
        if (outcome.kind != DownloadOutcome::Cancelled && bodyTaken()
            && (outcome.kind != DownloadOutcome::Saved || m_part->isOpen()))
            writeOut(nullptr);
        if (outcome.kind == DownloadOutcome::Saved && !m_part->isOpen())
            m_inMemory = std::exchange(m_out, QByteArray());
        m_fetched = bodyTaken() ? m_written - (m_resumed ? m_offset : 0) : 0;
        m_out = QByteArray();
        noteWritten(m_folder, m_onDisk);
        m_outcome = std::move(outcome);
        m_outcome.retryable = m_outcome.kind == DownloadOutcome::Failed && m_retryable;
        if (m_socket) {
            m_socket->disconnect(this);
            if (m_keepable && m_outcome.kind != DownloadOutcome::Cancelled) {
                KeptConnections::instance()->keep(m_peer, m_socket, m_limits.keepIdle);
                m_socket = nullptr;
            } else {
                m_socket->abort();
            }
        }
        Q_EMIT done();
    }

    // The body's length as its head announced it; nothing for a chunked body or one ended by
    // the close.
    std::optional<quint64> framedLength() const
    {
        const auto length = m_parser->content_length();
        return length ? std::optional<quint64>(*length) : std::nullopt;
    }

    void resetParser()
    {
        m_parser.emplace();
        m_parser->header_limit(kMaxReplyHead);
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_parser->eager(false);
        m_parser->get().body() = this;
    }

    quint16 port() const { return m_pin ? m_pin->port : quint16(m_url.port(80)); }

    // `connected`: a socket that is connected already (one kept from an earlier reply), whose
    // request the caller sends.
    void wire(bool connected = false)
    {
        auto *secure = qobject_cast<QSslSocket *>(m_socket);
        if (!connected && secure && m_pin) {
            // Not a byte of the request before the peer has shown the pinned certificate; another
            // one is a device we never paired with, and trying again cannot change that.
            connect(secure, &QSslSocket::encrypted, this, [this, secure] {
                if (presentsPin(secure->peerCertificate(), *m_pin))
                    sendRequest();
                else
                    fail(identityChangedMessage());
            });
        } else if (!connected) {
            connect(m_socket, &QTcpSocket::connected, this, [this] { sendRequest(); });
        }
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

    void connectFresh()
    {
        if (m_pin) {
            // Decrypted here, on the event loop, unlike uploads (openPinnedTunnel): handing a
            // received body over through a tunnel's local socket cost this side more (about 0.8 s
            // of CPU per GiB) than it saved, and did not make the download faster.
            QSslSocket *secure = newPinnedSocket(*m_pin);
            m_socket = secure;
            m_socket->setReadBufferSize(kPiece);
            wire();
            secure->connectToHostEncrypted(m_url.host(), m_pin->port);
            return;
        }
        m_socket = new QTcpSocket;
        m_socket->setProxy(QNetworkProxy::NoProxy); // peers are on this network; a proxy cannot reach them
        m_socket->setReadBufferSize(kPiece);
        wire();
        m_socket->connectToHost(m_url.host(), quint16(m_url.port(80)));
    }

    void sendRequest()
    {
        QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty()) target = "/";
        if (m_url.hasQuery()) target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
        // HTTP/1.1 keeps the connection open after the reply unless the peer says otherwise, so
        // the next download from this peer can use it.
        m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + m_url.host(QUrl::FullyEncoded).toLatin1() + ':'
            + QByteArray::number(port()) + "\r\n" + rangeFields() + "\r\n");
    }

    // A kept connection may have been closed by the peer just as this request went out, or may
    // carry the tail of an earlier reply that overran its length: either way this request got
    // no reply of its own, and it is sent once more on a new connection. Not a peer failure.
    bool retryFresh()
    {
        if (!m_reused || m_done || m_headSeen) return false;
        m_reused = false;
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        m_pending.clear();
        m_received = 0;
        m_receivedAtWindow = 0;
        resetParser();
        m_head.start();
        m_lastByte.start();
        connectFresh();
        return true;
    }

    QUrl m_url;
    std::optional<SecureOffer> m_pin;
    QByteArray rangeFields() const
    {
        if (m_offset <= 0) return {};
        return "Range: bytes=" + QByteArray::number(m_offset) + "-\r\nIf-Range: " + m_ifRange + "\r\n";
    }

    QFile *m_part;
    qint64 m_offset = 0;
    QByteArray m_ifRange;
    QByteArray m_lastModified;
    bool m_misfit = false;
    bool m_retryable = false;
    bool m_resumed = false;
    bool m_whole = false;
    bool m_refused = false;
    QList<qint64> m_existing;
    std::function<void(int)> m_onProgress;
    std::function<void(qint64, qint64)> m_onBytes;
    DownloadLimits m_limits;
    std::optional<Parser> m_parser;
    QTcpSocket *m_socket = nullptr;
    QString m_peer; // host:port, the key of a kept connection
    QString m_folder; // where the part file is, for the free-space figure
    bool m_reused = false; // on a connection kept from an earlier reply, not yet answered
    bool m_keepable = false; // the whole reply was read and the peer keeps the connection open
    QByteArray m_out; // body bytes not yet written to the part file
    QByteArray m_inMemory; // a whole body that never reached the part file
    qint64 m_onDisk = 0; // bytes this job wrote to the part file
    qint64 m_direct = 0; // body bytes still to come, read past the parser
    QTimer m_head, m_idle, m_floor;
    QElapsedTimer m_lastByte;
    qint64 m_idleLimitMs = 0;
    QByteArray m_pending;
    QByteArray m_held;
    bool m_holding = false;
    bool m_headSeen = false;
    bool m_done = false;
    qint64 m_length = -1;
    qint64 m_budget = 0;
    bool m_budgetFresh = false; // m_budget is on the system's figure, asked during this job
    qint64 m_received = 0; // bytes off the socket, head included
    qint64 m_receivedAtWindow = 0;
    qint64 m_body = 0; // decoded body bytes
    qint64 m_written = 0;
    int m_lastPercent = -1;
    DownloadOutcome m_outcome;
    qint64 m_fetched = 0;
    QString m_describeAs; // the target's name in the part file's description; "" for none
    qint64 m_knownSize = 0; // the size the bytes kept belong to (setResumable)
};

} // namespace

int transferIdleLimitMs()
{
    return s_transferIdleLimitMs;
}

void setTransferIdleLimitMs(int ms)
{
    s_transferIdleLimitMs = ms;
}

DownloadLimits downloadLimits()
{
    return s_limits;
}

void setDownloadLimits(DownloadLimits limits)
{
    s_limits = std::move(limits);
    s_freeSpace = FreeSpaceFigure(); // it may come from another source now
}

void closeKeptConnections()
{
    KeptConnections::instance()->closeAll();
}

void logDownloadFailure(const DownloadOutcome &outcome)
{
    newError(outcome.error, QStringLiteral("error downloading \"") + outcome.target + QLatin1Char('"'), kDownloadClue);
}

QString notEnoughSpaceMessage()
{
    return QStringLiteral("not enough space on this device");
}

namespace {

struct SmallFileSaved
{
    std::optional<QString> file; // the name it was saved under
    QString error; // why it could not be saved; both empty: unnamed files are not available here
};

// Saves a whole body under `target` or the first free numbered name beside it, through an
// unnamed file (Linux's O_TMPFILE) that gets its name only once written whole.
SmallFileSaved saveWhole(const QString &target, const QByteArray &body)
{
#if defined(Q_OS_LINUX) && defined(O_TMPFILE)
    const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return {}; // a file system without unnamed files
    auto fail = [fd](int code) {
        ::close(fd);
        return SmallFileSaved {std::nullopt, writeFailure(code, QString::fromLocal8Bit(std::strerror(code)))};
    };
    // Readable by all as every download, whatever the process's umask.
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    for (qsizetype at = 0; at < body.size();) {
        const ssize_t n = ::write(fd, body.constData() + at, std::size_t(body.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        at += n;
    }
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const QString candidate = n == 1 ? target : numberedName(target, n);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(), AT_SYMLINK_FOLLOW)
            == 0) {
            ::close(fd);
            return {candidate, {}};
        }
        if (errno == EEXIST) continue;
        // The file cannot be named this way here (no /proc, a file system without links): the
        // caller takes the other way, with the body still in memory.
        if (n == 1) {
            ::close(fd);
            return {};
        }
        return fail(errno);
    }
    ::close(fd);
    return {std::nullopt, QStringLiteral("too many files named like ") + target};
#else
    Q_UNUSED(target);
    Q_UNUSED(body);
    return {};
#endif
}

// What the description beside a part file lets a download go on from, when it describes a part
// of the target `name` that still holds what it says.
std::optional<DownloadResume> describedResume(const QString &partFile, const QString &name)
{
    const std::optional<PartInfo> info = readPartInfo(partFile);
    if (!info || info->name != name) return std::nullopt;
    const QFileInfo file(partFile);
    if (!file.isFile()) return std::nullopt;
    DownloadResume resume;
    resume.partFile = partFile;
    resume.lastModified = info->lastModified;
    resume.size = info->size;
    // Written in order, it is whole as far as it goes. A part as long as the file was about to
    // take its name; it is fetched again rather than asked for an empty range.
    if (file.size() <= 0 || file.size() >= info->size) return std::nullopt;
    resume.kept = file.size();
    return resume;
}

} // namespace

QCoro::Task<DownloadOutcome> download(
    QString url, std::function<void(int)> onProgress, QString name, bool absolutePath, DownloadControl control)
{
    QString target = name;
    const DownloadOutcome cancelled {DownloadOutcome::Cancelled, {}, QStringLiteral("cancelled")};
    if (control.cancel && control.cancel->isCancelled()) co_return cancelled;
    const auto failed = [&](const QString &error) {
        DownloadOutcome outcome {DownloadOutcome::Failed, {}, error};
        outcome.target = target;
        if (control.logFailures) logDownloadFailure(outcome);
        return outcome;
    };
    if (!absolutePath) {
        const QString folder = deviceData.dataFolder;
        target = folder + QLatin1Char('/') + name;
        // The name comes from the peer's listing: it must name a file in the data folder, or
        // (a file of a folder download) one below it, every piece a plain name.
        if (hasControlCharacters(name))
            co_return failed(QStringLiteral("the file name holds control characters; not saved"));
        const QStringList pieces = name.split(QLatin1Char('/'));
        for (const QString &piece : pieces) {
            if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")
                || piece.contains(QLatin1Char('\\')))
                co_return failed(QStringLiteral("not a file name; not saved"));
        }
        // One look at the file's own folder per file; the data folder is looked at only when that
        // one is missing.
        const QString parent = pieces.size() > 1 ? QFileInfo(target).absolutePath() : folder;
        // The whole path is made: the user may have removed the downloads folder itself.
        if (!QFileInfo(parent).isDir()) {
            if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
                co_return failed(QStringLiteral("cannot create the folder ") + folder);
            if (parent != folder && !QDir().mkpath(parent))
                co_return failed(QStringLiteral("cannot create the folder ") + parent);
        }
    }

    // The files that make this a repeat: the target and its numbered siblings up to the first
    // free name. With absolutePath the caller owns the name, and a file there is the download.
    QList<qint64> existing;
    if (QFileInfo(target).exists()) {
        if (absolutePath) {
            if (onProgress) onProgress(100);
            co_return DownloadOutcome {DownloadOutcome::Present, target, {}};
        }
        existing.append(QFileInfo(target).isFile() ? QFileInfo(target).size() : -1);
        for (int n = 2; n <= kMaxNumberedNames && QFileInfo::exists(numberedName(target, n)); ++n)
            existing.append(QFileInfo(numberedName(target, n)).size());
    }

    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty())
        co_return failed(QStringLiteral("not an http address: ") + url);
    // A peer paired with encryption is fetched from over TLS only; the plain address of the URL
    // is never tried for it.
    const std::optional<SecureOffer> pin = peerPin(parsed.host());

    // The body goes to a hidden file beside the target, which gets the target's name only
    // once it is whole: a cut or refused transfer never leaves a file that looks downloaded.
    // A resumable download names its part file after its source, so the next attempt finds it.
    const QFileInfo targetInfo(target);
    std::unique_ptr<QFile> part;
    DownloadResume *resume = control.resume.get();
    qint64 offset = 0;
    if (resume) {
        const QString path = partFilePath(target, parsed.toEncoded());
        // A part must leave something to ask for: a range from the very end is refused.
        bool keep = resume->partFile == path && !resume->lastModified.isEmpty() && resume->kept > 0
            && resume->kept < resume->size && QFileInfo(path).size() == resume->kept;
        if (!keep) {
            // After a restart (or for a download queued anew): what the part file's description
            // says. A part without a sound one is started over.
            *resume = DownloadResume();
            if (const auto described = describedResume(path, targetInfo.fileName())) {
                *resume = *described;
                keep = true;
            } else {
                removePartFile(path);
            }
        }
        part = std::make_unique<QFile>(path);
        // Unbuffered: the job gathers the body into large writes itself. A fresh part file is
        // made by the job, only once the body outgrows memory.
        if (keep && (!part->open(QIODevice::Unbuffered | QIODevice::ReadWrite) || !part->seek(resume->kept)))
            co_return failed(part->errorString());
        if (keep)
            offset = resume->kept;
        else
            *resume = DownloadResume();
        resume->resumed = false;
        resume->fetched = 0;
    } else {
        // A name of this process and a counter, created only if nothing has it: one open per
        // file, where a templated temporary name costs a round of random names and checks.
        static quint32 s_counter = 0;
        const QString stem = QStringLiteral("%1-").arg(QCoreApplication::applicationPid(), 0, 16);
        for (int tries = 0; tries < kMaxTemporaryNames && !part; ++tries) {
            auto file = std::make_unique<QFile>(temporaryPartPath(target, stem + QString::number(++s_counter, 16)));
            if (file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
                part = std::move(file);
            } else if (!file->exists() || tries + 1 == kMaxTemporaryNames) {
                co_return failed(file->errorString());
            }
        }
    }

    DownloadOutcome outcome;
    qint64 matched = 0;
    bool refused = false;
    QByteArray body; // a whole body the job kept in memory
    // At most two requests: a range the peer answers with a part that does not fit is refused,
    // and the whole file is asked for once more from its first byte.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Deleted later: the job may end inside one of its socket's signals.
        auto *job = new DownloadJob(parsed, pin, part.get(), existing, onProgress, control.onBytes, offset,
            resume ? resume->lastModified : QByteArray());
        if (resume) job->setResumable(targetInfo.fileName(), offset > 0 ? resume->size : 0);
        if (control.cancel)
            control.cancel->setOnCancel([job = QPointer<DownloadJob>(job)] {
                if (job) job->cancel();
            });
        job->start();
        if (!job->isDone()) co_await qCoro(job, &DownloadJob::done);
        if (control.cancel) control.cancel->setOnCancel({});
        outcome = job->outcome();
        matched = job->matchedSize();
        const bool misfit = job->rangeMisfit();
        refused = job->refused();
        if (resume && job->bodyTaken()) {
            resume->resumed = job->resumed();
            resume->fetched += job->fetched();
            resume->kept = job->written();
            resume->lastModified = job->lastModified();
            resume->size = job->declaredSize();
        }
        if (resume) resume->partFile = part->fileName();
        body = job->takeBody();
        job->deleteLater();
        if (!misfit || (control.cancel && control.cancel->isCancelled())) break;
        if (!part->resize(0) || !part->seek(0)) break;
        offset = 0;
    }

    if (outcome.kind != DownloadOutcome::Saved) {
        // Kept for the next attempt when it can go on safely (bytes kept, and a date and a size
        // to hold the peer's file to) after a failure of the network or a refusal (after pairing
        // again, a retry goes on). Not after a full disk, a malformed reply or a peer too slow to
        // bear.
        const bool keep = resume && outcome.kind == DownloadOutcome::Failed && (outcome.retryable || refused)
            && resume->kept > 0 && !resume->lastModified.isEmpty() && resume->size > 0;
        part->close();
        if (!keep) {
            removePartFile(part->fileName());
            if (resume) *resume = DownloadResume();
        }
    }
    // A cancelled download leaves nothing, and is not an error.
    if (outcome.kind == DownloadOutcome::Cancelled) co_return outcome;
    if (outcome.kind == DownloadOutcome::Failed) {
        DownloadOutcome out = failed(outcome.error);
        out.retryable = outcome.retryable;
        co_return out;
    }
    if (outcome.kind == DownloadOutcome::Present) {
        const qsizetype at = existing.indexOf(matched);
        outcome.file = at <= 0 ? target : numberedName(target, int(at) + 1);
        if (onProgress) onProgress(100);
        co_return outcome;
    }

    const QFileDevice::Permissions mode
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (!part->isOpen()) {
        // The whole body is in memory. Where the system can, it is written to an unnamed file in
        // the target's folder which is then given the first free name (never replacing a file):
        // no hidden file made and renamed for each of a thousand small files, and still no name
        // ever shows a file that is not whole, even if the app dies during the write.
        if (resume) *resume = DownloadResume();
        const SmallFileSaved saved = saveWhole(target, body);
        if (saved.file) {
            noteWritten(QFileInfo(*saved.file).absolutePath(), body.size());
            outcome.file = *saved.file;
            outcome.renamed = *saved.file != target;
            co_return outcome;
        }
        if (!saved.error.isEmpty()) co_return failed(saved.error);
        // No unnamed files here: through the hidden part file and a rename, as a large file.
        if (!part->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
            co_return failed(part->errorString());
        if (part->write(body) != body.size() || !part->flush()) {
            const int code = errno;
            const QString error = writeFailure(code, part->errorString());
            part->close();
            removePartFile(part->fileName());
            co_return failed(error);
        }
        part->close();
    }
    part->setPermissions(mode);
    const QString partPath = part->fileName();
    // Renaming never replaces: a file that appeared under the name meanwhile is kept, and the
    // download takes the next free numbered name.
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const QString candidate = n == 1 ? target : numberedName(target, n);
        if (QFileInfo::exists(candidate)) continue;
        if (part->rename(candidate)) {
            removePartFile(partPath); // its description
            if (resume) *resume = DownloadResume();
            outcome.file = candidate;
            outcome.renamed = n > 1;
            co_return outcome;
        }
        if (!QFileInfo::exists(candidate)) {
            const QString error = part->errorString();
            removePartFile(partPath);
            if (resume) *resume = DownloadResume();
            co_return failed(
                QStringLiteral("cannot rename the downloaded file to ") + candidate + QStringLiteral(": ") + error);
        }
    }
    removePartFile(partPath);
    if (resume) *resume = DownloadResume();
    co_return failed(QStringLiteral("too many files named like ") + target);
}

QCoro::Task<void> downloadUrl(QString url, std::function<void(int)> onProgress, QString name, bool absolutePath)
{
    co_await download(std::move(url), std::move(onProgress), std::move(name), absolutePath);
}

} // namespace vantrel

#include "download.moc"
