#include "utils/host/upload_client.h"

#include "http/tls_tunnel.h"
#include "utils/functions.h"
#include "utils/host/secure_client.h"

#include <QCoroSignal>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace vantrel {

namespace {

constexpr qint64 kPiece = 1 << 20;
// Pieces are topped up while less than this is queued in the socket: enough that the kernel
// never waits for us, little enough that memory stays flat.
constexpr qint64 kQueued = 4 * kPiece;

UploadClient::Pace s_pace;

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
        // A peer paired with encryption gets the form over TLS on its pinned port, never in clear.
        const std::optional<SecureOffer> pin = peerPin(m_form.host);
        if (pin) m_form.port = pin->port;
        if (m_probe) {
            m_prologue = "GET " + m_form.target + " HTTP/1.1\r\nHost: " + m_form.host.toUtf8() + ':'
                + QByteArray::number(m_form.port) + "\r\nRange: bytes=0-0\r\nConnection: close\r\n\r\n";
            m_total = m_prologue.size();
        } else if (!buildForm()) {
            return;
        }

        m_idle.setSingleShot(true);
        m_idle.setInterval(transferIdleLimitMs());
        connect(&m_idle, &QTimer::timeout, this,
            [this] { failOnNetwork(QStringLiteral("no data moved for %1 ms").arg(m_idle.interval())); });
        m_floor.setInterval(m_pace.floorWindowMs);
        connect(&m_floor, &QTimer::timeout, this, &UploadJob::checkFloor);
        m_replyLimit.setSingleShot(true);
        m_replyLimit.setInterval(m_pace.replyLimitMs);
        // No word at all may be a reply lost on the way; one that drips is a peer too slow to bear.
        connect(&m_replyLimit, &QTimer::timeout, this, [this] {
            const QString error = QStringLiteral("no whole reply within %1 ms").arg(m_replyLimit.interval());
            if (m_reply.bytes().isEmpty())
                failOnNetwork(error);
            else
                finish(error);
        });
        const auto startSending = [this] {
            m_idle.start();
            m_floor.start();
            m_socket->write(m_prologue);
            m_prologue.clear();
            pump();
        };
        m_idle.start();
        if (pin) {
            // Not a byte of the form before the peer has shown the pinned certificate.
            m_tunnel = openPinnedTunnel(m_form.host, *pin, std::chrono::milliseconds(m_idle.interval()), this);
            connect(m_tunnel, &http::TlsTunnel::established, this, [this, startSending] {
                m_socket.reset(m_tunnel->takeSocket());
                dropTunnel();
                wireSocket();
                startSending();
            });
            connect(m_tunnel, &http::TlsTunnel::failed, this, [this](const QString &reason, bool wrongPeer) {
                dropTunnel();
                if (wrongPeer)
                    finish(identityChangedMessage());
                else
                    failOnNetwork(reason);
            });
            return;
        }
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, startSending);
        wireSocket();
        m_socket->connectToHost(m_form.host, m_form.port);
    }

    bool buildForm()
    {
        m_file.setFileName(m_form.filePath);
        if (!m_file.open(QIODevice::ReadOnly)) {
            finish(m_file.errorString());
            return false;
        }
        const QByteArray boundary = newBoundary();
        for (const auto &[name, value] : std::as_const(m_form.fields)) {
            m_prologue += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value
                + "\r\n";
        }
        m_prologue += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + quotedFileName(m_form.fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        m_epilogue = "\r\n--" + boundary + "--\r\n";
        m_fileLeft = m_file.size();
        const qint64 contentLength = m_prologue.size() + m_fileLeft + m_epilogue.size();
        const QByteArray head = "POST " + m_form.target + " HTTP/1.1\r\nHost: " + m_form.host.toUtf8() + ':'
            + QByteArray::number(m_form.port) + "\r\nContent-Type: multipart/form-data; boundary=" + boundary
            + "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\nConnection: close\r\n\r\n";
        m_prologue.prepend(head);
        m_total = head.size() + contentLength;
        return true;
    }

    void wireSocket()
    {
        connect(m_socket.get(), &QTcpSocket::bytesWritten, this, [this](qint64 n) {
            m_idle.start();
            m_sent += n;
            if (m_onProgress) m_onProgress(m_sent, m_total);
            if (m_done) return; // cancelled from the progress report
            if (m_sent >= m_total) startReplyClock(); // the reply's own limit governs from here
            pump();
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
        // The socket holds little ahead of us; the reply is read into a bounded body.
        m_socket->setReadBufferSize(kReplyReadBuffer);
    }

    // The tunnel goes once it has handed over its socket or failed (deleted later: this runs in
    // its signal).
    void dropTunnel()
    {
        if (!m_tunnel) return;
        m_tunnel->disconnect(this);
        m_tunnel->deleteLater();
        m_tunnel = nullptr;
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
    void pump()
    {
        if (m_done) return;
        while (m_fileLeft > 0 && m_socket->bytesToWrite() < kQueued) {
            const QByteArray piece = m_file.read(std::min(kPiece, m_fileLeft));
            if (piece.isEmpty()) {
                finish(QStringLiteral("cannot read ") + m_form.filePath + QStringLiteral(": ")
                    + (m_file.error() != QFileDevice::NoError ? m_file.errorString() : QStringLiteral("file shrank")));
                return;
            }
            m_fileLeft -= piece.size();
            m_socket->write(piece);
        }
        if (m_fileLeft == 0 && !m_epilogue.isEmpty()) {
            m_socket->write(m_epilogue);
            m_epilogue.clear();
            m_file.close();
        }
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
        const qint64 floor = m_pace.floorBytesPerSecond * m_pace.floorWindowMs / 1000;
        if (m_sent - m_sentAtWindowStart < floor) {
            finish(QStringLiteral("the upload moved less than %1 bytes in %2 ms").arg(floor).arg(m_pace.floorWindowMs));
            return;
        }
        m_sentAtWindowStart = m_sent;
    }

    // Status line and Content-Length are all this protocol's replies need; a reply without a
    // length runs to the end of the connection.
    void readReply(bool atEnd = false)
    {
        if (m_done) return;
        m_reply.take(*m_socket); // past its cap, what was kept still shows which part was too large
        const QByteArray &buffer = m_reply.bytes();
        if (m_headEnd < 0) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0 || end > kMaxReplyHeadBytes) {
                if (end > kMaxReplyHeadBytes || buffer.size() > kMaxReplyHeadBytes)
                    finish(QStringLiteral("reply head too large"));
                else if (atEnd)
                    failOnNetwork(QStringLiteral("the peer closed the connection before replying"));
                return;
            }
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> status = lines.first().trimmed().split(' ');
            bool ok = false;
            m_status = status.size() >= 2 && status[0].startsWith("HTTP/1.") ? status[1].toInt(&ok) : 0;
            if (!ok || m_status < 100 || m_status > 999) {
                finish(QStringLiteral("unparsable reply status line"));
                return;
            }
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                const QByteArray name = line.left(colon).trimmed();
                if (name.compare("content-range", Qt::CaseInsensitive) == 0)
                    m_contentRange = line.mid(colon + 1).trimmed();
                // The length of a file asked about is the file's, not a reply body's.
                if (!m_probe && name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    m_contentLength = line.mid(colon + 1).trimmed().toLongLong(&ok);
                    if (!ok || m_contentLength < 0 || m_contentLength > UploadClient::kMaxReplyBytes) {
                        finish(QStringLiteral("bad reply Content-Length"));
                        return;
                    }
                }
            }
            m_headEnd = end + 4;
            if (m_probe) {
                finish({}, PeerReply {m_status, {}, m_contentRange});
                return;
            }
        }
        const qint64 body = buffer.size() - m_headEnd;
        if (m_contentLength >= 0 && body >= m_contentLength) {
            finish({}, PeerReply {m_status, buffer.mid(m_headEnd, m_contentLength)});
        } else if (body > UploadClient::kMaxReplyBytes || m_reply.overflowed()) {
            finish(QStringLiteral("reply body too large"));
        } else if (atEnd) {
            if (m_contentLength >= 0)
                failOnNetwork(QStringLiteral("the reply was cut short"));
            else
                finish({}, PeerReply {m_status, buffer.mid(m_headEnd)});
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
        dropTunnel();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
        Q_EMIT done();
    }

    UploadClient::Form m_form;
    std::function<void(qint64, qint64)> m_onProgress;
    // For a pinned peer, the plain side of its TLS tunnel once established.
    std::unique_ptr<QTcpSocket> m_socket;
    http::TlsTunnel *m_tunnel = nullptr; // a pinned peer's connection, during its handshake
    QFile m_file;
    QTimer m_idle;
    QTimer m_floor;
    QTimer m_replyLimit;
    const UploadClient::Pace m_pace = s_pace;
    QByteArray m_prologue;
    QByteArray m_epilogue;
    // The head and the body of the reply; the head's end is found within its own cap.
    BoundedBody m_reply {kMaxReplyHeadBytes + UploadClient::kMaxReplyBytes};
    qint64 m_fileLeft = 0;
    qint64 m_sent = 0;
    qint64 m_sentAtWindowStart = 0;
    qint64 m_total = 0;
    qsizetype m_headEnd = -1;
    qint64 m_contentLength = -1;
    int m_status = 0;
    bool m_replyClockStarted = false;
    bool m_probe = false;
    QByteArray m_contentRange;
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

UploadClient::Pace UploadClient::pace()
{
    return s_pace;
}

void UploadClient::setPace(Pace pace)
{
    s_pace = pace;
}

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
