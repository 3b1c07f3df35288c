#include "utils/host/secure_client.h"

#include "providers/index.h"
#include "utils/app_context.h"
#include "utils/global.h"

#include <QNetworkProxy>
#include <QSslSocket>

namespace vantrel {

std::optional<SecureOffer> peerPin(const QString &ipAddress)
{
    if (!deviceData.context) return std::nullopt;
    const Record peer = deviceData.context->indexProvider()->findPeer(ipAddress);
    if (!peer) return std::nullopt;
    return pinnedOffer(*peer);
}

QSslSocket *newPinnedSocket(const SecureOffer &pin)
{
    auto *socket = new QSslSocket;
    socket->setProxy(QNetworkProxy::NoProxy); // peers are on this network; a proxy cannot reach them
    socket->setSslConfiguration(secureConfiguration());
    // Name checks and the missing CA are what a pinned self-signed certificate always raises;
    // any other certificate is left to fail (the caller refuses it on `encrypted` too).
    QObject::connect(socket, &QSslSocket::sslErrors, socket, [socket, pin](const QList<QSslError> &) {
        if (presentsPin(socket->peerCertificate(), pin)) socket->ignoreSslErrors();
    });
    return socket;
}

} // namespace vantrel
