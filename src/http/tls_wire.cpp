#include "http/tls_wire.h"

#include "http/log.h"

#include <QMutex>
#include <QSet>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>

namespace vantrel::http {

namespace {

// The reading BIO: the descriptor itself, in the large reads OpenSSL asks for (its read-ahead
// buffer), with the framing noted on the way.
int wireRead(BIO *bio, char *out, int length)
{
    auto *wire = static_cast<TlsWire *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0 || wire->fd < 0) return 0;
    for (;;) {
        const ssize_t n = ::recv(wire->fd, out, std::size_t(length), 0);
        if (n > 0) {
            wire->track(reinterpret_cast<const unsigned char *>(out), std::size_t(n));
            return int(n);
        }
        if (n == 0) {
            wire->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        else
            wire->error = errno;
        return -1;
    }
}

long wireReadControl(BIO *bio, int command, long, void *)
{
    const auto *wire = static_cast<TlsWire *>(BIO_get_data(bio));
    if (command == BIO_CTRL_EOF) return wire->eof ? 1 : 0;
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The writing BIO once the handshake is done without kernel TLS: records gather in the box and go
// to the socket in large writes (sendBox).
int boxWrite(BIO *bio, const char *in, int length)
{
    auto *wire = static_cast<TlsWire *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    char *box = wire->boxData();
    // A full box is filled again once it has gone out whole: moving what is left of it to the
    // front cost more copying than the records themselves.
    const std::size_t room = wire->boxSize - wire->end;
    if (room == 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    const std::size_t n = std::min(room, std::size_t(length));
    std::memcpy(box + wire->end, in, n);
    wire->end += n;
    wire->boxIn += n;
    return int(n);
}

long boxControl(BIO *bio, int command, long, void *)
{
    const auto *wire = static_cast<TlsWire *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // the stream sends the box after every step
    case BIO_CTRL_WPENDING:
        return long(wire->end - wire->start);
    default:
        return 0;
    }
}

int initialised(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

BIO_METHOD *TlsWire::readMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peer socket reader");
        BIO_meth_set_read(m, wireRead);
        BIO_meth_set_ctrl(m, wireReadControl);
        BIO_meth_set_create(m, initialised);
        return m;
    }();
    return method;
}

BIO_METHOD *TlsWire::boxMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peer record box");
        BIO_meth_set_write(m, boxWrite);
        BIO_meth_set_ctrl(m, boxControl);
        BIO_meth_set_create(m, initialised);
        return m;
    }();
    return method;
}

char *TlsWire::boxData()
{
    if (!box) box.reset(new char[boxSize]);
    return box.get();
}

void TlsWire::track(const unsigned char *bytes, std::size_t size)
{
    while (size > 0) {
        if (recordLeft > 0) {
            const std::size_t skip = std::min(recordLeft, size);
            recordLeft -= skip;
            bytes += skip;
            size -= skip;
            continue;
        }
        header[headerHave++] = *bytes++;
        --size;
        if (headerHave == kRecordHeader) {
            recordLeft = (std::size_t(header[3]) << 8) | header[4];
            headerHave = 0;
        }
    }
}

ssize_t TlsWire::sendBox(bool &blocked, qint64 &delivered)
{
    blocked = false;
    ssize_t sent = 0;
    while (boxPending()) {
        const ssize_t n = ::send(fd, box.get() + start, end - start, MSG_NOSIGNAL);
        if (n > 0) {
            start += std::size_t(n);
            boxOut += quint64(n);
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked = true;
            break;
        }
        if (n == 0) errno = EPIPE;
        return -1;
    }
    if (!boxPending()) start = end = 0;
    while (!marks.empty() && marks.front().first <= boxOut) {
        delivered += marks.front().second;
        plainInBox -= marks.front().second;
        marks.pop_front();
    }
    return sent;
}

void TlsWire::dropBox()
{
    box.reset();
    start = end = 0;
    marks.clear();
    plainInBox = 0;
}

namespace wire {

QuietBrokenPipe::QuietBrokenPipe(bool needed)
    : m_needed(needed)
{
    if (!m_needed) return;
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
}

QuietBrokenPipe::~QuietBrokenPipe()
{
    if (!m_needed) return;
    if (!m_wasPending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec now {0, 0};
            sigtimedwait(&m_pipe, nullptr, &now);
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

QString lastTlsError(const QString &fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QAbstractSocket::SocketError socketErrorOf(int code)
{
    switch (code) {
    case ECONNREFUSED:
        return QAbstractSocket::ConnectionRefusedError;
    case ECONNRESET:
    case EPIPE:
        return QAbstractSocket::RemoteHostClosedError;
    case ETIMEDOUT:
        return QAbstractSocket::SocketTimeoutError;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return QAbstractSocket::SocketResourceError;
    default:
        return QAbstractSocket::NetworkError;
    }
}

bool toSocketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &target, socklen_t &length)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&target);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&target);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
    in6->sin6_scope_id = address.scopeId().toUInt();
    length = sizeof(sockaddr_in6);
    return true;
}

bool bindLocal(int fd, const QHostAddress &address)
{
    sockaddr_storage local {};
    socklen_t length = 0;
    if (!toSocketAddress(address, 0, local, length)) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), length) == 0) return true;
    noteUnbound(address, errnoText(errno));
    return false;
}

void noteUnbound(const QHostAddress &address, const QString &why)
{
    static QMutex lock;
    static QSet<QString> noted; // a few addresses at most; past 64 nothing more is noted
    const QMutexLocker locker(&lock);
    if (noted.contains(address.toString()) || noted.size() >= 64) return;
    noted.insert(address.toString());
    qCWarning(lcHttp).noquote() << "connections cannot leave from" << address.toString() << "(" + why
            + "); they leave from the system's choice of address";
}

} // namespace wire

} // namespace vantrel::http
