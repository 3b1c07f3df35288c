#pragma once

#include "core/limits.h"

#include <QHostAddress>
#include <QObject>

#include <memory>

namespace vantrel {

namespace http {
class Exchange;
class Server;
using ExchangePtr = std::shared_ptr<Exchange>;
} // namespace http

// This device's server for its peers: the HTTP layer with the peer protocol's dispatch on top.
// Requests are handled on the event loop, each on its own, in no promised order. Owned by the
// AppContext once bound (`deviceData.server` points at it).
class HostServer : public QObject
{
    Q_OBJECT

public:
    explicit HostServer(QObject *parent = nullptr);
    ~HostServer() override;

    // Binds exclusively (a port another listener holds is a failure).
    bool listen(const QHostAddress &address, quint16 port, QString *error = nullptr);
    // The TLS listener beside it, with this device's certificate (secureConfiguration): the same
    // requests, answered the same way. Fails when this device has no identity. While this is
    // the device's server, `deviceData.securePort` follows it: the bound port, or 0.
    bool listenSecure(const QHostAddress &address, quint16 port, QString *error = nullptr);
    // The head, body-stall and handshake time-outs of both listeners; the installed core's
    // from the start.
    void applyLimits(const ServerLimits &limits);
    // Stops both listeners.
    void close();
    bool isListening() const;
    quint16 port() const;
    quint16 securePort() const; // 0 when the TLS listener is not up
    http::Server *httpServer() const { return m_server.get(); }

Q_SIGNALS:
    // The listening socket failed after binding; the server no longer takes requests.
    void failed(const QString &text);

private:
    void dispatch(http::ExchangePtr exchange);
    std::unique_ptr<http::Server> m_server;
};

} // namespace vantrel
