// Pairing, clipboard, disconnection and the small folder requests of the peer client.

#include "client_fixture.h"
#include "scripted_peer.h"

#include "utils/clipboard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace vantrel;

Q_DECLARE_METATYPE(HandshakeResult::Kind)

namespace {

ScriptedPeer::Script replyWith(int status, const QByteArray &body)
{
    return [=](const ScriptedRequest &) { return ScriptedPeer::Answer {ScriptedPeer::reply(status, body)}; };
}

QJsonObject bodyOf(const ScriptedRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

class TestPeerClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { Host::setConnectTimeoutMs(10000); }

    void knockJoinsOurServer()
    {
        ClientFixture f;
        QVERIFY(QCoro::waitFor(Host::knock(QString::fromLatin1(kServer), QStringLiteral("secret"))));
        const Record peer = f.index()->findPeer(QStringLiteral("127.0.0.1"));
        QVERIFY(peer);
        QCOMPARE(peer->value(QStringLiteral("name")).toString(), QStringLiteral("Test PC"));
        QCOMPARE(f.index()->currentShare(), f.index()->shareGroup().last());

        QVERIFY(!QCoro::waitFor(Host::knock(QString::fromLatin1(kServer), QStringLiteral("guess"))));
        QVERIFY(f.toastTexts().last().startsWith(QStringLiteral("knock error: ")));
        QVERIFY(f.settings()->errorsForDisplay().isEmpty());
    }

    void knockReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("joined");
        QTest::addColumn<bool>("allowDelete");
        QTest::addColumn<QString>("toast");

        QTest::newRow("handshake")
            << 200 << QByteArray(R"({"status":"success","name":"B","ipAddress":"127.0.0.42","allowDelete":true})")
            << true << true << QString();
        QTest::newRow("no allowDelete") << 200
                                        << QByteArray(R"({"status":"success","name":"B","ipAddress":"127.0.0.42"})")
                                        << true << false << QString();
        QTest::newRow("false") << 200 << QByteArray("false") << false << false << QString();
        QTest::newRow("already") << 200 << QByteArray(R"({"status":"already"})") << false << false
                                 << QStringLiteral("already connected");
        QTest::newRow("wrong password") << 200 << QByteArray(R"({"error":"wrong password"})") << false << false
                                        << QStringLiteral("knock error: ");
        QTest::newRow("not json") << 200 << QByteArray("succ") << false << false << QStringLiteral("knock error: ");
        QTest::newRow("403") << 403 << QByteArray() << false << false << QStringLiteral("knock error: ");
    }

    void knockReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, joined);
        QFETCH(bool, allowDelete);
        QFETCH(QString, toast);
        ClientFixture f;
        f.settings()->setAllowDeletion(true);
        ScriptedPeer peer(QString::fromLatin1(kScripted), replyWith(status, body));
        QVERIFY(peer.isListening());

        QCOMPARE(QCoro::waitFor(Host::knock(QString::fromLatin1(kScripted), QStringLiteral("pw"))), joined);
        QCOMPARE(peer.requests.size(), 1);
        const QJsonObject sent = bodyOf(peer.requests[0]);
        QCOMPARE(peer.requests[0].path, QByteArray("/.zephyrin/knock"));
        QCOMPARE(sent.value("password").toString(), QStringLiteral("pw"));
        QCOMPARE(sent.value("ipAddress").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(sent.value("name").toString(), QStringLiteral("Test PC"));
        QCOMPARE(sent.value("allowDelete").toBool(), true);

        const Record added = f.index()->findPeer(QString::fromLatin1(kScripted));
        QCOMPARE(bool(added), joined);
        if (added) QCOMPARE(added->value(QStringLiteral("allowDelete")).toBool(), allowDelete);
        if (toast.isEmpty())
            QCOMPARE(f.toasts.size(), 0);
        else
            QVERIFY2(f.toastTexts().value(0).startsWith(toast), qPrintable(f.toastTexts().join('|')));
        QVERIFY(f.settings()->errorsForDisplay().isEmpty()); // the QR join logs nothing
    }

    // The two steps of the PC pairing against our own server.
    void pcPairingWithOurServer()
    {
        ClientFixture f;
        const QString code = QString::number(*ipToInt(QString::fromLatin1(kServer)));
        const HandshakeResult knocked = QCoro::waitFor(Host::knockDesktop(code));
        QCOMPARE(knocked.kind, HandshakeResult::Record);
        QCOMPARE(knocked.record.value("status").toString(), QStringLiteral("success"));
        const QString shown = deviceData.verificationCodes.value(QStringLiteral("127.0.0.1"));
        QCOMPARE(shown.size(), 4);

        const QString wrong = shown == QLatin1String("0000") ? QStringLiteral("1111") : QStringLiteral("0000");
        const HandshakeResult refused = QCoro::waitFor(Host::connectDesktop(wrong, QString::fromLatin1(kServer)));
        QCOMPARE(refused.kind, HandshakeResult::Record);
        QCOMPARE(refused.record.value("error").toString(), QStringLiteral("wrong code"));

        const HandshakeResult joined = QCoro::waitFor(Host::connectDesktop(shown, QString::fromLatin1(kServer)));
        QCOMPARE(joined.kind, HandshakeResult::Record);
        QCOMPARE(joined.record.value("name").toString(), QStringLiteral("Test PC"));
        QVERIFY(f.index()->findPeer(QStringLiteral("127.0.0.1")));

        QCOMPARE(QCoro::waitFor(Host::knockDesktop(code)).kind, HandshakeResult::Already);
        QCOMPARE(f.toasts.size(), 0);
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
        ScriptedPeer peer(QString::fromLatin1(kScripted), replyWith(status, body));
        QVERIFY(peer.isListening());
        BlackHole hole;
        QVERIFY(hole.isReady());
        Host::setConnectTimeoutMs(300);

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
        ScriptedPeer first(QString::fromLatin1(kScripted), replyWith(200, "success"));
        ScriptedPeer second(QString::fromLatin1(kScripted2), replyWith(403, ""));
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
        ScriptedPeer peer(QString::fromLatin1(kScripted), replyWith(200, "success"));
        QVERIFY(peer.isListening());
        Platform::registerInstance(std::make_unique<FakePlatform>());
        auto &clipboard = static_cast<FakePlatform &>(Platform::instance()).clipboard;
        ClipboardManager::setPollIntervalMs(20);
        ClipboardManager::init();
        const auto sent = [&] {
            QStringList texts;
            for (const ScriptedRequest &r : std::as_const(peer.requests))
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
        ScriptedPeer peer(QString::fromLatin1(kScripted), replyWith(200, ""));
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
        ScriptedPeer first(QString::fromLatin1(kScripted), replyWith(200, ""));
        ScriptedPeer second(QString::fromLatin1(kScripted2), replyWith(404, ""));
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
        QCOMPARE(root->value("status").toString(), QStringLiteral("directory"));
        const auto docs = QCoro::waitFor(Host::requestListing(server, QStringLiteral("docs")));
        QVERIFY(docs);
        const QJsonArray entries = docs->value("data").toArray();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].toObject().value("data").toString(), QStringLiteral("docs/a b.txt"));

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
        ScriptedPeer peer(QString::fromLatin1(kScripted), replyWith(status, body));
        QVERIFY(!QCoro::waitFor(Host::requestListing(where, QStringLiteral("x"))));
        QVERIFY(!QCoro::waitFor(Host::createFolder(where, QStringLiteral("n"), QString())));
        QVERIFY(!QCoro::waitFor(Host::deleteFiles(where, QJsonArray {})));
    }
};

QTEST_GUILESS_MAIN(TestPeerClient)
#include "test_peer_client.moc"
