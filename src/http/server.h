#pragma once

#include "http/exchange.h"
#include "http/limits.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel::http {

class Connection;
class SecureListener;
class TlsContext;
class TlsStream;

// Raises this process's soft limit of open files to its hard limit, so that connections and the
// files they serve do not run out of descriptors at the usual default of 1024. Nothing to do on
// Windows. Returns false if the limit could not be read or raised. Call once at start-up.
bool raiseOpenFileLimit();

// How many connections the server holds at once (see limits.h for the defaults and why).
struct ConnectionLimits
{
    int perAddress = kMaxConnectionsPerAddress; // one stranger address
    int strangers = kMaxStrangerConnections; // all strangers together
    int perPriorityAddress = kMaxConnectionsPerPriorityAddress; // one address the priority check approves
    int total = kMaxConnections; // everyone
};

// An HTTP/1.1 server on the calling thread's event loop: any number of connections, keep-alive,
// pipelining, streamed bodies and file replies. Knows nothing of what it serves: every request
// goes to the handler. Connections are children of the server and go with it.
//
// It may listen twice: in plain TCP (listen) and in TLS on a second port (listenSecure). Both
// feed the same handler under the same connection caps and time limits; a TLS connection counts
// against the caps from its accept, while its handshake runs, and a handshake that does not end
// within the handshake time-out is dropped. Each request head tells whether it came encrypted
// and which certificate the client presented.
class Server : public QObject
{
    Q_OBJECT

public:
    // Called for every request as soon as its head is complete, without waiting for the replies of
    // earlier requests on the same connection. The handler keeps the exchange as long as it needs
    // it (see Exchange) and must finish it with a reply. Exceptions are caught and answered 500.
    using Handler = std::function<void(ExchangePtr)>;

    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // Listens without sharing the port: a second listen on a taken address and port fails, with
    // the reason in error.
    bool listen(const QHostAddress &address, quint16 port, QString *error = nullptr);
    // Stops listening and drops every open connection; their exchanges report aborted.
    void close();
    bool isListening() const { return m_tcp.isListening(); }
    quint16 port() const { return m_tcp.serverPort(); }
    QHostAddress address() const { return m_tcp.serverAddress(); }

    // Listens for TLS connections as well, exclusively like listen(), with this configuration
    // (certificate, key, protocols, whether to ask for the client's certificate). A failure
    // leaves the plain listener as it is.
    bool listenSecure(
        const QHostAddress &address, quint16 port, const QSslConfiguration &configuration, QString *error = nullptr);
    bool isSecureListening() const;
    quint16 securePort() const; // 0 when not listening for TLS
    // Applies to TLS connections accepted afterwards.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { m_handshakeTimeout = timeout; }
    std::chrono::milliseconds handshakeTimeout() const { return m_handshakeTimeout; }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const Handler &handler() const { return m_handler; }

    // Time a connection may take to send a complete request head (counted from when it is idle:
    // accepted, or all replies written), and time a request body may go without a byte.
    // They apply to connections accepted afterwards and to later waits of open ones.
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_headTimeout = timeout; }
    void setBodyStallTimeout(std::chrono::milliseconds timeout) { m_bodyStallTimeout = timeout; }
    std::chrono::milliseconds headTimeout() const { return m_headTimeout; }
    std::chrono::milliseconds bodyStallTimeout() const { return m_bodyStallTimeout; }
    // Whether a connection that sends no complete head in time, with no reply outstanding, is
    // answered 408 before it closes. Off: it closes in silence, which suits peers' idle keep-alive
    // connections (a reply to nothing could be taken for the reply to a request crossing it). On
    // for a server whose replies all close their connection, so each connection has one request.
    void setAnswerHeadTimeout(bool answer) { m_answerHeadTimeout = answer; }
    bool answersHeadTimeout() const { return m_answerHeadTimeout; }

    // Which remote addresses are always given room (the share group's members): they are admitted
    // once strangers have used up their budget, and are capped per address higher. Asked once per
    // accepted connection; without a check every address is a stranger.
    using PriorityCheck = std::function<bool(const QHostAddress &)>;
    void setPriorityCheck(PriorityCheck check) { m_priorityCheck = std::move(check); }
    // A connection over the limits is closed at once, without a reply.
    void setConnectionLimits(const ConnectionLimits &limits) { m_limits = limits; }
    const ConnectionLimits &connectionLimits() const { return m_limits; }

    // Open connections (in all, and from one address), and connections refused since the start,
    // for tests and diagnostics.
    int connectionCount() const;
    // Counts TLS connections still in their handshake too.
    int connectionCount(const QHostAddress &address) const;
    qint64 refusedConnectionCount() const { return m_refused; }
    // TLS connections accepted whose handshake has not ended yet.
    int handshakeCount() const { return int(m_handshaking.size()); }

Q_SIGNALS:
    void acceptError(QAbstractSocket::SocketError error, const QString &text);

private:
    friend class Connection;
    friend class SecureListener;
    // A connection's place under the caps, taken when it is accepted.
    struct Admission
    {
        QHostAddress address;
        bool priority = false;
    };
    void acceptPending();
    std::optional<Admission> admit(const QHostAddress &address);
    void release(const Admission &admission);
    void secureAccepted(qintptr descriptor);
    bool admits(const QHostAddress &address, bool priority) const;
    void noteRefused(const QHostAddress &address, bool priority);
    void connectionEnded(Connection *connection);

    QTcpServer m_tcp;
    std::unique_ptr<SecureListener> m_tls;
    std::shared_ptr<TlsContext> m_tlsContext;
    QHash<TlsStream *, Admission> m_handshaking; // TLS connections accepted, handshake not ended
    Handler m_handler;
    PriorityCheck m_priorityCheck;
    ConnectionLimits m_limits;
    QHash<QHostAddress, int> m_perAddress; // connections holding a socket, by remote address
    int m_strangers = 0;
    int m_all = 0;
    qint64 m_refused = 0;
    qint64 m_refusedUnlogged = 0;
    QElapsedTimer m_refusalLogged;
    std::chrono::milliseconds m_headTimeout = kDefaultHeadTimeout;
    std::chrono::milliseconds m_bodyStallTimeout = kDefaultBodyStallTimeout;
    std::chrono::milliseconds m_handshakeTimeout = kDefaultHandshakeTimeout;
    bool m_answerHeadTimeout = false;
};

} // namespace vantrel::http
