#include "core/global.h"
#include "core/peer/identity.h"
#include "core/peer/peer_security.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace vantrel;

namespace {

const QString kHex = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The offer of a handshake: what counts as one, and that nothing else in a body disturbs it.
class TestPeerSecurity : public QObject
{
    Q_OBJECT

private slots:
    void readsOffers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("port"); // 0: no offer

        const QByteArray fp = kHex.toLatin1();
        QTest::newRow("wire form") << "{\"tls\":{\"port\":5052,\"fingerprint\":\"" + fp + "\"}}" << 5052;
        QTest::newRow("upper case, grouped") << "{\"tls\":{\"port\":6000,\"fingerprint\":\""
                + DeviceIdentity::formatFingerprint(QByteArray::fromHex(fp)).toLatin1()
                + "\"}}" << 6000;
        QTest::newRow("unknown keys around and inside")
            << "{\"status\":\"success\",\"future\":[1,2],\"tls\":{\"cipher\":\"x\",\"port\":1,\"fingerprint\":\"" + fp
                + "\",\"v\":2},\"name\":\"a\"}"
            << 1;
        QTest::newRow("none") << QByteArray("{\"status\":\"success\"}") << 0;
        QTest::newRow("not an object") << QByteArray("{\"tls\":\"5052\"}") << 0;
        QTest::newRow("port as text") << "{\"tls\":{\"port\":\"5052\",\"fingerprint\":\"" + fp + "\"}}" << 0;
        QTest::newRow("port zero") << "{\"tls\":{\"port\":0,\"fingerprint\":\"" + fp + "\"}}" << 0;
        QTest::newRow("port too large") << "{\"tls\":{\"port\":65536,\"fingerprint\":\"" + fp + "\"}}" << 0;
        QTest::newRow("port fraction") << "{\"tls\":{\"port\":5052.5,\"fingerprint\":\"" + fp + "\"}}" << 0;
        QTest::newRow("short fingerprint") << "{\"tls\":{\"port\":5052,\"fingerprint\":\"" + fp.left(62) + "\"}}" << 0;
        QTest::newRow("long fingerprint") << "{\"tls\":{\"port\":5052,\"fingerprint\":\"" + fp + "00\"}}" << 0;
        QTest::newRow("not hex") << "{\"tls\":{\"port\":5052,\"fingerprint\":\"" + fp.left(63) + "g\"}}" << 0;
        QTest::newRow("fingerprint missing") << QByteArray("{\"tls\":{\"port\":5052}}") << 0;
        QTest::newRow("huge fingerprint")
            << "{\"tls\":{\"port\":5052,\"fingerprint\":\"" + QByteArray(100000, ' ') + fp + "\"}}" << 0;
    }

    void readsOffers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, port);
        const QJsonObject object = parse(body);
        QVERIFY(!object.isEmpty());
        const auto offer = readSecureOffer(object);
        QCOMPARE(offer.has_value(), port != 0);
        if (!offer) return;
        QCOMPARE(int(offer->port), port);
        QCOMPARE(offer->digest, QByteArray::fromHex(kHex.toLatin1()));
        // What we write reads back as the same offer.
        QJsonObject written;
        written.insert(QLatin1String(kSecureOfferKey), secureOfferJson(*offer));
        QCOMPARE(readSecureOffer(written), offer);
    }

    // Both devices of a pairing show the same code, and it changes with either identity.
    void securityCodeIsShared()
    {
        const QByteArray a = QCryptographicHash::hash("a", QCryptographicHash::Sha256);
        const QByteArray b = QCryptographicHash::hash("b", QCryptographicHash::Sha256);
        const QByteArray c = QCryptographicHash::hash("c", QCryptographicHash::Sha256);
        const QString code = securityCode(a, b);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4} \\d{4}$")).match(code).hasMatch());
        QCOMPARE(securityCode(b, a), code);
        QVERIFY(securityCode(a, c) != code);
        QVERIFY(securityCode(c, b) != code);
        QCOMPARE(securityCode(a, QByteArray()), QString());
    }

    // A new pairing replaces the pin; a plain one removes it.
    void pinningReplacesThePin()
    {
        QTemporaryDir folder;
        const DeviceIdentity identity = DeviceIdentity::loadOrCreate(folder.path());
        deviceData.identity = &identity;
        QVariantMap record {{QStringLiteral("ipAddress"), QStringLiteral("10.0.0.2")}};
        const SecureOffer offer {5052, QByteArray::fromHex(kHex.toLatin1())};
        pinPeer(record, offer);
        QCOMPARE(pinnedOffer(record), offer);
        QCOMPARE(record.value(QLatin1String(kEncryptedKey)).toBool(), true);
        QCOMPARE(record.value(QLatin1String(kSecurityCodeKey)).toString(),
            securityCode(identity.fingerprintDigest(), offer.digest));
        pinPeer(record, std::nullopt);
        QVERIFY(!pinnedOffer(record));
        QCOMPARE(record.value(QLatin1String(kEncryptedKey)).toBool(), false);
        QVERIFY(!record.contains(QLatin1String(kSecurityCodeKey)));
        deviceData.identity = nullptr;
    }
};

QTEST_GUILESS_MAIN(TestPeerSecurity)
#include "test_peer_security.moc"
