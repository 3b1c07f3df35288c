#pragma once

#include "http/client.h"
#include "core/peer/peer_security.h"

#include <QHostAddress>
#include <QString>

#include <memory>
#include <optional>

namespace vantrel::http {
class TlsContext;
}

namespace vantrel {

// The client side of encryption between our peers, shared by every request we make: the pinned
// peers are the ones of the share group whose record holds a pin (IndexProvider::pinPeer).

// The pin of the peer at `ipAddress`: requests to it go over TLS to the pin's port and only to
// the pinned certificate. Nothing for a peer outside the group or one paired without encryption,
// which is spoken to over plain HTTP on 5051.
std::optional<SecureOffer> peerPin(const QString &ipAddress);

// The TLS client keys of this device's identity: one context while the identity stays the same.
// Null when this device has no identity.
std::shared_ptr<http::TlsContext> clientTlsContext();

// The address our connections to peers leave from: the one this device announces in its
// handshakes, since the other side checks requests by the address it sees. Null before it is
// known.
QHostAddress outgoingAddress();

// Where a request to the peer at `ipAddress` goes: with a pin, over TLS to the pin's port and only
// to the pinned certificate (Dialer::Failure::WrongPeer for any other, before a byte is sent);
// without, plain TCP to `plainPort`. From outgoingAddress().
http::Destination peerDestination(const QString &ipAddress, quint16 plainPort, const std::optional<SecureOffer> &pin);
// The same for the peer's own pin (peerPin), or plain for a peer without one.
http::Destination peerDestination(const QString &ipAddress, quint16 plainPort);

} // namespace vantrel
