#include "core/peer/peer_security.h"

#include "core/global.h"
#include "core/peer/identity.h"

#include <QCryptographicHash>
#include <QJsonValue>
#include <QSslSocket>

namespace vantrel {

QString identityChangedMessage()
{
    return QStringLiteral("this device's identity changed; pair again");
}

QString noEncryptedConnection(const QString &address)
{
    return QStringLiteral("could not set up an encrypted connection to %1; not paired").arg(address);
}

QString encryptionText(bool encrypted)
{
    return encrypted ? QStringLiteral("encrypted") : QStringLiteral("not encrypted");
}

QString pairedText(const QString &name, bool encrypted)
{
    return QStringLiteral("Paired with %1, %2").arg(name, encryptionText(encrypted));
}

QString SecureOffer::fingerprint() const
{
    return DeviceIdentity::formatFingerprint(digest);
}

QByteArray certificateDigest(const QSslCertificate &certificate)
{
    if (certificate.isNull()) return {};
    return certificate.digest(QCryptographicHash::Sha256);
}

std::optional<QByteArray> parseFingerprint(const QString &text)
{
    // 64 digits with at most one separator between any two: bounded before anything is built.
    if (text.size() > 64 * 2) return std::nullopt;
    QByteArray hex;
    hex.reserve(64);
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char(':')) continue;
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool lower = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        const bool upper = c >= QLatin1Char('A') && c <= QLatin1Char('F');
        if (!digit && !lower && !upper) return std::nullopt;
        hex.append(char(c.toLatin1()));
    }
    if (hex.size() != 64) return std::nullopt;
    return QByteArray::fromHex(hex);
}

std::optional<SecureOffer> ownSecureOffer()
{
    if (!deviceData.identity || deviceData.identity->isNull() || deviceData.securePort == 0) return std::nullopt;
    SecureOffer offer {deviceData.securePort, deviceData.identity->fingerprintDigest()};
    if (!offer.isValid()) return std::nullopt;
    return offer;
}

QJsonObject secureOfferJson(const SecureOffer &offer)
{
    return QJsonObject {{QStringLiteral("port"), int(offer.port)},
        {QStringLiteral("fingerprint"), QString::fromLatin1(offer.digest.toHex())}};
}

void addOwnSecureOffer(QJsonObject &object)
{
    if (const auto offer = ownSecureOffer()) object.insert(QLatin1String(kSecureOfferKey), secureOfferJson(*offer));
}

std::optional<SecureOffer> readSecureOffer(const QJsonObject &object)
{
    const QJsonValue value = object.value(QLatin1String(kSecureOfferKey));
    if (!value.isObject()) return std::nullopt;
    const QJsonObject offer = value.toObject();
    const QJsonValue port = offer.value(QStringLiteral("port"));
    const QJsonValue fingerprint = offer.value(QStringLiteral("fingerprint"));
    if (!port.isDouble() || !fingerprint.isString()) return std::nullopt;
    const double number = port.toDouble();
    if (number < 1 || number > 65535 || number != double(qint64(number))) return std::nullopt;
    const auto digest = parseFingerprint(fingerprint.toString());
    if (!digest) return std::nullopt;
    return SecureOffer {quint16(number), *digest};
}

QString securityCode(const QByteArray &digestA, const QByteArray &digestB)
{
    if (digestA.size() != 32 || digestB.size() != 32) return {};
    const bool aFirst = digestA < digestB;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayLiteral("vantrel security code"));
    hash.addData(aFirst ? digestA : digestB);
    hash.addData(aFirst ? digestB : digestA);
    const QByteArray sum = hash.result();
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(sum[i]);
    const QString digits = QStringLiteral("%1").arg(value % 100000000ULL, 8, 10, QLatin1Char('0'));
    return digits.left(4) + QLatin1Char(' ') + digits.mid(4);
}

void pinPeer(QVariantMap &record, const std::optional<SecureOffer> &offer)
{
    record.remove(QLatin1String(kPinnedFingerprintKey));
    record.remove(QLatin1String(kSecurePortKey));
    record.remove(QLatin1String(kSecurityCodeKey));
    const bool encrypted = offer && offer->isValid();
    record.insert(QLatin1String(kEncryptedKey), encrypted);
    if (!encrypted) return;
    record.insert(QLatin1String(kPinnedFingerprintKey), offer->fingerprint());
    record.insert(QLatin1String(kSecurePortKey), int(offer->port));
    if (deviceData.identity && !deviceData.identity->isNull())
        record.insert(
            QLatin1String(kSecurityCodeKey), securityCode(deviceData.identity->fingerprintDigest(), offer->digest));
}

std::optional<SecureOffer> pinnedOffer(const QVariantMap &record)
{
    const auto digest = parseFingerprint(record.value(QLatin1String(kPinnedFingerprintKey)).toString());
    const int port = record.value(QLatin1String(kSecurePortKey)).toInt();
    if (!digest || port < 1 || port > 65535) return std::nullopt;
    return SecureOffer {quint16(port), *digest};
}

QSslConfiguration secureConfiguration()
{
    if (!deviceData.identity || deviceData.identity->isNull()) return QSslConfiguration();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(deviceData.identity->certificate());
    configuration.setPrivateKey(deviceData.identity->privateKey());
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Neither side has a CA to check the other against: both ask for the certificate and compare
    // it with the pin themselves.
    configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
    configuration.setCaCertificates({});
    // A new connection per request must stay cheap between two known peers.
    configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    return configuration;
}

bool presentsPin(const QByteArray &digest, const SecureOffer &pin)
{
    return pin.isValid() && !digest.isEmpty() && digest == pin.digest;
}


} // namespace vantrel
