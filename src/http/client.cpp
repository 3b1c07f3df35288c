#include "http/client.h"

#include "http/log.h"
#include "http/tls_stream.h"
#include "http/tls_wire.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace vantrel::http {

namespace {

// A reply is read in pieces of this size: a control reply in one, and the kernel, not us, holds
// what a flood sends beyond it.
constexpr qint64 kReadPiece = 64 * 1024;

QString sizeText(qint64 bytes)
{
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return QStringLiteral("%1 MiB").arg(bytes >> 20);
    return QStringLiteral("%1 KiB").arg(bytes / 1024);
}

} // namespace

QString limitText(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// --- Dialer -----------------------------------------------------------------------------------

Dialer::Dialer(Destination destination, QObject *parent)
    : QObject(parent)
    , m_destination(std::move(destination))
{
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        fail(Failure::Unreachable,
            QStringLiteral("no connection to %1 within %2 ms")
                .arg(m_destination.address.toString())
                .arg(m_limit.interval()));
    });
}

Dialer::~Dialer()
{
    delete m_socket;
}

Dialer *Dialer::open(const Destination &destination, std::chrono::milliseconds limit, QObject *parent)
{
    auto *dialer = new Dialer(destination, parent);
    dialer->begin(limit);
    return dialer;
}

void Dialer::begin(std::chrono::milliseconds limit)
{
    m_limit.start(limit);
    const Destination &to = m_destination;
    if (to.secure && !to.tls) {
        m_socket = new QTcpSocket(this);
        QTimer::singleShot(0, this, [this] { fail(Failure::Broken, QStringLiteral("this device cannot encrypt")); });
        return;
    }
    if (to.secure) {
        TlsStreamOptions options;
        // Our own limit ends a silent connection first, and names it as unreachable.
        options.handshakeTimeout = limit + std::chrono::milliseconds(500);
        options.from = to.from;
        auto *stream = TlsStream::connectTo(to.address, to.port, to.tls, options, this);
        m_socket = stream;
        connect(stream, &TlsStream::encrypted, this, [this, stream] {
            m_peerDigest = stream->peerDigest();
            if (m_destination.acceptPeer && !m_destination.acceptPeer(m_peerDigest)) {
                fail(Failure::WrongPeer,
                    QStringLiteral("%1 presented another certificate").arg(m_destination.address.toString()));
                return;
            }
            m_encrypted = true;
            succeed();
        });
    } else {
        auto *socket = new QTcpSocket(this);
        m_socket = socket;
        socket->setProxy(QNetworkProxy::NoProxy); // peers are on this network; a proxy cannot reach them
        if (!to.from.isNull() && !socket->bind(to.from, 0)) {
            wire::noteUnbound(to.from, socket->errorString());
            // A failed bind leaves the socket unusable; a fresh one takes the system's address.
            delete socket;
            socket = new QTcpSocket(this);
            socket->setProxy(QNetworkProxy::NoProxy);
            m_socket = socket;
        }
        connect(socket, &QTcpSocket::connected, this, &Dialer::succeed);
        socket->connectToHost(to.address, to.port);
    }
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        const bool answered = m_socket->state() == QAbstractSocket::ConnectedState;
        Failure failure = Failure::Broken;
        if (!answered) {
            switch (error) {
            case QAbstractSocket::ConnectionRefusedError:
                failure = Failure::Refused;
                break;
            case QAbstractSocket::HostNotFoundError:
            case QAbstractSocket::NetworkError:
            case QAbstractSocket::SocketTimeoutError:
                failure = Failure::Unreachable;
                break;
            default:
                break;
            }
        }
        fail(failure, m_socket->errorString());
    });
}

void Dialer::succeed()
{
    if (m_done) return;
    m_done = true;
    m_limit.stop();
    m_socket->disconnect(this);
    Q_EMIT ready();
}

void Dialer::fail(Failure failure, const QString &text)
{
    if (m_done) return;
    m_done = true;
    m_limit.stop();
    m_failure = failure;
    m_failureText = text;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT failed();
}

QTcpSocket *Dialer::takeSocket()
{
    if (!m_done || m_failure != Failure::None || !m_socket) return nullptr;
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    socket->setParent(nullptr);
    return socket;
}

// --- Fetch ------------------------------------------------------------------------------------

QByteArray FetchResult::field(QByteArrayView name) const
{
    for (const auto &[key, value] : fields)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

Fetch::Fetch(FetchRequest request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{
}

Fetch::~Fetch()
{
    delete m_socket;
}

Fetch *Fetch::start(FetchRequest request, QObject *parent)
{
    auto *fetch = new Fetch(std::move(request), parent);
    const bool toHead = fetch->m_request.method == "HEAD";
    fetch->m_reader = std::make_unique<ReplyReader>(fetch->m_request.caps, toHead);
    if (fetch->m_request.sink) fetch->m_reader->setSink(fetch->m_request.sink);
    fetch->m_timeLimit.setSingleShot(true);
    connect(&fetch->m_timeLimit, &QTimer::timeout, fetch, [fetch] {
        fetch->finish(FetchResult::End::TimedOut,
            QStringLiteral("no reply from %1 within %2")
                .arg(fetch->m_request.to.address.toString(), limitText(fetch->m_request.timeLimit)));
    });
    fetch->m_timeLimit.start(fetch->m_request.timeLimit);
    fetch->m_dialer = Dialer::open(fetch->m_request.to, fetch->m_request.connectLimit, fetch);
    connect(fetch->m_dialer, &Dialer::ready, fetch, &Fetch::connected);
    connect(fetch->m_dialer, &Dialer::failed, fetch, [fetch] {
        Dialer *dialer = fetch->m_dialer;
        fetch->m_result.peerDigest = dialer->peerDigest();
        switch (dialer->failure()) {
        case Dialer::Failure::Unreachable:
            fetch->finish(FetchResult::End::Unreachable, dialer->failureText());
            break;
        case Dialer::Failure::Refused:
            fetch->finish(FetchResult::End::Refused, dialer->failureText());
            break;
        case Dialer::Failure::WrongPeer:
            fetch->finish(FetchResult::End::WrongPeer, dialer->failureText());
            break;
        default:
            fetch->finish(FetchResult::End::Broken, dialer->failureText());
            break;
        }
    });
    return fetch;
}

void Fetch::connected()
{
    m_socket = m_dialer->takeSocket();
    m_result.encrypted = m_dialer->encrypted();
    m_result.peerDigest = m_dialer->peerDigest();
    m_dialer->deleteLater();
    m_dialer = nullptr;
    m_socket->setReadBufferSize(kReadPiece);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { readAvailable(false); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { readAvailable(true); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The other side closing after its reply is how a reply without a length ends.
        if (error == QAbstractSocket::RemoteHostClosedError)
            readAvailable(true);
        else
            finish(FetchResult::End::Broken, m_socket->errorString());
    });
    const Destination &to = m_request.to;
    QByteArray head = m_request.method + ' ' + m_request.target + " HTTP/1.1\r\nHost: "
        + to.address.toString().toLatin1() + ':' + QByteArray::number(to.port) + "\r\n";
    for (const auto &[name, value] : std::as_const(m_request.fields)) head += name + ": " + value + "\r\n";
    if (!m_request.body.isEmpty() || m_request.method == "POST" || m_request.method == "PUT")
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    // One request a connection: the other side closes once it has replied.
    head += "Connection: close\r\n\r\n";
    m_socket->write(head + m_request.body);
}

void Fetch::readAvailable(bool atEnd)
{
    if (m_finished || !m_socket) return;
    char piece[kReadPiece];
    while (m_reader->state() != ReplyReader::State::Done && m_reader->state() != ReplyReader::State::Failed) {
        const qint64 n = m_socket->read(piece, sizeof piece);
        if (n <= 0) break;
        m_reader->feed(piece, qsizetype(n));
    }
    if (atEnd && m_socket->bytesAvailable() == 0) m_reader->endOfInput();
    const Destination &to = m_request.to;
    switch (m_reader->state()) {
    case ReplyReader::State::Done:
        m_result.status = m_reader->status();
        m_result.fields = m_reader->fields();
        m_result.body = m_reader->takeBody();
        finish(FetchResult::End::Reply);
        return;
    case ReplyReader::State::Failed:
        m_result.status = m_reader->status();
        m_result.fields = m_reader->fields();
        m_result.fault = m_reader->fault();
        switch (m_reader->fault()) {
        case ReplyReader::Fault::HeadTooLarge:
            finish(FetchResult::End::TooLarge,
                QStringLiteral("the reply from %1 has a head larger than %2; it was not read further")
                    .arg(to.address.toString(), sizeText(m_request.caps.head)));
            return;
        case ReplyReader::Fault::BodyTooLarge:
            finish(FetchResult::End::TooLarge,
                QStringLiteral("the reply from %1 is larger than %2; it was not read further")
                    .arg(to.address.toString(), sizeText(m_request.caps.body)));
            return;
        case ReplyReader::Fault::SinkRefused:
            finish(FetchResult::End::SinkRefused,
                QStringLiteral("the reply from %1 was refused as it came").arg(to.address.toString()));
            return;
        case ReplyReader::Fault::Malformed:
            finish(FetchResult::End::Malformed,
                QStringLiteral("%1 sent a malformed reply: %2").arg(to.address.toString(), m_reader->faultText()));
            return;
        default:
            finish(FetchResult::End::Broken,
                QStringLiteral("%1: %2").arg(to.address.toString(), m_reader->faultText()));
            return;
        }
    default:
        return;
    }
}

void Fetch::cancel()
{
    finish(FetchResult::End::Cancelled, QStringLiteral("cancelled"));
}

void Fetch::finish(FetchResult::End end, const QString &description)
{
    if (m_finished) return;
    m_finished = true;
    m_timeLimit.stop();
    m_result.end = end;
    m_result.description = description;
    if (m_dialer) {
        m_dialer->disconnect(this);
        m_dialer->deleteLater();
    }
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        // Deleted later: this may run inside one of the socket's own signals.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // Whoever waits hears of it from the event loop, never inside its own start() or cancel().
    QMetaObject::invokeMethod(this, &Fetch::finished, Qt::QueuedConnection);
}

} // namespace vantrel::http
