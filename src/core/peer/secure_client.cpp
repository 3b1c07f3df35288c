#include "core/peer/secure_client.h"

#include "core/share/index.h"
#include "core/core.h"
#include "core/global.h"
#include "core/peer/identity.h"

#include "http/tls_context.h"

#include <QSslConfiguration>

namespace vantrel {

std::optional<SecureOffer> peerPin(const QString &ipAddress)
{
    if (!deviceData.core) return std::nullopt;
    const Record peer = deviceData.core->indexProvider()->findPeer(ipAddress);
    if (!peer) return std::nullopt;
    return pinnedOffer(*peer);
}

std::shared_ptr<http::TlsContext> clientTlsContext()
{
    static std::shared_ptr<http::TlsContext> context;
    if (!deviceData.identity || deviceData.identity->isNull()) return nullptr;
    // Asked for every connection: the keys are made again only when the identity changed.
    if (!context || context->localDigest() != deviceData.identity->fingerprintDigest())
        context = http::TlsContext::make(secureConfiguration(), http::TlsContext::Side::Client);
    return context;
}

QHostAddress outgoingAddress()
{
    if (!deviceData.ipAddress) return {};
    QHostAddress address;
    if (!address.setAddress(*deviceData.ipAddress)) return {};
    return address;
}

http::Destination peerDestination(const QString &ipAddress, quint16 plainPort, const std::optional<SecureOffer> &pin)
{
    http::Destination to;
    to.address = QHostAddress(ipAddress);
    to.from = outgoingAddress();
    if (!pin) {
        to.port = plainPort;
        return to;
    }
    to.port = pin->port;
    to.secure = true;
    to.tls = clientTlsContext();
    to.acceptPeer = [pin = *pin](const QByteArray &digest) { return presentsPin(digest, pin); };
    return to;
}

http::Destination peerDestination(const QString &ipAddress, quint16 plainPort)
{
    return peerDestination(ipAddress, plainPort, peerPin(ipAddress));
}

} // namespace vantrel
