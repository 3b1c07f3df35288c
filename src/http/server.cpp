#include "http/server.h"

#include "http/connection.h"
#include "http/log.h"

#include "http/tls_stream.h"
#include "http/tls_context.h"

#include <QTcpSocket>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif
#include <climits>

namespace vantrel::http {

namespace {

// A flood of refused connections is summed up in one log line at most this often.
constexpr qint64 kRefusalLogIntervalMs = 10000;

// One address, however the socket spells it (an IPv4 peer on a dual-stack socket is IPv4-mapped).
QHostAddress oneForm(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

// Takes each accepted descriptor before Qt wraps it in a socket: it becomes a TLS stream, whose
// handshake runs on the event loop, once the server has kept it by the connection caps.
class SecureListener : public QTcpServer
{
public:
    explicit SecureListener(Server *server)
        : m_server(server)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_server->secureAccepted(descriptor); }

private:
    Server *m_server;
};

bool raiseOpenFileLimit()
{
#ifdef Q_OS_WIN
    return true;
#else
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    rlim_t wanted = limit.rlim_max;
#ifdef Q_OS_DARWIN
    // macOS reports an unlimited hard limit but refuses a soft limit above OPEN_MAX.
    if (wanted == RLIM_INFINITY || wanted > rlim_t(OPEN_MAX)) wanted = rlim_t(OPEN_MAX);
#endif
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCInfo(lcHttp) << "cannot raise the open-file limit to" << quint64(wanted);
        return false;
    }
    return true;
#endif
}

Server::Server(QObject *parent)
    : QObject(parent)
{
    connect(&m_tcp, &QTcpServer::newConnection, this, &Server::acceptPending);
    connect(&m_tcp, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        qCWarning(lcHttp) << "accept failed:" << m_tcp.errorString();
        Q_EMIT acceptError(error, m_tcp.errorString());
    });
}

Server::~Server()
{
    close();
    // The listener calls into this server: it goes before the members it uses.
    m_tls.reset();
}

bool Server::listen(const QHostAddress &address, quint16 port, QString *error)
{
    // QTcpServer sets SO_REUSEADDR only (never SO_REUSEPORT), so a port in use fails to bind,
    // while a port left in TIME_WAIT by our previous run can be bound again at once.
    if (m_tcp.isListening()) m_tcp.close();
    if (m_tcp.listen(address, port)) return true;
    qCWarning(lcHttp) << "cannot listen on" << address.toString() << port << ":" << m_tcp.errorString();
    if (error) *error = m_tcp.errorString();
    return false;
}

bool Server::listenSecure(
    const QHostAddress &address, quint16 port, const QSslConfiguration &configuration, QString *error)
{
    QString why;
    auto context = TlsContext::make(configuration, TlsContext::Side::Server, &why);
    if (!context) {
        qCWarning(lcHttp) << "cannot listen for TLS:" << why;
        if (error) *error = why;
        return false;
    }
    if (!m_tls) {
        m_tls = std::make_unique<SecureListener>(this);
        connect(m_tls.get(), &QTcpServer::acceptError, this,
            [this] { qCWarning(lcHttp) << "accept failed on the TLS port:" << m_tls->errorString(); });
    }
    if (m_tls->isListening()) m_tls->close();
    m_tlsContext = std::move(context);
    if (m_tls->listen(address, port)) return true;
    qCWarning(lcHttp) << "cannot listen for TLS on" << address.toString() << port << ":" << m_tls->errorString();
    if (error) *error = m_tls->errorString();
    return false;
}

bool Server::isSecureListening() const
{
    return m_tls && m_tls->isListening();
}

quint16 Server::securePort() const
{
    return isSecureListening() ? m_tls->serverPort() : 0;
}

void Server::close()
{
    m_tcp.close();
    if (m_tls) {
        m_tls->close();
        const auto handshaking = std::exchange(m_handshaking, {});
        for (auto it = handshaking.cbegin(); it != handshaking.cend(); ++it) {
            release(it.value());
            delete it.key();
        }
    }
    const auto connections = findChildren<Connection *>(Qt::FindDirectChildrenOnly);
    for (auto *connection : connections)
        connection->abortNow();
}

int Server::connectionCount() const
{
    int count = 0;
    for (auto *connection : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
        count += connection->isAlive() ? 1 : 0;
    return count;
}

int Server::connectionCount(const QHostAddress &address) const
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return m_perAddress.value(isV4 ? QHostAddress(v4) : address, 0);
}

bool Server::admits(const QHostAddress &address, bool priority) const
{
    if (m_all >= m_limits.total) return false;
    const int fromAddress = m_perAddress.value(address, 0);
    if (priority) return fromAddress < m_limits.perPriorityAddress;
    return fromAddress < m_limits.perAddress && m_strangers < m_limits.strangers;
}

void Server::noteRefused(const QHostAddress &address, bool priority)
{
    ++m_refused;
    ++m_refusedUnlogged;
    // Refusals are expected under a flood and say nothing about our health: a note, at most one per
    // interval, not one per connection.
    if (m_refusalLogged.isValid() && m_refusalLogged.elapsed() < kRefusalLogIntervalMs) return;
    qCInfo(lcHttp).nospace() << "refused " << m_refusedUnlogged << " connection(s) over the limits, the latest from "
                             << address.toString() << (priority ? " (preferred)" : "") << "; open: " << m_all
                             << ", from that address: " << m_perAddress.value(address, 0);
    m_refusedUnlogged = 0;
    m_refusalLogged.start();
}

void Server::connectionEnded(Connection *connection)
{
    release({connection->address(), connection->isPriority()});
}

std::optional<Server::Admission> Server::admit(const QHostAddress &address)
{
    bool priority = false;
    if (m_priorityCheck) {
        try {
            priority = m_priorityCheck(address);
        } catch (...) {
            qCWarning(lcHttp) << "priority check threw for" << address.toString();
        }
    }
    if (!admits(address, priority)) {
        noteRefused(address, priority);
        return std::nullopt;
    }
    ++m_all;
    if (!priority) ++m_strangers;
    ++m_perAddress[address];
    return Admission {address, priority};
}

void Server::release(const Admission &admission)
{
    --m_all;
    if (!admission.priority) --m_strangers;
    auto it = m_perAddress.find(admission.address);
    if (it != m_perAddress.end() && --it.value() <= 0) m_perAddress.erase(it);
}

void Server::acceptPending()
{
    while (m_tcp.hasPendingConnections()) {
        auto *socket = m_tcp.nextPendingConnection();
        if (!socket) continue;
        const std::optional<Admission> admission = admit(oneForm(socket->peerAddress()));
        if (!admission) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new Connection(socket, this, admission->address, admission->priority);
    }
}

// A TLS connection takes its place under the caps as it is accepted, so that handshakes left
// unfinished use up no more than the connections they stand for. It gives the place back when
// its handshake fails or times out, or hands it on to its connection once encrypted.
void Server::secureAccepted(qintptr descriptor)
{
    const QHostAddress remote = oneForm(TlsStream::remoteAddressOf(descriptor));
    const std::optional<Admission> admission = remote.isNull() ? std::nullopt : admit(remote);
    if (!admission) {
        TlsStream::closeDescriptor(descriptor);
        return;
    }
    auto *stream = TlsStream::serve(descriptor, m_tlsContext,
        {m_handshakeTimeout, admission->priority ? TlsStream::Room::Bulk : TlsStream::Room::Lean}, this);
    m_handshaking.insert(stream, *admission);
    connect(stream, &TlsStream::encrypted, this, [this, stream] {
        const auto it = m_handshaking.find(stream);
        if (it == m_handshaking.end()) return;
        const Admission admission = it.value();
        m_handshaking.erase(it);
        stream->disconnect(this);
        new Connection(
            stream, this, admission.address, admission.priority, Connection::Security {true, stream->peerDigest()});
    });
    connect(stream, &QAbstractSocket::errorOccurred, this, [this, stream] {
        const auto it = m_handshaking.find(stream);
        if (it != m_handshaking.end()) {
            // Every stranger may knock: a note for diagnostics, not the log.
            qCDebug(lcHttp) << "TLS connection from" << it.value().address.toString()
                            << "dropped:" << stream->errorString();
            release(it.value());
            m_handshaking.erase(it);
        }
        stream->deleteLater();
    });
}

} // namespace vantrel::http
