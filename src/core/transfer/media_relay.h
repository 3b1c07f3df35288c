#pragma once

#include "core/limits.h"

#include "http/limits.h"
#include "http/server.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace vantrel {

// The bridge between the media backend (the video player, QML images) and a pinned peer. Those
// load by URL and cannot check a self-signed certificate against a pin, so for a pinned peer they
// are given a URL on this relay instead:
//
//     http://127.0.0.1:<port>/<token>/<peer address>/<percent-encoded relative path>
//
// The relay is a route of our own HTTP server on a loopback listener (its request reader, caps and
// time limits). It forwards GET and HEAD, with only their Range header, through our HTTP client:
// over TLS to the peer's pinned port, the certificate checked against the pin before a byte is
// sent, and streams the reply back as it comes. The token (128 random bits, new every run) keeps
// other programs on this device from using the relay to reach our peers. A request with a wrong
// token, for an address outside the share group or not pinned, or for a path with "." or ".."
// pieces is answered 404 and nothing is sent to any peer. A peer whose certificate is not the
// pinned one gets no byte of the request; the local reader gets 502, and identityChanged() tells
// the screens why. Every reply closes its connection: one request per connection.
//
// One per process, on the event loop of the main thread; it reads the share group through
// deviceData.core at each request. Never throws.
class MediaRelay : public QObject
{
    Q_OBJECT

public:
    // A local request head (request line and header fields) beyond this is answered 431: the
    // media backend sends well under 2 KiB, and long paths fit in it. The server's own cap.
    static constexpr qsizetype kMaxRequestHead = http::kMaxHeadBytes;
    // A peer's reply head beyond this is answered 502: ours are a few hundred bytes.
    static constexpr qsizetype kMaxReplyHead = 16 * 1024;
    // Relay connections open at once; one more is closed at once. A player holds one to three,
    // an image one; this leaves room for several screens and fetches, and bounds what a local
    // program that floods the port can hold. Requests on their way to a peer are capped alike,
    // however a local program pipelines them.
    static constexpr int kMaxConnections = 32;
    // Reading from the peer stops while the relay holds more than this for the local reader (past
    // what its socket holds, the server's kWriteHighWater), so memory stays flat whatever the file
    // size and however slowly the player reads.
    static constexpr qint64 kLocalHighWater = 1024 * 1024;
    // Bytes of the peer's reply the TLS stream may hold before it stops reading from the network.
    static constexpr qint64 kPeerReadBuffer = 256 * 1024;

    // What a relay connection may take: the installed core's MediaRelayLimits (limits.h), taken
    // when a connection starts.
    using Limits = MediaRelayLimits;

    // The relay of this process, listening from the first call on; null when it cannot listen.
    static MediaRelay *instance();
    // The relay if it was started, without starting it.
    static MediaRelay *running();

    quint16 port() const { return m_server.port(); }

    // The relay URL of a file of a peer (as peerFileUrl takes it: the relative path, not encoded).
    QString urlFor(const QString &address, const QString &relativePath) const;

    struct Target
    {
        QString address;
        QByteArray path; // the path on the peer, percent-encoded as sent, starting with "/"
    };
    // What a URL made by urlFor names; nothing for any other URL (including a wrong token).
    std::optional<Target> targetOf(const QUrl &url) const;

    // True when the last connection to `address` found a certificate other than the one pinned
    // for it now (a new pairing, which pins another, clears this).
    bool identityChanged(const QString &address) const;

    // Local connections open (not counting those closing after their reply).
    int connectionCount() const { return m_server.connectionCount(); }
    // Local connections closed at once because kMaxConnections were open.
    qint64 refusedCount() const { return m_server.refusedConnectionCount(); }

    // The time-out of a local request's head, from the core's limits when they change.
    void applyLimits(const Limits &limits);

private:
    friend class RelayJob;
    explicit MediaRelay(QObject *parent);
    bool start();
    void handle(const http::ExchangePtr &exchange);
    bool tokenMatches(QByteArrayView candidate) const;
    void noteCertificate(const QString &address, const QByteArray &pinnedDigest, bool matched);
    void jobEnded() { --m_jobs; }

    http::Server m_server;
    QByteArray m_token; // 32 lower-case hex digits
    int m_jobs = 0; // requests on their way to a peer or streaming from one
    // peer address -> the pin that peer's certificate did not match on the last connection
    QHash<QString, QByteArray> m_mismatched;
};

} // namespace vantrel
