#include "http/server.h"

#include "http/connection.h"
#include "http/log.h"

namespace vantrel::http {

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

void Server::close()
{
    m_tcp.close();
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

void Server::acceptPending()
{
    while (m_tcp.hasPendingConnections()) {
        if (auto *socket = m_tcp.nextPendingConnection()) new Connection(socket, this);
    }
}

} // namespace vantrel::http
