// Setting up a TlsStream: made for a connection taken in or dialled, its session prepared on the
// socket's descriptor, and the handshake stepped until the session is established.

#include "http/tls_stream.h"

#include "http/log.h"
#include "http/tls_context.h"
#include "http/tls_wire.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef BIO_get_ktls_send
#define BIO_get_ktls_send(b) 0
#endif

namespace vantrel::http {

using wire::errnoText;
using wire::lastTlsError;
using wire::QuietBrokenPipe;
using wire::socketErrorOf;

namespace {

// Records gathered before one write to the socket: 32 full ones for a bulk stream (a system call
// per 16 KiB record cost the kernel far more than the cipher), 2 for a lean one.
constexpr std::size_t kBulkBox = 512 * 1024 + 4096;
constexpr std::size_t kLeanBox = 32 * 1024 + 1024;
// Records are made at most this large, TLS's own bound.
constexpr int kMaxRecord = 16 * 1024;
// A bulk stream quiet this long gives its buffers back until its next bytes.
constexpr std::chrono::milliseconds kIdleRelease {1000};

void noteUserSpaceRecordsOnce()
{
    static bool noted = false;
    if (noted) return;
    noted = true;
    qCInfo(lcHttp) << "kernel TLS is not available: TLS records are made in the process and files are sent in pieces";
}

} // namespace

// --- Setting up -------------------------------------------------------------------------------

TlsStream::TlsStream(std::shared_ptr<TlsContext> context, Options options, QObject *parent)
    : QTcpSocket(parent)
    , m_context(std::move(context))
    , m_options(options)
    , m_wire(std::make_unique<TlsWire>())
{
    m_wire->boxSize = options.room == Room::Bulk ? kBulkBox : kLeanBox;
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this,
        [this] { fail(SocketTimeoutError, QStringLiteral("the TLS handshake did not finish in time")); });
    m_idleTimer.setInterval(kIdleRelease);
    connect(&m_idleTimer, &QTimer::timeout, this, &TlsStream::releaseIdle);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

TlsStream::~TlsStream()
{
    teardown();
    // Nothing left for QAbstractSocket's destructor to abort.
    setSocketState(UnconnectedState);
}

TlsStream *TlsStream::serve(qintptr descriptor, std::shared_ptr<TlsContext> context, Options options, QObject *parent)
{
    auto *stream = new TlsStream(std::move(context), options, parent);
    stream->setUp(int(descriptor), false);
    return stream;
}

TlsStream *TlsStream::connectTo(
    const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context, Options options, QObject *parent)
{
    auto *stream = new TlsStream(std::move(context), options, parent);
    stream->setPeerAddress(address);
    stream->setPeerPort(port);
    stream->setPeerName(address.toString());
    sockaddr_storage target {};
    socklen_t length = 0;
    if (!wire::toSocketAddress(address, port, target, length)) {
        stream->failSoon(UnsupportedSocketOperationError, QStringLiteral("not an address: %1").arg(address.toString()));
        return stream;
    }
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        stream->failSoon(SocketResourceError, errnoText(errno));
        return stream;
    }
    if (!options.from.isNull()) wire::bindLocal(fd, options.from);
    if (!stream->setUp(fd, true)) return stream;
    stream->setSocketState(ConnectingState);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), length) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        stream->failSoon(socketErrorOf(error), errnoText(error));
    }
    return stream;
}

// Takes the descriptor (closed on every path from here) and readies OpenSSL on it; false, with a
// failure on its way to the owner, when it cannot.
bool TlsStream::setUp(int fd, bool client)
{
    m_fd = fd;
    m_wire->fd = fd;
    m_phase = client ? Phase::Connecting : Phase::Handshake;
    m_handshakeTimer.start(m_options.handshakeTimeout);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    const bool blocking = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto side = client ? TlsContext::Side::Client : TlsContext::Side::Server;
    if (blocking || !m_context || m_context->side() != side || !(m_ssl = SSL_new(m_context->get()))) {
        failSoon(SslInternalError, QStringLiteral("cannot start TLS"));
        return false;
    }
    BIO *in = BIO_new(TlsWire::readMethod());
    BIO *out = BIO_new_socket(fd, BIO_NOCLOSE);
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        failSoon(SslInternalError, QStringLiteral("cannot start TLS"));
        return false;
    }
    BIO_set_data(in, m_wire.get());
    // The handshake writes to the socket itself: that is where kernel TLS, if the kernel has it,
    // takes over once the keys are known.
    SSL_set_bio(m_ssl, in, out);
    SSL_set_options(m_ssl, SSL_OP_ENABLE_KTLS | SSL_OP_NO_RENEGOTIATION);
    SSL_set_max_send_fragment(m_ssl, kMaxRecord);
    // A write returns after each record; one left half-sent is offered again from wherever its
    // bytes have been kept since.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (m_options.room == Room::Lean) {
        // One record's buffer, given back whenever it is empty.
        SSL_set_default_read_buffer_len(m_ssl, 0);
        SSL_set_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
    }
    if (client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);

    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (!client && ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
        setPeerAddress(peer);
        setPeerName(peer.toString());
        setPeerPort(ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port));
    }
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        setLocalAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&address)));
        setLocalPort(ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port));
    }
    if (!client) setSocketState(ConnectedState);

    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TlsStream::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TlsStream::onWritable);
    // The first step waits for the event loop: the client's for its connection, the server's for
    // the client's hello.
    rearm();
    return true;
}

void TlsStream::finishConnect()
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == EINPROGRESS || error == EALREADY) return;
    if (error != 0) {
        fail(socketErrorOf(error), errnoText(error));
        return;
    }
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        setLocalAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&address)));
        setLocalPort(ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port));
    }
    m_phase = Phase::Handshake;
    setSocketState(ConnectedState);
    QPointer<TlsStream> guard(this);
    Q_EMIT stateChanged(ConnectedState);
    if (!guard || m_phase != Phase::Handshake) return;
    Q_EMIT connected();
    if (!guard || m_phase != Phase::Handshake) return;
    stepHandshake();
}

void TlsStream::stepHandshake()
{
    int result;
    {
        const QuietBrokenPipe quiet(true);
        ERR_clear_error();
        result = SSL_do_handshake(m_ssl);
    }
    if (result == 1) {
        established();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_handshakeWantsWrite = error == SSL_ERROR_WANT_WRITE;
        rearm();
        return;
    }
    const QString why = lastTlsError(m_wire->eof ? QStringLiteral("the peer closed the connection in the TLS handshake")
                                                 : QStringLiteral("the TLS handshake failed"));
    fail(SslHandshakeFailedError, why);
}

void TlsStream::established()
{
    m_handshakeTimer.stop();
    m_phase = Phase::Open;
    if (X509 *certificate = SSL_get1_peer_certificate(m_ssl)) {
        const int size = i2d_X509(certificate, nullptr);
        if (size > 0) {
            QByteArray der(size, Qt::Uninitialized);
            auto *at = reinterpret_cast<unsigned char *>(der.data());
            i2d_X509(certificate, &at);
            m_peerDigest = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
        }
        X509_free(certificate);
    }
    m_kernelTls = BIO_get_ktls_send(SSL_get_wbio(m_ssl));
    if (!m_kernelTls) {
        noteUserSpaceRecordsOnce();
        BIO *box = BIO_new(TlsWire::boxMethod());
        if (!box) {
            fail(SslInternalError, QStringLiteral("cannot start TLS"));
            return;
        }
        BIO_set_data(box, m_wire.get());
        SSL_set0_wbio(m_ssl, box);
    }
    QPointer<TlsStream> guard(this);
    Q_EMIT encrypted();
    if (!guard || m_phase != Phase::Open || m_failing) return;
    touch();
    // What the owner wrote early, and what the peer sent behind its last handshake message
    // (already read ahead, so the socket may never tell of it).
    pushOut();
    readIn();
    if (guard) announceWritten();
}

} // namespace vantrel::http
