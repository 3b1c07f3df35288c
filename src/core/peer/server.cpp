#include "core/peer/server.h"

#include "http/server.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/peer_security.h"

#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcHost, "vantrel.host")

namespace vantrel {

static QString requesterOf(const QHostAddress &remote)
{
    bool isV4 = false;
    const quint32 v4 = remote.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : remote.toString();
}

HostServer::HostServer(QObject *parent)
    : QObject(parent)
    , m_server(std::make_unique<http::Server>())
{
    m_server->setHandler([this](http::ExchangePtr exchange) { dispatch(std::move(exchange)); });
    applyLimits(limits().server);
    // Strangers share a budget of connections; the share group's members always find room, so a
    // flood from elsewhere on the network cannot lock them out.
    m_server->setPriorityCheck(
        [](const QHostAddress &remote) { return HostStatic::isPartOfShareGroup(requesterOf(remote)); });
    connect(m_server.get(), &http::Server::acceptError, this,
        [this](QAbstractSocket::SocketError, const QString &text) { Q_EMIT failed(text); });
}

HostServer::~HostServer()
{
    if (deviceData.server == this) {
        deviceData.server = nullptr;
        deviceData.securePort = 0;
    }
}

void HostServer::applyLimits(const ServerLimits &limits)
{
    m_server->setHeadTimeout(limits.head);
    m_server->setBodyStallTimeout(limits.bodyStall);
    m_server->setHandshakeTimeout(limits.handshake);
}

bool HostServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    return m_server->listen(address, port, error);
}

bool HostServer::listenSecure(const QHostAddress &address, quint16 port, QString *error)
{
    const QSslConfiguration configuration = secureConfiguration();
    bool bound = false;
    if (configuration.isNull()) {
        if (error) *error = QStringLiteral("this device has no identity");
    } else {
        bound = m_server->listenSecure(address, port, configuration, error);
    }
    if (deviceData.server == this) deviceData.securePort = securePort();
    return bound;
}

void HostServer::close()
{
    m_server->close();
    // Nothing listens for TLS any more: the next handshake must not offer it.
    if (deviceData.server == this) deviceData.securePort = 0;
}

quint16 HostServer::securePort() const
{
    return m_server->securePort();
}

bool HostServer::isListening() const
{
    return m_server->isListening();
}

quint16 HostServer::port() const
{
    return m_server->port();
}

// The control paths match the target exactly, query included: "/.zephyrin/knock?x=1" is a
// listing request. The two read paths match anywhere in the decoded target. Every target is
// in origin form (it begins with "/"); anything else is answered 400.
void HostServer::dispatch(http::ExchangePtr exchange)
{
    Core *context = deviceData.core;
    if (!exchange->head().target.startsWith('/')) {
        exchange->closeAfterReply(); // its body, if any, is not read
        reply::empty(exchange, 400);
        return;
    }
    PeerRequest request;
    request.exchange = exchange;
    request.requester = requesterOf(exchange->head().remoteAddress);
    request.encrypted = exchange->head().encrypted;
    request.peerCertificateDigest = exchange->head().peerCertificateDigest;
    request.target = QString::fromUtf8(exchange->head().target);
    request.decodedTarget = QUrl::fromPercentEncoding(exchange->head().target);
    // A target that begins with the root folder's own path names the same place as one without
    // it; the root's path counts only as whole pieces ("/home/al" in "/home/al/x", never in
    // "/home/al-private/x").
    QString undecoded = request.target;
    if (!deviceData.rootPath.isEmpty()) {
        const qsizetype at = undecoded.indexOf(deviceData.rootPath);
        const qsizetype end = at + deviceData.rootPath.size();
        if (at >= 0 && (end == undecoded.size() || undecoded.at(end) == u'/'))
            undecoded.remove(at, deviceData.rootPath.size());
    }
    request.localPath = localPathOf(QUrl::fromPercentEncoding(undecoded.toUtf8())).value_or(QString());
    request.index = context ? context->indexProvider() : nullptr;
    request.settings = context ? context->settingsProvider() : nullptr;
    if (!request.index || !request.settings) {
        reply::empty(exchange, 503); // not started yet: nothing to serve from
        return;
    }

    const QString &target = request.target;
    if (request.decodedTarget.contains(QLatin1String("/.zephyrin/request_wallpaper")))
        handlers::wallpaper(std::move(request));
    else if (request.decodedTarget.contains(QLatin1String("/.zephyrin/request_file")))
        handlers::singleFile(std::move(request));
    else if (target == QLatin1String("/.zephyrin/clipboard"))
        handlers::clipboard(std::move(request));
    else if (target == QLatin1String("/.zephyrin/disconnect"))
        handlers::disconnect(std::move(request));
    else if (target == QLatin1String("/.zephyrin/knock_desktop"))
        handlers::knockDesktop(std::move(request));
    else if (target == QLatin1String("/.zephyrin/connect_desktop"))
        handlers::connectDesktop(std::move(request));
    else if (target == QLatin1String("/.zephyrin/file_upload"))
        handlers::upload(std::move(request));
    else if (target == QLatin1String("/.zephyrin/knock"))
        handlers::knock(std::move(request));
    else if (target == QLatin1String("/.zephyrin/new_folder"))
        handlers::newFolder(std::move(request));
    else if (target == QLatin1String("/.zephyrin/delete_file"))
        handlers::deleteFile(std::move(request));
    else
        handlers::listingOrFile(std::move(request));
}

// Starts the TLS listener of the device's server on its address; without it the device offers
// no encryption and its peers speak plain HTTP to it, as to any peer that offers none.
static void listenSecurely(HostServer *server, const QString &address)
{
    QString error;
    if (server->listenSecure(QHostAddress(address), kSecurePort, &error)) {
        qCDebug(lcHost).noquote() << "Listening for TLS on " + address + ":" + QString::number(server->securePort());
        return;
    }
    qCWarning(lcHost).noquote() << "no encryption offered: cannot listen for TLS on" << address << ":" << kSecurePort
                                << error;
}

QCoro::Task<void> Host::hostFileSystem()
{
    Core *context = deviceData.core;
    const QString address = deviceData.ipAddress.value_or(QString());
    // The landing screen starts the server each time it is shown anew (after "Refresh", after
    // the last peer left). When this device already serves on that very address the server is
    // kept as it is: a second bind could only fail and would report a working server as
    // broken. Any other failed bind (the port taken by another program, a new address the
    // old server does not cover) is still reported.
    if (deviceData.server && deviceData.server->isListening()
        && deviceData.server->httpServer()->address() == QHostAddress(address) && deviceData.server->port() == kPort) {
        qCDebug(lcHost).noquote() << "Already listening on " + address + ":" + QString::number(kPort);
        // A TLS port that was taken at the last start may be free now.
        if (deviceData.server->securePort() == 0) listenSecurely(deviceData.server, address);
        co_return;
    }
    auto server = std::make_unique<HostServer>(context);
    QString error;
    if (address.isEmpty() || !server->listen(QHostAddress(address), kPort, &error)) {
        qCWarning(lcHost).noquote() << "cannot listen on" << address << ":" << kPort << error;
        notice(QStringLiteral("unable to initialize connection"));
        co_return;
    }
    deviceData.server = server.release();
    qCDebug(lcHost).noquote() << "Listening on " + address + ":" + QString::number(kPort);
    listenSecurely(deviceData.server, address);
    QObject::connect(deviceData.server, &HostServer::failed, deviceData.server, [](const QString &text) {
        qCWarning(lcHost).noquote() << "the server stopped taking requests:" << text;
        if (deviceData.server) deviceData.server->close();
        notice(QStringLiteral("cannot initialize connection"));
    });
    co_return;
}

} // namespace vantrel
