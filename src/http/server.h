#pragma once

#include "http/exchange.h"
#include "http/limits.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <chrono>
#include <functional>

namespace vantrel::http {

// An HTTP/1.1 server on the calling thread's event loop: any number of connections, keep-alive,
// pipelining, streamed bodies and file replies. Knows nothing of what it serves: every request
// goes to the handler. Connections are children of the server and go with it.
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

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const Handler &handler() const { return m_handler; }

    // Time a connection may take to send a complete request head (counted from when it is idle:
    // accepted, or all replies written), and time a request body may go without a byte.
    // They apply to connections accepted afterwards and to later waits of open ones.
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_headTimeout = timeout; }
    void setBodyStallTimeout(std::chrono::milliseconds timeout) { m_bodyStallTimeout = timeout; }
    std::chrono::milliseconds headTimeout() const { return m_headTimeout; }
    std::chrono::milliseconds bodyStallTimeout() const { return m_bodyStallTimeout; }

    // Open connections, for tests and diagnostics.
    int connectionCount() const;

Q_SIGNALS:
    void acceptError(QAbstractSocket::SocketError error, const QString &text);

private:
    void acceptPending();

    QTcpServer m_tcp;
    Handler m_handler;
    std::chrono::milliseconds m_headTimeout = kDefaultHeadTimeout;
    std::chrono::milliseconds m_bodyStallTimeout = kDefaultBodyStallTimeout;
};

} // namespace vantrel::http
