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
// Plain bytes taken ahead of the kernel, records in the box included. A bulk stream takes the
// HTTP layer's high-water mark plus one file piece (2 + 1 MiB), so a file reply never meets a
// short write; a lean stream carries small replies.
constexpr qint64 kBulkWriteBound = 4 * 1024 * 1024;
constexpr qint64 kLeanWriteBound = 128 * 1024;
// A lean stream reads at most this far ahead of its owner: a stranger's requests are small.
constexpr qint64 kLeanReadBuffer = 64 * 1024;
// Plain bytes handed to one SSL_read or SSL_write (each makes or takes one record of 16 KiB).
constexpr int kStep = 256 * 1024;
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

// --- Events -----------------------------------------------------------------------------------

void TlsStream::onReadable()
{
    if (m_failing) return;
    touch();
    switch (m_phase) {
    case Phase::Handshake:
        stepHandshake();
        return;
    case Phase::Open: {
        QPointer<TlsStream> guard(this);
        if (std::exchange(m_writeWantsRead, false)) pushOut();
        readIn();
        if (guard) announceWritten();
        return;
    }
    default:
        return;
    }
}

void TlsStream::onWritable()
{
    if (m_failing) return;
    touch();
    switch (m_phase) {
    case Phase::Connecting:
        finishConnect();
        return;
    case Phase::Handshake:
        stepHandshake();
        return;
    case Phase::Open: {
        QPointer<TlsStream> guard(this);
        if (std::exchange(m_readWantsWrite, false)) {
            readIn();
            if (!guard || m_phase != Phase::Open || m_failing) return;
        }
        m_wantWritable = false;
        pushOut();
        const bool wake = std::exchange(m_fileWaits, false);
        rearm();
        announceWritten(wake);
        if (guard) closeIfFlushed();
        return;
    }
    default:
        return;
    }
}

// --- Reading ----------------------------------------------------------------------------------

qint64 TlsStream::readRoom() const
{
    qint64 cap = m_readBuffer > 0 ? m_readBuffer : kDefaultReadBuffer;
    if (m_options.room == Room::Lean) cap = std::min(cap, kLeanReadBuffer);
    return cap - (m_in.size() - m_inPos);
}

// Decrypts what the peer sent, up to the read room, and tells the owner.
void TlsStream::readIn()
{
    if (m_phase != Phase::Open || m_failing) return;
    bool got = false;
    int ended = SSL_ERROR_NONE;
    {
        const QuietBrokenPipe quiet(m_kernelTls);
        for (;;) {
            const qint64 room = readRoom();
            if (room <= 0) break;
            if (m_inPos > 0) {
                m_in.remove(0, m_inPos);
                m_inPos = 0;
            }
            const int want = int(std::min<qint64>(room, kStep));
            const qsizetype at = m_in.size();
            m_in.resize(at + want);
            ERR_clear_error();
            const int n = SSL_read(m_ssl, m_in.data() + at, want);
            m_in.resize(at + std::max(n, 0));
            if (n > 0) {
                got = true;
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) m_readWantsWrite = true;
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ended = error;
            break;
        }
    }
    // Whatever the reads wrote (alerts, key updates) goes out.
    if (ended == SSL_ERROR_NONE) pushOut();
    if (m_options.room == Room::Lean && ended == SSL_ERROR_NONE) {
        if (m_in.isEmpty()) m_in = QByteArray();
        // OpenSSL's buffers too, between the requests of a connection that is seldom used.
        if (m_out.empty() && !m_wire->boxPending()) SSL_free_buffers(m_ssl);
    }
    rearm();
    QPointer<TlsStream> guard(this);
    if (got) announceRead();
    if (guard && ended != SSL_ERROR_NONE && m_phase == Phase::Open && !m_failing) endOfInput(ended);
}

void TlsStream::endOfInput(int sslError)
{
    const bool peerEnded = sslError == SSL_ERROR_ZERO_RETURN
        || (m_wire->eof && (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_SSL));
    if (peerEnded && m_wire->eof && m_wire->midRecord()) {
        ERR_clear_error();
        fail(NetworkError, QStringLiteral("the peer closed the connection in the middle of a TLS record"));
        return;
    }
    if (peerEnded) {
        // close_notify, or the end of TCP between records: as a plain socket sees a closed peer.
        ERR_clear_error();
        QPointer<TlsStream> guard(this);
        Q_EMIT readChannelFinished();
        if (guard) fail(RemoteHostClosedError, QStringLiteral("The remote host closed the connection"));
        return;
    }
    if (sslError == SSL_ERROR_SYSCALL && m_wire->error != 0) {
        ERR_clear_error();
        fail(socketErrorOf(m_wire->error), errnoText(m_wire->error));
        return;
    }
    fail(SslInternalError, lastTlsError(QStringLiteral("TLS error")));
}

qint64 TlsStream::readData(char *data, qint64 maxSize)
{
    const qint64 n = std::min<qint64>(maxSize, m_in.size() - m_inPos);
    if (n <= 0) return 0;
    const bool wasFull = readRoom() <= 0;
    std::memcpy(data, m_in.constData() + m_inPos, std::size_t(n));
    m_inPos += n;
    if (m_inPos == m_in.size()) {
        if (m_options.room == Room::Lean)
            m_in = QByteArray();
        else
            m_in.resize(0);
        m_inPos = 0;
    }
    // Reading had stopped for room: what OpenSSL holds read ahead would not wake the socket.
    if (wasFull) readSoon();
    return n;
}

qint64 TlsStream::bytesAvailable() const
{
    return (m_in.size() - m_inPos) + QIODevice::bytesAvailable();
}

void TlsStream::setReadBufferSize(qint64 size)
{
    const bool wasFull = readRoom() <= 0;
    m_readBuffer = std::max<qint64>(size, 0);
    if (wasFull && readRoom() > 0) readSoon();
    rearm();
}

// --- Writing ----------------------------------------------------------------------------------

qint64 TlsStream::writeBound() const
{
    return m_options.room == Room::Bulk ? kBulkWriteBound : kLeanWriteBound;
}

qint64 TlsStream::bytesToWrite() const
{
    return pendingPlain() + m_wire->plainInBox;
}

qint64 TlsStream::writeData(const char *data, qint64 size)
{
    if (m_phase == Phase::Closed || m_failing || m_shutdownWanted) {
        setErrorString(QStringLiteral("the connection is closed for writing"));
        return -1;
    }
    const qint64 take = std::min(size, writeBound() - bytesToWrite());
    if (take <= 0) return 0;
    touch();
    qint64 done = 0;
    if (m_phase == Phase::Open && pendingPlain() == 0) {
        done = encrypt(data, take);
        if (done < 0) return -1;
    }
    if (done < take) {
        m_out.emplace_back(data + done, take - done);
        m_outBytes += take - done;
    }
    if (m_unreported > 0) noticeSoon();
    rearm();
    return take;
}

// Makes records of `size` plain bytes and sends them, until the socket is full; returns the
// bytes taken (their records are in the box or the kernel), -1 after a failure.
qint64 TlsStream::encrypt(const char *data, qint64 size)
{
    const QuietBrokenPipe quiet(m_kernelTls);
    qint64 done = 0;
    while (done < size) {
        ERR_clear_error();
        const int n = SSL_write(m_ssl, data + done, int(std::min<qint64>(size - done, kStep)));
        if (n > 0) {
            done += n;
            if (m_kernelTls) {
                m_unreported += n;
            } else {
                m_wire->marks.emplace_back(m_wire->boxIn, n);
                m_wire->plainInBox += n;
            }
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) {
            if (!m_kernelTls) {
                // The box is full: it goes out, and the record goes on where it stopped.
                const int sent = sendBox();
                if (sent < 0) return -1;
                if (sent > 0) continue;
            }
            m_wantWritable = true;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) {
            m_writeWantsRead = true;
            break;
        }
        failSoon(SslInternalError, lastTlsError(QStringLiteral("TLS error while sending")));
        return -1;
    }
    if (!m_kernelTls && sendBox() < 0) return -1;
    return done;
}

// Writes the box to the socket as far as it takes it; the bytes sent (0 when it took none), -1
// after a failure.
int TlsStream::sendBox()
{
    bool blocked = false;
    const ssize_t sent = m_wire->sendBox(blocked, m_unreported);
    if (sent < 0) {
        const int error = errno;
        failSoon(socketErrorOf(error), errnoText(error));
        return -1;
    }
    if (blocked) m_wantWritable = true;
    if (!m_wire->boxPending() && m_options.room == Room::Lean) m_wire->box.reset();
    return int(std::min<ssize_t>(sent, 1 << 30));
}

// Moves what waits towards the kernel: the box, then plain bytes as records, then the end of our
// sending half once asked for and everything else is out. False after a failure.
bool TlsStream::pushOut()
{
    if (m_phase != Phase::Open || m_failing) return false;
    if (!m_kernelTls && sendBox() < 0) return false;
    // A piece at a time: a record left half-sent is offered again with the same bytes.
    while (!m_out.empty()) {
        const QByteArray &piece = m_out.front();
        const qint64 done = encrypt(piece.constData() + m_outPos, piece.size() - m_outPos);
        if (done < 0) return false;
        m_outPos += done;
        m_outBytes -= done;
        if (m_outPos < piece.size()) break;
        m_out.pop_front();
        m_outPos = 0;
    }
    if (m_shutdownWanted && pendingPlain() == 0 && !m_notifySent) {
        const QuietBrokenPipe quiet(m_kernelTls);
        ERR_clear_error();
        const int result = SSL_shutdown(m_ssl);
        if (result < 0 && SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_WRITE)
            m_wantWritable = true;
        else
            m_notifySent = true;
        ERR_clear_error();
        if (!m_kernelTls && sendBox() < 0) return false;
    }
    if (m_notifySent && !m_finSent && !m_wire->boxPending()) {
        ::shutdown(m_fd, SHUT_WR);
        m_finSent = true;
    }
    return true;
}

bool TlsStream::canSendFile() const
{
    return m_kernelTls && m_phase == Phase::Open && !m_failing && !m_shutdownWanted && bytesToWrite() == 0;
}

qint64 TlsStream::sendFile(int file, qint64 offset, qint64 size)
{
    if (!canSendFile()) {
        errno = EINVAL;
        return -1;
    }
    touch();
    ossl_ssize_t sent;
    {
        const QuietBrokenPipe quiet(true);
        ERR_clear_error();
        sent = SSL_sendfile(m_ssl, file, off_t(offset), std::size_t(size), 0);
    }
    if (sent > 0) return qint64(sent);
    if (SSL_get_error(m_ssl, int(sent)) == SSL_ERROR_WANT_WRITE) {
        m_fileWaits = true;
        rearm();
        errno = EAGAIN;
        return -1;
    }
    failSoon(NetworkError, lastTlsError(QStringLiteral("sending a file failed")));
    errno = EPIPE;
    return -1;
}

void TlsStream::notifyWhenWritable()
{
    if (m_phase == Phase::Closed || m_failing) return;
    m_fileWaits = true;
    rearm();
}

void TlsStream::shutdownWrite()
{
    if (m_phase == Phase::Closed || m_failing || m_shutdownWanted) return;
    m_shutdownWanted = true;
    pushOut();
    rearm();
}

// --- Signals to the owner ---------------------------------------------------------------------

void TlsStream::announceRead()
{
    if (m_announcing) {
        m_announceAgain = true;
        return;
    }
    QPointer<TlsStream> guard(this);
    m_announcing = true;
    do {
        m_announceAgain = false;
        ++m_readyReads;
        Q_EMIT readyRead();
        if (!guard) return;
    } while (m_announceAgain && bytesAvailable() > 0);
    m_announcing = false;
}

void TlsStream::announceWritten(bool evenNothing)
{
    if (m_writtenAnnouncing) return; // the running announcement takes these bytes too
    QPointer<TlsStream> guard(this);
    m_writtenAnnouncing = true;
    while (m_unreported > 0 || evenNothing) {
        evenNothing = false;
        ++m_writtenNotices;
        Q_EMIT bytesWritten(std::exchange(m_unreported, 0));
        if (!guard) return;
    }
    m_writtenAnnouncing = false;
}

void TlsStream::noticeSoon()
{
    if (m_noticeQueued) return;
    m_noticeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_noticeQueued = false;
            announceWritten();
        },
        Qt::QueuedConnection);
}

void TlsStream::readSoon()
{
    if (m_readQueued) return;
    m_readQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!std::exchange(m_readQueued, false)) return;
            QPointer<TlsStream> guard(this);
            readIn();
            if (guard) announceWritten();
        },
        Qt::QueuedConnection);
}

// Which readiness the stream waits for now.
void TlsStream::rearm()
{
    if (!m_readNotifier) return;
    bool read = false;
    bool write = false;
    switch (m_phase) {
    case Phase::Connecting:
        write = true;
        break;
    case Phase::Handshake:
        read = !m_handshakeWantsWrite;
        write = m_handshakeWantsWrite;
        break;
    case Phase::Open:
        read = readRoom() > 0 || m_writeWantsRead;
        write = m_wantWritable || m_readWantsWrite || m_fileWaits;
        break;
    case Phase::Closed:
        break;
    }
    if (m_failing) read = write = false;
    if (m_readNotifier->isEnabled() != read) m_readNotifier->setEnabled(read);
    if (m_writeNotifier->isEnabled() != write) m_writeNotifier->setEnabled(write);
}

// --- Ending -----------------------------------------------------------------------------------

void TlsStream::fail(SocketError error, const QString &text)
{
    if (m_phase == Phase::Closed && !m_failing) return;
    m_failing = false;
    const SocketState before = state();
    teardown();
    setSocketError(error);
    setErrorString(text);
    setSocketState(UnconnectedState);
    QPointer<TlsStream> guard(this);
    Q_EMIT errorOccurred(error);
    if (!guard || before == UnconnectedState) return;
    Q_EMIT stateChanged(UnconnectedState);
    if (guard && (before == ConnectedState || before == ClosingState)) Q_EMIT disconnected();
}

// A failure found inside a call of the owner's (a write, a send): I/O stops at once, and the
// owner hears of it from the event loop, as of any other.
void TlsStream::failSoon(SocketError error, const QString &text)
{
    if (m_phase == Phase::Closed || m_failing) return;
    m_failing = true;
    m_failError = error;
    m_failText = text;
    rearm();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_failing) fail(m_failError, m_failText);
        },
        Qt::QueuedConnection);
}

// Drops the connection without a word: the descriptor, OpenSSL's state and what waits to be
// sent. What was read stays readable until close().
void TlsStream::teardown()
{
    m_phase = Phase::Closed;
    m_handshakeTimer.stop();
    m_idleTimer.stop();
    for (QSocketNotifier **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        (*notifier)->deleteLater(); // may be the one whose signal runs now
        *notifier = nullptr;
    }
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ERR_clear_error();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = m_wire->fd = -1;
    m_out.clear();
    m_outPos = 0;
    m_outBytes = 0;
    m_wire->dropBox();
    m_unreported = 0;
}

void TlsStream::closeIfFlushed()
{
    if (!m_closeWhenFlushed || !m_finSent || m_phase != Phase::Open) return;
    teardown();
    setSocketState(UnconnectedState);
    QPointer<TlsStream> guard(this);
    Q_EMIT stateChanged(UnconnectedState);
    if (guard) Q_EMIT disconnected();
}

void TlsStream::disconnectFromHost()
{
    if (m_phase != Phase::Open || m_failing) {
        close();
        return;
    }
    m_closeWhenFlushed = true;
    setSocketState(ClosingState);
    shutdownWrite();
    closeIfFlushed();
}

void TlsStream::close()
{
    const SocketState before = state();
    teardown();
    m_failing = false;
    m_in = QByteArray();
    m_inPos = 0;
    QIODevice::close();
    setSocketState(UnconnectedState);
    if (before != ConnectedState && before != ClosingState) return;
    QPointer<TlsStream> guard(this);
    Q_EMIT stateChanged(UnconnectedState);
    if (guard) Q_EMIT disconnected();
}

void TlsStream::touch()
{
    m_active = true;
    if (m_options.room == Room::Bulk && m_phase == Phase::Open && !m_idleTimer.isActive()) m_idleTimer.start();
}

// A bulk stream that has been quiet since the last look gives back its buffers, OpenSSL's too, so
// the keep-alive connections between peers hold next to nothing between transfers.
void TlsStream::releaseIdle()
{
    if (std::exchange(m_active, false)) return;
    if (m_phase != Phase::Open || pendingPlain() > 0 || m_wire->boxPending() || m_in.size() > m_inPos) return;
    m_idleTimer.stop();
    m_wire->dropBox();
    m_in = QByteArray();
    m_inPos = 0;
    SSL_free_buffers(m_ssl);
}

// --- The rest of QTcpSocket -------------------------------------------------------------------

bool TlsStream::isEncrypted() const
{
    return m_phase == Phase::Open && !m_failing;
}

void TlsStream::setSocketOption(QAbstractSocket::SocketOption option, const QVariant &value)
{
    if (m_fd < 0) return;
    const int on = value.toInt();
    switch (option) {
    case LowDelayOption:
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        break;
    case KeepAliveOption:
        ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        break;
    case SendBufferSizeSocketOption:
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &on, sizeof on);
        break;
    case ReceiveBufferSizeSocketOption:
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &on, sizeof on);
        break;
    default:
        break;
    }
}

QVariant TlsStream::socketOption(QAbstractSocket::SocketOption option)
{
    if (m_fd < 0) return {};
    int value = 0;
    socklen_t size = sizeof value;
    int result = -1;
    switch (option) {
    case LowDelayOption:
        result = ::getsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
        break;
    case KeepAliveOption:
        result = ::getsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size);
        break;
    case SendBufferSizeSocketOption:
        result = ::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &value, &size);
        break;
    case ReceiveBufferSizeSocketOption:
        result = ::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &value, &size);
        break;
    default:
        break;
    }
    return result == 0 ? QVariant(value) : QVariant();
}

bool TlsStream::setSocketDescriptor(qintptr, SocketState, OpenMode)
{
    qCWarning(lcHttp) << "a TLS stream keeps the descriptor it was made with";
    return false;
}

void TlsStream::connectToHost(const QString &, quint16, OpenMode, NetworkLayerProtocol)
{
    qCWarning(lcHttp) << "a TLS stream connects only through TlsStream::connectTo";
}

// Runs the stream's own steps on its descriptor until `done`, for at most msecs (-1: no limit).
template <class Done> bool TlsStream::waitUntil(Done done, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    QPointer<TlsStream> guard(this);
    while (!done()) {
        if (m_failing) {
            fail(m_failError, m_failText);
            return guard && done();
        }
        if (m_phase == Phase::Closed) return false;
        if (m_unreported > 0) announceWritten();
        if (guard && std::exchange(m_readQueued, false)) readIn();
        if (!guard) return false;
        if (done()) return true;
        if (m_phase == Phase::Closed) return false;
        pollfd watched {m_fd, 0, 0};
        if (m_readNotifier && m_readNotifier->isEnabled()) watched.events |= POLLIN;
        if (m_writeNotifier && m_writeNotifier->isEnabled()) watched.events |= POLLOUT;
        qint64 timeout = deadline.remainingTime();
        if (m_handshakeTimer.isActive())
            timeout = timeout < 0 ? m_handshakeTimer.remainingTime()
                                  : std::min<qint64>(timeout, m_handshakeTimer.remainingTime());
        const int ready = ::poll(&watched, 1, int(std::min<qint64>(timeout, 1000000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (m_handshakeTimer.isActive() && m_handshakeTimer.remainingTime() == 0) {
                m_handshakeTimer.stop();
                fail(SocketTimeoutError, QStringLiteral("the TLS handshake did not finish in time"));
                return false;
            }
            if (deadline.hasExpired()) {
                setSocketError(SocketTimeoutError);
                setErrorString(QStringLiteral("Socket operation timed out"));
                return false;
            }
            continue;
        }
        if (watched.revents & (POLLIN | POLLERR | POLLHUP)) onReadable();
        if (guard && (watched.revents & (POLLOUT | POLLERR | POLLHUP))) onWritable();
        if (!guard) return false;
    }
    return true;
}

bool TlsStream::waitForConnected(int msecs)
{
    return waitUntil([this] { return m_phase == Phase::Handshake || m_phase == Phase::Open; }, msecs);
}

bool TlsStream::waitForEncrypted(int msecs)
{
    return waitUntil([this] { return m_phase == Phase::Open; }, msecs);
}

bool TlsStream::waitForReadyRead(int msecs)
{
    const quint64 before = m_readyReads;
    return waitUntil([this, before] { return m_readyReads != before; }, msecs);
}

bool TlsStream::waitForBytesWritten(int msecs)
{
    if (bytesToWrite() == 0 && m_unreported == 0) return false;
    const quint64 before = m_writtenNotices;
    return waitUntil([this, before] { return m_writtenNotices != before; }, msecs);
}

bool TlsStream::waitForDisconnected(int msecs)
{
    if (state() == UnconnectedState) return false;
    return waitUntil([this] { return m_phase == Phase::Closed && !m_failing; }, msecs);
}

QHostAddress TlsStream::remoteAddressOf(qintptr descriptor)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) != 0) return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
}

void TlsStream::closeDescriptor(qintptr descriptor)
{
    ::close(int(descriptor));
}

} // namespace vantrel::http
