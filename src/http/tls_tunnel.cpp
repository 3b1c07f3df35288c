#include "http/tls_tunnel.h"

#include "http/log.h"
#include "http/tls_wire.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpSocket>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::http {

namespace {

using Clock = std::chrono::steady_clock;

// Each way holds at most this much between the peer and the local socket: enough for the kernel
// and the cipher to work in large steps, flat whatever the transfer's size (a bulk connection;
// a lean one holds less).
constexpr std::size_t kRelayBuffer = 1024 * 1024;
constexpr std::size_t kLeanRelayBuffer = 64 * 1024;
// The local socket pair's kernel buffers: the event loop and the thread hand over large steps.
constexpr int kPairBuffer = 4 * 1024 * 1024;
constexpr int kLeanPairBuffer = 256 * 1024;
// Encrypted bytes wait for the peer's socket in a box of this size (32 full records).
constexpr std::size_t kOutbox = 512 * 1024 + 4096;
// After our side has closed, the peer's remaining bytes are read and dropped this long at most,
// so that closing while it still sends does not reset the connection under our last reply.
constexpr std::chrono::milliseconds kLinger {2000};
// Each tunnel thread's stack.
constexpr std::size_t kThreadStack = 1024 * 1024;
// The thread looks at its stop flag at least this often.
constexpr int kPollCapMs = 1000;

QString lastTlsError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return QStringLiteral("TLS error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Every tunnel thread, so that the process can stop them before OpenSSL's own teardown at exit.
class Registry
{
public:
    static Registry &instance()
    {
        static Registry registry;
        return registry;
    }
    void add(TlsTunnel::Shared *shared);
    void remove(TlsTunnel::Shared *shared);
    int count()
    {
        std::lock_guard guard(m_lock);
        return int(m_running.size());
    }
    ~Registry();

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    std::set<TlsTunnel::Shared *> m_running;
};

} // namespace

struct TlsTunnel::Shared
{
    std::mutex lock;
    TlsTunnel *owner = nullptr; // receives the handshake's result; cleared when it goes
    std::atomic<bool> stop {false};
    int wakeRead = -1;
    int wakeWrite = -1;

    Shared()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            wakeRead = fds[0];
            wakeWrite = fds[1];
            setNonBlocking(wakeRead);
            setNonBlocking(wakeWrite);
            setCloseOnExec(wakeRead);
            setCloseOnExec(wakeWrite);
        }
    }
    ~Shared()
    {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }
    void requestStop()
    {
        stop = true;
        if (wakeWrite >= 0) {
            const char byte = 0;
            [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
        }
    }
    // The handshake's result, to the owner on its thread if it is still there when this is
    // posted (a posted call dies with its receiver).
    void established(QByteArray digest)
    {
        std::lock_guard guard(lock);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, digest] { o->onEstablished(digest); }, Qt::QueuedConnection);
    }
    void failed(QString reason, bool wrongPeer)
    {
        std::lock_guard guard(lock);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, reason, wrongPeer] { o->onFailed(reason, wrongPeer); }, Qt::QueuedConnection);
    }
};

namespace {

void Registry::add(TlsTunnel::Shared *shared)
{
    std::lock_guard guard(m_lock);
    m_running.insert(shared);
}

void Registry::remove(TlsTunnel::Shared *shared)
{
    std::lock_guard guard(m_lock);
    m_running.erase(shared);
    m_ended.notify_all();
}

Registry::~Registry()
{
    std::unique_lock guard(m_lock);
    for (auto *shared : m_running)
        shared->requestStop();
    m_ended.wait_for(guard, std::chrono::seconds(2), [this] { return m_running.empty(); });
}

// Memory taken at the first use and given back while the connection idles, so that the many
// keep-alive connections that carry nothing hold next to nothing. Mapped from the system rather
// than taken from the heap: a thread's heap keeps much of what it is given back for its next
// blocks, and this thread's is not the event loop's, so the buffers of a finished upload would
// stay resident beside everything after it.
class LazyBuffer
{
public:
    explicit LazyBuffer(std::size_t size)
        : m_size(size)
    {
    }
    ~LazyBuffer() { release(); }
    LazyBuffer(const LazyBuffer &) = delete;
    LazyBuffer &operator=(const LazyBuffer &) = delete;
    char *data()
    {
        if (m_data) return m_data;
        void *mapped = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_mapped = mapped != MAP_FAILED;
        m_data = m_mapped ? static_cast<char *>(mapped) : new char[m_size];
        return m_data;
    }
    std::size_t size() const { return m_size; }
    void release()
    {
        if (!m_data) return;
        if (m_mapped)
            munmap(m_data, m_size);
        else
            delete[] m_data;
        m_data = nullptr;
    }

private:
    char *m_data = nullptr;
    bool m_mapped = false;
    std::size_t m_size;
};

// What OpenSSL writes for the peer (records, handshake messages, alerts) is gathered here and
// sent in large writes: a system call per 16 KiB record cost the kernel far more than the cipher
// (each write pushed its own segments through the stack).
struct Outbox
{
    LazyBuffer data {kOutbox};
    std::size_t start = 0;
    std::size_t end = 0;
    bool pending() const { return start < end; }
};

int outboxWrite(BIO *bio, const char *in, int length)
{
    auto *box = static_cast<Outbox *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    if (box->end == box->data.size() && box->start > 0) {
        std::memmove(box->data.data(), box->data.data() + box->start, box->end - box->start);
        box->end -= box->start;
        box->start = 0;
    }
    const std::size_t room = box->data.size() - box->end;
    if (room == 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    const std::size_t n = std::min(room, std::size_t(length));
    std::memcpy(box->data.data() + box->end, in, n);
    box->end += n;
    return int(n);
}

long outboxControl(BIO *, int command, long, void *)
{
    // A flush succeeds at once: the relay sends the box after every step.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *outboxMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peer outbox");
        BIO_meth_set_write(m, outboxWrite);
        BIO_meth_set_ctrl(m, outboxControl);
        BIO_meth_set_create(m, [](BIO *bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// The relay between the peer's TLS connection and the local socket, on the tunnel's thread.
class Relay
{
public:
    Relay(std::shared_ptr<TlsTunnel::Shared> shared, std::shared_ptr<TlsContext> context, int net, int local,
        std::size_t buffer)
        : m_buffer(buffer)
        , m_shared(std::move(shared))
        , m_context(std::move(context))
        , m_net(net)
        , m_local(local)
    {
    }
    ~Relay()
    {
        if (m_ssl) SSL_free(m_ssl);
        if (m_net >= 0) ::close(m_net);
        if (m_local >= 0) ::close(m_local);
        ERR_clear_error();
    }

    // Client side: the connection to the peer, within the deadline.
    bool connect(const sockaddr_storage &address, socklen_t length, Clock::time_point deadline)
    {
        if (::connect(m_net, reinterpret_cast<const sockaddr *>(&address), length) == 0) return true;
        if (errno != EINPROGRESS && errno != EINTR) return fail(QString::fromLocal8Bit(std::strerror(errno)));
        const int ready = waitFor(POLLOUT, deadline);
        if (ready <= 0) return ready == 0 && fail(QStringLiteral("connection timed out"));
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(m_net, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return fail(QString::fromLocal8Bit(std::strerror(error)));
        return true;
    }

    bool handshake(bool server, const QByteArray &expected, Clock::time_point deadline)
    {
        m_ssl = SSL_new(m_context->get());
        if (!m_ssl) return fail(lastTlsError());
        BIO *in = BIO_new_socket(m_net, BIO_NOCLOSE);
        BIO *out = BIO_new(outboxMethod());
        if (!in || !out) {
            BIO_free(in);
            BIO_free(out);
            return fail(lastTlsError());
        }
        BIO_set_data(out, &m_outbox);
        SSL_set_bio(m_ssl, in, out);
        if (server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
        for (;;) {
            const int result = SSL_do_handshake(m_ssl);
            const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
            // What the step wrote goes out before anything is awaited from the peer.
            for (;;) {
                const int sent = sendOutbox();
                if (sent < 0) return fail(QStringLiteral("the peer closed the connection during the TLS handshake"));
                if (sent > 0) break;
                const int ready = waitFor(POLLOUT, deadline);
                if (ready <= 0) return ready == 0 && fail(QStringLiteral("TLS handshake timed out"));
            }
            if (result == 1) break;
            short events = 0;
            if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE)
                continue; // the box was full and is empty now
            else
                return fail(error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                        ? QStringLiteral("the peer closed the connection during the TLS handshake")
                        : QStringLiteral("TLS handshake failed: ") + lastTlsError());
            const int ready = waitFor(events, deadline);
            if (ready <= 0) return ready == 0 && fail(QStringLiteral("TLS handshake timed out"));
        }
        QByteArray digest;
        if (X509 *certificate = SSL_get1_peer_certificate(m_ssl)) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            if (X509_digest(certificate, EVP_sha256(), md, &size) == 1)
                digest = QByteArray(reinterpret_cast<const char *>(md), int(size));
            X509_free(certificate);
        }
        if (!server && (digest.size() != 32 || digest != expected)) {
            // Not a byte of ours reaches a device we did not pair with.
            report(QStringLiteral("the peer presented another certificate"), true);
            return false;
        }
        m_shared->established(digest);
        return true;
    }

    void relay();

    bool fail(const QString &reason)
    {
        report(reason, false);
        return false;
    }

private:
    // Sends what the box holds: 1 once it is empty, 0 while the peer's socket is full, -1 when
    // the connection is gone.
    int sendOutbox()
    {
        while (m_outbox.pending()) {
            const ssize_t n
                = ::send(m_net, m_outbox.data.data() + m_outbox.start, m_outbox.end - m_outbox.start, MSG_NOSIGNAL);
            if (n > 0) {
                m_outbox.start += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            return -1;
        }
        m_outbox.start = m_outbox.end = 0;
        return 1;
    }

    void report(const QString &reason, bool wrongPeer)
    {
        m_shared->failed(reason, wrongPeer);
    }

    // 1 when the descriptor is ready, 0 at the deadline, -1 when the tunnel is told to stop.
    int waitFor(short events, Clock::time_point deadline)
    {
        for (;;) {
            if (m_shared->stop) return -1;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            pollfd fds[2] = {{m_net, events, 0}, {m_shared->wakeRead, POLLIN, 0}};
            const int n = ::poll(fds, 2, int(std::min<long long>(left, kPollCapMs)));
            if (n < 0 && errno != EINTR) return -1;
            if (n > 0 && fds[0].revents) return 1;
        }
    }

    std::size_t m_buffer;
    std::shared_ptr<TlsTunnel::Shared> m_shared;
    std::shared_ptr<TlsContext> m_context;
    int m_net;
    int m_local;
    SSL *m_ssl = nullptr;
    Outbox m_outbox;
};

// Moves bytes both ways until both are closed. Down: what the peer sends, decrypted, to the
// local socket; up: what the owner writes to it, encrypted, to the peer. Each way waits while its
// receiver is full, so neither buffer grows beyond kRelayBuffer.
void Relay::relay()
{
    LazyBuffer down(m_buffer), up(m_buffer);
    std::size_t downStart = 0, downEnd = 0, upStart = 0, upEnd = 0;
    bool netOpen = true; // the peer may still send
    bool localOpen = true; // the owner may still write
    bool localGone = false; // the owner's end is closed: what the peer sends is dropped
    bool localShut = false; // our sending half towards the owner is shut
    bool notified = false; // close_notify written
    bool netShut = false; // close_notify sent and our sending half towards the peer shut
    Clock::time_point lingerUntil = Clock::time_point::max();
    bool released = false; // the buffers are given back while nothing moves

    for (;;) {
        if (m_shared->stop) return;
        bool progress = false;
        bool wantNetRead = false, wantNetWrite = false, wantLocalRead = false, wantLocalWrite = false;

        // The peer's records, decrypted, while there is room for them.
        while (netOpen && downEnd < down.size()) {
            const int n = SSL_read(m_ssl, down.data() + downEnd, int(down.size() - downEnd));
            if (n > 0) {
                downEnd += std::size_t(n);
                progress = true;
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_READ) {
                wantNetRead = true;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                wantNetWrite = true;
            } else if (error == SSL_ERROR_ZERO_RETURN) {
                netOpen = false;
                progress = true;
            } else {
                // A reset, a broken record, a peer gone mid-stream: the owner sees the connection
                // end with no further byte, and its framing tells what is missing.
                if (error != SSL_ERROR_SYSCALL || ERR_peek_error() != 0)
                    qCDebug(lcHttp) << "TLS connection failed:" << lastTlsError();
                ERR_clear_error();
                return;
            }
            break;
        }
        if (localGone) downStart = downEnd = 0;
        if (downStart < downEnd) {
            const ssize_t n = ::send(m_local, down.data() + downStart, downEnd - downStart, MSG_NOSIGNAL);
            if (n > 0) {
                downStart += std::size_t(n);
                if (downStart == downEnd) downStart = downEnd = 0;
                progress = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                wantLocalWrite = true;
            } else {
                localGone = true;
                localOpen = false;
                downStart = downEnd = 0;
                progress = true;
            }
        }
        if (!netOpen && downStart == downEnd && !localShut && !localGone) {
            ::shutdown(m_local, SHUT_WR);
            localShut = true;
            progress = true;
        }

        // What the owner writes, encrypted.
        if (localOpen && upStart == upEnd) {
            const ssize_t n = ::recv(m_local, up.data(), up.size(), 0);
            if (n > 0) {
                upStart = 0;
                upEnd = std::size_t(n);
                progress = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                wantLocalRead = true;
            } else {
                localOpen = false;
                if (n < 0) localGone = true;
                progress = true;
            }
        }
        while (upStart < upEnd) {
            const int n = SSL_write(m_ssl, up.data() + upStart, int(upEnd - upStart));
            if (n > 0) {
                upStart += std::size_t(n);
                progress = true;
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                // The box is full: it goes out, and the record goes on where it stopped.
                const int sent = sendOutbox();
                if (sent < 0) return;
                if (sent > 0) continue;
                wantNetWrite = true;
            } else if (error == SSL_ERROR_WANT_READ) {
                wantNetRead = true;
            } else {
                ERR_clear_error();
                return; // the peer is gone: the owner sees the end of the connection
            }
            break;
        }
        if (upStart == upEnd) upStart = upEnd = 0;
        if (!localOpen && upEnd == 0 && !notified) {
            // The owner is done writing: the peer learns it from close_notify, then from the
            // end of the stream. Whatever the peer still sends is read on (and dropped once the
            // owner is gone) until it closes too, for kLinger at most.
            SSL_shutdown(m_ssl);
            ERR_clear_error();
            notified = true;
            lingerUntil = Clock::now() + kLinger;
            progress = true;
        }
        // Whatever the steps above encrypted (records, alerts, close_notify) goes out now.
        const int sent = sendOutbox();
        if (sent < 0) return;
        if (sent == 0) wantNetWrite = true;
        if (sent > 0 && notified && !netShut) {
            ::shutdown(m_net, SHUT_WR);
            netShut = true;
        }

        if (!netOpen && !localOpen && downEnd == 0) return;
        if (notified && Clock::now() >= lingerUntil) return;
        if (progress) {
            released = false;
            continue;
        }

        pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {m_shared->wakeRead, POLLIN, 0}};
        if (wantNetRead || wantNetWrite)
            fds[0] = {m_net, short((wantNetRead ? POLLIN : 0) | (wantNetWrite ? POLLOUT : 0)), 0};
        if (wantLocalRead || wantLocalWrite)
            fds[1] = {m_local, short((wantLocalRead ? POLLIN : 0) | (wantLocalWrite ? POLLOUT : 0)), 0};
        int timeout = released ? -1 : kPollCapMs;
        if (notified) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lingerUntil - Clock::now()).count();
            timeout = int(std::clamp<long long>(left, 1, kPollCapMs));
        }
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (ready == 0 && downEnd == 0 && upEnd == 0 && !m_outbox.pending()) {
            // Quiet for a while: the buffers go until the next bytes, and the thread sleeps
            // until then (or until it is told to stop).
            down.release();
            up.release();
            m_outbox.data.release();
            SSL_free_buffers(m_ssl);
            released = true;
        }
    }
}

void runTunnel(std::shared_ptr<TlsTunnel::Shared> shared, std::shared_ptr<TlsContext> context, int net, int local,
    std::size_t buffer,
    std::optional<std::pair<sockaddr_storage, socklen_t>> target, QByteArray expected, Clock::time_point deadline)
{
    {
        Relay relay(shared, std::move(context), net, local, buffer);
        const bool server = !target;
        if ((server || relay.connect(target->first, target->second, deadline))
            && relay.handshake(server, expected, deadline))
            relay.relay();
    }
    Registry::instance().remove(shared.get());
}

// A local stream socket pair with large buffers, both ends non-blocking and closed on exec.
bool makePair(int fds[2], int buffer)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        setNonBlocking(fds[i]);
        setCloseOnExec(fds[i]);
        ::setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    return true;
}

} // namespace

// --- TlsTunnel --------------------------------------------------------------------------------

TlsTunnel::TlsTunnel(QObject *parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

TlsTunnel::~TlsTunnel()
{
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->owner = nullptr;
    }
    if (m_localFd >= 0) {
        // Never established (or never taken): the connection goes with its owner.
        m_shared->requestStop();
        ::close(m_localFd);
    }
    delete m_socket;
}

namespace {

// Starts the thread; false (nothing started, both descriptors closed) when it cannot be.
bool startThread(const std::shared_ptr<TlsTunnel::Shared> &shared, std::shared_ptr<TlsContext> context, int net,
    int local, std::size_t buffer, std::optional<std::pair<sockaddr_storage, socklen_t>> target, QByteArray expected,
    std::chrono::milliseconds timeout)
{
    Registry::instance().add(shared.get());
    auto *job = new std::function<void()>([=, context = std::move(context), expected = std::move(expected)]() mutable {
        runTunnel(shared, std::move(context), net, local, buffer, target, std::move(expected), Clock::now() + timeout);
    });
    // A small stack: the relay keeps its buffers on the heap, and hundreds of connections must
    // fit a phone's address space.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()> *>(argument));
            (*run)();
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attributes);
    if (started == 0) return true;
    delete job;
    Registry::instance().remove(shared.get());
    ::close(net);
    ::close(local);
    return false;
}

} // namespace

TlsTunnel *TlsTunnel::accept(qintptr descriptor, std::shared_ptr<TlsContext> context,
    std::chrono::milliseconds timeout, QObject *parent, Room room)
{
    const bool bulk = room == Room::Bulk;
    auto *tunnel = new TlsTunnel(parent);
    const int net = int(descriptor);
    int pair[2];
    if (!context || context->side() != TlsContext::Side::Server || !setNonBlocking(net)
        || !makePair(pair, bulk ? kPairBuffer : kLeanPairBuffer)) {
        ::close(net);
        tunnel->failSoon(QStringLiteral("cannot start TLS"));
        return tunnel;
    }
    tunnel->m_localFd = pair[0];
    if (!startThread(tunnel->m_shared, std::move(context), net, pair[1], bulk ? kRelayBuffer : kLeanRelayBuffer,
            std::nullopt, {}, timeout)) {
        ::close(std::exchange(tunnel->m_localFd, -1));
        tunnel->failSoon(QStringLiteral("cannot start TLS"));
    }
    return tunnel;
}

TlsTunnel *TlsTunnel::connectTo(const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context,
    QByteArray expectedDigest, std::chrono::milliseconds timeout, QObject *parent)
{
    auto *tunnel = new TlsTunnel(parent);
    const auto refuse = [tunnel](const QString &reason) {
        tunnel->failSoon(reason);
        return tunnel;
    };
    sockaddr_storage target {};
    socklen_t length = 0;
    if (!wire::toSocketAddress(address, port, target, length))
        return refuse(QStringLiteral("not an address: %1").arg(address.toString()));
    if (!context || context->side() != TlsContext::Side::Client) return refuse(QStringLiteral("cannot start TLS"));
    const int net = ::socket(target.ss_family, SOCK_STREAM, 0);
    if (net < 0) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    setCloseOnExec(net);
    setNonBlocking(net);
    const int on = 1;
    ::setsockopt(net, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int pair[2];
    if (!makePair(pair, kPairBuffer)) {
        ::close(net);
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    }
    tunnel->m_localFd = pair[0];
    if (!startThread(tunnel->m_shared, std::move(context), net, pair[1], kRelayBuffer, std::make_pair(target, length),
            std::move(expectedDigest), timeout)) {
        ::close(std::exchange(tunnel->m_localFd, -1));
        return refuse(QStringLiteral("cannot start TLS"));
    }
    return tunnel;
}

void TlsTunnel::onEstablished(QByteArray digest)
{
    if (m_localFd < 0) return;
    m_peerDigest = std::move(digest);
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(std::exchange(m_localFd, -1))) {
        delete socket;
        m_shared->requestStop();
        Q_EMIT failed(QStringLiteral("cannot use the connection's local socket"), false);
        return;
    }
    m_socket = socket;
    Q_EMIT established();
}

// Failures found before the thread runs reach the owner as the thread's own would: after it has
// connected to the tunnel's signals.
void TlsTunnel::failSoon(const QString &reason)
{
    QMetaObject::invokeMethod(this, [this, reason] { onFailed(reason, false); }, Qt::QueuedConnection);
}

void TlsTunnel::onFailed(QString reason, bool wrongPeer)
{
    if (m_localFd >= 0) ::close(std::exchange(m_localFd, -1));
    Q_EMIT failed(reason, wrongPeer);
}

QTcpSocket *TlsTunnel::takeSocket()
{
    return std::exchange(m_socket, nullptr);
}

QHostAddress TlsTunnel::remoteAddressOf(qintptr descriptor)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) != 0) return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
}

void TlsTunnel::closeDescriptor(qintptr descriptor)
{
    ::close(int(descriptor));
}

int TlsTunnel::runningCount()
{
    return Registry::instance().count();
}

} // namespace vantrel::http
