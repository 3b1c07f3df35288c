// Our client against a peer that speaks TLS: pairings over TLS pin the peer, a closed TLS port
// leaves the pairing plain, a pinned peer that presents another certificate is refused by every
// kind of request without a byte sent (in clear or not), and downloads (resumed, kept open) and
// uploads work over TLS. The peer is a stand-in on 127.0.0.241-243 with its own identity.

#include "../../integration/peer_fixture.h"
#include "../test_limits.h"

#include "core/transfer/download.h"
#include "core/functions.h"
#include "core/transfer/upload_client.h"
#include "core/peer/identity.h"
#include "app/state/pairing_models.h"
#include "core/peer/peer_security.h"
#include "fake_peer.h"

#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTest>

#include <functional>

using namespace vantrel;

namespace {

constexpr const char *kOurServer = "127.0.0.249"; // our own server, which the stand-in never calls
constexpr const char *kPeer = "127.0.0.241";
constexpr const char *kPlainOnly = "127.0.0.242"; // nothing listens on its TLS port

using vantrel::test::FakePeer;
// One request as the stand-in read it.
using Seen = vantrel::test::FakeRequest;

// What the stand-in writes back: `bytes`, then closes the connection when `close`; with
// `cutAfter` >= 0 only that many of the bytes go out before the connection is dropped.
struct Answer
{
    QByteArray bytes;
    bool close = false;
    qint64 cutAfter = -1;
};

QByteArray jsonReply(const QJsonObject &object)
{
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// A peer of ours as seen from the network: plain HTTP on 5051 and TLS on `securePort` (unless
// 0), both answered by one script, any number of requests per connection. Every request is
// recorded with whether it came over TLS and the client certificate it came with.
class StandIn : public FakePeer
{
public:
    using Script = std::function<::Answer(const Seen &)>;

    // A port of 0 is not listened on.
    StandIn(const QString &address, const DeviceIdentity &identity, quint16 securePort = kSecurePort,
        quint16 plainPort = Host::kPort)
        : FakePeer(address)
    {
        setScript([](const Seen &) { return ::Answer {jsonReply({}), true}; });
        if (plainPort != 0) listen(plainPort);
        if (securePort != 0) listenSecure(securePort, identity.certificate(), identity.privateKey());
    }

    void setScript(Script script)
    {
        FakePeer::setScript([script = std::move(script)](const Seen &seen) {
            const ::Answer answer = script(seen);
            if (answer.cutAfter >= 0) return FakePeer::closing(answer.bytes.left(answer.cutAfter));
            return answer.close ? FakePeer::closing(answer.bytes) : FakePeer::Answer {Step::write(answer.bytes)};
        });
    }
};

QString codeOf(const char *address)
{
    return QString::number(*ipToInt(QString::fromLatin1(address)));
}

// The range a request asked for ("bytes=a-b" or "bytes=a-"), as first and last byte; {0, -1}
// for none.
std::pair<qint64, qint64> rangeOf(const Seen &seen)
{
    for (const QByteArray &line : seen.head.split('\n')) {
        if (!line.toLower().startsWith("range: bytes=")) continue;
        const QList<QByteArray> ends = line.mid(13).trimmed().split('-');
        return {ends.value(0).toLongLong(), ends.value(1).isEmpty() ? -1 : ends.value(1).toLongLong()};
    }
    return {0, -1};
}

QByteArray fileReply(const QByteArray &content, const Seen &seen)
{
    auto [from, to] = rangeOf(seen);
    const bool ranged = from > 0 || to >= 0;
    if (to < 0 || to >= content.size()) to = content.size() - 1;
    const QByteArray lastModified = "Last-Modified: Wed, 23 Dec 2026 10:00:00 GMT\r\n";
    if (ranged)
        return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(to - from + 1)
            + "\r\nContent-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(to) + '/'
            + QByteArray::number(content.size()) + "\r\nContent-Type: application/octet-stream\r\n" + lastModified
            + "\r\n" + content.mid(from, to - from + 1);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size())
        + "\r\nContent-Type: application/octet-stream\r\n" + lastModified + "\r\n" + content;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

} // namespace

class TestSecureClient : public QObject
{
    Q_OBJECT

    QTemporaryDir m_keys;
    DeviceIdentity m_ours;
    DeviceIdentity m_peer; // what the stand-in presents
    DeviceIdentity m_other; // another device: the pin of a peer that now presents m_peer
    std::unique_ptr<PeerFixture> m_fixture;
    QStringList m_toasts;

    // Sets up this device as one that offers encryption (its TLS listener is not needed here:
    // the stand-in never calls back).
    void startDevice()
    {
        m_fixture = std::make_unique<PeerFixture>(QString::fromLatin1(kOurServer));
        deviceData.ipAddress = QStringLiteral("127.0.0.1");
        deviceData.identity = &m_ours;
        deviceData.securePort = kSecurePort;
        m_toasts.clear();
        const auto record = [this](const QString &text) { m_toasts << text; };
        QObject::connect(m_fixture->context.get(), &AppContext::toastRequested, m_fixture->context.get(), record);
        QObject::connect(m_fixture->context.get(), &AppContext::plainToastRequested, m_fixture->context.get(), record);
    }

    // A peer in the share group, pinned to `identity` on the stand-in's TLS port.
    void pinnedPeer(const DeviceIdentity &identity)
    {
        m_fixture->index()->addToShareGroup(QStringLiteral("Peer"), QString::fromLatin1(kPeer), true);
        QVERIFY(m_fixture->index()->pinPeer(
            QString::fromLatin1(kPeer), SecureOffer {kSecurePort, identity.fingerprintDigest()}));
    }

    static SecureOffer offerOf(const DeviceIdentity &identity) { return {kSecurePort, identity.fingerprintDigest()}; }

    static Answer handshakeAnswer(const Seen &seen, const char *address, QJsonObject extra = {})
    {
        QJsonObject reply {{QStringLiteral("name"), QStringLiteral("Stand-in")},
            {QStringLiteral("ipAddress"), QString::fromLatin1(address)}, {QStringLiteral("allowDelete"), true}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            reply.insert(it.key(), it.value());
        Q_UNUSED(seen);
        return {jsonReply(reply), true};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_keys.isValid());
        for (const char *name : {"ours", "peer", "other"})
            QVERIFY(QDir().mkpath(m_keys.filePath(QString::fromLatin1(name))));
        m_ours = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("ours")));
        m_peer = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("peer")));
        m_other = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("other")));
        QVERIFY(!m_ours.isNull() && !m_peer.isNull() && !m_other.isNull());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(3000); });
    }

    void init() { startDevice(); }

    void cleanup()
    {
        closeKeptConnections();
        m_fixture.reset();
    }

    // The reply to a pairing over TLS, as it decides the pin: unknown keys are ignored wherever
    // they are, an offer that is not well-formed is no offer (a plain pairing), and an offer of
    // another certificate than the one presented fails the pairing.
    void pairingReplies_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("pinned");
        const QString peer = secureOfferJson(offerOf(m_peer)).value("fingerprint").toString();
        const QString other = secureOfferJson(offerOf(m_other)).value("fingerprint").toString();
        const auto tls = [](const QJsonValue &port, const QJsonValue &fingerprint) {
            return QJsonObject {{QStringLiteral("port"), port}, {QStringLiteral("fingerprint"), fingerprint}};
        };
        QTest::newRow("offer of the certificate presented")
            << QJsonObject {{"tls", tls(5052, peer)}} << int(HandshakeResult::Record) << true;
        QJsonObject extended = tls(5052, peer);
        extended.insert("cipher", "future");
        extended.insert("version", 2);
        QTest::newRow("unknown keys at the top and in the offer")
            << QJsonObject {{"tls", extended}, {"wallpaperHash", "x"}, {"tls2", QJsonObject {}}}
            << int(HandshakeResult::Record) << true;
        QTest::newRow("no offer") << QJsonObject {} << int(HandshakeResult::Record) << false;
        QTest::newRow("offer is a text") << QJsonObject {{"tls", peer}} << int(HandshakeResult::Record) << false;
        QTest::newRow("port as text") << QJsonObject {{"tls", tls("5052", peer)}} << int(HandshakeResult::Record)
                                      << false;
        QTest::newRow("port out of range")
            << QJsonObject {{"tls", tls(70000, peer)}} << int(HandshakeResult::Record) << false;
        QTest::newRow("short fingerprint")
            << QJsonObject {{"tls", tls(5052, peer.left(62))}} << int(HandshakeResult::Record) << false;
        QTest::newRow("offer of another certificate")
            << QJsonObject {{"tls", tls(5052, other)}} << int(HandshakeResult::Absent) << false;
    }
    void pairingReplies()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(int, kind);
        QFETCH(bool, pinned);
        StandIn standIn(QString::fromLatin1(kPeer), m_peer);
        QVERIFY(standIn.isListening());
        standIn.setScript([&](const Seen &seen) { return handshakeAnswer(seen, kPeer, extra); });
        const HandshakeResult result
            = QCoro::waitFor(Host::connectDesktop(QStringLiteral("123456"), QString::fromLatin1(kPeer)));
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.pin.has_value(), pinned);
        if (pinned) QCOMPARE(*result.pin, offerOf(m_peer));
        QVERIFY(!result.record.contains(QStringLiteral("tls")));
        if (kind == HandshakeResult::Absent) {
            QVERIFY2(!m_toasts.isEmpty() && m_toasts.last().contains(QStringLiteral("another certificate")),
                qPrintable(m_toasts.join(u'|')));
        }
        // Once over TLS, with our certificate and our offer; never again in clear.
        QCOMPARE(standIn.secureCount(), 1);
        QCOMPARE(standIn.plainCount(), 0);
        const Seen &seen = standIn.requests.first();
        QCOMPARE(seen.path, QByteArray("/.zephyrin/connect_desktop"));
        QCOMPARE(seen.clientDigest, m_ours.fingerprintDigest());
        const QJsonObject body = QJsonDocument::fromJson(seen.body).object();
        QCOMPARE(readSecureOffer(body), std::optional<SecureOffer>(offerOf(m_ours)));
        QCOMPARE(body.value("code").toString(), QStringLiteral("123456"));
    }

    // The whole PC pairing through the code panel: over TLS the peer is pinned (the port its
    // knock_desktop reply offered). With its TLS port closed while its reply in clear offers
    // encryption, the panel asks before anything is paired; a yes pairs in clear, without our
    // offer in the requests, and replaces the earlier pin.
    void pairingPins_data()
    {
        QTest::addColumn<bool>("tlsOpen");
        QTest::newRow("TLS port open") << true;
        QTest::newRow("TLS port closed") << false;
    }
    void pairingPins()
    {
        QFETCH(bool, tlsOpen);
        const char *address = tlsOpen ? kPeer : kPlainOnly;
        const QString ip = QString::fromLatin1(address);
        // The knock_desktop reply offers 5053: the verification code must go there.
        constexpr quint16 kOfferedPort = 5053;
        StandIn standIn(ip, m_peer, tlsOpen ? kSecurePort : 0);
        StandIn offered(ip, m_peer, tlsOpen ? kOfferedPort : 0, 0);
        QVERIFY(standIn.isListening() && offered.isListening());
        const QJsonObject offer = secureOfferJson({kOfferedPort, m_peer.fingerprintDigest()});
        const auto answer = [&](const Seen &seen) { return handshakeAnswer(seen, address, {{"tls", offer}}); };
        standIn.setScript(answer);
        offered.setScript(answer);
        if (!tlsOpen) {
            // Paired over TLS before: the new plain pairing replaces that pin.
            m_fixture->index()->addToShareGroup(QStringLiteral("Peer"), ip, true);
            m_fixture->index()->pinPeer(ip, offerOf(m_other));
        }

        CTPEnterCodeState panel;
        panel.setCode(codeOf(address));
        panel._tryCode();
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isKnocking(), 10000);
        if (!tlsOpen) {
            QVERIFY(!panel.codeAccepted());
            QVERIFY2(panel.plainQuestion().startsWith(noEncryptedConnection(ip)), qPrintable(panel.plainQuestion()));
            QCOMPARE(pinnedOffer(*m_fixture->index()->findPeer(ip)), std::optional(offerOf(m_other)));
            QCOMPARE(standIn.plainCount(), 1);
            QVERIFY(readSecureOffer(QJsonDocument::fromJson(standIn.requests.last().body).object()));
            panel.answerPlain(true);
            QTRY_VERIFY_WITH_TIMEOUT(!panel.isKnocking(), 10000);
        }
        QVERIFY(panel.codeAccepted());
        panel.setCode(QStringLiteral("123456"));
        panel._tryConnect();
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isConnecting(), 10000);

        const Record record = m_fixture->index()->findPeer(ip);
        QVERIFY(record);
        QCOMPARE(record->value(QLatin1String(kEncryptedKey)).toBool(), tlsOpen);
        if (tlsOpen) {
            QCOMPARE(pinnedOffer(*record),
                std::optional<SecureOffer>(SecureOffer {kOfferedPort, m_peer.fingerprintDigest()}));
            QCOMPARE(record->value(QLatin1String(kSecurityCodeKey)).toString(),
                securityCode(m_ours.fingerprintDigest(), m_peer.fingerprintDigest()));
            QCOMPARE(standIn.secureCount(), 1);
            QCOMPARE(standIn.requests.first().path, QByteArray("/.zephyrin/knock_desktop"));
            QCOMPARE(offered.secureCount(), 1);
            QCOMPARE(offered.requests.first().path, QByteArray("/.zephyrin/connect_desktop"));
            QCOMPARE(standIn.plainCount(), 0);
        } else {
            QVERIFY(!pinnedOffer(*record));
            QVERIFY(!record->contains(QLatin1String(kSecurityCodeKey)));
            QCOMPARE(standIn.plainCount(), 3);
            // Chosen in clear, the requests offer nothing: our peer takes them as a plain pairing.
            for (const Seen &seen : standIn.requests.mid(1))
                QVERIFY(!readSecureOffer(QJsonDocument::fromJson(seen.body).object()));
            QVERIFY(m_toasts.contains(QStringLiteral("Paired with Stand-in, not encrypted")));
        }
    }

    // A first step that cannot be encrypted although it should: the TLS port closed, silent or
    // answering something else, while the reply in clear offers encryption (the downgrade), or
    // the peer was pinned here before. Nothing is paired and an earlier pin stays, unless the
    // user allowed the pairing in clear; a peer that offers nothing and was never pinned pairs
    // in clear as before.
    void firstStepInClear_data()
    {
        QTest::addColumn<QString>("port"); // what answers on the TLS port: closed, silent, garbage
        QTest::addColumn<bool>("replyOffers");
        QTest::addColumn<bool>("pinnedBefore");
        QTest::addColumn<bool>("allowPlain");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("failure"); // "" for none; %1 is the address
        const int failed = HandshakeResult::EncryptionFailed;
        const int paired = HandshakeResult::Record;
        const QString cut = QStringLiteral("could not set up an encrypted connection to %1; not paired");
        const QString pinned
            = QStringLiteral("%1 was paired with encryption before and now answers without it; not paired");
        QTest::newRow("closed, reply offers") << "closed" << true << false << false << failed << cut;
        QTest::newRow("silent, reply offers") << "silent" << true << false << false << failed << cut;
        QTest::newRow("garbage, reply offers") << "garbage" << true << false << false << failed << cut;
        QTest::newRow("closed, reply offers, allowed in clear") << "closed" << true << false << true << paired << "";
        QTest::newRow("closed, pinned before") << "closed" << false << true << false << failed << pinned;
        QTest::newRow("closed, pinned before, allowed in clear") << "closed" << false << true << true << paired << "";
        QTest::newRow("closed, a plain peer") << "closed" << false << false << false << paired << "";
    }
    void firstStepInClear()
    {
        QFETCH(QString, port);
        QFETCH(bool, replyOffers);
        QFETCH(bool, pinnedBefore);
        QFETCH(bool, allowPlain);
        QFETCH(int, kind);
        QFETCH(QString, failure);
        const QString ip = QString::fromLatin1(kPeer);
        StandIn standIn(ip, m_peer, 0);
        QVERIFY(standIn.isListening());
        const QJsonObject offer {{"tls", secureOfferJson(offerOf(m_peer))}};
        standIn.setScript(
            [&](const Seen &seen) { return handshakeAnswer(seen, kPeer, replyOffers ? offer : QJsonObject {}); });
        FakePeer impostor(ip);
        if (port != QLatin1String("closed")) {
            QVERIFY(impostor.listen(kSecurePort));
            if (port == QLatin1String("garbage"))
                impostor.setGreeting({FakePeer::Step::write(QByteArray(512, '\x17')), FakePeer::Step::hold()});
            else
                impostor.setGreeting({FakePeer::Step::hold()});
        }
        if (pinnedBefore) pinnedPeer(m_peer);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(1000); });
        const HandshakeResult result = QCoro::waitFor(Host::knockDesktop(codeOf(kPeer), allowPlain));
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(3000); });
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.failure, failure.arg(ip));
        QVERIFY(!result.pin);
        if (kind == HandshakeResult::EncryptionFailed) QVERIFY(result.plainPossible);
        // The step went once in clear; with our offer, unless the user chose to pair in clear.
        QCOMPARE(standIn.plainCount(), 1);
        QCOMPARE(bool(readSecureOffer(QJsonDocument::fromJson(standIn.requests.first().body).object())), !allowPlain);
        // Nothing was paired here: an earlier pin is untouched (a Record is the caller's to pin).
        if (pinnedBefore) QCOMPARE(pinnedOffer(*m_fixture->index()->findPeer(ip)), std::optional(offerOf(m_peer)));
        // Logged for the error log, not shown: the callers ask or say it in their own words.
        QVERIFY(m_toasts.isEmpty());
    }

    // After a first step over TLS the verification code travels over TLS to the certificate met
    // then, or not at all: with the offered port closed the pairing stops (no choice to go on in
    // clear), and a port that presents another certificate is not sent the code either.
    void secondStepNeverInClear_data()
    {
        QTest::addColumn<bool>("otherCertificate");
        QTest::newRow("offered port closed") << false;
        QTest::newRow("offered port presents another certificate") << true;
    }
    void secondStepNeverInClear()
    {
        QFETCH(bool, otherCertificate);
        const QString ip = QString::fromLatin1(kPeer);
        constexpr quint16 kOfferedPort = 5053;
        StandIn standIn(ip, m_peer);
        StandIn offered(ip, otherCertificate ? m_other : m_peer, otherCertificate ? kOfferedPort : 0, 0);
        QVERIFY(standIn.isListening() && offered.isListening());
        const QJsonObject offer {{"tls", secureOfferJson({kOfferedPort, m_peer.fingerprintDigest()})}};
        standIn.setScript([&](const Seen &seen) { return handshakeAnswer(seen, kPeer, offer); });
        offered.setScript([&](const Seen &seen) { return handshakeAnswer(seen, kPeer, offer); });

        const HandshakeResult first = QCoro::waitFor(Host::knockDesktop(codeOf(kPeer)));
        QCOMPARE(int(first.kind), int(HandshakeResult::Record));
        QVERIFY(first.pin);
        const HandshakeResult second = QCoro::waitFor(Host::connectDesktop(QStringLiteral("4711"), ip));
        QCOMPARE(standIn.plainCount(), 0);
        QCOMPARE(standIn.requests.size(), 1);
        QCOMPARE(offered.requests.size(), 0);
        for (const Seen &seen : std::as_const(standIn.requests))
            QVERIFY(!seen.body.contains("4711"));
        if (otherCertificate) {
            QCOMPARE(int(second.kind), int(HandshakeResult::Absent));
            QVERIFY2(m_toasts.join(u'|').contains(QStringLiteral("another certificate than at the first step")),
                qPrintable(m_toasts.join(u'|')));
        } else {
            QCOMPARE(int(second.kind), int(HandshakeResult::EncryptionFailed));
            QVERIFY(!second.plainPossible);
            QCOMPARE(second.failure, noEncryptedConnection(ip));
        }
        QVERIFY(!m_fixture->index()->findPeer(ip));
    }

    // A TLS port that does not give a TLS session: the pairing goes to plain HTTP, unpinned,
    // whether the port speaks something else or accepts and stays silent (within the budget).
    void noTlsSession_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("not TLS on the port") << false;
        QTest::newRow("silent port") << true;
    }
    void noTlsSession()
    {
        QFETCH(bool, silent);
        const QString ip = QString::fromLatin1(kPeer);
        StandIn standIn(ip, m_peer, 0);
        QVERIFY(standIn.isListening());
        standIn.setScript([&](const Seen &seen) { return handshakeAnswer(seen, kPeer); });
        FakePeer impostor(ip);
        QVERIFY(impostor.listen(kSecurePort));
        impostor.setGreeting(silent ? FakePeer::Answer {FakePeer::Step::hold()}
                                    : FakePeer::closing("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(1000); });
        const HandshakeResult result = QCoro::waitFor(Host::knockDesktop(codeOf(kPeer)));
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(3000); });
        QCOMPARE(int(result.kind), int(HandshakeResult::Record));
        QVERIFY(!result.pin);
        QCOMPARE(impostor.connections, 1);
        QCOMPARE(standIn.plainCount(), 1);
    }

    // The QR join, which only ever knocks at a private address, so it runs in a namespace of its
    // own (in_namespace.sh gives this process 192.168.86.1): over TLS the peer is pinned, an
    // offer of another certificate than the one presented joins nobody, and with the TLS port
    // closed while the reply in clear offers encryption nobody is joined either.
    void knock_data()
    {
        QTest::addColumn<bool>("tlsOpen");
        QTest::addColumn<bool>("honestOffer");
        QTest::newRow("over TLS") << true << true;
        QTest::newRow("over TLS, offer of another certificate") << true << false;
        QTest::newRow("TLS port closed") << false << true;
    }
    void knock()
    {
        QFETCH(bool, tlsOpen);
        QFETCH(bool, honestOffer);
        const QString address = qEnvironmentVariable("VANTREL_PRIVATE_ADDRESS");
        if (address.isEmpty()) QSKIP("needs a private address of its own: run through in_namespace.sh");
        StandIn standIn(address, m_peer, tlsOpen ? kSecurePort : 0);
        QVERIFY(standIn.isListening());
        const QJsonObject offer = secureOfferJson(offerOf(honestOffer ? m_peer : m_other));
        standIn.setScript([&](const Seen &) {
            return Answer {
                jsonReply({{"name", "Stand-in"}, {"ipAddress", address}, {"tls", offer}, {"extra", 1}}), true};
        });
        const HandshakeResult result = QCoro::waitFor(Host::knock(address, QStringLiteral("password")));
        const bool joined = result.kind == HandshakeResult::Record;
        QCOMPARE(joined, honestOffer && tlsOpen);
        QCOMPARE(standIn.requests.size(), 1);
        QCOMPARE(standIn.requests.first().secure, tlsOpen);
        QCOMPARE(QJsonDocument::fromJson(standIn.requests.first().body).object().value("password").toString(),
            QStringLiteral("password"));
        const Record record = m_fixture->index()->findPeer(address);
        QCOMPARE(bool(record), joined);
        if (!honestOffer) {
            QVERIFY2(
                m_toasts.join(u'|').contains(QStringLiteral("another certificate")), qPrintable(m_toasts.join(u'|')));
            return;
        }
        if (!tlsOpen) {
            QCOMPARE(int(result.kind), int(HandshakeResult::EncryptionFailed));
            QCOMPARE(result.failure, noEncryptedConnection(address));
            return;
        }
        QVERIFY(pinnedOffer(*record));
        QCOMPARE(record->value(QLatin1String(kEncryptedKey)).toBool(), true);
        QCOMPARE(m_toasts, QStringList {QStringLiteral("Paired with Stand-in, encrypted")});
    }

    // A pinned peer that presents another certificate: every kind of request fails with the
    // identity message where it shows its failures, and nothing reaches the peer, over TLS or
    // in clear.
    void identityChanged_data()
    {
        QTest::addColumn<QString>("request");
        for (const char *request :
            {"listing", "new folder", "clipboard", "disconnect", "download", "upload", "question before an upload"})
            QTest::newRow(request) << QString::fromLatin1(request);
    }
    void identityChanged()
    {
        QFETCH(QString, request);
        StandIn standIn(QString::fromLatin1(kPeer), m_peer);
        QVERIFY(standIn.isListening());
        standIn.setScript([](const Seen &) { return Answer {jsonReply({{"success", true}}), true}; });
        pinnedPeer(m_other);
        const QString peer = QString::fromLatin1(kPeer);
        QString failure;
        if (request == QLatin1String("listing")) {
            QVERIFY(!QCoro::waitFor(Host::requestListing(peer, QString())));
            failure = m_toasts.value(0);
        } else if (request == QLatin1String("new folder")) {
            QVERIFY(!QCoro::waitFor(Host::createFolder(peer, QStringLiteral("x"), QString())));
            failure = m_toasts.value(0);
        } else if (request == QLatin1String("clipboard")) {
            QCoro::waitFor(Host::sendClipboardData(QStringLiteral("secret text")));
            failure = m_toasts.value(0);
        } else if (request == QLatin1String("disconnect")) {
            QCoro::waitFor(Host::disconnectOne(peer));
            failure = m_toasts.value(0);
        } else if (request == QLatin1String("download")) {
            DownloadControl control;
            control.logFailures = false;
            const DownloadOutcome outcome = QCoro::waitFor(download(
                QStringLiteral("http://%1:5051/a.bin").arg(peer), {}, QStringLiteral("a.bin"), false, control));
            QCOMPARE(outcome.kind, DownloadOutcome::Failed);
            QVERIFY2(!outcome.retryable, "the queue must not try an identity change again");
            failure = outcome.error;
        } else if (request == QLatin1String("question before an upload")) {
            const UploadClient::Presence presence = QCoro::waitFor(UploadClient::findFile(peer, Host::kPort, "/up.bin"));
            QCOMPARE(int(presence.kind), int(UploadClient::Presence::Unknown));
            QVERIFY2(!presence.retryable, "the queue must not try an identity change again");
            failure = presence.error;
        } else {
            QFile file(m_fixture->dir.filePath(QStringLiteral("up.bin")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(randomBytes(64 << 10));
            file.close();
            UploadClient::Form form {
                peer, Host::kPort, "/.zephyrin/file_upload", {{"path", ""}}, file.fileName(), QStringLiteral("up.bin")};
            const UploadOutcome outcome = QCoro::waitFor(UploadClient::send(form, {}));
            QVERIFY(!outcome.reply);
            QVERIFY2(!outcome.retryable, "the queue must not try an identity change again");
            failure = outcome.error;
        }
        QCOMPARE(failure, identityChangedMessage());
        QCOMPARE(standIn.requests.size(), 0);
        QCOMPARE(standIn.secureBytes, 0);
        // A handshake was begun (that is how the other certificate was seen), nothing more.
        QVERIFY(standIn.handshakes >= 1);
    }

    // The queue of the app: a download from a peer whose identity changed fails at once, its
    // record says why, and it is not tried again.
    void queueDoesNotRetryIdentityChange()
    {
        StandIn standIn(QString::fromLatin1(kPeer), m_peer);
        QVERIFY(standIn.isListening());
        pinnedPeer(m_other);
        DownloadLimits limits = downloadLimits();
        const DownloadLimits saved = limits;
        int pauses = 0;
        limits.retrySecond = [&pauses](int) {
            ++pauses;
            return std::chrono::milliseconds(1);
        };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        m_fixture->index()->handleStreams();
        const Record entry = std::make_shared<QVariantMap>(
            QVariantMap {{QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("a.bin")}});
        m_fixture->index()->addDownload(entry);
        QTRY_COMPARE_WITH_TIMEOUT(entry->value(QStringLiteral("state")).toString(), QStringLiteral("failed"), 10000);
        QCOMPARE(entry->value(QStringLiteral("error")).toString(), identityChangedMessage());
        QCOMPARE(pauses, 0);
        QCOMPARE(standIn.requests.size(), 0);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = saved; });
    }

    // Requests to a correctly pinned peer: over TLS to its pinned port with our certificate, a
    // listing and an upload, and a download of a few MiB cut halfway that goes on from where
    // it stopped and ends byte-identical; the next download reuses the kept TLS connection.
    void transfersOverTls()
    {
        StandIn standIn(QString::fromLatin1(kPeer), m_peer);
        QVERIFY(standIn.isListening());
        pinnedPeer(m_peer);
        const QByteArray content = randomBytes(5 << 20);
        int fileRequests = 0;
        standIn.setScript([&](const Seen &seen) {
            if (seen.path == "/big.bin") {
                Answer answer {fileReply(content, seen)};
                if (fileRequests++ == 0) answer.cutAfter = 2 << 20;
                return answer;
            }
            if (seen.path == "/small.bin") return Answer {fileReply("small", seen)};
            if (seen.path == "/.zephyrin/file_upload") return Answer {jsonReply({{"success", true}}), true};
            return Answer {jsonReply({{"data", QJsonArray {}}}), true};
        });

        QVERIFY(QCoro::waitFor(Host::requestListing(QString::fromLatin1(kPeer), QString())));

        auto resume = std::make_shared<DownloadResume>();
        DownloadControl control;
        control.logFailures = false;
        control.resume = resume;
        const QString url = QStringLiteral("http://%1:5051/big.bin").arg(QString::fromLatin1(kPeer));
        DownloadOutcome outcome = QCoro::waitFor(download(url, {}, QStringLiteral("big.bin"), false, control));
        QCOMPARE(outcome.kind, DownloadOutcome::Failed);
        QVERIFY(outcome.retryable);
        QVERIFY(resume->kept > 0);
        outcome = QCoro::waitFor(download(url, {}, QStringLiteral("big.bin"), false, control));
        QCOMPARE(outcome.kind, DownloadOutcome::Saved);
        QVERIFY(resume->resumed || fileRequests == 2);
        QFile saved(outcome.file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == content);
        QVERIFY(standIn.requests.last().head.contains("Range: bytes="));

        const int connections = standIn.secureConnections;
        outcome = QCoro::waitFor(download(QStringLiteral("http://%1:5051/small.bin").arg(QString::fromLatin1(kPeer)),
            {}, QStringLiteral("small.bin"), false, {}));
        QCOMPARE(outcome.kind, DownloadOutcome::Saved);
        QCOMPARE(standIn.secureConnections, connections);

        const QByteArray upload = randomBytes(300 << 10);
        QFile file(m_fixture->dir.filePath(QStringLiteral("up.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(upload);
        file.close();
        UploadClient::Form form {QString::fromLatin1(kPeer), Host::kPort, "/.zephyrin/file_upload", {{"path", ""}},
            file.fileName(), QStringLiteral("up.bin")};
        const UploadOutcome sent = QCoro::waitFor(UploadClient::send(form, {}));
        QVERIFY2(sent.reply, qPrintable(sent.error));
        QCOMPARE(sent.reply->status, 200);
        QVERIFY(standIn.requests.last().body.contains(upload));

        QCOMPARE(standIn.plainCount(), 0);
        for (const Seen &seen : std::as_const(standIn.requests))
            QCOMPARE(seen.clientDigest, m_ours.fingerprintDigest());
    }

    // Uploads to a pinned peer go out whole over TLS, also one far past what the TLS stream
    // holds ahead of the kernel, with progress up to the whole request; the question a resent
    // upload asks first goes the same way and reads the size from the reply's head.
    void uploadsOverTls_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty file") << qsizetype(0);
        QTest::newRow("past the stream's bound") << qsizetype(11 << 20);
    }
    void uploadsOverTls()
    {
        QFETCH(qsizetype, size);
        StandIn standIn(QString::fromLatin1(kPeer), m_peer);
        QVERIFY(standIn.isListening());
        pinnedPeer(m_peer);
        const QByteArray content = randomBytes(size);
        standIn.setScript([&](const Seen &seen) {
            if (seen.method != "GET") return Answer {jsonReply({{"success", true}}), true};
            const QByteArray length = QByteArray::number(size);
            return Answer {size == 0 ? "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\n"
                                       "Content-Length: 0\r\n\r\n"
                                     : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/" + length
                        + "\r\nContent-Length: 1\r\n\r\n" + content.left(1),
                true};
        });
        QFile file(m_fixture->dir.filePath(QStringLiteral("up.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        qint64 sent = 0;
        qint64 total = -1;
        bool steady = true;
        const auto progress = [&](qint64 now, qint64 whole) {
            steady = steady && now > sent && now <= whole && (total < 0 || whole == total);
            sent = now;
            total = whole;
        };
        UploadClient::Form form {QString::fromLatin1(kPeer), Host::kPort, "/.zephyrin/file_upload", {{"path", ""}},
            file.fileName(), QStringLiteral("up.bin")};
        const UploadOutcome outcome = QCoro::waitFor(UploadClient::send(form, progress));
        QVERIFY2(outcome.reply, qPrintable(outcome.error));
        QCOMPARE(outcome.reply->status, 200);
        QVERIFY(steady);
        QVERIFY(total > size);
        QCOMPARE(sent, total);
        QCOMPARE(standIn.requests.size(), 1);
        const Seen &upload = standIn.requests.first();
        QVERIFY(upload.secure);
        QCOMPARE(upload.body.size() + upload.head.size() + 4, total);
        QVERIFY(upload.body.contains("\r\n\r\n" + content + "\r\n--"));

        const UploadClient::Presence presence
            = QCoro::waitFor(UploadClient::findFile(QString::fromLatin1(kPeer), Host::kPort, "/up.bin"));
        QCOMPARE(int(presence.kind), int(UploadClient::Presence::Present));
        QCOMPARE(presence.size, qint64(size));
        QCOMPARE(standIn.requests.size(), 2);
        QVERIFY(standIn.requests.last().secure);
        QVERIFY(standIn.requests.last().head.contains("\r\nRange: bytes=0-0"));
        QCOMPARE(standIn.plainCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSecureClient)
#include "test_secure_client.moc"
