// The pairing requests of the peer client: joining a peer by its code or its QR payload (knock),
// and the two steps of a PC pairing (knock_desktop, connect_desktop), over TLS first.

#include "core/peer/host.h"

#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/limits.h"
#include "core/peer/client_send.h"
#include "core/peer/reply_limits.h"
#include "core/peer/secure_client.h"
#include "core/peer/peer_security.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

using namespace peer_client;

namespace {

// The time limits of a pairing request, from the installed core (limits.h says why they are what
// they are).
int connectTimeoutMs()
{
    return int(limits().requests.connect.count());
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

const QString kAllowDelete = QStringLiteral("allowDelete");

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

bool allowDeletion()
{
    return deviceData.core && deviceData.core->settingsProvider()->allowDeletion();
}

// The overlay's near-black toast, for the pairing requests' own failure texts.
void plainToast(const QString &text)
{
    notice(text, FrontEnd::Tone::Plain);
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
} // namespace vantrel
