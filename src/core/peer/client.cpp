#include "core/peer/host.h"

#include "http/client.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/listing.h"
#include "core/peer/reply_limits.h"
#include "core/peer/secure_client.h"
#include "core/peer/peer_security.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

// The time limits of a request, from the installed core (limits.h says why they are what they are).
int connectTimeoutMs()
{
    return int(limits().requests.connect.count());
}

int requestTimeLimitMs()
{
    return int(limits().requests.request.count());
}

int secureConnectBudgetMs()
{
    return int(limits().requests.secureConnectBudget.count());
}

// How one pairing request travels. `securePort` is where TLS is tried first. `tlsOnly` holds the
// certificate (and port) the first step of a PC pairing met over TLS: the second step then goes
// over TLS to that certificate only, never in clear. `allowPlain` is the user's choice to pair
// without encryption: a request in clear then carries no offer, so our peers take it as a plain
// pairing, and a reply in clear is accepted although the peer offers encryption.
struct PairingRoute
{
    quint16 securePort = kSecurePort;
    std::optional<SecureOffer> tlsOnly = std::nullopt;
    bool allowPlain = false;
};

// What the PC pairing under way remembers between its two steps, for the address that answered
// the first: how the verification code must travel. One pairing at a time is in progress, so
// one address is all there is to remember.
struct PairingInProgress
{
    QString ipAddress;
    PairingRoute route;
};
PairingInProgress s_pairing;

const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kHead = QByteArrayLiteral("HEAD");
const QString kIpAddress = QStringLiteral("ipAddress");
const QString kAllowDelete = QStringLiteral("allowDelete");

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

// Ends, not texts, tell an address where nothing answers from a peer that refused: no route, no
// host on the subnet and a connect that stays silent past its limit are unreachable; a closed
// port is refused, which is an answer.
bool isUnreachable(http::FetchResult::End end)
{
    return end == http::FetchResult::End::Unreachable;
}

// The address of a request to a peer: plain HTTP on 5051; `send` moves it to TLS for a pinned
// peer.
QUrl peerUrl(const QString &ipAddress, const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(ipAddress);
    url.setPort(Host::kPort);
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

QUrl secureUrl(QUrl url, quint16 port)
{
    url.setScheme(QStringLiteral("https"));
    url.setPort(port);
    return url;
}

QString durationText(int ms)
{
    if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// The request target of `url` as it goes on the wire: its path percent-encoded, with "." and
// ".." segments resolved, and its query; "/" for an empty path.
QByteArray requestTarget(QUrl url)
{
    QUrl::FormattingOptions format
        = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded;
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return url.toEncoded(format);
}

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

// Where a request goes. A pairing over TLS (an https URL) takes any certificate, or only
// `expected`; a pairing in clear goes plain to the URL's port. Any other request goes to the
// peer's pin over TLS, checked before a byte is sent, or plain to a peer without one. Each
// leaves from the address this device announces.
http::Destination destinationOf(const QUrl &url, const Bounds &bounds)
{
    const QString host = url.host();
    const quint16 port = quint16(url.port(Host::kPort));
    if (!bounds.pairing) return peerDestination(host, port);
    const bool secure = url.scheme() == QLatin1String("https");
    if (secure && bounds.expected) return peerDestination(host, port, SecureOffer {port, bounds.expected->digest});
    http::Destination to = peerDestination(host, port, std::nullopt);
    if (secure) {
        to.secure = true;
        to.tls = clientTlsContext();
    }
    return to;
}

// A fresh connection for each request, as the peer protocol's clients make them. The reply is
// read as it arrives into a body bounded by `bounds.replyCap`, and the whole exchange ends after
// the request time limit, answered or not. A request to a pinned peer goes over TLS to its
// pinned port, and is dropped before a byte of it is written when the peer presents another
// certificate than the pinned one.
QCoro::Task<PeerResponse> send(QByteArray method, QUrl url, std::optional<QJsonObject> json, Bounds bounds = {})
{
    PeerResponse response;
    if (bounds.cancel && bounds.cancel->isCancelled()) {
        response.cancelled = true;
        response.description = QStringLiteral("cancelled");
        co_return response;
    }
    const QDeadlineTimer deadline(requestTimeLimitMs());
    http::FetchRequest request;
    request.to = destinationOf(url, bounds);
    request.method = method;
    request.target = requestTarget(url);
    if (json) {
        request.body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
        request.fields.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    }
    request.timeLimit = std::chrono::milliseconds(requestTimeLimitMs());
    // Without a connect limit of its own a request has its time limit for that too: past it, a
    // silent address is a reply that did not come.
    request.connectLimit
        = std::chrono::milliseconds(bounds.connectLimitMs >= 0 ? bounds.connectLimitMs : requestTimeLimitMs() + 1000);
    request.caps.body = bounds.replyCap;
    if (bounds.sink) {
        request.sink = [sink = bounds.sink](const char *data, std::size_t size) {
            const QByteArrayView piece(data, qsizetype(size));
            return sink(piece);
        };
    }

    QPointer<http::Fetch> fetch = http::Fetch::start(std::move(request));
    if (bounds.cancel) {
        bounds.cancel->setOnCancel([fetch] {
            if (fetch) fetch->cancel();
        });
    }
    co_await qCoro(fetch.data(), &http::Fetch::finished);
    const http::FetchResult result = fetch->result();
    // Deleted later: this runs inside the fetch's own signal.
    fetch->deleteLater();

    using End = http::FetchResult::End;
    const QString host = url.host();
    response.secured = result.encrypted;
    response.peerDigest = result.peerDigest;
    if (result.end == End::TooLarge && result.fault == http::ReplyReader::Fault::HeadTooLarge) {
        // A head that does not end within its cap is a reply that never comes: nothing more of
        // it is read, and the request ends as one left unanswered does, at its time limit.
        QTimer rest;
        rest.setSingleShot(true);
        if (bounds.cancel) bounds.cancel->setOnCancel([&rest] { rest.start(0); });
        rest.start(int(std::max<qint64>(deadline.remainingTime(), 0)));
        co_await rest;
        if (bounds.cancel) bounds.cancel->setOnCancel({});
        if (bounds.cancel && bounds.cancel->isCancelled()) {
            response.cancelled = true;
            response.description = QStringLiteral("cancelled");
        } else {
            response.timedOut = true;
            response.description
                = QStringLiteral("no reply from %1 within %2").arg(host, durationText(requestTimeLimitMs()));
        }
        co_return response;
    }
    if (bounds.cancel) bounds.cancel->setOnCancel({});

    response.status = result.status;
    response.lastModified = result.field("Last-Modified");
    response.description = result.description;
    response.unreachable = isUnreachable(result.end);
    switch (result.end) {
    case End::Reply:
        response.ok = result.ok();
        if (!response.ok)
            response.description = QStringLiteral("%1 replied with status %2").arg(host).arg(result.status);
        response.body = result.body;
        break;
    case End::SinkRefused:
        response.refused = true;
        if (result.status < 200 || result.status > 299)
            response.description = QStringLiteral("%1 replied with status %2").arg(host).arg(result.status);
        break;
    case End::Cancelled:
        response.cancelled = true;
        break;
    case End::WrongPeer:
        response.identityChanged = true;
        response.description = identityChangedMessage();
        break;
    case End::TimedOut:
        response.timedOut = true;
        break;
    case End::TooLarge:
        response.tooLarge = true;
        break;
    default:
        break;
    }
    co_return response;
}

// Sends a pairing request (knock, knock_desktop, connect_desktop). When this device offers
// encryption the request goes over TLS to `route.securePort` first, with our offer in its body,
// and only when no TLS session comes up there (the port closed or silent within the budget, or
// the handshake failed) over plain HTTP to 5051, as to any peer; with `route.tlsOnly` never. Once
// a session is up, whatever happens next is the answer: the request is never repeated in clear.
QCoro::Task<PeerResponse> sendPairing(QString ipAddress, QString path, QJsonObject body, PairingRoute route)
{
    const QUrl url = peerUrl(ipAddress, path);
    if (ownSecureOffer() && route.securePort != 0) {
        QJsonObject offering = body;
        addOwnSecureOffer(offering);
        // With no way back to plain HTTP the full connect time is given.
        const int limit = route.tlsOnly ? connectTimeoutMs() : std::min(secureConnectBudgetMs(), connectTimeoutMs());
        const Bounds bounds {kMaxControlReplyBytes, limit, true, route.tlsOnly};
        PeerResponse response = co_await send(kPost, secureUrl(url, route.securePort), offering, bounds);
        if (response.secured || response.identityChanged || route.tlsOnly) co_return response;
        qCDebug(lcHost).noquote() << "no TLS session with" << ipAddress << "(" + response.description + "); plain HTTP";
    } else if (route.tlsOnly) {
        PeerResponse response;
        response.description = QStringLiteral("this device can no longer encrypt");
        co_return response;
    }
    // In clear the body still offers our encryption, unless the user chose to pair without it:
    // our peers refuse such a request, since someone on the path may have cut the TLS port.
    if (!route.allowPlain) addOwnSecureOffer(body);
    co_return co_await send(kPost, url, body, {kMaxControlReplyBytes, connectTimeoutMs(), true});
}

// Whether a pairing step that got no TLS session must stop rather than pair in clear: when its
// first step ran over TLS (never allowed), when the peer's reply in clear offers encryption (its
// TLS port was cut on the way or failed: a downgrade), or when this device had pinned the peer
// (someone on the path may have taken both offers out). The last two go on in clear only by the
// user's choice (`allowPlain`). Nothing when the step may go on; else the result to return.
std::optional<HandshakeResult> refusedInClear(
    const PeerResponse &response, const QString &contacted, const PairingRoute &route)
{
    if (response.secured) return std::nullopt;
    HandshakeResult refused {HandshakeResult::EncryptionFailed, {}};
    refused.failure = noEncryptedConnection(contacted);
    if (route.tlsOnly) return refused;
    if (route.allowPlain || !response.ok) return std::nullopt;
    refused.plainPossible = true;
    const QJsonObject reply = QJsonDocument::fromJson(response.body).object();
    if (readSecureOffer(reply)) return refused;
    if (peerPin(contacted)) {
        refused.failure = QStringLiteral("%1 was paired with encryption before and now answers without it; not paired")
                              .arg(contacted);
        return refused;
    }
    return std::nullopt;
}

// Logs a pairing stopped short of going in clear; the callers show it in their own way (the app
// may ask whether to pair without encryption).
void logRefusedInClear(const HandshakeResult &refused, const QString &title, const QString &clue)
{
    qCWarning(lcHost).noquote() << refused.failure;
    newError(refused.failure, title, clue);
}

// What a pairing reply lets this device pin: over TLS, the certificate the peer presented, when
// the reply offers that same one; nothing over plain HTTP or without an offer. A reply over TLS
// whose offer names another certificate is someone between the two devices answering with its
// own: `failure` is then set, and the pairing must fail.
std::optional<SecureOffer> replyPin(
    const PeerResponse &response, const QJsonObject &reply, const QString &contacted, QString *failure)
{
    if (!response.secured) return std::nullopt;
    const std::optional<SecureOffer> offer = readSecureOffer(reply);
    if (!offer) return std::nullopt;
    if (offer->digest != response.peerDigest) {
        *failure = QStringLiteral("%1 presented another certificate than the one it offers; someone may sit between "
                                  "the two devices: not paired")
                       .arg(contacted);
        return std::nullopt;
    }
    return offer;
}

// A reply body taken as text and decoded as JSON.
std::optional<QJsonValue> decode(const QByteArray &body, QString *description)
{
    QJsonParseError error;
    // QJsonDocument reads only arrays and objects at the top; wrapping admits false and the like.
    // A container is decoded as it stands, so a large listing is not copied first.
    const QByteArray trimmed = body.trimmed();
    const bool container = trimmed.startsWith('{') || trimmed.startsWith('[');
    const QJsonDocument doc = QJsonDocument::fromJson(container ? body : "[" + body + "]", &error);
    if (error.error == QJsonParseError::NoError && container)
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        *description = QStringLiteral("the reply is not JSON: ")
            + (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("empty"));
        return std::nullopt;
    }
    return doc.array().first();
}

bool allowDeletion()
{
    return deviceData.core && deviceData.core->settingsProvider()->allowDeletion();
}

void toast(const QString &text, bool isError = true)
{
    notice(text, isError ? FrontEnd::Tone::Error : FrontEnd::Tone::Success);
}

// The overlay's near-black toast, for the pairing requests' own failure texts.
void plainToast(const QString &text)
{
    notice(text, FrontEnd::Tone::Plain);
}

IndexProvider *index()
{
    return deviceData.core ? deviceData.core->indexProvider() : nullptr;
}

// A peer's text in our messages, cut so that a hostile one cannot fill the screen.
QString shown(const QString &text)
{
    constexpr qsizetype kShown = 64;
    return text.size() > kShown ? text.left(kShown) + QStringLiteral("...") : text;
}

QString addressText(const QJsonValue &value)
{
    return value.isString()
        ? value.toString()
        : QString::fromUtf8(QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Anyone in the middle of an unencrypted network can answer for the peer: a reply that names
// another address would send our verification code, clipboard and share group there. The
// peer is who we dialled, and nobody else.
QString answeredForAnother(const QString &contacted, const QJsonValue &claimed)
{
    return QStringLiteral("%1 answered for another address (%2): not paired")
        .arg(contacted, shown(addressText(claimed)));
}

// Only JSON true grants deletion; "yes", 1 and the like do not.
bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

// What a PC-pairing step failed with: the description for the log, and whether it deserves
// the coloured error toast (a hostile answer) rather than the plain pairing-error one.
struct StepFailure
{
    QString description;
    bool refused = false;
};

// The sorting shared by both PC-pairing steps. The record names the contacted address and a
// deletion setting that is true only when the peer sent JSON true; `offered` is the reply's offer.
HandshakeResult sortHandshake(const PeerResponse &response, const QString &contacted, StepFailure *failure,
    std::optional<SecureOffer> *offered = nullptr)
{
    if (response.unreachable) return {HandshakeResult::Unreachable, {}};
    if (!response.ok) {
        failure->description = response.description;
        failure->refused = response.tooLarge || response.timedOut;
        return {};
    }
    const std::optional<QJsonValue> value = decode(response.body, &failure->description);
    if (!value) return {};
    if (value->isBool() && !value->toBool()) return {HandshakeResult::False, {}};
    if (!value->isObject()) {
        failure->description = QStringLiteral("unexpected reply: ") + QString::fromUtf8(response.body.left(200));
        return {};
    }
    const QJsonObject object = value->toObject();
    if (object.value(QStringLiteral("status")).toString() == QLatin1String("already"))
        return {HandshakeResult::Already, {}};
    const QJsonValue claimed = object.value(kIpAddress);
    if (!claimed.isUndefined() && claimed != QJsonValue(contacted)) {
        *failure = {answeredForAnother(contacted, claimed), true};
        return {};
    }
    QString mismatch;
    const std::optional<SecureOffer> pin = replyPin(response, object, contacted, &mismatch);
    if (!mismatch.isEmpty()) {
        *failure = {mismatch, true};
        return {};
    }
    if (offered) *offered = readSecureOffer(object);
    QVariantMap record = object.toVariantMap();
    record.remove(QLatin1String(kSecureOfferKey)); // what it established is in `pin`
    record.insert(kIpAddress, contacted);
    if (object.contains(kAllowDelete)) record.insert(kAllowDelete, isTrue(object.value(kAllowDelete)));
    return {HandshakeResult::Record, record, pin};
}

void reportStepFailure(const StepFailure &failure, const QString &title, const QString &clue)
{
    if (failure.refused)
        toast(failure.description);
    else
        plainToast(QStringLiteral("knock error: ") + failure.description);
    newError(failure.description, title, clue);
}

QJsonValue ownAddress()
{
    return deviceData.ipAddress ? QJsonValue(*deviceData.ipAddress) : QJsonValue();
}

// The disconnect request; the description of its failure, or nothing.
QCoro::Task<std::optional<QString>> sendDisconnect(QString ipAddress)
{
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/disconnect"));
    const QJsonObject body {{QStringLiteral("from"), ownAddress()}};
    const PeerResponse response = co_await send(kPost, url, body);
    if (response.ok) co_return std::nullopt;
    co_return response.description;
}

QString tooManyEntries(const QString &host)
{
    return QStringLiteral("the listing from %1 has more than %2 entries; it is not shown")
        .arg(host)
        .arg(kMaxListingEntries);
}

// A request whose reply must be a JSON object: a POST of `json`, or a GET without it. A reply
// refused for its size or not complete in time is shown (the user waits for it); other
// failures are only logged, as the callers report them in their own words.
QCoro::Task<std::optional<QJsonObject>> requestObject(QUrl url, std::optional<QJsonObject> json, QString what)
{
    const QByteArray method = json ? kPost : kGet;
    const PeerResponse response = co_await send(method, url, json);
    QString failure = response.description;
    const bool shownToUser = response.tooLarge || response.timedOut || response.identityChanged;
    if (response.ok) {
        const std::optional<QJsonValue> value = decode(response.body, &failure);
        if (value && value->isObject()) co_return value->toObject();
        if (value) failure = QStringLiteral("the reply is not a JSON object");
    }
    if (shownToUser) toast(failure);
    qCWarning(lcHost).noquote() << what << "failed:" << failure;
    co_return std::nullopt;
}

} // namespace

bool Host::isLocalNetworkAddress(const QString &text)
{
    QHostAddress address;
    // The text must be the address's own dotted form: "3232235777" or "192.168.001.002" would
    // parse, and a host name could resolve anywhere.
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() != text)
        return false;
    const quint32 n = address.toIPv4Address();
    return (n & 0xFF000000u) == 0x0A000000u // 10.0.0.0/8
        || (n & 0xFFF00000u) == 0xAC100000u // 172.16.0.0/12
        || (n & 0xFFFF0000u) == 0xC0A80000u; // 192.168.0.0/16
}

QCoro::Task<HandshakeResult> Host::knock(QString ipAddress, QString password, bool allowPlain)
{
    // A payload is a picture anyone can show: it may only lead to a device on this network.
    if (!isLocalNetworkAddress(ipAddress)) {
        toast(QStringLiteral("%1 is not an address on a local network: not joined").arg(shown(ipAddress)));
        co_return HandshakeResult {};
    }
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {kIpAddress, ownAddress()},
        {QStringLiteral("password"), password},
        {kAllowDelete, allowDeletion()},
    };
    const PairingRoute route {kSecurePort, std::nullopt, allowPlain};
    const PeerResponse response = co_await sendPairing(ipAddress, QStringLiteral("/.zephyrin/knock"), body, route);
    if (const std::optional<HandshakeResult> refused = refusedInClear(response, ipAddress, route)) {
        logRefusedInClear(
            *refused, QStringLiteral("join error for ") + ipAddress, QStringLiteral("host > Host.knock()"));
        co_return *refused;
    }
    QString failure = response.description;
    if (response.ok) {
        const std::optional<QJsonValue> value = decode(response.body, &failure);
        if (value && value->isBool() && !value->toBool()) co_return HandshakeResult {HandshakeResult::False, {}};
        if (value) {
            const QJsonObject object = value->toObject();
            if (object.value(QStringLiteral("status")).toString() == QLatin1String("already")) {
                toast(QStringLiteral("already connected"));
                co_return HandshakeResult {HandshakeResult::Already, {}};
            }
            const QJsonValue name = object.value(QStringLiteral("name"));
            const QJsonValue address = object.value(kIpAddress);
            if (value->isObject() && name.isString() && address.isString()) {
                if (address.toString() != ipAddress) {
                    toast(answeredForAnother(ipAddress, address));
                    co_return HandshakeResult {};
                }
                QString mismatch;
                const std::optional<SecureOffer> pin = replyPin(response, object, ipAddress, &mismatch);
                if (!mismatch.isEmpty()) {
                    toast(mismatch);
                    co_return HandshakeResult {};
                }
                const bool deletion = isTrue(object.value(kAllowDelete));
                if (IndexProvider *provider = index()) {
                    provider->addToShareGroup(name.toString(), ipAddress, deletion);
                    provider->pinPeer(ipAddress, pin);
                }
                toast(pairedText(name.toString(), pin.has_value()), false);
                const QVariantMap record {
                    {QStringLiteral("name"), name.toString()}, {kIpAddress, ipAddress}, {kAllowDelete, deletion}};
                co_return HandshakeResult {HandshakeResult::Record, record, pin};
            }
            failure = QStringLiteral("unexpected reply: ") + QString::fromUtf8(response.body.left(200));
        }
    }
    if (response.tooLarge || response.timedOut)
        toast(failure);
    else
        plainToast(QStringLiteral("knock error: ") + failure);
    co_return HandshakeResult {};
}

QCoro::Task<HandshakeResult> Host::knockDesktop(QString code, bool allowPlain)
{
    bool ok = false;
    const qint64 number = code.toLongLong(&ok);
    StepFailure failure;
    HandshakeResult result;
    const QString title = QStringLiteral("knock desktop error for ") + code;
    const QString clue = QStringLiteral("host > Host.knockDesktop()");
    s_pairing = {};
    if (!ok || number < 0 || number > 0xFFFFFFFFLL) {
        failure.description = QStringLiteral("invalid connection code ") + code;
    } else {
        const QJsonObject body {{QStringLiteral("name"), deviceData.name}, {kIpAddress, ownAddress()}};
        const QString contacted = intToIP(number);
        const PairingRoute route {kSecurePort, std::nullopt, allowPlain};
        const PeerResponse response
            = co_await sendPairing(contacted, QStringLiteral("/.zephyrin/knock_desktop"), body, route);
        if (const std::optional<HandshakeResult> refused = refusedInClear(response, contacted, route)) {
            logRefusedInClear(*refused, title, clue);
            co_return *refused;
        }
        std::optional<SecureOffer> offered;
        result = sortHandshake(response, contacted, &failure, &offered);
        // The verification code goes to the TLS port this reply offered; after a first step over
        // TLS only there, and only to the certificate met now.
        const quint16 port = offered ? offered->port : kSecurePort;
        const std::optional<SecureOffer> met
            = response.secured ? std::optional(SecureOffer {port, response.peerDigest}) : std::nullopt;
        s_pairing = {contacted, {port, met, allowPlain}};
    }
    if (result.kind == HandshakeResult::Absent) reportStepFailure(failure, title, clue);
    co_return result;
}

QCoro::Task<HandshakeResult> Host::connectDesktop(QString code, QString ipAddress)
{
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {kIpAddress, ownAddress()},
        {QStringLiteral("code"), code},
        {kAllowDelete, allowDeletion()},
    };
    const PairingRoute route = s_pairing.ipAddress == ipAddress ? s_pairing.route : PairingRoute {};
    const QString title = QStringLiteral("connect desktop desktop error for ") + ipAddress;
    const QString clue = QStringLiteral("host > Host.connectDesktop()");
    const PeerResponse response
        = co_await sendPairing(ipAddress, QStringLiteral("/.zephyrin/connect_desktop"), body, route);
    StepFailure failure;
    HandshakeResult result;
    if (response.identityChanged) {
        // Nothing was sent: the code stays between the two devices.
        failure = {QStringLiteral("%1 presented another certificate than at the first step; someone may sit between "
                                  "the two devices: not paired")
                       .arg(ipAddress),
            true};
    } else if (const std::optional<HandshakeResult> refused = refusedInClear(response, ipAddress, route)) {
        logRefusedInClear(*refused, title, clue);
        co_return *refused;
    } else {
        result = sortHandshake(response, ipAddress, &failure);
    }
    if (result.kind == HandshakeResult::Absent) reportStepFailure(failure, title, clue);
    co_return result;
}

QCoro::Task<void> Host::disconnectOne(QString ipAddress)
{
    if (const std::optional<QString> failure = co_await sendDisconnect(ipAddress)) {
        toast(*failure == identityChangedMessage() ? *failure : QStringLiteral("error disconnectng"));
        newError(*failure, QStringLiteral("disconnect error for ") + ipAddress,
            QStringLiteral("host > Host.disconnectOne()"));
    }
}

QCoro::Task<void> Host::disconnectAll()
{
    QStringList addresses;
    if (IndexProvider *provider = index()) {
        for (const Record &peer : provider->shareGroup())
            addresses << peer->value(QStringLiteral("ipAddress")).toString();
    }
    for (const QString &address : std::as_const(addresses)) {
        if (const std::optional<QString> failure = co_await sendDisconnect(address)) {
            newError(*failure, QStringLiteral("disconnect error for ") + address,
                QStringLiteral("host > Host.disconnectAll() > try-1"));
        }
    }
    qCDebug(lcHost) << "removing...";
    // Looked up again: the context may have gone while the requests ran.
    if (IndexProvider *provider = index()) provider->endShare();
}

QCoro::Task<QList<ClipboardDelivery>> Host::sendClipboardData(QString text)
{
    QList<ClipboardDelivery> deliveries;
    IndexProvider *provider = index();
    if (!provider) co_return deliveries;
    for (const Record &peer : provider->shareGroup())
        deliveries.append({peer->value(kIpAddress).toString(), peer->value(QStringLiteral("name")).toString(), {}});
    for (ClipboardDelivery &delivery : deliveries) {
        const QUrl url = peerUrl(delivery.ipAddress, QStringLiteral("/.zephyrin/clipboard"));
        const QJsonObject body {{QStringLiteral("from"), ownAddress()}, {QStringLiteral("data"), text}};
        const PeerResponse response = co_await send(kPost, url, body);
        // A peer whose handler could not keep the text answers false with a 200.
        if (!response.ok)
            delivery.error = response.description;
        else if (response.body.trimmed() == "false")
            delivery.error = QStringLiteral("%1 did not take the text").arg(delivery.ipAddress);
        if (delivery.sent()) continue;
        toast(response.identityChanged ? response.description : QStringLiteral("error sending clipboard"));
        newError(delivery.error, QStringLiteral("failed to send clipboard to ") + delivery.ipAddress,
            QStringLiteral("host > Host.sendClipboardData()"));
    }
    co_return deliveries;
}

QCoro::Task<std::optional<PeerListing>> Host::requestListing(
    QString ipAddress, QString relativePath, CancelHandle cancel)
{
    const QUrl url = peerUrl(ipAddress, QLatin1Char('/') + relativePath);
    // The entries are read as the bytes arrive, so the bytes are never held whole; a reply that
    // cannot be a listing (not JSON, too many entries) is not read further.
    const auto reader = std::make_shared<ListingReader>();
    Bounds bounds {kMaxListingReplyBytes};
    bounds.cancel = std::move(cancel);
    bounds.sink = [reader](QByteArrayView piece) { return reader->feed(piece); };
    const PeerResponse response = co_await send(kGet, url, std::nullopt, bounds);
    if (response.cancelled) co_return std::nullopt;
    QString failure = response.description;
    // The user waits for a listing: a refusal for its size or its time is shown.
    bool shownToUser = response.tooLarge || response.timedOut || response.identityChanged;
    // A body that is no listing is said to be so even when an error status came with it.
    if (response.ok || (response.refused && response.status >= 200 && response.status <= 299)) {
        ListingRead read = reader->finish();
        switch (read.outcome) {
        case ListingRead::Read:
            co_return std::move(read.listing);
        case ListingRead::TooManyEntries:
            failure = tooManyEntries(url.host());
            shownToUser = true;
            break;
        case ListingRead::NotObject:
            failure = QStringLiteral("the reply is not a JSON object");
            break;
        case ListingRead::NotJson:
            failure = QStringLiteral("the reply is not JSON: ") + read.error;
            break;
        }
    }
    if (shownToUser) toast(failure);
    qCWarning(lcHost).noquote() << "listing of" << ipAddress << "failed:" << failure;
    co_return std::nullopt;
}

QCoro::Task<Host::FileDate> Host::fileDate(QUrl url)
{
    const PeerResponse response = co_await send(kHead, url, std::nullopt);
    if (!response.ok)
        qCWarning(lcHost).noquote() << "the date of a file of" << url.host() << "is unknown:" << response.description;
    co_return FileDate {response.ok, response.lastModified, response.ok ? QString() : response.description};
}

QCoro::Task<std::optional<QJsonObject>> Host::createFolder(QString ipAddress, QString folder, QString path)
{
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), ownAddress()},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("path"), path},
    };
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/new_folder"));
    const QString what = QStringLiteral("new folder on ") + ipAddress;
    co_return co_await requestObject(url, body, what);
}

QCoro::Task<std::optional<QJsonObject>> Host::deleteFiles(QString ipAddress, QJsonArray files)
{
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/delete_file"));
    const QJsonObject body {{QStringLiteral("files"), files}};
    const QString what = QStringLiteral("delete on ") + ipAddress;
    co_return co_await requestObject(url, body, what);
}

} // namespace vantrel
