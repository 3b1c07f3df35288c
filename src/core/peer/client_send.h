#pragma once

// The one way the peer client sends a request to a peer, and the helpers its pairing requests
// (client_pairing.cpp) and share requests (client_shares.cpp) both use. Inside the core's peer
// client only: nothing outside core/peer includes it.

#include "core/peer/reply_limits.h"
#include "core/peer/peer_security.h"
#include "core/transfer/transfer_cancel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace vantrel {

class IndexProvider;

namespace peer_client {

inline const QByteArray kPost = QByteArrayLiteral("POST");
inline const QByteArray kGet = QByteArrayLiteral("GET");
inline const QByteArray kHead = QByteArrayLiteral("HEAD");
inline const QString kIpAddress = QStringLiteral("ipAddress");

// One request to a peer and how it ended. `ok` is a reply with a status from 200 to 299.
struct PeerResponse
{
    bool ok = false;
    bool unreachable = false; // nothing answered at that address (see isUnreachable)
    bool tooLarge = false; // the reply went past its cap and was not read further
    bool timedOut = false; // no whole reply within the request time limit
    // A pinned peer presented another certificate; nothing of the request was sent.
    bool identityChanged = false;
    bool cancelled = false; // stopped through Bounds::cancel; nothing to report
    bool refused = false; // Bounds::sink refused the body, which was not read further
    // The exchange went over TLS: the handshake completed, and the peer presented the
    // certificate whose SHA-256 is `peerDigest`.
    bool secured = false;
    QByteArray peerDigest;
    int status = 0;
    QByteArray body;
    QByteArray lastModified; // the reply's Last-Modified field, as sent
    QString description; // of the failure, for toasts and the error log
};

// The address of a request to a peer: plain HTTP on 5051; `send` moves it to TLS for a pinned
// peer.
QUrl peerUrl(const QString &ipAddress, const QString &path);

QUrl secureUrl(QUrl url, quint16 port);

// How one request is bounded: its reply's cap, and (for pairing requests) how long the
// connection may take to come up before the address counts as unreachable. `pairing` marks a
// request that is not checked against the peer's pin: an https URL then takes whatever
// certificate the peer presents (the response names it), as a new pairing is how a changed
// identity is accepted; only `expected`, when set, must be met (the certificate the first step
// of the same pairing met).
struct Bounds
{
    using Sink = std::function<bool(QByteArrayView)>;

    qint64 replyCap = kMaxControlReplyBytes;
    int connectLimitMs = -1;
    bool pairing = false;
    std::optional<SecureOffer> expected = std::nullopt;
    // Cancelling it aborts the request (a folder walk the user stopped).
    CancelHandle cancel = {};
    // Given, the body goes here as it arrives instead of being kept, counted against `replyCap`
    // all the same; a sink that answers false refuses the rest, which is then not read.
    Sink sink = {};
};

// A fresh connection for each request, as the peer protocol's clients make them. The reply is
// read as it arrives into a body bounded by `bounds.replyCap`, and the whole exchange ends after
// the request time limit, answered or not. A request to a pinned peer goes over TLS to its
// pinned port, and is dropped before a byte of it is written when the peer presents another
// certificate than the pinned one.
QCoro::Task<PeerResponse> send(QByteArray method, QUrl url, std::optional<QJsonObject> json, Bounds bounds = {});

// A reply body taken as text and decoded as JSON.
std::optional<QJsonValue> decode(const QByteArray &body, QString *description);

void toast(const QString &text, bool isError = true);

IndexProvider *index();

// This device's address as the requests name it; null before it has one.
QJsonValue ownAddress();

} // namespace peer_client

} // namespace vantrel
