#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace vantrel {

// Encryption between our own peers. Every handshake request and reply we send carries one extra
// key, "tls", with the port of this device's TLS listener and the SHA-256 fingerprint of its
// certificate:
//
//     "tls": {"port": 5052, "fingerprint": "<64 lower-case hex digits>"}
//
// Peers that speak only the plain protocol ignore it (it is one more key of a JSON object). Once
// both sides of a pairing have offered it, each pins the other's fingerprint in the peer record,
// and from then on every request between the two goes over TLS to that port and is refused when
// the other side presents any other certificate. A peer that offered nothing stays on plain HTTP.

// The port our TLS listener asks for, next to the plain protocol's 5051.
inline constexpr quint16 kSecurePort = 5052;

// The key of the offer in handshake bodies and replies.
inline constexpr const char *kSecureOfferKey = "tls";

// Keys of a peer record (IndexProvider's share group) that hold its pin: the fingerprint in the
// grouped form people compare (DeviceIdentity::fingerprint) and the port to dial. Absent for a
// peer spoken to over plain HTTP.
inline constexpr const char *kPinnedFingerprintKey = "fingerprint";
inline constexpr const char *kSecurePortKey = "securePort";
// True in a peer record (and its display copy) when requests to it go over TLS.
inline constexpr const char *kEncryptedKey = "encrypted";
// The code two users may compare to be sure no one sits between their devices ("1234 5678").
inline constexpr const char *kSecurityCodeKey = "securityCode";

// What a request over TLS is refused with when the other side's certificate is not the pinned
// one. The user's remedy is a new pairing, which pins the new identity.
QString identityChangedMessage(); // "this device's identity changed; pair again"

// What a pairing is stopped with when the other side offers encryption but no encrypted
// connection to it comes up: "could not set up an encrypted connection to X; not paired".
QString noEncryptedConnection(const QString &address);

// How every pairing's result says whether it is encrypted, in toasts and the terminal's lines:
// "encrypted" or "not encrypted".
QString encryptionText(bool encrypted);
// "Paired with Desk B, encrypted": the toast of a finished pairing, on both sides.
QString pairedText(const QString &name, bool encrypted);

// An offer read from the other side, or the one this device makes.
struct SecureOffer
{
    quint16 port = 0;
    QByteArray digest; // SHA-256 of the certificate's DER form: 32 bytes

    bool isValid() const { return port != 0 && digest.size() == 32; }
    // The digest in the grouped upper-case form of DeviceIdentity::fingerprint.
    QString fingerprint() const;
    friend bool operator==(const SecureOffer &a, const SecureOffer &b)
    {
        return a.port == b.port && a.digest == b.digest;
    }
};

// The SHA-256 digest of a certificate's DER form (empty for a null certificate).
QByteArray certificateDigest(const QSslCertificate &certificate);

// Reads a fingerprint written as 64 hex digits, in either case, optionally grouped by spaces or
// colons (so both the wire form and the grouped form are read); nothing for anything else.
std::optional<QByteArray> parseFingerprint(const QString &text);

// The offer this device makes: nothing while it has no identity or its TLS listener is not up
// (deviceData.identity, deviceData.securePort).
std::optional<SecureOffer> ownSecureOffer();

// The offer's JSON value, as written under kSecureOfferKey.
QJsonObject secureOfferJson(const SecureOffer &offer);

// Adds this device's offer (when it has one) to a handshake body or reply.
void addOwnSecureOffer(QJsonObject &object);

// Reads the offer of a handshake body or reply. Anything other than an object with an integer
// port from 1 to 65535 and a well-formed fingerprint is no offer; unknown keys inside the offer
// are ignored, as are all other keys of the object.
std::optional<SecureOffer> readSecureOffer(const QJsonObject &object);

// The eight-digit code both devices show for one encrypted pairing, in two groups of four:
// derived from both fingerprints, in an order that does not depend on which side computes it.
QString securityCode(const QByteArray &digestA, const QByteArray &digestB);

// Writes the pin of a pairing into a peer record, or removes it when the pairing was made without
// encryption (a new pairing always replaces what an earlier one pinned). Sets kEncryptedKey and,
// when this device has an identity, kSecurityCodeKey.
void pinPeer(QVariantMap &record, const std::optional<SecureOffer> &offer);

// The pin of a peer record: nothing for a peer spoken to over plain HTTP.
std::optional<SecureOffer> pinnedOffer(const QVariantMap &record);

// The TLS settings of every connection between our peers, both ways: this device's certificate
// and key (so the other side can tell which device it is), TLS 1.2 or later. The other side's
// certificate is self-signed, so it is never checked against a CA: the client asks for it
// (QueryPeer), and each side compares it with the pin (presentsPin) before a byte of a request
// or a reply body is passed on. Null when this device has no identity.
QSslConfiguration secureConfiguration();

// True when the certificate whose SHA-256 is `digest` is the pinned one. The one comparison of a
// presented certificate with a pin, on both sides of every connection.
bool presentsPin(const QByteArray &digest, const SecureOffer &pin);

} // namespace vantrel
