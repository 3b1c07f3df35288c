#include "core/transfer/upload_client.h"

#include "core/limits.h"

#include "http/client.h"
#include "http/limits.h"
#include "http/reply_reader.h"
#include "http/tls_stream.h"
#include "core/functions.h"
#include "core/peer/secure_client.h"

#include <QCoroSignal>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <memory>

namespace vantrel {

namespace {

constexpr qint64 kPiece = 1 << 20;
// Pieces are topped up while less than this is queued in the socket: enough that the kernel
// never waits for us, little enough that memory stays flat. A TLS stream holds at most its
// writeBound(); below that by a piece, a piece is always taken whole.
constexpr qint64 kQueued = 4 * kPiece;
// The reply is read from the socket in pieces of this size.
constexpr qint64 kReadPiece = 64 * 1024;


QByteArray newBoundary()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return "----vantrel" + QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

// Quotes of the filename parameter as browsers write them, so a name cannot end the header.
QByteArray quotedFileName(const QString &name)
{
    QByteArray out = name.toUtf8();
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return out;
}

class UploadJob : public QObject
{
    Q_OBJECT
public:
    UploadJob(UploadClient::Form form, std::function<void(qint64, qint64)> onProgress)
        : m_form(std::move(form))
        , m_onProgress(std::move(onProgress))
    {
    }

    // Instead of the form, asks for the first byte of the file at the form's target; the reply
    // ends at its head, with its status and Content-Range.
    void askForFirstByte() { m_probe = true; }

    void start()
    {
        // A peer paired with encryption gets the form over TLS on its pinned port, never in clear,
        // and only once it has shown the pinned certificate.
        const http::Destination to = peerDestination(m_form.host, m_form.port);
        m_form.port = to.port;
        if (m_probe) {
            m_pending = "GET " + m_form.target + " HTTP/1.1\r\nHost: " + m_form.host.toUtf8() + ':'
                + QByteArray::number(m_form.port) + "\r\nRange: bytes=0-0\r\nConnection: close\r\n\r\n";
            m_total = m_pending.size();
            // Only the head is looked at, whatever the length of what follows (a folder's listing,
            // say): the first byte of a body ends the reading.
            m_reader = std::make_unique<http::ReplyReader>(http::ReplyCaps {kMaxReplyHeadBytes, -1});
            m_reader->setSink([](const char *, std::size_t) { return false; });
        } else if (!buildForm()) {
            return;
        }

        m_idle.setSingleShot(true);
        m_idle.setInterval(transferIdleLimitMs());
        connect(&m_idle, &QTimer::timeout, this,
            [this] { failOnNetwork(QStringLiteral("no data moved for %1 ms").arg(m_idle.interval())); });
        m_floor.setInterval(m_pace.floorWindow);
        connect(&m_floor, &QTimer::timeout, this, &UploadJob::checkFloor);
        m_replyLimit.setSingleShot(true);
        m_replyLimit.setInterval(m_pace.reply);
        // No word at all may be a reply lost on the way; one that drips is a peer too slow to bear.
        connect(&m_replyLimit, &QTimer::timeout, this, [this] {
            const QString error = QStringLiteral("no whole reply within %1 ms").arg(m_replyLimit.interval());
            if (m_replyBytes == 0)
                failOnNetwork(error);
            else
                finish(error);
        });
        m_dialer = http::Dialer::open(to, std::chrono::milliseconds(m_idle.interval()), this);
        connect(m_dialer, &http::Dialer::ready, this, &UploadJob::connected);
        connect(m_dialer, &http::Dialer::failed, this, [this] {
            const bool wrongPeer = m_dialer->failure() == http::Dialer::Failure::WrongPeer;
            const QString reason = m_dialer->failureText();
            dropDialer();
            if (wrongPeer)
                finish(identityChangedMessage());
            else
                failOnNetwork(reason);
        });
    }

    bool isDone() const { return m_done; }
    UploadOutcome outcome() const { return m_outcome; }
    void cancel()
    {
        if (m_done) return;
        m_cancelled = true;
        finish(QStringLiteral("cancelled"));
    }

Q_SIGNALS:
    void done();

private:
    bool buildForm()
    {
        m_file.setFileName(m_form.filePath);
        if (!m_file.open(QIODevice::ReadOnly)) {
            finish(m_file.errorString());
            return false;
        }
        const QByteArray boundary = newBoundary();
        QByteArray prologue;
        for (const auto &[name, value] : std::as_const(m_form.fields)) {
            prologue += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value
                + "\r\n";
        }
        prologue += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + quotedFileName(m_form.fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        m_epilogue = "\r\n--" + boundary + "--\r\n";
        m_fileLeft = m_file.size();
        const qint64 contentLength = prologue.size() + m_fileLeft + m_epilogue.size();
        const QByteArray head = "POST " + m_form.target + " HTTP/1.1\r\nHost: " + m_form.host.toUtf8() + ':'
            + QByteArray::number(m_form.port) + "\r\nContent-Type: multipart/form-data; boundary=" + boundary
            + "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\nConnection: close\r\n\r\n";
        m_pending = head + prologue;
        m_total = head.size() + contentLength;
        return true;
    }

    void connected()
    {
        m_socket.reset(m_dialer->takeSocket());
        dropDialer();
        m_tls = qobject_cast<http::TlsStream *>(m_socket.get());
        if (m_tls) {
            m_queueMark = std::min(kQueued, m_tls->writeBound() - kPiece);
            // Where the kernel makes the records, it also copies the file from disk to the socket.
            m_zeroCopy = !m_probe && m_tls->usesKernelTls() && m_file.handle() >= 0;
        }
        connect(m_socket.get(), &QTcpSocket::bytesWritten, this, [this](qint64 n) {
            advance(n);
            if (!m_done) pump(); // cancelled from the progress report, or ended
        });
        connect(m_socket.get(), &QTcpSocket::readyRead, this, [this] {
            m_idle.start();
            startReplyClock();
            readReply();
        });
        connect(m_socket.get(), &QTcpSocket::disconnected, this, [this] { readReply(true); });
        connect(m_socket.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // The peer closing after its reply is how a reply without Content-Length ends.
            if (error == QAbstractSocket::RemoteHostClosedError) {
                readReply(true);
                return;
            }
            failOnNetwork(m_socket->errorString());
        });
        // The socket holds little ahead of us; the reply reader holds no more than its caps.
        m_socket->setReadBufferSize(kReplyReadBuffer);
        m_idle.start();
        m_floor.start();
        pump();
    }

    // The dialer goes once it has handed over its socket or failed (deleted later: this runs in
    // its signal).
    void dropDialer()
    {
        if (!m_dialer) return;
        m_dialer->disconnect(this);
        m_dialer->deleteLater();
        m_dialer = nullptr;
    }

    // `n` more bytes of the request are in the kernel.
    void advance(qint64 n)
    {
        m_idle.start();
        if (n <= 0) return; // the stream telling that it has room again
        m_sent += n;
        if (m_onProgress) m_onProgress(m_sent, m_total);
        if (m_done) return;
        if (m_sent >= m_total) startReplyClock(); // the reply's own limit governs from here
    }

    // Writes what waits, from its start; false while the socket takes no more of it.
    bool writePending()
    {
        while (m_pendingPos < m_pending.size()) {
            const qint64 taken = m_socket->write(m_pending.constData() + m_pendingPos, m_pending.size() - m_pendingPos);
            // A failed write is followed by the socket's error, which ends the upload.
            if (taken <= 0) return false;
            m_pendingPos += taken;
        }
        // Let go of it, so that the next piece is read into the same buffer without a copy.
        m_pending.clear();
        m_pendingPos = 0;
        return true;
    }

    void pump()
    {
        if (m_done || !writePending()) return;
        if (m_zeroCopy && m_fileLeft > 0 && !sendFileByKernel()) return;
        while (m_fileLeft > 0 && m_socket->bytesToWrite() < m_queueMark) {
            if (m_piece.size() < kPiece) m_piece.resize(kPiece);
            const qint64 got = m_file.read(m_piece.data(), std::min(kPiece, m_fileLeft));
            if (got <= 0) {
                fileFailed();
                return;
            }
            m_fileLeft -= got;
            m_piece.resize(got);
            m_pending = m_piece; // shares the buffer: no copy
            if (!writePending()) return;
        }
        if (m_fileLeft == 0 && !m_epilogue.isEmpty()) {
            m_pending = std::exchange(m_epilogue, {});
            m_file.close();
            m_piece = QByteArray();
            writePending();
        }
    }

    // Lets the kernel encrypt the file and copy it to the socket, at most kZeroCopyStep per turn of
    // the event loop. False while the socket is full (bytesWritten follows once it takes more)
    // and after a failure; true once the file is out, or when the file cannot be sent this way:
    // then it continues by reading and writing from where it stands.
    bool sendFileByKernel()
    {
        // The head and the fields go first: the kernel sends the file behind them.
        if (m_socket->bytesToWrite() > 0) return false;
        qint64 budget = http::kZeroCopyStep;
        while (m_fileLeft > 0) {
            if (budget <= 0) {
                // The socket still takes more; the next step waits for the event loop's next turn.
                m_tls->notifyWhenWritable();
                return false;
            }
            const qint64 sent = m_tls->sendFile(m_file.handle(), m_fileOffset, std::min(m_fileLeft, budget));
            if (sent > 0) {
                m_fileOffset += sent;
                m_fileLeft -= sent;
                budget -= sent;
                advance(sent);
                if (m_done) return false;
                continue;
            }
            const int error = sent < 0 ? errno : 0;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return false; // the stream tells when it has room
            if (error == EINVAL || error == ENOSYS) {
                // A file system the kernel cannot copy from, or the stream no longer able to.
                m_zeroCopy = false;
                if (m_file.seek(m_fileOffset)) return true;
            }
            if (error == 0 || error == EINVAL || error == ENOSYS)
                fileFailed();
            // Otherwise the connection failed, and the stream's error ends the upload.
            return false;
        }
        return true;
    }

    void fileFailed()
    {
        finish(QStringLiteral("cannot read ") + m_form.filePath + QStringLiteral(": ")
            + (m_file.error() != QFileDevice::NoError ? m_file.errorString() : QStringLiteral("file shrank")));
    }

    void startReplyClock()
    {
        if (m_replyClockStarted) return;
        m_replyClockStarted = true;
        m_floor.stop();
        m_replyLimit.start();
    }

    // A peer that reads our request a few bytes at a time restarts the idle timer forever;
    // the floor ends it after one window.
    void checkFloor()
    {
        const qint64 floor = m_pace.floorBytesPerSecond * m_pace.floorWindow.count() / 1000;
        if (m_sent - m_sentAtWindowStart < floor) {
            finish(QStringLiteral("the upload moved less than %1 bytes in %2 ms").arg(floor).arg(m_pace.floorWindow.count()));
            return;
        }
        m_sentAtWindowStart = m_sent;
    }

    // Feeds what the socket has to the reply reader; the reply may come before the request is
    // whole (a refusal), and ends the upload either way.
    void readReply(bool atEnd = false)
    {
        if (m_done || !m_socket) return;
        char piece[kReadPiece];
        using State = http::ReplyReader::State;
        while (m_reader->state() != State::Done && m_reader->state() != State::Failed) {
            const qint64 n = m_socket->read(piece, sizeof piece);
            if (n <= 0) break;
            m_replyBytes += n;
            m_reader->feed(piece, qsizetype(n));
        }
        if (m_probe && m_reader->headDone()) {
            finish({}, PeerReply {m_reader->status(), {}, m_reader->field("Content-Range")});
            return;
        }
        if (atEnd && m_socket->bytesAvailable() == 0) m_reader->endOfInput();
        switch (m_reader->state()) {
        case State::Done:
            finish({}, PeerReply {m_reader->status(), m_reader->takeBody()});
            return;
        case State::Failed:
            break;
        default:
            return;
        }
        switch (m_reader->fault()) {
        case http::ReplyReader::Fault::HeadTooLarge:
            finish(QStringLiteral("reply head too large"));
            return;
        case http::ReplyReader::Fault::BodyTooLarge:
            finish(QStringLiteral("reply body too large"));
            return;
        case http::ReplyReader::Fault::CutShort:
            failOnNetwork(m_reader->headDone() ? QStringLiteral("the reply was cut short")
                                              : QStringLiteral("the peer closed the connection before replying"));
            return;
        default:
            finish(m_reader->faultText());
            return;
        }
    }

    // A failure of the link or of the peer's presence, which a later attempt may get past.
    void failOnNetwork(const QString &error)
    {
        m_retryable = true;
        finish(error);
    }

    void finish(const QString &error, std::optional<PeerReply> reply = std::nullopt)
    {
        if (m_done) return;
        m_done = true;
        m_idle.stop();
        m_floor.stop();
        m_replyLimit.stop();
        const bool failed = !reply && !m_cancelled;
        m_outcome
            = {std::move(reply), error, m_cancelled, failed && m_retryable, failed && m_total > 0 && m_sent >= m_total};
        dropDialer();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
        Q_EMIT done();
    }

    UploadClient::Form m_form;
    std::function<void(qint64, qint64)> m_onProgress;
    http::Dialer *m_dialer = nullptr; // while connecting (and, for a pinned peer, checking its certificate)
    std::unique_ptr<QTcpSocket> m_socket;
    http::TlsStream *m_tls = nullptr; // m_socket, for a pinned peer
    qint64 m_queueMark = kQueued;
    QFile m_file;
    QTimer m_idle;
    QTimer m_floor;
    QTimer m_replyLimit;
    const UploadPace m_pace = limits().uploads;
    // Bytes of the request the socket has not taken yet, from m_pendingPos: the head and the
    // fields, the rest of a piece taken in part, the form's end.
    QByteArray m_pending;
    qsizetype m_pendingPos = 0;
    QByteArray m_piece; // the buffer the file is read into
    QByteArray m_epilogue;
    bool m_zeroCopy = false; // the file goes by the kernel's copy (TlsStream::sendFile)
    qint64 m_fileOffset = 0; // where the kernel's copy stands
    std::unique_ptr<http::ReplyReader> m_reader
        = std::make_unique<http::ReplyReader>(http::ReplyCaps {kMaxReplyHeadBytes, UploadClient::kMaxReplyBytes});
    qint64 m_replyBytes = 0;
    qint64 m_fileLeft = 0;
    qint64 m_sent = 0;
    qint64 m_sentAtWindowStart = 0;
    qint64 m_total = 0;
    bool m_replyClockStarted = false;
    bool m_probe = false;
    bool m_retryable = false;
    bool m_cancelled = false;
    bool m_done = false;
    UploadOutcome m_outcome;
};

// Runs a job to its end, stopped early through `cancel`, and gives back what came of it. The job
// is deleted later: it may end inside one of its socket's signals.
QCoro::Task<UploadOutcome> runToEnd(UploadJob *job, CancelHandle cancel)
{
    if (cancel)
        cancel->setOnCancel([job = QPointer<UploadJob>(job)] {
            if (job) job->cancel();
        });
    job->start();
    if (!job->isDone()) co_await qCoro(job, &UploadJob::done);
    if (cancel) cancel->setOnCancel({});
    UploadOutcome outcome = job->outcome();
    job->deleteLater();
    co_return outcome;
}

} // namespace

QCoro::Task<UploadClient::Presence> UploadClient::findFile(
    QString host, quint16 port, QByteArray target, CancelHandle cancel)
{
    Presence presence;
    if (cancel && cancel->isCancelled()) {
        presence.error = QStringLiteral("cancelled");
        presence.cancelled = true;
        co_return presence;
    }
    Form form;
    form.host = host;
    form.port = port;
    form.target = target;
    auto *job = new UploadJob(std::move(form), {});
    job->askForFirstByte();
    const UploadOutcome outcome = co_await runToEnd(job, std::move(cancel));
    if (!outcome.reply) {
        presence.error = outcome.error;
        presence.retryable = outcome.retryable;
        presence.cancelled = outcome.cancelled;
        co_return presence;
    }
    // "bytes 0-0/<size>" for a file with bytes, "bytes */0" for an empty one.
    const QByteArray range = outcome.reply->contentRange;
    const qsizetype slash = range.lastIndexOf('/');
    bool sized = false;
    const qint64 size = slash < 0 ? -1 : range.mid(slash + 1).trimmed().toLongLong(&sized);
    const bool file = (outcome.reply->status == 206 && range.startsWith("bytes 0-0/"))
        || (outcome.reply->status == 416 && range.startsWith("bytes */"));
    presence.kind = file && sized && size >= 0 ? Presence::Present : Presence::Absent;
    presence.size = presence.kind == Presence::Present ? size : -1;
    co_return presence;
}

QCoro::Task<UploadOutcome> UploadClient::send(
    Form form, std::function<void(qint64, qint64)> onProgress, CancelHandle cancel)
{
    if (cancel && cancel->isCancelled()) co_return UploadOutcome {std::nullopt, QStringLiteral("cancelled"), true};
    co_return co_await runToEnd(new UploadJob(std::move(form), std::move(onProgress)), std::move(cancel));
}

} // namespace vantrel

#include "upload_client.moc"
