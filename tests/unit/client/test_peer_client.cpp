// Pairing, clipboard, disconnection and the small folder requests of the peer client.

#include "client_fixture.h"
#include "../test_limits.h"
#include "fake_peer.h"

#include "core/peer/clipboard.h"
#include "core/transfer/upload_client.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QTest>

using namespace vantrel;
using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

Q_DECLARE_METATYPE(HandshakeResult::Kind)

namespace {

FakePeer::Script replyWith(int status, const QByteArray &body)
{
    return [=](const FakeRequest &) { return FakePeer::once(FakePeer::reply(status, body)); };
}

QJsonObject bodyOf(const FakeRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

FakePeer::Script answerWith(FakePeer::Answer answer)
{
    return [=](const FakeRequest &) { return answer; };
}

// One request of the peer client to `where`, by the name the tables use. Clipboard and
// disconnect report only through toasts and the error log.
void runRequest(const QString &request, const QString &where, vantrel::IndexProvider *index)
{
    if (request == QLatin1String("knock desktop"))
        QCoro::waitFor(Host::knockDesktop(QString::number(*ipToInt(where))));
    else if (request == QLatin1String("connect desktop"))
        QCoro::waitFor(Host::connectDesktop(QStringLiteral("1234"), where));
    else if (request == QLatin1String("listing"))
        QVERIFY(!QCoro::waitFor(Host::requestListing(where, QStringLiteral("docs"))));
    else if (request == QLatin1String("new folder"))
        QVERIFY(!QCoro::waitFor(Host::createFolder(where, QStringLiteral("n"), QString())));
    else if (request == QLatin1String("delete"))
        QVERIFY(!QCoro::waitFor(Host::deleteFiles(where, QJsonArray {})));
    else if (request == QLatin1String("clipboard")) {
        index->addToShareGroup("B", where, false);
        QCoro::waitFor(Host::sendClipboardData(QStringLiteral("x")));
    } else if (request == QLatin1String("disconnect"))
        QCoro::waitFor(Host::disconnectOne(where));
    else
        QFAIL("unknown request");
}

// Toasts and error-log messages, where a failed request says why.
QString failuresSeen(const ClientFixture &f)
{
    QStringList seen = f.toastTexts();
    for (const QVariant &error : f.settings()->errorsForDisplay())
        seen << error.toMap().value(QStringLiteral("message")).toString();
    return seen.join(QLatin1Char('|'));
}

const QStringList kControlRequests {QStringLiteral("knock desktop"), QStringLiteral("connect desktop"),
    QStringLiteral("listing"), QStringLiteral("new folder"), QStringLiteral("delete"), QStringLiteral("clipboard"),
    QStringLiteral("disconnect")};

QByteArray listingOf(int entries)
{
    QByteArray body = R"({"status":"directory","data":[)";
    for (int i = 0; i < entries; ++i) {
        if (i) body += ',';
        body += R"({"isFile":true,"data":"docs/f)" + QByteArray::number(i) + "\"}";
    }
    return body + "]}";
}

} // namespace

class TestPeerClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(10000); });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.request = std::chrono::milliseconds(15000); });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.uploads = {}; });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(30000); });
    }

    // A QR payload may only lead to a private address of a local network. Anything else is
    // refused before a byte goes out: neither a listening peer there nor our own server on
    // loopback hears a knock. (Joins at local addresses run in the namespace tests.)
    void knockOnlyOnLocalNetworks_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("local");
        QTest::newRow("10/8") << "10.1.2.3" << true;
        QTest::newRow("172.16/12 low") << "172.16.0.9" << true;
        QTest::newRow("172.16/12 high") << "172.31.255.254" << true;
        QTest::newRow("192.168/16") << "192.168.77.2" << true;
        QTest::newRow("our server on loopback") << QString::fromLatin1(kServer) << false;
        QTest::newRow("a peer on loopback") << QString::fromLatin1(kScripted) << false;
        QTest::newRow("localhost") << "localhost" << false;
        QTest::newRow("host name") << "desk.example" << false;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("past 172.16/12") << "172.32.0.1" << false;
        QTest::newRow("link-local") << "169.254.10.20" << false;
        QTest::newRow("leading zeros") << "192.168.001.002" << false;
        QTest::newRow("one number") << "3232235778" << false;
        QTest::newRow("trailing space") << "192.168.1.2 " << false;
        QTest::newRow("IPv6 loopback") << "::1" << false;
        QTest::newRow("empty") << "" << false;
    }

    void knockOnlyOnLocalNetworks()
    {
        QFETCH(QString, address);
        QFETCH(bool, local);
        QCOMPARE(Host::isLocalNetworkAddress(address), local);
        if (local) return;
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051,
            replyWith(200, R"({"status":"success","name":"B","ipAddress":"127.0.0.42","allowDelete":true})"));
        QVERIFY(peer.isListening());
        QCOMPARE(QCoro::waitFor(Host::knock(address, QStringLiteral("secret"))).kind, HandshakeResult::Absent);
        QCOMPARE(peer.requests.size(), 0);
        QVERIFY(f.index()->shareGroup().isEmpty()); // our own server would have added us here
        QCOMPARE(f.toastTexts(), QStringList {address + " is not an address on a local network: not joined"});
    }

    // Both PC-pairing steps against a peer that answers with a record: the record names the
    // address dialled, deletion comes from JSON true alone, and a reply naming anyone else (a
    // third host that would get our verification code and our files) is a failed pairing.
    void handshakeRecords_data()
    {
        QTest::addColumn<bool>("second"); // connectDesktop rather than knockDesktop
        QTest::addColumn<QByteArray>("fields"); // the reply object's fields besides the name
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QVariant>("allowDelete"); // in the record; invalid: not there
        QTest::addColumn<QString>("claimed"); // the address named, in the toast of a refusal

        for (bool second : {false, true}) {
            const char *step = second ? "connect " : "knock ";
            QTest::addRow("%sown address", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.42","allowDelete":true)") << true << QVariant(true)
                << QString();
            QTest::addRow("%sno address", step)
                << second << QByteArray(R"("allowDelete":false)") << true << QVariant(false) << QString();
            QTest::addRow("%sdeletion as text yes", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.42","allowDelete":"yes")") << true << QVariant(false)
                << QString();
            QTest::addRow("%sdeletion as text no", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.42","allowDelete":"no")") << true << QVariant(false)
                << QString();
            QTest::addRow("%sdeletion as 1", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.42","allowDelete":1)") << true << QVariant(false)
                << QString();
            QTest::addRow("%sno deletion field", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.42")") << true << QVariant() << QString();
            QTest::addRow("%sanother host", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.43","allowDelete":true)") << false << QVariant()
                << "127.0.0.43";
            QTest::addRow("%sloopback", step)
                << second << QByteArray(R"("ipAddress":"127.0.0.1")") << false << QVariant() << "127.0.0.1";
            QTest::addRow("%shost name", step)
                << second << QByteArray(R"("ipAddress":"localhost")") << false << QVariant() << "localhost";
            QTest::addRow("%sa number", step)
                << second << QByteArray(R"("ipAddress":2130706474)") << false << QVariant() << "2130706474";
        }
    }

    void handshakeRecords()
    {
        QFETCH(bool, second);
        QFETCH(QByteArray, fields);
        QFETCH(bool, paired);
        QFETCH(QVariant, allowDelete);
        QFETCH(QString, claimed);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(200, R"({"name":"B",)" + fields + "}"));
        QVERIFY(peer.isListening());
        const QString where = QString::fromLatin1(kScripted);
        const HandshakeResult result = second ? QCoro::waitFor(Host::connectDesktop(QStringLiteral("1234"), where))
                                              : QCoro::waitFor(Host::knockDesktop(QString::number(*ipToInt(where))));
        QCOMPARE(peer.requests.size(), 1);
        if (paired) {
            QCOMPARE(result.kind, HandshakeResult::Record);
            QCOMPARE(result.record.value("ipAddress"), QVariant(where));
            QCOMPARE(result.record.value("allowDelete"), allowDelete);
            QCOMPARE(f.toasts.size(), 0);
            return;
        }
        QCOMPARE(result.kind, HandshakeResult::Absent);
        const QString refusal = where + " answered for another address (" + claimed + "): not paired";
        QCOMPARE(f.toastTexts(), QStringList {refusal});
        const QVariantList logged = f.settings()->errorsForDisplay();
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0].toMap().value("message").toString(), refusal);
        QVERIFY(f.index()->shareGroup().isEmpty());
    }

    void handshakeKinds_data()
    {
        QTest::addColumn<bool>("second"); // connectDesktop rather than knockDesktop
        QTest::addColumn<QString>("where"); // the scripted peer, the refused port or the black hole
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<HandshakeResult::Kind>("kind");

        for (bool second : {false, true}) {
            const char *step = second ? "connect " : "knock ";
            const QString scripted = QString::fromLatin1(kScripted);
            QTest::addRow("%sfalse", step)
                << second << scripted << 200 << QByteArray("false") << HandshakeResult::False;
            QTest::addRow("%salready", step)
                << second << scripted << 200 << QByteArray(R"({"status":"already"})") << HandshakeResult::Already;
            QTest::addRow("%swrong code", step)
                << second << scripted << 200 << QByteArray(R"({"error":"wrong code"})") << HandshakeResult::Record;
            QTest::addRow("%s500", step) << second << scripted << 500 << QByteArray("oops") << HandshakeResult::Absent;
            QTest::addRow("%sunparsable", step)
                << second << scripted << 200 << QByteArray("{nope") << HandshakeResult::Absent;
            QTest::addRow("%sarray", step) << second << scripted << 200 << QByteArray("[1]") << HandshakeResult::Absent;
            QTest::addRow("%srefused", step)
                << second << QString::fromLatin1(kRefused) << 0 << QByteArray() << HandshakeResult::Absent;
            QTest::addRow("%sno answer", step)
                << second << QString::fromLatin1(kBlackHole) << 0 << QByteArray() << HandshakeResult::Unreachable;
        }
    }

    void handshakeKinds()
    {
        QFETCH(bool, second);
        QFETCH(QString, where);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(HandshakeResult::Kind, kind);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(status, body));
        QVERIFY(peer.isListening());
        BlackHole hole;
        QVERIFY(hole.isReady());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.connect = std::chrono::milliseconds(300); });

        const QString code = QString::number(*ipToInt(where));
        const HandshakeResult result = second ? QCoro::waitFor(Host::connectDesktop(QStringLiteral("1234"), where))
                                              : QCoro::waitFor(Host::knockDesktop(code));
        QCOMPARE(result.kind, kind);
        const QString title = second ? QStringLiteral("connect desktop desktop error for ") + where
                                     : QStringLiteral("knock desktop error for ") + code;
        const QVariantList logged = f.errorsTitled(title);
        if (kind == HandshakeResult::Absent) {
            QCOMPARE(f.toasts.size(), 1);
            QVERIFY(f.toastTexts().first().startsWith(QStringLiteral("knock error: ")));
            QCOMPARE(logged.size(), 1);
            QCOMPARE(logged[0].toMap().value("clue").toString(),
                second ? QStringLiteral("host > Host.connectDesktop()") : QStringLiteral("host > Host.knockDesktop()"));
            QVERIFY(!logged[0].toMap().value("message").toString().isEmpty());
        } else {
            QCOMPARE(f.toasts.size(), 0);
            QVERIFY(f.settings()->errorsForDisplay().isEmpty());
        }
        if (kind == HandshakeResult::Record)
            QCOMPARE(result.record.value("error").toString(), QStringLiteral("wrong code"));
        if (where == QLatin1String(kScripted)) {
            QCOMPARE(peer.requests.size(), 1);
            const QJsonObject sent = bodyOf(peer.requests[0]);
            QCOMPARE(sent.value("ipAddress").toString(), QStringLiteral("127.0.0.1"));
            if (second) {
                QCOMPARE(peer.requests[0].path, QByteArray("/.zephyrin/connect_desktop"));
                QCOMPARE(sent.value("code"), QJsonValue(QStringLiteral("1234"))); // text, never a number
                QVERIFY(sent.value("allowDelete").isBool());
            } else {
                QCOMPARE(peer.requests[0].path, QByteArray("/.zephyrin/knock_desktop"));
            }
        }
    }

    void clipboardGoesToEveryPeer()
    {
        ClientFixture f;
        FakePeer first(QString::fromLatin1(kScripted), 5051, replyWith(200, "success"));
        FakePeer second(QString::fromLatin1(kScripted2), 5051, replyWith(403, ""));
        QVERIFY(first.isListening() && second.isListening());
        f.index()->addToShareGroup("A", kScripted, false);
        f.index()->addToShareGroup("Gone", kRefused, false);
        f.index()->addToShareGroup("B", kScripted2, false);

        QCoro::waitFor(Host::sendClipboardData(QStringLiteral("héllo")));
        QCOMPARE(first.requests.size(), 1);
        QCOMPARE(first.requests[0].path, QByteArray("/.zephyrin/clipboard"));
        QCOMPARE(bodyOf(first.requests[0]),
            (QJsonObject {{"from", QStringLiteral("127.0.0.1")}, {"data", QStringLiteral("héllo")}}));
        QCOMPARE(second.requests.size(), 1); // after the refused one, the next peer is still tried
        QCOMPARE(f.toastTexts(), QStringList(2, QStringLiteral("error sending clipboard")));
        for (const char *failed : {kRefused, kScripted2}) {
            const QVariantList logged = f.errorsTitled(QStringLiteral("failed to send clipboard to ") + failed);
            QCOMPARE(logged.size(), 1);
            QCOMPARE(logged[0].toMap().value("clue").toString(), QStringLiteral("host > Host.sendClipboardData()"));
        }
    }

    // The watcher sends a text once until another text replaces it; a clipboard without text
    // changes nothing, and with no peers the text still counts as seen.
    void clipboardWatcher()
    {
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(200, "success"));
        QVERIFY(peer.isListening());
        Platform::registerInstance(std::make_unique<FakePlatform>());
        auto &clipboard = static_cast<FakePlatform &>(Platform::instance()).clipboard;
        ClipboardManager::setPollIntervalMs(20);
        ClipboardManager::init();
        const auto sent = [&] {
            QStringList texts;
            for (const FakeRequest &r : std::as_const(peer.requests))
                texts << bodyOf(r).value("data").toString();
            return texts;
        };

        clipboard = QStringLiteral("before the group");
        QTest::qWait(100);
        f.index()->addToShareGroup("A", kScripted, false);
        QTest::qWait(100);
        QCOMPARE(peer.requests.size(), 0);

        for (const char *text : {"A", "A", "", "A", "B", "A"}) {
            clipboard = QString::fromLatin1(text);
            QTest::qWait(120);
        }
        QTRY_COMPARE(sent(), (QStringList {"A", "B", "A"}));
        ClipboardManager::stop();
        Platform::registerInstance(nullptr);
    }

    void disconnectOne()
    {
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(200, ""));
        QVERIFY(peer.isListening());
        QCoro::waitFor(Host::disconnectOne(QString::fromLatin1(kScripted)));
        QCOMPARE(peer.requests.size(), 1);
        QCOMPARE(peer.requests[0].path, QByteArray("/.zephyrin/disconnect"));
        QCOMPARE(bodyOf(peer.requests[0]), (QJsonObject {{"from", QStringLiteral("127.0.0.1")}}));
        QCOMPARE(f.toasts.size(), 0);

        QCoro::waitFor(Host::disconnectOne(QString::fromLatin1(kRefused)));
        QCOMPARE(f.toastTexts(), QStringList {QStringLiteral("error disconnectng")});
        const QVariantList logged = f.errorsTitled(QStringLiteral("disconnect error for ") + kRefused);
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0].toMap().value("clue").toString(), QStringLiteral("host > Host.disconnectOne()"));
    }

    // One unreachable peer of three: it is logged without a toast, the others are told, and the
    // group ends empty with the empty record current.
    void disconnectAll()
    {
        ClientFixture f;
        FakePeer first(QString::fromLatin1(kScripted), 5051, replyWith(200, ""));
        FakePeer second(QString::fromLatin1(kScripted2), 5051, replyWith(404, ""));
        f.index()->addToShareGroup("A", kScripted, false);
        f.index()->addToShareGroup("Gone", kRefused, false);
        f.index()->addToShareGroup("B", kScripted2, false);

        QCoro::waitFor(Host::disconnectAll());
        QCOMPARE(first.requests.size(), 1);
        QCOMPARE(second.requests.size(), 1);
        QCOMPARE(f.toasts.size(), 0);
        for (const char *failed : {kRefused, kScripted2}) {
            const QVariantList logged = f.errorsTitled(QStringLiteral("disconnect error for ") + failed);
            QCOMPARE(logged.size(), 1);
            QCOMPARE(logged[0].toMap().value("clue").toString(), QStringLiteral("host > Host.disconnectAll() > try-1"));
        }
        QVERIFY(f.index()->shareGroup().isEmpty());
        QVERIFY(f.index()->currentShare()->isEmpty());
    }

    void folderRequestsWithOurServer()
    {
        ClientFixture f;
        f.join();
        f.settings()->setAllowDeletion(true);
        f.write(QStringLiteral("docs/a b.txt"), "x");
        const QString server = QString::fromLatin1(kServer);

        const auto root = QCoro::waitFor(Host::requestListing(server, QString()));
        QVERIFY(root);
        QCOMPARE(root->status, QStringLiteral("directory"));
        const auto docs = QCoro::waitFor(Host::requestListing(server, QStringLiteral("docs")));
        QVERIFY(docs);
        QCOMPARE(docs->entries.size(), 1);
        QCOMPARE(docs->entries[0].path(), QStringLiteral("docs/a b.txt"));
        const QJsonArray entries {QJsonObject {{"isFile", true}, {"data", docs->entries[0].path()}}};

        const auto created = QCoro::waitFor(Host::createFolder(server, QStringLiteral("new"), QStringLiteral("docs")));
        QVERIFY(created);
        QCOMPARE(created->value("message").toString(), QStringLiteral("created"));
        QVERIFY(QFileInfo(f.root + "/docs/new").isDir());

        const auto deleted = QCoro::waitFor(Host::deleteFiles(server, entries));
        QVERIFY(deleted);
        QCOMPARE(deleted->value("success").toString(), QStringLiteral("Deleted 1 file Successfully"));
        QVERIFY(!QFile::exists(f.root + "/docs/a b.txt"));
    }

    void folderRequestFailures_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("refused port") << QString::fromLatin1(kRefused) << 200 << QByteArray();
        QTest::newRow("403") << QString::fromLatin1(kScripted) << 403 << QByteArray();
        QTest::newRow("not json") << QString::fromLatin1(kScripted) << 200 << QByteArray("<html>");
        QTest::newRow("not an object") << QString::fromLatin1(kScripted) << 200 << QByteArray("false");
    }

    void folderRequestFailures()
    {
        QFETCH(QString, where);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(status, body));
        QVERIFY(!QCoro::waitFor(Host::requestListing(where, QStringLiteral("x"))));
        QVERIFY(!QCoro::waitFor(Host::createFolder(where, QStringLiteral("n"), QString())));
        QVERIFY(!QCoro::waitFor(Host::deleteFiles(where, QJsonArray {})));
    }
    // Every reply is read as it arrives into a bounded body: past its cap the request fails
    // with a message saying so, and reading stops there, so an endless reply (or a 100 MiB
    // name) costs the cap and the buffers on the way, not the process.
    void repliesAreCapped_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QByteArray>("head"); // the reply's start; filler follows
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("readAtMost"); // of the peer's filler

        const QByteArray endless = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"name\":\"";
        const QByteArray declared = "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n{\"name\":\"";
        for (const QString &request : kControlRequests) {
            const bool listing = request == QLatin1String("listing");
            const QString cap = listing ? QStringLiteral("16 MiB") : QStringLiteral("64 KiB");
            const QString message = QStringLiteral("the reply from 127.0.0.42 is larger than ") + cap;
            const qint64 readAtMost = (listing ? 40 : 16) << 20;
            QTest::addRow("%s: endless", qPrintable(request)) << request << endless << message << readAtMost;
            QTest::addRow("%s: 100 MiB declared", qPrintable(request))
                << request << declared << message << qint64(8 << 20);
        }
    }

    void repliesAreCapped()
    {
        QFETCH(QString, request);
        QFETCH(QByteArray, head);
        QFETCH(QString, message);
        QFETCH(qint64, readAtMost);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, answerWith(FakePeer::once(head, false, 0, QByteArray(64 * 1024, 'a'))));
        QVERIFY(peer.isListening());
        runRequest(request, QString::fromLatin1(kScripted), f.index());
        QVERIFY2(failuresSeen(f).contains(message), qPrintable(failuresSeen(f)));
        QVERIFY2(peer.fed < readAtMost, qPrintable(QString::number(peer.fed)));
    }

    // A listing past 100 000 entries is refused, entries that are objects or tiny values alike
    // (a million of those fit the byte cap).
    void listingEntryCap_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("shown");
        QByteArray tiny = R"({"status":"directory","data":[)";
        for (int i = 0; i < 1000000; ++i)
            tiny += i ? ",1" : "1";
        tiny += "]}";
        QTest::newRow("100 000 entries") << listingOf(100000) << true;
        QTest::newRow("100 001 entries") << listingOf(100001) << false;
        QTest::newRow("a million tiny values") << tiny << false;
    }

    void listingEntryCap()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, shown);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, replyWith(200, body));
        QVERIFY(peer.isListening());
        const auto listing = QCoro::waitFor(Host::requestListing(QString::fromLatin1(kScripted), QString()));
        QCOMPARE(bool(listing), shown);
        if (shown) {
            QCOMPARE(listing->entries.size(), 100000);
            QCOMPARE(f.toasts.size(), 0);
        } else {
            QCOMPARE(f.toastTexts(),
                QStringList {"the listing from 127.0.0.42 has more than 100000 entries; it is not shown"});
        }
    }

    // Every request ends by its time limit, whether the reply never comes, stops after its
    // head, drips a byte at a time, or sends a head without end (read no further than its cap).
    void requestsHaveATimeLimit_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("drip");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("filler");
        const QByteArray whole = FakePeer::reply(200, R"({"name":"B","success":"x"})");
        for (const QString &request : kControlRequests) {
            QTest::addRow("%s: no reply", qPrintable(request)) << request << 0 << QByteArray() << QByteArray();
            QTest::addRow("%s: head only", qPrintable(request))
                << request << 0 << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{") << QByteArray();
            QTest::addRow("%s: dripping", qPrintable(request)) << request << 40 << whole << QByteArray();
            QTest::addRow("%s: endless head", qPrintable(request))
                << request << 0 << QByteArray("HTTP/1.1 200 OK\r\nX-Filler: ") << QByteArray(64 * 1024, 'h');
        }
    }

    void requestsHaveATimeLimit()
    {
        QFETCH(QString, request);
        QFETCH(int, drip);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, filler);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, answerWith(FakePeer::once(bytes, false, drip, filler)));
        QVERIFY(peer.isListening());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.request = std::chrono::milliseconds(300); });
        QElapsedTimer clock;
        clock.start();
        runRequest(request, QString::fromLatin1(kScripted), f.index());
        QVERIFY2(failuresSeen(f).contains("no reply from 127.0.0.42 within 300 ms"), qPrintable(failuresSeen(f)));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed()))); // not the peer's pace
        QVERIFY2(peer.fed < (8 << 20), qPrintable(QString::number(peer.fed)));
    }

    // An upload's reply cannot hold the queue: it must come whole within its limit, and its
    // head and body are capped.
    void uploadReplyBounds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("drip");
        QTest::addColumn<QByteArray>("filler");
        QTest::addColumn<QString>("error");
        const QByteArray ok = FakePeer::reply(200, R"({"success":"uploaded"})");
        QTest::newRow("whole reply") << ok << 0 << QByteArray() << QString();
        QTest::newRow("dripping head") << ok << 40 << QByteArray() << "no whole reply within 400 ms";
        QTest::newRow("endless head") << QByteArray("HTTP/1.1 200 OK\r\n") << 0 << QByteArray(4096, 'h')
                                      << "reply head too large";
        QTest::newRow("endless body") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << 0 << QByteArray(4096, 'b')
                                      << "reply body too large";
    }

    void uploadReplyBounds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, drip);
        QFETCH(QByteArray, filler);
        QFETCH(QString, error);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, answerWith(FakePeer::once(bytes, true, drip, filler)));
        QVERIFY(peer.isListening());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(5000); }); // a byte every 40 ms keeps the idle limit away
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.uploads = {1024, std::chrono::milliseconds(60000), std::chrono::milliseconds(400)}; });
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(QByteArray(1000, 'x'));
        file.flush();
        const UploadOutcome outcome = QCoro::waitFor(
            UploadClient::send({kScripted, 5051, "/.zephyrin/upload", {{"path", ""}}, file.fileName(), "f.bin"}, {}));
        QCOMPARE(outcome.error, error);
        QCOMPARE(bool(outcome.reply), error.isEmpty());
        QVERIFY2(peer.fed < (8 << 20), qPrintable(QString::number(peer.fed)));
    }

    // A peer that takes our upload a few bytes at a time keeps the idle limit away forever;
    // the rate floor ends it.
    void uploadBelowTheFloorFails()
    {
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, {});
        QVERIFY(peer.isListening());
        peer.setReadPace(4096, 50); // about 80 KiB/s
        peer.setGreeting({FakePeer::Step::hold()});
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(20000); });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.uploads = {1 << 20, std::chrono::milliseconds(500), std::chrono::milliseconds(30000)}; });
        QTemporaryFile file;
        QVERIFY(file.open());
        QVERIFY(file.resize(qint64(96) << 20)); // more than the kernel buffers on the way hold
        const UploadOutcome outcome = QCoro::waitFor(
            UploadClient::send({kScripted, 5051, "/.zephyrin/upload", {{"path", ""}}, file.fileName(), "f.bin"}, {}));
        QVERIFY(!outcome.reply);
        QCOMPARE(outcome.error, QStringLiteral("the upload moved less than 524288 bytes in 500 ms"));
    }
};

QTEST_GUILESS_MAIN(TestPeerClient)
#include "test_peer_client.moc"
