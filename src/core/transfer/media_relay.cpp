#include "core/transfer/media_relay.h"

#include "http/client.h"
#include "http/reply_reader.h"
#include "http/response.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/secure_client.h"
#include "core/peer/peer_security.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QIODevice>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <deque>
#include <limits>

Q_LOGGING_CATEGORY(lcRelay, "vantrel.relay")

namespace vantrel {

namespace {

QPointer<MediaRelay> s_relay;

// The fields of the peer's reply the player is given beside the status and the length: what it
// needs to play, seek and tell one version of a file from another. Nothing else of the peer's
// (cookies of its own, say) reaches the media backend.
constexpr std::array<const char *, 4> kPassedFields {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"};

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

// A reply of the relay's own, which closes the connection like every other relay reply.
void refuse(const http::ExchangePtr &exchange, int status, const QByteArray &body = {})
{
    exchange->setStatus(status);
    if (status == 405) exchange->setHeader(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, HEAD"));
    exchange->closeAfterReply();
    exchange->send(body.isEmpty() ? http::response::errorBody(status) : body);
}

} // namespace

// The body of one relayed reply between the peer's connection and the local one: the relay puts
// what the peer sends in, the server's connection reads it out as the local socket drains. It
// holds what was put in and not yet read, which the relay keeps under kLocalHighWater. Closed
// before its end, it makes the server cut the local connection.
class RelayPipe : public QIODevice
{
public:
    RelayPipe() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_held + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return m_ended && m_held == 0; }

    qint64 held() const { return m_held; }
    void put(QByteArray bytes)
    {
        if (bytes.isEmpty() || m_ended) return;
        m_held += bytes.size();
        m_pieces.push_back(std::move(bytes));
    }
    // Tells the reader that there is something to read, once for everything put in one go.
    void announce()
    {
        if (m_held > 0) Q_EMIT readyRead();
    }
    // Nothing more comes: the reader takes the rest, and the body ends.
    void end()
    {
        if (m_ended) return;
        m_ended = true;
        Q_EMIT readChannelFinished();
    }

    // Called after a read took bytes (from the reader's call: the callee must not read back).
    std::function<void()> taken;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 copied = 0;
        while (copied < maxSize && !m_pieces.empty()) {
            const QByteArray &front = m_pieces.front();
            const qint64 n = std::min<qint64>(maxSize - copied, front.size() - m_frontPos);
            std::memcpy(data + copied, front.constData() + m_frontPos, std::size_t(n));
            copied += n;
            m_frontPos += n;
            if (m_frontPos == front.size()) {
                m_pieces.pop_front();
                m_frontPos = 0;
            }
        }
        m_held -= copied;
        if (copied > 0 && taken) taken();
        return copied;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::deque<QByteArray> m_pieces;
    qsizetype m_frontPos = 0;
    qint64 m_held = 0;
    bool m_ended = false;
};

// One relayed request: the connection to the peer, the request, and the reply streamed back into
// the local exchange. Lives until the local reply is written or the local reader goes.
class RelayJob : public QObject
{
public:
    RelayJob(MediaRelay *relay, http::ExchangePtr exchange, QString address, QByteArray path, QByteArray range,
        SecureOffer pin)
        : QObject(relay)
        , m_relay(relay)
        , m_limits(limits().mediaRelay)
        , m_exchange(std::move(exchange))
        , m_address(std::move(address))
        , m_path(std::move(path))
        , m_range(std::move(range))
        , m_pin(std::move(pin))
        , m_toHead(m_exchange->head().method == "HEAD")
        , m_ownPipe(std::make_unique<RelayPipe>())
        , m_pipe(m_ownPipe.get())
    {
        ++m_relay->m_jobs;
        m_timer.setSingleShot(true);
        m_localStall.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &RelayJob::timedOut);
        connect(&m_localStall, &QTimer::timeout, this, [this] {
            qCInfo(lcRelay) << "the local reader took nothing for" << m_limits.localStall.count() << "ms";
            cut();
        });
        connect(m_exchange.get(), &http::Exchange::finished, this, &RelayJob::end);
        connect(m_exchange.get(), &http::Exchange::aborted, this, &RelayJob::end);
        m_pipe->taken = [this] { pipeTaken(); };
        dial();
    }

    ~RelayJob() override
    {
        if (m_pipe) m_pipe->taken = nullptr;
        if (m_relay) m_relay->jobEnded();
    }

private:
    enum class Phase { Connecting, ReplyHead, Body, Drained, Done };

    void dial()
    {
        m_dialer = http::Dialer::open(peerDestination(m_address, Host::kPort, m_pin), m_limits.connect, this);
        connect(m_dialer, &http::Dialer::ready, this, &RelayJob::connected);
        connect(m_dialer, &http::Dialer::failed, this, [this] {
            const http::Dialer::Failure failure = m_dialer->failure();
            if (failure == http::Dialer::Failure::WrongPeer) {
                m_relay->noteCertificate(m_address, m_pin.digest, false);
                // Not a byte of the request (its path, its range) reached a device we cannot vouch for.
                qCWarning(lcRelay).noquote() << m_address << "presented another certificate than its pin";
                return fail(502);
            }
            qCInfo(lcRelay).noquote() << "to" << m_address << m_dialer->failureText();
            fail(failure == http::Dialer::Failure::Unreachable ? 504 : 502);
        });
    }

    void connected()
    {
        m_relay->noteCertificate(m_address, m_pin.digest, true);
        m_socket = m_dialer->takeSocket();
        m_dialer->deleteLater();
        m_dialer = nullptr;
        m_socket->setParent(this);
        m_socket->setReadBufferSize(MediaRelay::kPeerReadBuffer);
        connect(m_socket, &QTcpSocket::readyRead, this, &RelayJob::readPeer);
        connect(m_socket, &QTcpSocket::disconnected, this, &RelayJob::peerClosed);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) return peerClosed();
            qCInfo(lcRelay).noquote() << "from" << m_address << m_socket->errorString();
            // Bytes already read may have been cut anywhere: nothing more of this reply is trusted.
            if (m_phase == Phase::ReplyHead) return fail(502);
            if (m_phase == Phase::Body) cut();
        });

        m_reader
            = std::make_unique<http::ReplyReader>(http::ReplyReader::Caps {MediaRelay::kMaxReplyHead, -1}, m_toHead);
        m_reader->setSink([this](const char *data, std::size_t size) {
            if (!m_pipe) return false;
            m_pipe->put(QByteArray(data, qsizetype(size)));
            return true;
        });

        const QHostAddress host(m_address);
        QByteArray request = m_exchange->head().method + ' ' + m_path + " HTTP/1.1\r\nHost: ";
        request += host.protocol() == QAbstractSocket::IPv6Protocol ? '[' + m_address.toLatin1() + ']'
                                                                    : m_address.toLatin1();
        request += ':' + QByteArray::number(m_pin.port) + "\r\n";
        if (!m_range.isEmpty()) request += "Range: " + m_range + "\r\n";
        request += "Connection: close\r\n\r\n";
        m_phase = Phase::ReplyHead;
        m_timer.start(m_limits.replyHead);
        m_socket->write(request);
    }

    // Moves what the peer sent into the pipe while the pipe has room; the rest waits in the TLS
    // stream (and behind it in the network), never here.
    void readPeer()
    {
        if (!m_socket || !m_reader || (m_phase != Phase::ReplyHead && m_phase != Phase::Body)) return;
        bool moved = false;
        while (m_reader->state() == http::ReplyReader::State::Head
            || m_reader->state() == http::ReplyReader::State::Body) {
            const qint64 available = m_socket->bytesAvailable();
            if (available <= 0 || !m_pipe) break;
            const qint64 room = m_phase == Phase::ReplyHead ? MediaRelay::kPeerReadBuffer
                                                            : MediaRelay::kLocalHighWater - m_pipe->held();
            if (room <= 0) break;
            if (const std::optional<quint64> rest = m_reader->directRest()) {
                // The rest of a body of known length: past the parser, without a second copy.
                QByteArray bytes = m_socket->read(std::min<qint64>({room, available, qint64(*rest)}));
                m_reader->tookDirectly(quint64(bytes.size()));
                m_pipe->put(std::move(bytes));
            } else {
                m_reader->feed(m_socket->read(std::min(room, available)));
            }
            moved = true;
            if (m_phase == Phase::ReplyHead && m_reader->headDone()) {
                // The local side may take the reply at once, and finish it (a HEAD).
                if (!forwardHead() || m_phase != Phase::Body) return;
            }
        }
        if (m_peerClosed && m_socket->bytesAvailable() <= 0) m_reader->endOfInput();

        switch (m_reader->state()) {
        case http::ReplyReader::State::Done:
            if (m_phase == Phase::ReplyHead && (!forwardHead() || m_phase != Phase::Body)) return;
            // Everything the peer sent is in the pipe: the local reader takes the rest at its pace.
            m_phase = Phase::Drained;
            m_timer.stop();
            dropPeer();
            if (m_pipe) m_pipe->end();
            break;
        case http::ReplyReader::State::Failed:
            qCInfo(lcRelay).noquote() << "from" << m_address << m_reader->faultText();
            if (m_phase == Phase::ReplyHead) return fail(502);
            // The head went already: the reader must see a short body, not a whole one.
            return cut();
        case http::ReplyReader::State::Head:
            break;
        case http::ReplyReader::State::Body:
            // The peer's silence counts only while we are ready to take its bytes: a full pipe is
            // the local reader holding things up.
            if (m_pipe && m_pipe->held() >= MediaRelay::kLocalHighWater)
                m_timer.stop();
            else if (moved || !m_timer.isActive())
                m_timer.start(m_limits.peerStall);
            break;
        }
        if (m_pipe) {
            m_pipe->announce();
            watchLocalReader();
        }
    }

    // The peer's head: its status and the fields the player needs, then the body as it comes.
    // False when it is no reply to pass on (the local reader has had 502).
    bool forwardHead()
    {
        const int status = m_reader->status();
        const std::optional<quint64> length = m_reader->contentLength();
        if (status < 200 || status > 599 || (length && *length > quint64(std::numeric_limits<qint64>::max()))) {
            qCInfo(lcRelay) << "a reply from" << m_address << "that cannot be passed on, status" << status;
            fail(502);
            return false;
        }
        m_exchange->setStatus(status);
        for (const char *name : kPassedFields) {
            if (m_reader->hasField(name)) m_exchange->setHeader(name, m_reader->field(name));
        }
        m_exchange->closeAfterReply();
        m_phase = Phase::Body;
        m_timer.stop();
        // A body without a length (chunked, or up to the peer's close) ends with the local close.
        m_exchange->sendStream(std::move(m_ownPipe), length ? std::optional<qint64>(qint64(*length)) : std::nullopt);
        return true;
    }

    void pipeTaken()
    {
        watchLocalReader(true);
        // Room again: reading resumes on the next turn, outside the server's read of the pipe.
        if (m_readQueued || (m_phase != Phase::Body)) return;
        m_readQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_readQueued = false;
                readPeer();
            },
            Qt::QueuedConnection);
    }

    // The local reader's time runs while the pipe holds bytes for it, from the last it took.
    void watchLocalReader(bool tookSome = false)
    {
        if (!m_pipe || m_pipe->held() == 0 || m_phase == Phase::Done)
            m_localStall.stop();
        else if (tookSome || !m_localStall.isActive())
            m_localStall.start(m_limits.localStall);
    }

    void peerClosed()
    {
        if (m_peerClosed) return;
        m_peerClosed = true;
        if (m_phase == Phase::ReplyHead || m_phase == Phase::Body) readPeer();
    }

    void timedOut()
    {
        switch (m_phase) {
        case Phase::ReplyHead:
            qCInfo(lcRelay) << m_address << "did not answer in time";
            return fail(504);
        case Phase::Body:
            qCInfo(lcRelay) << m_address << "stalled while sending a body";
            return cut();
        default:
            return;
        }
    }

    // Before the head: the local reader learns why in a reply of the relay's own.
    void fail(int status)
    {
        if (m_phase == Phase::Done) return;
        const bool changed = status == 502 && m_relay && m_relay->identityChanged(m_address);
        stop();
        refuse(m_exchange, status, changed ? identityChangedMessage().toUtf8() : QByteArray());
    }

    // After the head: the local connection is cut, so that the body is seen short.
    void cut()
    {
        if (m_phase == Phase::Done) return;
        stop();
        if (m_pipe) m_pipe->close();
    }

    void stop()
    {
        m_phase = Phase::Done;
        m_timer.stop();
        m_localStall.stop();
        dropPeer();
    }

    void dropPeer()
    {
        if (m_dialer) {
            m_dialer->disconnect(this);
            m_dialer->deleteLater();
            m_dialer = nullptr;
        }
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
        }
    }

    // The local reply is written, or its reader went away.
    void end()
    {
        stop();
        m_exchange->disconnect(this);
        deleteLater();
    }

    QPointer<MediaRelay> m_relay; // cleared when the relay goes first, with its jobs
    const MediaRelay::Limits m_limits;
    const http::ExchangePtr m_exchange;
    const QString m_address;
    const QByteArray m_path;
    const QByteArray m_range;
    const SecureOffer m_pin;
    const bool m_toHead;
    std::unique_ptr<RelayPipe> m_ownPipe; // until the reply's head hands it to the exchange
    QPointer<RelayPipe> m_pipe; // gone with the exchange's reply
    QPointer<http::Dialer> m_dialer;
    QTcpSocket *m_socket = nullptr;
    std::unique_ptr<http::ReplyReader> m_reader;
    QTimer m_timer; // the bound of the phase the job is in
    QTimer m_localStall;
    Phase m_phase = Phase::Connecting;
    bool m_peerClosed = false;
    bool m_readQueued = false;
};

MediaRelay::MediaRelay(QObject *parent)
    : QObject(parent)
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    m_token = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    m_server.setConnectionLimits({kMaxConnections, kMaxConnections, kMaxConnections, kMaxConnections});
    // A connection serves one request: a local program that sends no head learns that it was slow.
    m_server.setAnswerHeadTimeout(true);
    applyLimits(limits().mediaRelay);
    m_server.setHandler([this](http::ExchangePtr exchange) { handle(exchange); });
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
    QString error;
    if (m_server.listen(QHostAddress::LocalHost, 0, &error)) return true;
    qCWarning(lcRelay).noquote() << "cannot listen on loopback:" << error;
    return false;
}

void MediaRelay::applyLimits(const Limits &limits)
{
    m_server.setHeadTimeout(limits.requestHead);
    m_server.setBodyStallTimeout(limits.requestHead);
}

void MediaRelay::handle(const http::ExchangePtr &exchange)
{
    const http::RequestHead &head = exchange->head();
    QByteArray range;
    int ranges = 0;
    for (const auto &[name, value] : head.headers) {
        if (name.compare("range", Qt::CaseInsensitive) != 0) continue;
        ++ranges;
        range = value.trimmed();
    }
    if (ranges > 1 || (ranges == 1 && (!range.startsWith("bytes=") || !isVisibleAscii(range))))
        return refuse(exchange, 400);

    // "/<token>/<address>/<path>": a wrong token learns nothing, not even whether the method
    // would have been allowed.
    const QByteArray &target = head.target;
    if (!target.startsWith('/')) return refuse(exchange, 404);
    const qsizetype tokenEnd = target.indexOf('/', 1);
    if (tokenEnd < 0 || !tokenMatches(QByteArrayView(target).sliced(1, tokenEnd - 1))) return refuse(exchange, 404);
    if (head.method != "GET" && head.method != "HEAD") return refuse(exchange, 405);
    const qsizetype addressEnd = target.indexOf('/', tokenEnd + 1);
    if (addressEnd < 0) return refuse(exchange, 404);
    const QString address
        = QString::fromUtf8(QByteArray::fromPercentEncoding(target.mid(tokenEnd + 1, addressEnd - tokenEnd - 1)));
    const QByteArray path = target.mid(addressEnd);
    if (path.contains('?') || path.contains('#') || !isVisibleAscii(path) || !isPlainPath(path.mid(1)))
        return refuse(exchange, 404);
    const std::optional<SecureOffer> pin = peerPin(address);
    if (!pin || QHostAddress(address).isNull()) return refuse(exchange, 404);
    if (!clientTlsContext()) {
        qCWarning(lcRelay) << "no identity of our own to reach" << address << "with";
        return refuse(exchange, 502);
    }
    if (m_jobs >= kMaxConnections) {
        qCInfo(lcRelay) << "a request beyond" << kMaxConnections << "on their way to peers refused";
        return refuse(exchange, 503);
    }
    new RelayJob(this, exchange, address, path, range, *pin);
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
