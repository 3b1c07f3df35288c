#pragma once

// Connections a download left open after a whole reply, for the next download from the same peer:
// a queue of small files then pays for one TCP (and TLS) handshake, not one per file.

#include "core/peer/peer_security.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QTcpSocket;

namespace vantrel {

namespace http {
struct Destination;
}

// The key of a kept connection: where it goes (address and port), the local address it left
// from, and for a pinned peer the pin its certificate was checked against. A connection is only
// ever reused for a request that would have opened the very same one: not after this device's
// announced address changed (the peer checks requests by the address it sees), and not after the
// peer was paired again with another certificate.
QString keptConnectionKey(const http::Destination &to, const std::optional<SecureOffer> &pin);

// At most one idle connection per key. An idle connection that the peer closes, or that receives
// anything, is dropped; so is one idle for longer than the `idle` it was kept with. The pool
// lives on the event loop as long as the application; the sockets are its children while kept.
// Over TLS a kept connection is an http::TlsStream, which is a QTcpSocket: it is kept the same.
class KeptConnections : public QObject
{
public:
    static KeptConnections *instance();

    // The idle connection under `key`, now the caller's (unparented); nullptr when there is none
    // or it is no longer usable.
    QTcpSocket *take(const QString &key);
    // Keeps `socket` (connected, its reply read whole) under `key`, replacing an older one; its
    // signals' other connections are cut.
    void keep(const QString &key, QTcpSocket *socket, std::chrono::milliseconds idle);
    void closeAll();

private:
    using QObject::QObject;
    void release(QTcpSocket *socket);

    QHash<QString, QTcpSocket *> m_kept;
};

} // namespace vantrel
