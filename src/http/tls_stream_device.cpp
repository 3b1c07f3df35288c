// The device face of TlsStream, what its owner calls as on a QTcpSocket: reading the plain bytes
// taken in, writing plain bytes to send, closing, socket options and the blocking waits. The
// handshake, the records and the socket's events are tls_stream.cpp.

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

namespace {

// Plain bytes taken ahead of the kernel, records in the box included. A bulk stream takes the
// HTTP layer's high-water mark plus one file piece (2 + 1 MiB), so a file reply never meets a
// short write; a lean stream carries small replies.
constexpr qint64 kBulkWriteBound = 4 * 1024 * 1024;
constexpr qint64 kLeanWriteBound = 128 * 1024;

} // namespace

// --- Reading and writing ---------------------------------------------------------------------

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
