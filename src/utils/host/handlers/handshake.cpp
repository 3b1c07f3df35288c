// The pairing handshakes, the disconnect and the clipboard: the control requests whose body is
// a small JSON object and whose failure is answered with the body false.

#include "providers/index.h"
#include "providers/settings.h"
#include "utils/app_context.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host_static.h"
#include "utils/host/request.h"
#include "utils/peer_security.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel::handlers {

namespace {

// A PC pairing code has 6561 values: after this many wrong tries its code is dropped and
// pairing pauses (HostStatic::pausePairing), so only a new knock after the pause (which shows a
// new code on this screen) can lead to a match.
constexpr int kMaxWrongCodes = 5;

const QString kName = QStringLiteral("name");
const QString kIpAddress = QStringLiteral("ipAddress");
const QString kAllowDelete = QStringLiteral("allowDelete");

// A field a step uses must be present with its JSON type; std::nullopt makes the handler fail.
std::optional<QString> textField(const QJsonObject &body, const QString &key)
{
    const QJsonValue value = body.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<bool> boolField(const QJsonObject &body, const QString &key)
{
    const QJsonValue value = body.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

// Every handshake reply offers encryption (when this device can), whatever its outcome: the
// other side learns where and with which certificate to reach us.
QJsonObject offering(QJsonObject reply)
{
    addOwnSecureOffer(reply);
    return reply;
}

QJsonObject alreadyReply()
{
    return offering({{QStringLiteral("status"), QStringLiteral("already")}});
}

// What a pairing request (knock, connect_desktop) pins: the certificate the client presented
// over TLS, when its body offers that very certificate. Over plain HTTP, or over TLS without an
// offer, nothing is pinned and the pairing stays plain; an offer naming any other certificate
// than the one presented (or none presented) is a forgery, and the pairing is refused.
struct PairingPin
{
    bool forged = false;
    std::optional<SecureOffer> pin;
};

PairingPin pinOf(const PeerRequest &request, const QJsonObject &body)
{
    if (!request.encrypted) return {};
    const std::optional<SecureOffer> offer = readSecureOffer(body);
    if (!offer) return {};
    if (offer->digest != request.peerCertificateDigest) return {true, std::nullopt};
    return {false, offer};
}

// The body of a handshake, once it names the requester itself: a body without an address
// fails the request, one naming someone else is refused. Nothing when already answered.
QCoro::Task<std::optional<QJsonObject>> readHandshake(PeerRequest request)
{
    std::optional<QJsonObject> body = co_await readJsonBody(request.exchange);
    const std::optional<QString> ipAddress = body ? textField(*body, kIpAddress) : std::nullopt;
    if (!ipAddress) {
        reply::fail(request.exchange);
        co_return std::nullopt;
    }
    if (*ipAddress != request.requester) {
        reply::refuse(request.exchange);
        co_return std::nullopt;
    }
    co_return body;
}

// Adds the sender to the share group, pins what the request proved, and answers with the
// handshake reply; the group's size afterwards, or nothing when the body lacks the sender's name
// or deletion setting (failed) or its offer is forged (refused).
std::optional<int> join(const PeerRequest &request, const QJsonObject &body, const QString &ipAddress)
{
    const PairingPin pairing = pinOf(request, body);
    if (pairing.forged) {
        qCWarning(lcHost).noquote() << "pairing from" << ipAddress
                                    << "refused: its offer names another certificate than it presented";
        reply::refuse(request.exchange);
        return std::nullopt;
    }
    const std::optional<QString> name = textField(body, kName);
    const std::optional<bool> allowDelete = boolField(body, kAllowDelete);
    if (!name || !allowDelete) {
        reply::fail(request.exchange);
        return std::nullopt;
    }
    const int size = request.index->addToShareGroup(*name, ipAddress, *allowDelete);
    // A new pairing replaces whatever an earlier one pinned: this is how a peer's new identity
    // is accepted, and how a peer that now pairs in plain loses its old pin.
    request.index->pinPeer(ipAddress, pairing.pin);
    reply::json(request.exchange, handshakeReply(request.settings));
    return size;
}

} // namespace

QCoro::Task<void> clipboard(PeerRequest request)
{
    if (!isFromMember(request)) {
        reply::refuseStranger(request.exchange);
        co_return;
    }
    const std::optional<QJsonObject> body = co_await readJsonBody(request.exchange, kMaxClipboardBody);
    if (!body) {
        reply::fail(request.exchange);
        co_return;
    }
    const std::optional<QString> from = textField(*body, QStringLiteral("from"));
    const std::optional<QString> data = textField(*body, QStringLiteral("data"));
    if (from && *from != request.requester) {
        reply::refuse(request.exchange);
        co_return;
    }
    if (data && data->size() > kMaxClipboardText / 3 && data->toUtf8().size() > kMaxClipboardText) {
        reply::empty(request.exchange, 413);
        co_return;
    }
    if (!from || !data || !request.index->addClipboardData(*from, *data)) {
        reply::fail(request.exchange);
        co_return;
    }
    reply::text(request.exchange, QByteArrayLiteral("success"));
}

QCoro::Task<void> disconnect(PeerRequest request)
{
    if (HostStatic::shareGroupIsEmpty()) {
        reply::empty(request.exchange, 404);
        co_return;
    }
    // Only the pinned peer itself may end its pairing; its address alone may not.
    if (failsPin(request)) {
        reply::refuseStranger(request.exchange);
        co_return;
    }
    const std::optional<QJsonObject> body = co_await readJsonBody(request.exchange);
    const std::optional<QString> from = body ? textField(*body, QStringLiteral("from")) : std::nullopt;
    if (!from) {
        qCDebug(lcHost).noquote() << "unable to remove share1 " + QStringLiteral("the body names no sender");
    } else if (*from != request.requester) {
        reply::refuse(request.exchange);
        co_return;
    } else if (co_await HostStatic::removeFromShareGroup(*from)) {
        if (deviceData.context) deviceData.context->backTo(QStringLiteral("IndexScreen"));
    }
    reply::empty(request.exchange, 200);
}

QCoro::Task<void> knockDesktop(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body) co_return;
    const std::optional<QString> ipAddress = textField(*body, kIpAddress);
    if (HostStatic::isPartOfShareGroup(*ipAddress)) {
        reply::json(request.exchange, alreadyReply());
        co_return;
    }
    // After codes were dropped for wrong guesses no new code is made until the pause ends or
    // the owner lifts it; the knock fails like any other failed handshake.
    if (HostStatic::isPairingPaused()) {
        reply::fail(request.exchange);
        co_return;
    }
    reply::json(request.exchange, handshakeReply(request.settings));

    // One code at a time: the newest knock's code replaces any other one shown, so a guesser
    // never has two codes (nor two counters) to try at once.
    const QString code = generateRandomCode();
    deviceData.verificationCodes.clear();
    deviceData.wrongCodeAttempts.clear();
    deviceData.verificationCodes.insert(*ipAddress, code);
    const std::optional<QString> name = textField(*body, kName);
    if (name && deviceData.context) {
        deviceData.context->showAppBottomSheet(QStringLiteral("VerificationCode"),
            {{QStringLiteral("name"), *name}, {QStringLiteral("code"), code},
                {QStringLiteral("text"),
                    *name + QStringLiteral(" is trying to connect, use the verification code below...")}});
    }
}

QCoro::Task<void> connectDesktop(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body) co_return;
    const std::optional<QString> ipAddress = textField(*body, kIpAddress);
    const auto stored = deviceData.verificationCodes.constFind(*ipAddress);
    const QJsonValue code = body->value(QStringLiteral("code"));
    const bool match = stored != deviceData.verificationCodes.cend() && code.isString()
        && secretEquals(code.toString(), stored.value());
    if (!match) {
        if (stored != deviceData.verificationCodes.cend()
            && ++deviceData.wrongCodeAttempts[*ipAddress] >= kMaxWrongCodes) {
            deviceData.verificationCodes.remove(*ipAddress);
            deviceData.wrongCodeAttempts.remove(*ipAddress);
            HostStatic::pausePairing();
        }
        reply::json(request.exchange, offering({{QStringLiteral("error"), QStringLiteral("wrong code")}}));
        co_return;
    }
    deviceData.wrongCodeAttempts.remove(*ipAddress);
    if (HostStatic::isPartOfShareGroup(*ipAddress)) {
        reply::json(request.exchange, alreadyReply());
        co_return;
    }
    const std::optional<int> size = join(request, *body, *ipAddress);
    if (!size) co_return;
    HostStatic::unlockPairing(); // two people paired: earlier wrong guesses no longer count
    if (*size == 1 && deviceData.context) {
        if (deviceData.context->currentScreen() == QLatin1String("VerificationCode")) deviceData.context->back();
        deviceData.context->backTo(QStringLiteral("HomeScreen"));
    }
}

QCoro::Task<void> knock(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body) co_return;
    const std::optional<QString> ipAddress = textField(*body, kIpAddress);
    const QJsonValue password = body->value(QStringLiteral("password"));
    if (!password.isString() || !secretEquals(password.toString(), deviceData.password)) {
        reply::json(request.exchange, offering({{QStringLiteral("error"), QStringLiteral("wrong password")}}));
        co_return;
    }
    const std::optional<int> size = join(request, *body, *ipAddress);
    if (!size) co_return;
    if (*size == 1 && deviceData.context) deviceData.context->backTo(QStringLiteral("HomeScreen"));
}

} // namespace vantrel::handlers
