#pragma once

#include "http/tls_context.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QSslConfiguration;
class QTcpSocket;
typedef struct ssl_ctx_st SSL_CTX;

namespace vantrel::http {

// One TLS connection whose encryption runs on a thread of its own, seen by its owner as a plain,
// connected QTcpSocket: one end of a local socket pair, whose other end the thread relays to and
// from the peer. So the event loop reads and writes the same plain bytes as for an unencrypted
// peer (and sends files by the kernel's copy), while the cipher work, the TLS records and their
// system calls happen beside it: a 1 GiB transfer is not held to what one thread can both
// encrypt and handle.
//
// Nothing passes between the socket and the peer before the handshake is done (and, for a client,
// before the peer has shown the expected certificate): what the owner writes early waits in the
// pair. The thread ends by itself once both ways are closed, once its owner closes the socket and
// the peer follows (or a short linger passes), on any TLS or network error, and at exit.
class TlsTunnel : public QObject
{
    Q_OBJECT

public:
    // How much a connection may hold in transit: large steps for the transfers between peers,
    // little for a connection from an address outside the share group, so that many of them
    // cannot pin much memory.
    enum class Room { Bulk, Lean };

    // Server side: takes over the accepted descriptor (closed on every path) and runs the
    // handshake within `timeout`.
    static TlsTunnel *accept(qintptr descriptor, std::shared_ptr<TlsContext> context, std::chrono::milliseconds timeout,
        QObject *parent = nullptr, Room room = Room::Bulk);
    // Client side: connects to address:port and runs the handshake within `timeout`; established
    // only when the peer's certificate has the SHA-256 digest `expectedDigest`.
    static TlsTunnel *connectTo(const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context,
        QByteArray expectedDigest, std::chrono::milliseconds timeout, QObject *parent = nullptr);

    // Stops the thread if it is still in its handshake; an established connection lives on in
    // the socket taken from it.
    ~TlsTunnel() override;

    // After `established`: the plain side of the connection, now the caller's (null after the
    // first call). Closing or deleting it ends the connection.
    QTcpSocket *takeSocket();
    // SHA-256 of the certificate the peer presented; empty when it presented none.
    const QByteArray &peerDigest() const { return m_peerDigest; }

    // The remote address of an accepted descriptor, as the socket gives it; null when unknown.
    static QHostAddress remoteAddressOf(qintptr descriptor);
    static void closeDescriptor(qintptr descriptor);

    // Tunnels whose thread still runs, for tests and diagnostics.
    static int runningCount();

    struct Shared;

Q_SIGNALS:
    void established();
    // wrongPeer: the peer answered with a certificate other than the expected one.
    void failed(const QString &reason, bool wrongPeer);

private:
    TlsTunnel(QObject *parent);
    void onEstablished(QByteArray digest);
    void onFailed(QString reason, bool wrongPeer);
    void failSoon(const QString &reason);

    std::shared_ptr<Shared> m_shared;
    int m_localFd = -1; // our end of the pair, until it is handed over as the socket
    QTcpSocket *m_socket = nullptr;
    QByteArray m_peerDigest;
};

} // namespace vantrel::http
