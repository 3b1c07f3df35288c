// The pairing handshakes, the disconnect and the clipboard: the control requests whose body is
// a small JSON object and whose failure is answered with the body false.

#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/peer_security.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel::handlers {

namespace {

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

// What a plain pairing request of one of our peers is refused with when this device offers
// encryption: the reply carries our offer, so that side can tell the user why it is not paired.
const QString kEncryptionRequired = QStringLiteral("encryption required");

// A pairing request in clear whose body offers our kind of encryption comes from one of our
// peers that could not reach our TLS port: someone on the path may have cut it, and pairing it
// in clear would complete their downgrade. It is refused (answered, so true) unless this device
// cannot encrypt either. A peer that chose to pair in clear sends no offer, and peers that
// speak only the plain protocol never do: they pair as before.
bool refusedInClear(const PeerRequest &request, const QJsonObject &body)
{
    if (request.encrypted || !ownSecureOffer() || !readSecureOffer(body)) return false;
    qCWarning(lcHost).noquote() << "pairing request from" << request.requester
                                << "refused: it came in clear although both sides offer encryption";
    reply::json(request.exchange, offering({{QStringLiteral("error"), kEncryptionRequired}}));
    return true;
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
// or deletion setting (failed) or its offer is forged (refused). With `replace`, an entry the
// sender already has goes first: it paired anew (after a crash, say) and the old entry's
// session is over.
std::optional<int> join(const PeerRequest &request, const QJsonObject &body, const QString &ipAddress, bool replace)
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
    // Without telling the peer: it is the one pairing again. Nothing of this waits.
    if (replace && request.index->findPeer(ipAddress)) request.index->removeFromShareGroup(ipAddress, false);
    const int size = request.index->addToShareGroup(*name, ipAddress, *allowDelete);
    // A new pairing replaces whatever an earlier one pinned: this is how a peer's new identity
    // is accepted, and how a peer that now pairs in plain loses its old pin.
    request.index->pinPeer(ipAddress, pairing.pin);
    reply::json(request.exchange, handshakeReply(request.settings));
    notice(pairedText(*name, pairing.pin.has_value()), FrontEnd::Tone::Success);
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
    } else {
        const bool last = co_await HostStatic::removeFromShareGroup(*from);
        if (deviceData.core) deviceData.core->peerLeft(*from, last);
    }
    reply::empty(request.exchange, 200);
}

QCoro::Task<void> knockDesktop(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body || refusedInClear(request, *body)) co_return;
    const QString ipAddress = *textField(*body, kIpAddress);
    // A member knocking again starts a fresh verification like anyone: it may have crashed and
    // lost its side of the pairing, and the right code replaces its old entry.
    //
    // While the address (or PC pairing as a whole) is paused after wrong codes, or another
    // address's code is still in its held time, no code is made: the knock fails like any other
    // failed handshake, so a guesser learns nothing from which it was.
    if (deviceData.pairing.admitKnock(ipAddress) != PairingGuard::Admission::Admitted) {
        reply::fail(request.exchange);
        co_return;
    }
    reply::json(request.exchange, handshakeReply(request.settings));

    // One code at a time, so a guesser never has two codes (nor two counters) to try at once.
    const QString code = deviceData.pairing.issueCode(ipAddress, request.encrypted);
    const std::optional<QString> name = textField(*body, kName);
    if (name && deviceData.core) {
        deviceData.core->pairingCodeShown({*name, code, ipAddress,
            *name + QStringLiteral(" is trying to connect, use the verification code below...")});
    }
}

QCoro::Task<void> connectDesktop(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body || refusedInClear(request, *body)) co_return;
    const QString ipAddress = *textField(*body, kIpAddress);
    const std::optional<PairingGuard::Shown> shown = deviceData.pairing.shownFor(ipAddress);
    // A code asked for over TLS is answered over TLS only: in clear it would cross the network
    // readable by anyone, which is what the other side's encryption was for. Refused before the
    // code is compared, so nothing is learnt from it.
    if (shown && shown->encrypted && !request.encrypted) {
        qCWarning(lcHost).noquote() << "verification code from" << ipAddress
                                    << "refused: it came in clear for a code asked for over TLS";
        reply::json(request.exchange, offering({{QStringLiteral("error"), kEncryptionRequired}}));
        co_return;
    }
    const QJsonValue code = body->value(QStringLiteral("code"));
    const bool match = shown && code.isString() && secretEquals(code.toString(), shown->code);
    if (!match) {
        // Only a code that could have matched counts: without one shown there is nothing to guess.
        if (shown) deviceData.pairing.wrongCode(ipAddress);
        reply::json(request.exchange, offering({{QStringLiteral("error"), QStringLiteral("wrong code")}}));
        co_return;
    }
    const std::optional<int> size = join(request, *body, ipAddress, true);
    if (!size) co_return;
    deviceData.pairing.succeeded(ipAddress); // two people paired: its earlier wrong guesses no longer count
    if (deviceData.core) deviceData.core->peerJoined(ipAddress, true, *size == 1);
}

QCoro::Task<void> knock(PeerRequest request)
{
    const std::optional<QJsonObject> body = co_await readHandshake(request);
    if (!body || refusedInClear(request, *body)) co_return;
    const std::optional<QString> ipAddress = textField(*body, kIpAddress);
    const QJsonValue password = body->value(QStringLiteral("password"));
    if (!password.isString() || !secretEquals(password.toString(), deviceData.password)) {
        reply::json(request.exchange, offering({{QStringLiteral("error"), QStringLiteral("wrong password")}}));
        co_return;
    }
    const std::optional<int> size = join(request, *body, *ipAddress, false);
    if (!size) co_return;
    if (deviceData.core) deviceData.core->peerJoined(*ipAddress, false, *size == 1);
}

} // namespace vantrel::handlers
