#include "core/transfer/kept_connections.h"

#include "http/client.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace vantrel {

QString keptConnectionKey(const http::Destination &to, const std::optional<SecureOffer> &pin)
{
    QString key = to.from.toString() + QStringLiteral(">") + to.address.toString() + QLatin1Char(':')
        + QString::number(to.port);
    if (pin) key += QLatin1Char('/') + QString::fromLatin1(pin->digest.toHex());
    return key;
}

KeptConnections *KeptConnections::instance()
{
    static QPointer<KeptConnections> pool;
    if (!pool) pool = new KeptConnections(QCoreApplication::instance());
    return pool;
}

QTcpSocket *KeptConnections::take(const QString &key)
{
    QTcpSocket *socket = m_kept.take(key);
    if (!socket) return nullptr;
    release(socket);
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) return socket;
    socket->abort();
    socket->deleteLater();
    return nullptr;
}

void KeptConnections::keep(const QString &key, QTcpSocket *socket, std::chrono::milliseconds idle)
{
    if (QTcpSocket *older = m_kept.take(key)) {
        release(older);
        older->abort();
        older->deleteLater();
    }
    socket->disconnect();
    socket->setParent(this);
    m_kept.insert(key, socket);
    const auto drop = [this, key, socket] {
        if (m_kept.value(key) != socket) return;
        m_kept.remove(key);
        release(socket);
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::readyRead, this, drop);
    connect(socket, &QTcpSocket::disconnected, this, drop);
    connect(socket, &QTcpSocket::errorOccurred, this, drop);
    auto *timer = new QTimer(socket);
    timer->setObjectName(QStringLiteral("keepIdle"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, drop);
    timer->start(idle);
}

void KeptConnections::closeAll()
{
    const auto kept = std::exchange(m_kept, {});
    for (QTcpSocket *socket : kept) {
        release(socket);
        socket->abort();
        socket->deleteLater();
    }
}

void KeptConnections::release(QTcpSocket *socket)
{
    socket->disconnect(this);
    delete socket->findChild<QTimer *>(QStringLiteral("keepIdle"), Qt::FindDirectChildrenOnly);
    socket->setParent(nullptr);
}

} // namespace vantrel
