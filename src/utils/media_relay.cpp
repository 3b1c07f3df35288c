#include "utils/media_relay.h"

#include "utils/global.h"
#include "utils/host/secure_client.h"
#include "utils/peer_security.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcRelay, "vantrel.relay")

namespace vantrel {

namespace {

QPointer<MediaRelay> s_relay;

// A path whose pieces (split at either separator, as a peer on any system reads it) are all
// plain names: nothing that climbs out of the tree the peer shares, no NUL.
bool isPlainPath(const QByteArray &encoded)
{
    const QByteArray decoded = QByteArray::fromPercentEncoding(encoded);
    if (decoded.isEmpty() || decoded.contains('\0')) return false;
    QByteArray normal = decoded;
    normal.replace('\\', '/');
    for (const QByteArray &piece : normal.split('/')) {
        if (piece == "." || piece == "..") return false;
    }
    return true;
}

bool isVisibleAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

QByteArray reasonFor(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 502:
        return "Bad Gateway";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

// One reply head as the peer sent it.
struct ReplyHead
{
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> passed; // the fields handed on, in order
    qint64 contentLength = -1;
    bool chunked = false;
};

std::optional<ReplyHead> parseReplyHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return std::nullopt;
    const QByteArray statusLine = lines.first().trimmed();
    // "HTTP/1.1 206 Partial Content"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') return std::nullopt;
    bool ok = false;
    ReplyHead reply;
    reply.status = statusLine.mid(9, 3).toInt(&ok);
    if (!ok || reply.status < 200 || reply.status > 599) return std::nullopt;
    reply.reason = statusLine.mid(13).trimmed();
    for (const char c : std::as_const(reply.reason)) {
        if (c < ' ' || c > '~') return std::nullopt;
    }
    static const QList<QByteArray> kPassed {"content-type", "content-length", "content-range", "accept-ranges"};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return std::nullopt;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        for (const char c : value) {
            if ((c < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
        }
        if (name == "content-length") {
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0 || (reply.contentLength >= 0 && reply.contentLength != length)) return std::nullopt;
            reply.contentLength = length;
        } else if (name == "transfer-encoding") {
            // Handed on as it is: the local reader decodes the chunks; the peer's close ends it.
            reply.chunked = true;
            reply.passed.append({QByteArrayLiteral("Transfer-Encoding"), value});
            continue;
        }
        if (kPassed.contains(name)) reply.passed.append({line.left(colon).trimmed(), value});
    }
    // A length beside chunking is to be ignored (RFC 9112, 6.3): the chunks and the close end it.
    if (reply.chunked) {
        reply.contentLength = -1;
        reply.passed.removeIf([](const auto &field) { return field.first.toLower() == "content-length"; });
    }
    return reply;
}

} // namespace

// One local request and its forwarded reply. Lives from the accepted connection until the local
// socket closes; owns both sockets.
class RelayConnection : public QObject
{
public:
    RelayConnection(MediaRelay *relay, QTcpSocket *local)
        : QObject(relay)
        , m_relay(relay)
        , m_limits(relay->limits())
        , m_local(local)
    {
        m_local->setParent(this);
        // Bytes a local program sends beyond a head wait in the kernel, not here (room for a
        // head over the cap, so that it is read, and answered 431 rather than reset).
        m_local->setReadBufferSize(4 * MediaRelay::kMaxRequestHead);
        m_timer.setSingleShot(true);
        m_localStall.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &RelayConnection::timedOut);
        connect(&m_localStall, &QTimer::timeout, this, [this] {
            qCInfo(lcRelay) << "the local reader took nothing for" << m_limits.localStall.count() << "ms";
            abortBoth();
        });
        connect(m_local, &QTcpSocket::readyRead, this, &RelayConnection::readRequest);
        connect(m_local, &QTcpSocket::bytesWritten, this, [this] {
            if (m_local->bytesToWrite() > 0)
                m_localStall.start(m_limits.localStall);
            else
                m_localStall.stop();
            pump();
        });
        connect(m_local, &QTcpSocket::disconnected, this, &RelayConnection::localGone);
        connect(m_local, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError) localGone();
        });
        m_timer.start(m_limits.requestHead);
        readRequest();
    }

    ~RelayConnection() override
    {
        if (m_relay) m_relay->connectionEnded();
    }

private:
    enum class Phase { Request, Connecting, ReplyHead, Body, Done };

    void readRequest()
    {
        if (m_phase != Phase::Request) {
            // Nothing after the head is wanted (one request per connection): dropped unread.
            m_local->readAll();
            return;
        }
        m_head += m_local->read(MediaRelay::kMaxRequestHead + 4 - m_head.size());
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > MediaRelay::kMaxRequestHead) refuse(431);
            return;
        }
        if (end > MediaRelay::kMaxRequestHead) {
            refuse(431);
            return;
        }
        m_head.truncate(end);
        route();
    }

    void route()
    {
        const QList<QByteArray> lines = m_head.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) return refuse(400);
        m_method = requestLine[0];
        const QByteArray target = requestLine[1];
        QByteArray range;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) return refuse(400);
            if (line.left(colon).trimmed().toLower() != "range") continue;
            if (!range.isEmpty()) return refuse(400);
            range = line.mid(colon + 1).trimmed();
            if (range.isEmpty() || !range.startsWith("bytes=") || !isVisibleAscii(range)) return refuse(400);
        }

        // "/<token>/<address>/<path>": a wrong token learns nothing, not even whether the
        // method would have been allowed.
        if (!target.startsWith('/')) return refuse(404);
        const qsizetype tokenEnd = target.indexOf('/', 1);
        if (tokenEnd < 0 || !m_relay->tokenMatches(QByteArrayView(target).sliced(1, tokenEnd - 1))) return refuse(404);
        if (m_method != "GET" && m_method != "HEAD") return refuse(405);
        const qsizetype addressEnd = target.indexOf('/', tokenEnd + 1);
        if (addressEnd < 0) return refuse(404);
        m_address
            = QString::fromUtf8(QByteArray::fromPercentEncoding(target.mid(tokenEnd + 1, addressEnd - tokenEnd - 1)));
        m_path = target.mid(addressEnd);
        if (m_path.contains('?') || m_path.contains('#') || !isVisibleAscii(m_path) || !isPlainPath(m_path.mid(1)))
            return refuse(404);
        const std::optional<SecureOffer> pin = peerPin(m_address);
        if (!pin || QHostAddress(m_address).isNull()) return refuse(404);
        if (secureConfiguration().isNull()) {
            qCWarning(lcRelay) << "no identity of our own to reach" << m_address << "with";
            return refuse(502);
        }
        m_pin = *pin;

        QByteArray request = m_method + ' ' + m_path + " HTTP/1.1\r\nHost: ";
        const QHostAddress host(m_address);
        request += host.protocol() == QAbstractSocket::IPv6Protocol ? '[' + m_address.toLatin1() + ']'
                                                                    : m_address.toLatin1();
        request += ':' + QByteArray::number(pin->port) + "\r\n";
        if (!range.isEmpty()) request += "Range: " + range + "\r\n";
        request += "Connection: close\r\n\r\n";
        m_request = request;

        m_phase = Phase::Connecting;
        m_peer = newPinnedSocket(*pin);
        m_peer->setParent(this);
        m_peer->setReadBufferSize(MediaRelay::kPeerReadBuffer);
        connect(m_peer, &QSslSocket::encrypted, this, &RelayConnection::peerEncrypted);
        connect(m_peer, &QSslSocket::readyRead, this, &RelayConnection::peerReadable);
        connect(m_peer, &QSslSocket::disconnected, this, &RelayConnection::peerClosed);
        connect(m_peer, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) return; // disconnected() follows
            qCInfo(lcRelay).noquote() << "to" << m_address << m_peer->errorString();
            peerFailed(502);
        });
        m_timer.start(m_limits.connect);
        m_peer->connectToHostEncrypted(m_address, pin->port);
    }

    void peerEncrypted()
    {
        const bool matched = presentsPin(m_peer->peerCertificate(), m_pin);
        m_relay->noteCertificate(m_address, m_pin.digest, matched);
        if (!matched) {
            // Not a byte of the request (its path, its range) reaches a device we cannot vouch for.
            qCWarning(lcRelay).noquote() << m_address << "presented another certificate than its pin";
            return peerFailed(502);
        }
        m_phase = Phase::ReplyHead;
        m_timer.start(m_limits.replyHead);
        m_peer->write(m_request);
    }

    void peerReadable()
    {
        if (m_phase == Phase::ReplyHead) {
            m_replyHead += m_peer->read(MediaRelay::kMaxReplyHead + 4 - m_replyHead.size());
            const qsizetype end = m_replyHead.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_replyHead.size() > MediaRelay::kMaxReplyHead) peerFailed(502);
                return;
            }
            const std::optional<ReplyHead> reply = parseReplyHead(m_replyHead.left(end));
            if (!reply) {
                qCInfo(lcRelay) << "a malformed reply from" << m_address;
                return peerFailed(502);
            }
            // What came with the head beyond it is the start of the body: put back in front.
            m_pending = m_replyHead.mid(end + 4);
            m_replyHead.clear();
            forwardHead(*reply);
            return;
        }
        pump();
    }

    void forwardHead(const ReplyHead &reply)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
            + (reply.reason.isEmpty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
        for (const auto &[name, value] : reply.passed)
            head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_local->write(head);
        const bool bodiless = m_method == "HEAD" || reply.status == 204 || reply.status == 304;
        m_remaining = bodiless ? 0 : reply.contentLength;
        m_phase = Phase::Body;
        if (m_remaining == 0) return finish();
        m_timer.start(m_limits.peerStall);
        pump();
    }

    // Moves what the peer sent to the local socket while it has room; the rest waits in the
    // peer's socket (and behind it in the network), never here.
    void pump()
    {
        if (m_phase != Phase::Body) return;
        bool moved = false;
        while (m_local->bytesToWrite() < MediaRelay::kLocalHighWater) {
            qint64 room = MediaRelay::kLocalHighWater - m_local->bytesToWrite();
            if (m_remaining >= 0) room = std::min(room, m_remaining);
            QByteArray piece;
            if (!m_pending.isEmpty()) {
                piece = m_pending.left(room);
                m_pending.remove(0, piece.size());
            } else {
                piece = m_peer->read(room);
            }
            if (piece.isEmpty()) break;
            moved = true;
            m_local->write(piece);
            if (m_remaining >= 0) {
                m_remaining -= piece.size();
                if (m_remaining == 0) return finish();
            }
        }
        if (m_local->bytesToWrite() > 0 && !m_localStall.isActive()) m_localStall.start(m_limits.localStall);
        const bool waitingForPeer = m_local->bytesToWrite() < MediaRelay::kLocalHighWater;
        if (!waitingForPeer)
            m_timer.stop(); // the local reader holds things up, not the peer
        else if (moved || !m_timer.isActive())
            m_timer.start(m_limits.peerStall);
        if (m_peerClosed && m_peer->bytesAvailable() == 0 && m_pending.isEmpty()) endOfPeer();
    }

    void peerClosed()
    {
        m_peerClosed = true;
        if (m_phase == Phase::Body)
            pump();
        else if (m_phase != Phase::Done)
            peerFailed(502);
    }

    // The peer closed and everything it sent has been handed on.
    void endOfPeer()
    {
        if (m_remaining > 0) {
            // Cut short: the reader must see a short body, not a whole one.
            qCInfo(lcRelay) << m_address << "closed with" << m_remaining << "bytes of the body left";
            return abortBoth();
        }
        finish();
    }

    void finish()
    {
        dropPeer();
        // The local socket closes once its last byte is written.
        m_local->disconnectFromHost();
    }

    void peerFailed(int status)
    {
        if (m_phase == Phase::Done) return;
        if (m_phase == Phase::Body) return abortBoth(); // the head went already: cut it
        refuse(status);
    }

    void timedOut()
    {
        switch (m_phase) {
        case Phase::Request:
            return refuse(408);
        case Phase::Connecting:
        case Phase::ReplyHead:
            qCInfo(lcRelay) << m_address << "did not answer in time";
            return refuse(504);
        case Phase::Body:
            qCInfo(lcRelay) << m_address << "stalled while sending a body";
            return abortBoth();
        case Phase::Done:
            return;
        }
    }

    void refuse(int status)
    {
        const QByteArray body = status == 502 && m_relay->identityChanged(m_address) ? identityChangedMessage().toUtf8()
                                                                                     : reasonFor(status);
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status)
            + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nConnection: close\r\n";
        if (status == 405) reply += "Allow: GET, HEAD\r\n";
        reply += "\r\n";
        if (m_method != "HEAD") reply += body;
        dropPeer();
        m_local->write(reply);
        m_local->disconnectFromHost();
    }

    // Ends the exchange with the peer and the phase's bound; the local socket may still drain.
    void dropPeer()
    {
        m_phase = Phase::Done;
        m_timer.stop();
        if (m_peer) {
            m_peer->disconnect(this);
            m_peer->abort();
        }
    }

    // Ends the connection; `reset` closes the local socket at once, unsent bytes and all.
    void close(bool reset)
    {
        if (m_gone) return;
        m_gone = true;
        dropPeer();
        m_localStall.stop();
        m_local->disconnect(this);
        if (reset) m_local->abort();
        deleteLater();
    }

    void abortBoth() { close(true); }
    void localGone() { close(false); }

    QPointer<MediaRelay> m_relay; // cleared when the relay goes first, with its connections
    const MediaRelay::Limits m_limits;
    QTcpSocket *m_local;
    QSslSocket *m_peer = nullptr;
    QTimer m_timer; // the bound of the phase the connection is in
    QTimer m_localStall;
    Phase m_phase = Phase::Request;
    QByteArray m_head;
    QByteArray m_method;
    QString m_address;
    QByteArray m_path;
    QByteArray m_request;
    SecureOffer m_pin;
    QByteArray m_replyHead;
    QByteArray m_pending; // body bytes that came with the reply head
    qint64 m_remaining = -1; // body bytes still to hand on; -1 until the peer closes
    bool m_peerClosed = false;
    bool m_gone = false;
};

MediaRelay::MediaRelay(QObject *parent)
    : QObject(parent)
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    m_token = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    connect(&m_server, &QTcpServer::newConnection, this, &MediaRelay::acceptPending);
}

MediaRelay *MediaRelay::instance()
{
    if (s_relay) return s_relay;
    auto *relay = new MediaRelay(QCoreApplication::instance());
    if (!relay->start()) {
        delete relay;
        return nullptr;
    }
    s_relay = relay;
    return relay;
}

MediaRelay *MediaRelay::running()
{
    return s_relay;
}

bool MediaRelay::start()
{
    // Loopback only: nothing on the network may use it, whatever the token.
    if (m_server.listen(QHostAddress::LocalHost, 0)) return true;
    qCWarning(lcRelay).noquote() << "cannot listen on loopback:" << m_server.errorString();
    return false;
}

void MediaRelay::acceptPending()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_connections >= kMaxConnections) {
            ++m_refused;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        new RelayConnection(this, socket);
    }
}

bool MediaRelay::tokenMatches(QByteArrayView candidate) const
{
    // Compared in constant time: how long a wrong token takes says nothing about the right one.
    if (candidate.size() != m_token.size()) return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < m_token.size(); ++i)
        difference |= static_cast<unsigned char>(candidate[i] ^ m_token[i]);
    return difference == 0;
}

void MediaRelay::noteCertificate(const QString &address, const QByteArray &pinnedDigest, bool matched)
{
    if (matched)
        m_mismatched.remove(address);
    else
        m_mismatched.insert(address, pinnedDigest);
}

bool MediaRelay::identityChanged(const QString &address) const
{
    const auto found = m_mismatched.constFind(address);
    if (found == m_mismatched.constEnd()) return false;
    const std::optional<SecureOffer> pin = peerPin(address);
    return pin && pin->digest == *found;
}

QString MediaRelay::urlFor(const QString &address, const QString &relativePath) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    url.setPath(u'/' + QString::fromLatin1(m_token) + u'/' + address + u'/' + relativePath, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}

std::optional<MediaRelay::Target> MediaRelay::targetOf(const QUrl &url) const
{
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1") || url.port() != port())
        return std::nullopt;
    const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (!path.startsWith('/')) return std::nullopt;
    const qsizetype tokenEnd = path.indexOf('/', 1);
    if (tokenEnd < 0 || !tokenMatches(QByteArrayView(path).sliced(1, tokenEnd - 1))) return std::nullopt;
    const qsizetype addressEnd = path.indexOf('/', tokenEnd + 1);
    if (addressEnd < 0) return std::nullopt;
    Target target;
    target.address
        = QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(tokenEnd + 1, addressEnd - tokenEnd - 1)));
    target.path = path.mid(addressEnd);
    if (target.address.isEmpty()) return std::nullopt;
    return target;
}

} // namespace vantrel
