#include "peer_fixture.h"

#include "http/server.h"
#include "core/peer/identity.h"
#include "core/peer/peer_security.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>

using namespace vantrel;

namespace {

const QString kAddress = QStringLiteral("127.0.0.231");
const QString kMember = QStringLiteral("127.0.0.1"); // where the test's peer sends from

enum class Presents { Own, Other, Nothing };

struct TlsReply : Reply
{
    bool encrypted = false; // the handshake finished
    QSslCertificate serverCertificate;
    qint64 residentAfterPause = 0; // this process's resident bytes at the end of the reader's pause
    QByteArray sessionTicket; // what a later connection may offer to resume this session
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

QByteArray hexDigest(const DeviceIdentity &identity)
{
    return identity.fingerprintDigest().toHex();
}

// A small file of random bytes: what comes back must be these very bytes.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(17);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray post(const QByteArray &path, const QByteArray &body, const QByteArray &type = "application/json")
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray get(const QByteArray &target, const QByteArray &fields = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
}

QByteArray form(const QList<std::pair<QByteArray, QByteArray>> &parts)
{
    QByteArray out;
    for (const auto &[name, content] : parts) {
        out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (name == "file") out += "; filename=\"x.bin\"\r\nContent-Type: application/octet-stream";
        out += "\r\n\r\n" + content + "\r\n";
    }
    return out + "--XyZ--\r\n";
}

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Splits what a server sent into status, head and body.
void parseInto(TlsReply &reply, const QByteArray &all)
{
    const qsizetype split = all.indexOf("\r\n\r\n");
    reply.status = all.mid(9, 3).toInt();
    reply.head = all.left(split);
    reply.body = split >= 0 ? all.mid(split + 4) : QByteArray();
}

} // namespace

// Our server's TLS port: the pin a pairing over TLS takes, the guard on every request of a
// pinned peer, and what hostile TLS clients can and cannot do to it.
class TestSecureServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void knockOverTlsPinsThePeer();
    void pairingOffers_data();
    void pairingOffers();
    void pcPairingOverTlsPins();
    void plainPairingThatOffersIsRefused_data();
    void plainPairingThatOffersIsRefused();
    void plainPairingClearsThePin();
    void unpinnedMemberIsServedOverTls();
    void pinnedPeerNeedsItsCertificate_data();
    void pinnedPeerNeedsItsCertificate();
    void pinnedPeerIsServed();
    void wallpaperStaysOpen();
    void slowReaderOverTlsKeepsMemoryFlat();
    void unfinishedHandshakesBlockNobody();
    void partOfAFileIsNoUpload();

private:
    // One request over the TLS port, the connection closed after the reply.
    TlsReply tls(
        const QByteArray &bytes, Presents presents = Presents::Own, const QString &source = kMember, int pauseMs = 0);
    QByteArray knockBody(const QString &offer) const;
    void pinOverTls();

    QTemporaryDir m_keys;
    DeviceIdentity m_server;
    DeviceIdentity m_client;
    DeviceIdentity m_stranger;
    std::unique_ptr<PeerFixture> m_peer;
    QByteArray m_resume; // a session ticket the next TLS connection offers, when set
};

void TestSecureServer::initTestCase()
{
    for (const char *name : {"server", "client", "stranger"})
        QVERIFY(QDir().mkpath(m_keys.filePath(QLatin1String(name))));
    m_server = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("server")));
    m_client = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("client")));
    m_stranger = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("stranger")));
    QVERIFY(!m_server.isNull() && !m_client.isNull() && !m_stranger.isNull());
}

void TestSecureServer::init()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no encryption offered")));
    m_peer = std::make_unique<PeerFixture>(kAddress);
    QVERIFY(deviceData.server && deviceData.server->isListening());
    // The fixture's server started before this device had an identity, so it offers nothing; a
    // second start on the same address brings up the TLS listener beside it.
    QCOMPARE(deviceData.securePort, quint16(0));
    deviceData.identity = &m_server;
    deviceData.password = QStringLiteral("secret-password");
    Host::hostFileSystem();
    QCOMPARE(deviceData.securePort, kSecurePort);
    QCOMPARE(deviceData.server->securePort(), kSecurePort);
}

void TestSecureServer::cleanup()
{
    m_peer.reset();
}

TlsReply TestSecureServer::tls(const QByteArray &bytes, Presents presents, const QString &source, int pauseMs)
{
    TlsReply reply;
    QSslSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const DeviceIdentity *identity = presents == Presents::Own ? &m_client
        : presents == Presents::Other                          ? &m_stranger
                                                               : nullptr;
    if (identity) {
        configuration.setLocalCertificate(identity->certificate());
        configuration.setPrivateKey(identity->privateKey());
    }
    // The test compares the server's certificate itself, as our client does with its pin.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    if (!m_resume.isEmpty()) configuration.setSessionTicket(m_resume);
    socket.setSslConfiguration(configuration);
    if (!socket.bind(QHostAddress(source))) return reply;
    socket.connectToHostEncrypted(kAddress, kSecurePort);
    QElapsedTimer clock;
    clock.start();
    while (!socket.isEncrypted() && socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    reply.encrypted = socket.isEncrypted();
    if (!reply.encrypted) return reply;
    reply.serverCertificate = socket.peerCertificate();
    socket.write(bytes);
    if (pauseMs > 0) {
        // A reader that takes next to nothing for a while: the server must wait, not buffer the rest.
        socket.setReadBufferSize(64 * 1024);
        clock.restart();
        while (clock.elapsed() < pauseMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        reply.residentAfterPause = residentBytes();
        socket.setReadBufferSize(0);
    }
    QByteArray all;
    clock.restart();
    while (clock.elapsed() < 15000 && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        all += socket.readAll();
    }
    all += socket.readAll();
    reply.sessionTicket = socket.sslConfiguration().sessionTicket();
    parseInto(reply, all);
    return reply;
}

QByteArray TestSecureServer::knockBody(const QString &offer) const
{
    QByteArray body = R"({"name":"Phone","ipAddress":"127.0.0.1","password":"secret-password","allowDelete":true)";
    if (!offer.isEmpty()) body += "," + offer.toUtf8();
    return body + "}";
}

// The test's peer pairs over TLS with its own certificate and an offer naming it.
void TestSecureServer::pinOverTls()
{
    const QString offer = QStringLiteral(R"("tls":{"port":5052,"fingerprint":"%1"})").arg(hexDigest(m_client));
    const TlsReply reply = tls(post("/.zephyrin/knock", knockBody(offer)));
    QCOMPARE(reply.status, 200);
    QVERIFY(m_peer->index()->findPeer(kMember));
    QVERIFY(pinnedOffer(*m_peer->index()->findPeer(kMember)));
}

void TestSecureServer::knockOverTlsPinsThePeer()
{
    // The offer's port is the one the peer's own TLS listener bound: what this device will dial.
    const QString offer = QStringLiteral(R"("tls":{"port":6052,"fingerprint":"%1"})").arg(hexDigest(m_client));
    const TlsReply reply = tls(post("/.zephyrin/knock", knockBody(offer)));
    QVERIFY(reply.encrypted);
    QCOMPARE(reply.status, 200);
    const QJsonObject json = reply.json();
    QCOMPARE(json.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(json.value("name").toString(), QStringLiteral("Test PC"));

    // The reply offers the very certificate the handshake showed.
    const std::optional<SecureOffer> served = readSecureOffer(json);
    QVERIFY(served);
    QCOMPARE(served->port, kSecurePort);
    QCOMPARE(served->digest, m_server.fingerprintDigest());
    QCOMPARE(certificateDigest(reply.serverCertificate), m_server.fingerprintDigest());

    const Record peer = m_peer->index()->findPeer(kMember);
    QVERIFY(peer);
    QCOMPARE(peer->value(kPinnedFingerprintKey).toString(), m_client.fingerprint());
    QCOMPARE(peer->value(kSecurePortKey).toInt(), 6052);
    QCOMPARE(peer->value(kEncryptedKey).toBool(), true);
    QCOMPARE(peer->value(kSecurityCodeKey).toString(),
        securityCode(m_server.fingerprintDigest(), m_client.fingerprintDigest()));
}

// What a knock's offer pins, and that keys this server does not know change nothing: extra
// keys at the top and inside the offer are ignored, a malformed offer is simply no offer.
void TestSecureServer::pairingOffers_data()
{
    QTest::addColumn<bool>("overTls");
    QTest::addColumn<int>("presents");
    QTest::addColumn<QString>("offer"); // %1 is the client's fingerprint, %2 the stranger's
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("pinned");

    const int own = int(Presents::Own);
    const int none = int(Presents::Nothing);
    const QString matching = QStringLiteral(R"("tls":{"port":5052,"fingerprint":"%1"})");
    QTest::newRow("tls, matching offer") << true << own << matching << 200 << true;
    QTest::newRow("tls, unknown keys at the top and in the offer")
        << true << own
        << QStringLiteral(
               R"("colour":"blue","tls":{"cipher":["x"],"port":5052,"v":2,"fingerprint":"%1"},"z":{"a":[1]})")
        << 200 << true;
    QTest::newRow("tls, grouped upper-case fingerprint")
        << true << own << QStringLiteral(R"("tls":{"port":5052,"fingerprint":"%3"})") << 200 << true;
    QTest::newRow("tls, offer names another certificate")
        << true << own << QStringLiteral(R"("tls":{"port":5052,"fingerprint":"%2"})") << 403 << false;
    QTest::newRow("tls, offer without a certificate presented") << true << none << matching << 403 << false;
    QTest::newRow("tls, no offer") << true << own << QString() << 200 << false;
    QTest::newRow("tls, no offer, no certificate") << true << none << QString() << 200 << false;
    QTest::newRow("tls, offer is text") << true << own << QStringLiteral(R"("tls":"5052 %1")") << 200 << false;
    QTest::newRow("tls, offer is null") << true << own << QStringLiteral(R"("tls":null)") << 200 << false;
    QTest::newRow("tls, offer is a list") << true << own << QStringLiteral(R"("tls":[5052,"%1"])") << 200 << false;
    QTest::newRow("tls, port as text") << true << own << QStringLiteral(R"("tls":{"port":"5052","fingerprint":"%1"})")
                                       << 200 << false;
    QTest::newRow("tls, port out of range")
        << true << own << QStringLiteral(R"("tls":{"port":70000,"fingerprint":"%1"})") << 200 << false;
    QTest::newRow("tls, short fingerprint")
        << true << own << QStringLiteral(R"("tls":{"port":5052,"fingerprint":"abcd"})") << 200 << false;
    QTest::newRow("plain, no offer") << false << none << QString() << 200 << false;
    QTest::newRow("plain, malformed offer") << false << none << QStringLiteral(R"("tls":"5052 %1")") << 200 << false;
}

void TestSecureServer::pairingOffers()
{
    QFETCH(bool, overTls);
    QFETCH(int, presents);
    QFETCH(QString, offer);
    QFETCH(int, status);
    QFETCH(bool, pinned);
    offer.replace(QLatin1String("%1"), QString::fromLatin1(hexDigest(m_client)))
        .replace(QLatin1String("%2"), QString::fromLatin1(hexDigest(m_stranger)))
        .replace(QLatin1String("%3"), m_client.fingerprint());
    const QByteArray request = post("/.zephyrin/knock", knockBody(offer));
    const Reply reply = overTls ? Reply(tls(request, Presents(presents)))
                                : m_peer->postFrom(kMember, "/.zephyrin/knock", knockBody(offer));
    QCOMPARE(reply.status, status);
    const Record peer = m_peer->index()->findPeer(kMember);
    if (status != 200) {
        QVERIFY(!peer); // a forged identity does not pair at all
        return;
    }
    // Every reply a peer expects, with our offer in it whichever way the knock came.
    const QJsonObject json = QJsonDocument::fromJson(reply.body).object();
    QCOMPARE(json.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(json.value("ipAddress").toString(), kAddress);
    QCOMPARE(readSecureOffer(json)->digest, m_server.fingerprintDigest());
    QVERIFY(peer);
    QCOMPARE(peer->value(kEncryptedKey).toBool(), pinned);
    QCOMPARE(bool(pinnedOffer(*peer)), pinned);
}

void TestSecureServer::pcPairingOverTlsPins()
{
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    const QByteArray extra
        = R"("colour":"blue","tls":{"port":5052,"v":2,"fingerprint":")" + hexDigest(m_client) + "\"}";
    const TlsReply knocked
        = tls(post("/.zephyrin/knock_desktop", R"({"name":"Laptop","ipAddress":"127.0.0.1",)" + extra + "}"));
    QCOMPARE(knocked.status, 200);
    QCOMPARE(knocked.json().value("status").toString(), QStringLiteral("success"));
    QCOMPARE(readSecureOffer(knocked.json())->digest, m_server.fingerprintDigest());
    QVERIFY(!m_peer->index()->findPeer(kMember)); // a knock alone pairs nothing
    QVERIFY(!sheets.isEmpty());
    const QString code = sheets.last()[1].toMap().value("code").toString();

    const QByteArray wrong
        = R"({"name":"Laptop","ipAddress":"127.0.0.1","allowDelete":false,"code":"x",)" + extra + "}";
    const TlsReply refused = tls(post("/.zephyrin/connect_desktop", wrong));
    QCOMPARE(refused.json().value("error").toString(), QStringLiteral("wrong code"));
    QVERIFY(readSecureOffer(refused.json()));

    const QByteArray right = R"({"name":"Laptop","ipAddress":"127.0.0.1","allowDelete":false,"code":")" + code.toUtf8()
        + "\"," + extra + "}";
    const TlsReply paired = tls(post("/.zephyrin/connect_desktop", right));
    QCOMPARE(paired.status, 200);
    QCOMPARE(paired.json().value("status").toString(), QStringLiteral("success"));
    const Record peer = m_peer->index()->findPeer(kMember);
    QVERIFY(peer);
    QCOMPARE(peer->value(kPinnedFingerprintKey).toString(), m_client.fingerprint());

    // A code pairs once; the answer still offers our certificate.
    const TlsReply again = tls(post("/.zephyrin/connect_desktop", right));
    QCOMPARE(again.json().value("error").toString(), QStringLiteral("wrong code"));
    QVERIFY(readSecureOffer(again.json()));
}

// A pairing request in clear whose body offers encryption comes from one of our peers that could
// not reach the TLS port: someone on the path may have cut it. It is refused, with our offer so
// that side can say why, and pairs nothing and shows no code; the same request without an offer
// (the peer chose to pair in clear, or speaks only the plain protocol) pairs in clear. A
// verification code asked for over TLS is not taken in clear at all.
void TestSecureServer::plainPairingThatOffersIsRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("offers");
    QTest::addColumn<bool>("codeOverTls"); // for connect_desktop: how the code was asked for
    QTest::addColumn<bool>("refused");
    QTest::newRow("knock, offer") << QByteArray("/.zephyrin/knock") << true << false << true;
    QTest::newRow("knock, no offer") << QByteArray("/.zephyrin/knock") << false << false << false;
    QTest::newRow("knock_desktop, offer") << QByteArray("/.zephyrin/knock_desktop") << true << false << true;
    QTest::newRow("knock_desktop, no offer") << QByteArray("/.zephyrin/knock_desktop") << false << false << false;
    QTest::newRow("connect_desktop, offer") << QByteArray("/.zephyrin/connect_desktop") << true << false << true;
    QTest::newRow("connect_desktop, no offer") << QByteArray("/.zephyrin/connect_desktop") << false << false << false;
    QTest::newRow("connect_desktop, no offer, code asked over TLS")
        << QByteArray("/.zephyrin/connect_desktop") << false << true << true;
}

void TestSecureServer::plainPairingThatOffersIsRefused()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, offers);
    QFETCH(bool, codeOverTls);
    QFETCH(bool, refused);
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    const QByteArray offer = R"(,"tls":{"port":5052,"fingerprint":")" + hexDigest(m_client) + R"("})";
    const QByteArray knock = R"({"name":"Laptop","ipAddress":"127.0.0.1")";
    QByteArray body = knock + R"(,"password":"secret-password","allowDelete":true)";
    if (path == "/.zephyrin/connect_desktop") {
        const QByteArray asked = "/.zephyrin/knock_desktop";
        if (codeOverTls)
            QCOMPARE(tls(post(asked, knock + offer + "}")).status, 200);
        else
            QCOMPARE(m_peer->postFrom(kMember, asked, knock + "}").status, 200);
        QCOMPARE(sheets.count(), 1);
        body += R"(,"code":")" + sheets.last()[1].toMap().value("code").toString().toUtf8() + R"(")";
    }
    const Reply reply = m_peer->postFrom(kMember, path, body + (offers ? offer : QByteArray()) + "}");
    QCOMPARE(reply.status, 200);
    const QJsonObject json = QJsonDocument::fromJson(reply.body).object();
    QCOMPARE(readSecureOffer(json)->digest, m_server.fingerprintDigest());
    if (refused) {
        QCOMPARE(json.value("error").toString(), QStringLiteral("encryption required"));
        QVERIFY(!m_peer->index()->findPeer(kMember));
        QCOMPARE(sheets.count(), path == "/.zephyrin/connect_desktop" ? 1 : 0);
        return;
    }
    QCOMPARE(json.value("status").toString(), QStringLiteral("success"));
    if (path == "/.zephyrin/knock_desktop") {
        QCOMPARE(sheets.count(), 1);
        return;
    }
    const Record peer = m_peer->index()->findPeer(kMember);
    QVERIFY(peer);
    QCOMPARE(peer->value(kEncryptedKey).toBool(), false);
}

void TestSecureServer::plainPairingClearsThePin()
{
    pinOverTls();
    m_peer->write("a.txt", "a");
    QCOMPARE(m_peer->rawFrom(kMember, get("/")).status, 403);
    // A new pairing in plain (the peer lost its identity, or speaks plain now) replaces the pin.
    const Reply knocked = m_peer->postFrom(kMember, "/.zephyrin/knock", knockBody({}));
    QCOMPARE(knocked.status, 200);
    const Record peer = m_peer->index()->findPeer(kMember);
    QCOMPARE(peer->value(kEncryptedKey).toBool(), false);
    QVERIFY(!peer->contains(kPinnedFingerprintKey));
    QCOMPARE(m_peer->rawFrom(kMember, get("/")).status, 200);
}

// A peer paired in plain is served by its address as before, whichever port it comes by.
void TestSecureServer::unpinnedMemberIsServedOverTls()
{
    m_peer->join();
    m_peer->write("a.txt", "hello");

    QCOMPARE(tls(get("/a.txt"), Presents::Nothing).body, QByteArray("hello"));
    QCOMPARE(tls(get("/a.txt"), Presents::Other).body, QByteArray("hello"));
    QCOMPARE(tls(get("/"), Presents::Nothing, QStringLiteral("127.0.0.2")).status, 403); // a stranger still is not
}

void TestSecureServer::pinnedPeerNeedsItsCertificate_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("way"); // 0: plain; otherwise over TLS presenting Presents(way - 1)
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // what must come back, when not the empty 403

    const QList<std::pair<const char *, QByteArray>> requests {
        {"listing", get("/")},
        {"file", get("/.zephyrin/request_file/a.txt")},
        {"range", get("/a.txt", "Range: bytes=1-2\r\n")},
        {"clipboard", post("/.zephyrin/clipboard", R"({"from":"127.0.0.1","data":"hi"})")},
        {"upload",
            post("/.zephyrin/file_upload", form({{"path", ""}, {"size", "2"}, {"name", "up.txt"}, {"file", "hi"}}),
                "multipart/form-data; boundary=XyZ")},
        {"large upload",
            post("/.zephyrin/file_upload",
                form({{"path", ""}, {"size", "4194304"}, {"name", "up.txt"}, {"file", QByteArray(4194304, 'x')}}),
                "multipart/form-data; boundary=XyZ")},
        {"delete", post("/.zephyrin/delete_file", R"({"files":[{"data":"a.txt","isFile":true}]})")},
        {"disconnect", post("/.zephyrin/disconnect", R"({"from":"127.0.0.1"})")},
        {"new folder", post("/.zephyrin/new_folder", R"({"ipAddress":"127.0.0.1","path":"","folder":"New"})")},
    };
    const QList<std::pair<const char *, int>> ways {{"plain", 0},
        {"tls with another certificate", 1 + int(Presents::Other)},
        {"tls without a certificate", 1 + int(Presents::Nothing)}};
    for (const auto &[name, request] : requests) {
        for (const auto &[how, way] : ways) {
            const bool folder = QByteArray(name) == "new folder";
            QTest::addRow("%s, %s", name, how) << request << way << (folder ? 200 : 403)
                                               << (folder ? QByteArray(R"({"message":"not part"})") : QByteArray());
        }
    }
}

// Once pinned, an address alone no longer vouches for the peer: every guarded request must
// come over TLS with the pinned certificate, and nothing it asked for happens otherwise.
void TestSecureServer::pinnedPeerNeedsItsCertificate()
{
    QFETCH(QByteArray, request);
    QFETCH(int, way);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    m_peer->settings()->setAllowDeletion(true);
    pinOverTls();
    m_peer->write("a.txt", "abcd");
    const Reply reply = way == 0 ? m_peer->rawFrom(kMember, request) : Reply(tls(request, Presents(way - 1)));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);
    QVERIFY(m_peer->index()->findPeer(kMember));
    QVERIFY(QFileInfo(m_peer->root + "/a.txt").isFile());
    QVERIFY(!QFileInfo::exists(m_peer->root + "/up.txt"));
    QVERIFY(!QFileInfo::exists(m_peer->root + "/New"));
}

void TestSecureServer::pinnedPeerIsServed()
{
    m_peer->settings()->setAllowDeletion(true);
    pinOverTls();
    const QByteArray content = randomBytes(3 * 1024 * 1024 + 123);
    m_peer->write("big.bin", content);

    const TlsReply listing = tls(get("/"));
    QCOMPARE(listing.status, 200);
    QVERIFY(listing.body.contains("big.bin"));

    const TlsReply file = tls(get("/.zephyrin/request_file/big.bin"));
    QCOMPARE(file.status, 200);
    QCOMPARE(file.body.size(), content.size());
    QVERIFY(file.body == content);
    const TlsReply range = tls(get("/big.bin", "Range: bytes=1000000-2999999\r\n"));
    QCOMPARE(range.status, 206);
    QVERIFY(range.body == content.mid(1000000, 2000000));

    QCOMPARE(tls(post("/.zephyrin/clipboard", R"({"from":"127.0.0.1","data":"hi"})")).body, QByteArray("success"));

    // A connection that offers to resume an earlier session (as a client that keeps its tickets
    // does) still proves the pin.
    m_resume = listing.sessionTicket;
    QVERIFY(!m_resume.isEmpty());
    const TlsReply resumed = tls(get("/.zephyrin/request_file/big.bin", "Range: bytes=0-9\r\n"));
    QCOMPARE(resumed.status, 206);
    m_resume.clear();

    // An upload over TLS lands whole.
    const QByteArray upload = randomBytes(2 * 1024 * 1024 + 7);
    const TlsReply uploaded = tls(post("/.zephyrin/file_upload",
        form({{"path", ""}, {"size", QByteArray::number(upload.size())}, {"name", "up.bin"}, {"file", upload}}),
        "multipart/form-data; boundary=XyZ"));
    QCOMPARE(uploaded.json().value("success").toString(), QStringLiteral("file saved!"));
    QFile saved(m_peer->root + "/up.bin");
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll() == upload);

    QCOMPARE(tls(post("/.zephyrin/new_folder", R"({"ipAddress":"127.0.0.1","path":"","folder":"New"})")).json(),
        QJsonObject({{"message", "created"}}));
    QCOMPARE(tls(post("/.zephyrin/delete_file", R"({"files":[{"data":"up.bin","isFile":true}]})")).status, 200);
    QVERIFY(!QFileInfo::exists(m_peer->root + "/up.bin"));
    QCOMPARE(tls(post("/.zephyrin/disconnect", R"({"from":"127.0.0.1"})")).status, 200);
    QVERIFY(!m_peer->index()->findPeer(kMember));
}

// The wallpaper is answered to everyone, but the owner's own picture only to the pinned peer
// itself: its address without its certificate gets the neutral one, as a stranger does.
void TestSecureServer::wallpaperStaysOpen()
{
    pinOverTls();
    QFile own(deviceData.dataFolder + "/.my_wallpaper.png");
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write("own picture");
    own.close();
    const QByteArray request = get("/.zephyrin/request_wallpaper");
    QCOMPARE(tls(request).body, QByteArray("own picture"));
    for (const Reply &other : {m_peer->rawFrom(kMember, request), Reply(tls(request, Presents::Other))}) {
        QCOMPARE(other.status, 200);
        QVERIFY(other.body.startsWith("\x89PNG"));
    }
}

// A pinned peer that stops reading a large file: the server holds a few MiB of it, encrypted
// or not, never the file.
void TestSecureServer::slowReaderOverTlsKeepsMemoryFlat()
{
    pinOverTls();
    const qsizetype size = 96 * 1024 * 1024;
    {
        QFile big(m_peer->root + "/huge.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray block = randomBytes(1024 * 1024);
        for (qsizetype i = 0; i < size / block.size(); ++i)
            big.write(block);
    }
    const qint64 before = residentBytes();
    const TlsReply file = tls(get("/.zephyrin/request_file/huge.bin"), Presents::Own, kMember, 1500);
    const qint64 during = file.residentAfterPause;
    QCOMPARE(file.status, 200);
    QCOMPARE(file.body.size(), size);
    qInfo("resident memory grew by %lld KiB while the reader paused", (during - before) >> 10);
    QVERIFY2(during - before < 32 * 1024 * 1024,
        qPrintable(QStringLiteral("grew by %1 MiB while the reader paused").arg((during - before) >> 20)));
}

// Handshakes that never finish, and bytes that are no handshake, on the TLS port: they hold a
// connection each for the handshake time at most, within the usual caps, while members and
// strangers are answered as ever.
void TestSecureServer::unfinishedHandshakesBlockNobody()
{
    m_peer->join();
    m_peer->write("a.txt", "hello");
    http::Server *server = deviceData.server->httpServer();
    server->setHandshakeTimeout(std::chrono::milliseconds(1500));
    const qint64 refusedBefore = server->refusedConnectionCount();

    std::vector<std::unique_ptr<QTcpSocket>> silent, halfHello, garbage;
    const auto open
        = [](std::vector<std::unique_ptr<QTcpSocket>> &into, const char *source, int count, const QByteArray &bytes) {
              for (int i = 0; i < count; ++i) {
                  auto socket = std::make_unique<QTcpSocket>();
                  QVERIFY(socket->bind(QHostAddress(QLatin1String(source))));
                  socket->connectToHost(QHostAddress(kAddress), kSecurePort);
                  QVERIFY(socket->waitForConnected(2000));
                  if (!bytes.isEmpty()) socket->write(bytes);
                  into.push_back(std::move(socket));
                  QCoreApplication::processEvents(); // accepted as they come, as a real flood would be
              }
          };
    const int over = http::kMaxConnectionsPerAddress + 8;
    open(silent, "127.0.0.2", over, {});
    open(halfHello, "127.0.0.3", 5, QByteArray::fromHex("160301020001"));
    open(garbage, "127.0.0.4", 3, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

    // One address holds no more than its cap, however many handshakes it starts.
    QTRY_COMPARE(server->connectionCount(QHostAddress(QStringLiteral("127.0.0.2"))), http::kMaxConnectionsPerAddress);
    QVERIFY(server->refusedConnectionCount() - refusedBefore >= over - http::kMaxConnectionsPerAddress);
    // Plain HTTP on the TLS port is dropped at once.
    for (const auto &socket : garbage)
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);

    // Meanwhile the member is served both ways and a stranger gets its answer.
    const TlsReply member = tls(get("/a.txt"), Presents::Nothing);
    QCOMPARE(member.body, QByteArray("hello"));
    QCOMPARE(m_peer->rawFrom(kMember, get("/a.txt")).body, QByteArray("hello"));
    QCOMPARE(tls(get("/"), Presents::Nothing, QStringLiteral("127.0.0.5")).status, 403);

    // And the unfinished ones go once their time is up.
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakeCount(), 0, 10000);
    QCOMPARE(server->connectionCount(QHostAddress(QStringLiteral("127.0.0.2"))), 0);
    QCOMPARE(server->connectionCount(QHostAddress(QStringLiteral("127.0.0.3"))), 0);
    for (const auto &socket : halfHello)
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

// Every upload is one whole file on one connection. A form naming a part of its file in fields
// of its own ("span", "upload") is an upload like any other, held to its size, whoever sends it:
// a third of the file is a broken upload that leaves nothing, and the whole file with the same
// fields is saved.
void TestSecureServer::partOfAFileIsNoUpload()
{
    pinOverTls();
    const QByteArray content = randomBytes(300);
    const auto upload = [&](const QByteArray &span, const QByteArray &file) {
        return tls(post("/.zephyrin/file_upload",
            form({{"path", ""}, {"size", "300"}, {"name", "up.bin"}, {"span", span},
                {"upload", "0123456789abcdef0123456789abcdef"}, {"file", file}}),
            "multipart/form-data; boundary=XyZ"));
    };
    const TlsReply part = upload("0-99", content.left(100));
    QCOMPARE(part.status, 200);
    QVERIFY2(part.body.isEmpty(), part.body.constData());
    QVERIFY(QDir(m_peer->root).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(upload("0-299", content).json(), QJsonObject({{"success", "file saved!"}}));
    QFile saved(m_peer->root + "/up.bin");
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll() == content);
    QCOMPARE(QDir(m_peer->root).entryList(QDir::Files | QDir::Hidden), QStringList {"up.bin"});
}

QTEST_GUILESS_MAIN(TestSecureServer)
#include "test_secure_server.moc"
