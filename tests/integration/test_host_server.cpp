#include "peer_fixture.h"
#include "../unit/test_limits.h"

#include "http/server.h"
#include "core/functions.h"
#include "core/peer/confined_path.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/server.h"
#include "core/peer/upload_temporary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantrel;

// The peer protocol as this device's server answers it, over loopback.
class TestHostServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void startAgain();
    void knock();
    void knockDispatchNeedsExactTarget();
    void pcPairing();
    void wrongCodesDropTheCode();
    void disconnect();
    void clipboard();
    void wallpaper();
    void singleFile();
    void listing();
    void listingMatchesEntryByEntryBuild_data();
    void listingMatchesEntryByEntryBuild();
    void confinement_data();
    void confinement();
    void newFolder();
    void deleteFiles();
    void uploadReplies();
    void guessingPausesPairing();
    void guessingFromManyAddresses();
    void declineDropsTheCode();
    void knockHoldsTheCodeAMinute();
    void rejoinNeedsFreshCode_data();
    void rejoinNeedsFreshCode();
    void siblingPrefix_data();
    void siblingPrefix();
    void linksInAndOut();
    void linkSwappedDuringRequests_data();
    void linkSwappedDuringRequests();
    void uploadTemporariesStayHidden();
    void crashLeftoversGoAtStart();
    void appFolderIsNeverServed();
    void strangersAreRefusedUnread_data();
    void strangersAreRefusedUnread();
    void bodyCaps();
    void uploadToFullDisk();
    void membersFindRoomDuringAFlood();
    void byteRanges_data();
    void byteRanges();
    void rangesStillGuarded_data();
    void rangesStillGuarded();
    void rangeOfAHugeFileStreams();

private:
    // The code on the newest sheet, and a code that is surely not it.
    QString shownCode(const QSignalSpy &sheets) { return sheets.last()[1].toMap().value("code").toString(); }
    static QString otherThan(const QString &code)
    {
        QString wrong = code;
        wrong[0] = QChar(u'0' + (code[0].unicode() - u'0' + 1) % 9);
        return wrong;
    }
    Reply knockDesktop(const QString &from = "127.0.0.1")
    {
        return m_peer->postFrom(from, "/.zephyrin/knock_desktop", body({{"name", "Laptop"}, {"ipAddress", from}}));
    }
    Reply connectDesktop(const QString &code, const QString &from = "127.0.0.1")
    {
        return m_peer->postFrom(from, "/.zephyrin/connect_desktop",
            body({{"name", "Laptop"}, {"ipAddress", from}, {"code", code}, {"allowDelete", false}}));
    }
    QJsonObject json(const Reply &reply) { return QJsonDocument::fromJson(reply.body).object(); }
    QByteArray body(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
    std::unique_ptr<PeerFixture> m_peer;
};

static const QString kAddress = QStringLiteral("127.0.0.21");

void TestHostServer::init()
{
    m_peer = std::make_unique<PeerFixture>(kAddress);
    QVERIFY(deviceData.server && deviceData.server->isListening());
    // The same cases, run again with this set, take the way of kernels without openat2.
    setPieceByPieceResolution(qEnvironmentVariableIsSet("VANTREL_TEST_PIECE_BY_PIECE"));
}

void TestHostServer::cleanup()
{
    m_peer.reset();
}

void TestHostServer::startAgain()
{
    QSignalSpy toasts(m_peer->context.get(), &AppContext::toastRequested);
    HostServer *first = deviceData.server;

    // Shown anew on the same address, the landing screen finds its server serving.
    Host::hostFileSystem();
    QCOMPARE(toasts.count(), 0);
    QCOMPARE(deviceData.server, first);

    // An address whose port another program holds cannot be served: that is reported, and the
    // first server keeps serving.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.26")), Host::kPort));
    deviceData.ipAddress = QStringLiteral("127.0.0.26");
    Host::hostFileSystem();
    deviceData.ipAddress = kAddress;
    QCOMPARE(toasts.count(), 1);
    QCOMPARE(toasts[0][0].toString(), QStringLiteral("unable to initialize connection"));
    QCOMPARE(deviceData.server, first);
    m_peer->join();
    QCOMPARE(m_peer->request("GET", "/").status, 200);
}

void TestHostServer::knock()
{
    QJsonObject knock {
        {"name", "Phone"}, {"ipAddress", "127.0.0.1"}, {"password", deviceData.password}, {"allowDelete", true}};

    QJsonObject wrong = knock;
    wrong["password"] = "not it";
    QCOMPARE(
        json(m_peer->request("POST", "/.zephyrin/knock", body(wrong))), QJsonObject({{"error", "wrong password"}}));
    QVERIFY(m_peer->index()->shareGroup().isEmpty());

    QJsonObject other = knock;
    other["ipAddress"] = "127.0.0.9"; // names someone else
    const Reply refused = m_peer->request("POST", "/.zephyrin/knock", body(other));
    QCOMPARE(refused.status, 403);
    QVERIFY(refused.body.isEmpty());

    QJsonObject missing = knock;
    missing.remove("allowDelete");
    QCOMPARE(m_peer->request("POST", "/.zephyrin/knock", body(missing)).body, QByteArray("false"));
    QCOMPARE(m_peer->request("POST", "/.zephyrin/knock", "not json").body, QByteArray("false"));
    QVERIFY(m_peer->index()->shareGroup().isEmpty());

    m_peer->settings()->setAllowDeletion(true);
    const Reply joined = m_peer->request("POST", "/.zephyrin/knock", body(knock));
    QCOMPARE(joined.status, 200);
    QVERIFY(joined.contentType.startsWith("text/plain"));
    QCOMPARE(json(joined),
        QJsonObject({{"status", "success"}, {"name", "Test PC"}, {"ipAddress", kAddress}, {"allowDelete", true}}));
    QCOMPARE(m_peer->index()->shareGroup().size(), 1);
    QCOMPARE(m_peer->context->currentScreen(), QStringLiteral("HomeScreen"));

    // A repeated knock is answered alike and changes nothing.
    knock["name"] = "Renamed";
    QCOMPARE(
        json(m_peer->request("POST", "/.zephyrin/knock", body(knock)))["status"].toString(), QStringLiteral("success"));
    QCOMPARE(m_peer->index()->shareGroup().size(), 1);
    QCOMPARE(m_peer->index()->shareGroup()[0]->value("name").toString(), QStringLiteral("Phone"));
}

void TestHostServer::knockDispatchNeedsExactTarget()
{
    const QJsonObject knock {
        {"name", "Phone"}, {"ipAddress", "127.0.0.1"}, {"password", deviceData.password}, {"allowDelete", false}};
    // Outside the group a listing is refused; inside it, nothing lives at that path.
    QCOMPARE(m_peer->request("POST", "/.zephyrin/knock?x=1", body(knock)).status, 403);
    m_peer->join();
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/knock?x=1", body(knock))), QJsonObject({{"status", "error"}}));
}

void TestHostServer::pcPairing()
{
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    const QJsonObject knock {{"name", "Laptop"}, {"ipAddress", "127.0.0.1"}};
    QJsonObject connect {{"name", "Laptop"}, {"ipAddress", "127.0.0.1"}, {"code", "0000"}, {"allowDelete", false}};

    // Never knocked: no code matches, with or without one.
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect))),
        QJsonObject({{"error", "wrong code"}}));

    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/knock_desktop", body(knock)))["status"].toString(),
        QStringLiteral("success"));
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/knock_desktop", body(knock)))["status"].toString(),
        QStringLiteral("success"));
    QCOMPARE(sheets.count(), 2);
    QVERIFY(!sheets.isEmpty());
    const QString code = sheets.last()[1].toMap().value("code").toString();
    QCOMPARE(deviceData.pairing.shownFor("127.0.0.1")->code, code);
    QCOMPARE(sheets.last()[1].toMap().value("ipAddress").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(sheets.last()[1].toMap().value("text").toString(),
        QStringLiteral("Laptop is trying to connect, use the verification code below..."));
    QCOMPARE(m_peer->context->currentScreen(), QStringLiteral("VerificationCode"));

    // The same digits as a JSON number never match.
    connect["code"] = code.toInt();
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect)))["error"].toString(),
        QStringLiteral("wrong code"));
    connect["code"] = code;
    const Reply joined = m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect));
    QCOMPARE(json(joined)["status"].toString(), QStringLiteral("success"));
    QCOMPARE(m_peer->index()->shareGroup().size(), 1);
    // The code sheet closed and the home screen replaced the landing screen.
    QCOMPARE(m_peer->context->screenStack(), QStringList {"HomeScreen"});

    // A code pairs once.
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect)))["error"].toString(),
        QStringLiteral("wrong code"));

    // The member crashed and lost its side: its knock starts a fresh verification, as anyone's,
    // and the right code replaces its old entry with what the new pairing says.
    m_peer->index()->addClipboardData("127.0.0.1", "from the old session");
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/knock_desktop", body(knock)))["status"].toString(),
        QStringLiteral("success"));
    QCOMPARE(sheets.count(), 3);
    connect["code"] = shownCode(sheets);
    connect["name"] = "Laptop again";
    connect["allowDelete"] = true;
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect)))["status"].toString(),
        QStringLiteral("success"));
    QCOMPARE(m_peer->index()->shareGroup().size(), 1);
    const Record fresh = m_peer->index()->findPeer("127.0.0.1");
    QCOMPARE(fresh->value("name").toString(), QStringLiteral("Laptop again"));
    QCOMPARE(fresh->value("allowDelete").toBool(), true);
    QVERIFY(!fresh->contains("clipboard"));
    QCOMPARE(m_peer->context->screenStack(), QStringList {"HomeScreen"});
}

void TestHostServer::wrongCodesDropTheCode()
{
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    m_peer->request("POST", "/.zephyrin/knock_desktop", body({{"name", "Laptop"}, {"ipAddress", "127.0.0.1"}}));
    QCOMPARE(sheets.count(), 1);
    const QString code = sheets.last()[1].toMap().value("code").toString();
    const QString wrong = code == "0000" ? "1111" : "0000";
    QJsonObject connect {{"name", "Laptop"}, {"ipAddress", "127.0.0.1"}, {"code", wrong}, {"allowDelete", false}};
    for (int i = 0; i < 5; ++i)
        m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect));
    connect["code"] = code;
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect)))["error"].toString(),
        QStringLiteral("wrong code"));
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
}

void TestHostServer::disconnect()
{
    const QByteArray from = body({{"from", "127.0.0.1"}});
    QCOMPARE(m_peer->request("POST", "/.zephyrin/disconnect", from).status, 404);

    m_peer->join("127.0.0.1");
    m_peer->join("127.0.0.5");
    m_peer->context->backTo("HomeScreen");
    QCOMPARE(m_peer->request("POST", "/.zephyrin/disconnect", body({{"from", "127.0.0.5"}})).status, 403);
    const Reply left = m_peer->request("POST", "/.zephyrin/disconnect", from);
    QCOMPARE(left.status, 200);
    QVERIFY(left.body.isEmpty());
    QCOMPARE(m_peer->index()->shareGroup().size(), 1);
    QCOMPARE(m_peer->context->currentScreen(), QStringLiteral("HomeScreen")); // one peer left

    m_peer->index()->removeFromShareGroup("127.0.0.5", false);
    m_peer->join("127.0.0.1");
    QCOMPARE(m_peer->request("POST", "/.zephyrin/disconnect", from).status, 200);
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
    QCOMPARE(m_peer->context->currentScreen(), QStringLiteral("IndexScreen"));
}

void TestHostServer::clipboard()
{
    const QByteArray text = body({{"from", "127.0.0.1"}, {"data", "hello there"}});
    QCOMPARE(m_peer->request("POST", "/.zephyrin/clipboard", text).status, 403);
    m_peer->join();
    QCOMPARE(m_peer->request("POST", "/.zephyrin/clipboard", "{nope").body, QByteArray("false"));
    QCOMPARE(m_peer->request("POST", "/.zephyrin/clipboard", body({{"from", "127.0.0.1"}})).body, QByteArray("false"));
    QCOMPARE(m_peer->request("POST", "/.zephyrin/clipboard", body({{"from", "127.0.0.2"}, {"data", "x"}})).status, 403);
    QCOMPARE(m_peer->request("POST", "/.zephyrin/clipboard", text).body, QByteArray("success"));
    const QVariantList entries = m_peer->index()->shareGroup()[0]->value("clipboard").toList();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].toMap().value("data").toString(), QStringLiteral("hello there"));
}

void TestHostServer::wallpaper()
{
    const Reply fallback = m_peer->request("GET", "/.zephyrin/request_wallpaper"); // anyone may ask
    QCOMPARE(fallback.status, 200);
    QCOMPARE(fallback.contentType, QByteArray("image/png"));
    QVERIFY(fallback.body.startsWith("\x89PNG"));

    QFile copy(deviceData.dataFolder + "/.my_wallpaper.png");
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write("\x89PNGmine");
    copy.close();
    // The owner's own picture is for the share group only.
    QCOMPARE(m_peer->request("GET", "/.zephyrin/request_wallpaper").body, fallback.body);
    m_peer->join();
    const Reply own = m_peer->request("GET", "/x/.zephyrin/request_wallpaper");
    QCOMPARE(own.body, QByteArray("\x89PNGmine"));
    QCOMPARE(own.contentType, QByteArray("image/png"));
}

void TestHostServer::singleFile()
{
    m_peer->write("Documents/clip one.mp4", "video bytes");
    QCOMPARE(m_peer->request("GET", "/.zephyrin/request_file/Documents/clip%20one.mp4").status, 403);
    m_peer->join();
    const Reply file = m_peer->request("GET", "/.zephyrin/request_file/Documents/clip%20one.mp4");
    QCOMPARE(file.body, QByteArray("video bytes"));
    QCOMPARE(file.contentType, QByteArray("video/mp4"));
    const Reply missing = m_peer->request("GET", "/.zephyrin/request_file/Documents/none.mp4");
    QCOMPARE(missing.status, 404);
    QCOMPARE(missing.body, QByteArray("File not found"));
}

void TestHostServer::listing()
{
    m_peer->write("Documents/report.pdf", "pdf");
    m_peer->write("Documents/.git/HEAD", "ref");
    m_peer->write("Zeta.txt", "z");
    m_peer->write("alpha.txt", "a");
    m_peer->write(".config/x", "x");
    m_peer->write(" .spaced/x", "x");
    m_peer->write("Private/secret.txt", "s");
    m_peer->write("music/song.mp3", "la");
    m_peer->settings()->addHiddenFolder(m_peer->root + "/Private");
    m_peer->settings()->addHiddenFolder(m_peer->root + "/MUSIC"); // another case: still shown

    QCOMPARE(m_peer->request("GET", "/").status, 403);
    m_peer->join();
    const QJsonObject root = json(m_peer->request("GET", "/"));
    QCOMPARE(root["status"].toString(), QStringLiteral("directory"));
    QStringList entries;
    for (const QJsonValue &entry : root["data"].toArray())
        entries << QStringLiteral("%1:%2").arg(entry["isFile"].toBool()).arg(entry["data"].toString());
    QCOMPARE(entries, QStringList({"0:Documents", "0:music", "1:Zeta.txt", "1:alpha.txt"}));

    QStringList documents;
    for (const QJsonValue &entry : json(m_peer->request("GET", "/Documents"))["data"].toArray())
        documents << entry["data"].toString();
    QCOMPARE(documents, QStringList({"Documents/.git", "Documents/report.pdf"}));

    // A file's bytes with its length; nothing at a path gives "error".
    const Reply file = m_peer->request("GET", "/Documents/report.pdf");
    QCOMPARE(file.body, QByteArray("pdf"));
    QCOMPARE(file.contentLength, 3);
    QCOMPARE(json(m_peer->request("GET", "/nothing/here")), QJsonObject({{"status", "error"}}));

    if (geteuid() != 0) {
        QFile::setPermissions(m_peer->root + "/music", QFileDevice::WriteOwner);
        QCOMPARE(json(m_peer->request("GET", "/music")), QJsonObject({{"status", "accessDenied"}}));
        QFile::setPermissions(
            m_peer->root + "/music", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// Whether a link of the root leads to a place inside it that peers may see.
static bool leadsInside(const QString &path)
{
    const std::optional<QString> relative = relativeToRoot(path);
    return relative && openConfined(*relative, O_PATH).outcome == ConfinedFile::Opened;
}

// The listing as it used to be built: every entry looked at by its full path, the map generated
// and filtered as JSON objects, the text written by QJsonDocument. The reply must keep its bytes.
static QByteArray entryByEntryListing(const QString &folder, const QStringList &hidden)
{
    QStringList shown;
    const auto filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString &name : QDir(folder).entryList(filters)) {
        // Backslashes read as separators, as on Windows.
        const QString path = QString(folder + u'/' + name).replace(u'\\', u'/');
        if (hidden.contains(path) || (QFileInfo(path).isSymLink() && !leadsInside(path))) continue;
        shown << path;
    }
    QJsonObject map = Host::generateMap(shown);
    QJsonArray data;
    for (const QJsonValue &entry : map.value("data").toArray()) {
        if (!entry.toObject().value("data").toString().trimmed().startsWith(u'.')) data.append(entry);
    }
    map.insert("data", data);
    return QJsonDocument(map).toJson(QJsonDocument::Compact);
}

void TestHostServer::listingMatchesEntryByEntryBuild_data()
{
    QTest::addColumn<QString>("folder"); // relative to the root; "" is the root itself
    QTest::newRow("root") << "";
    QTest::newRow("names to escape, hidden and dot entries, a pipe") << "mixed";
    QTest::newRow("links in and out of the root") << "links";
    QTest::newRow("entries nobody may read") << "locked";
    // More entries than one slice of the event loop's work: read, sorted and written in parts.
    QTest::newRow("large folder") << "large";
}

void TestHostServer::listingMatchesEntryByEntryBuild()
{
    QFETCH(QString, folder);
    const QString &root = m_peer->root;
    m_peer->write("top.txt", "t");
    m_peer->write(".top", "t");
    for (const char *name : {"a.txt", "B.txt", "with \"quotes\" and \\ slash", "tab\there", "ctl\x01x\x1f", "del\x7f",
             "accent \xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "emoji \xf0\x9f\x98\x80", ".hidden", " .spaced", "Folder/x",
             "folder/x", ".dotfolder/x", "Secret/x", "secret/x"})
        m_peer->write(QStringLiteral("mixed/") + QString::fromUtf8(name), "m");
    QCOMPARE(::mkfifo(QFile::encodeName(root + "/mixed/pipe").constData(), 0600), 0);
    m_peer->settings()->addHiddenFolder(root + "/mixed/Secret");
    m_peer->settings()->addHiddenFolder(root + "/mixed/a.txt");

    const QString outside = m_peer->dir.path() + "/outside";
    QDir().mkpath(outside + "/folder");
    m_peer->write("links/file.txt", "f");
    m_peer->write("links/sub/x", "x");
    QVERIFY(QFile::link(root + "/links/file.txt", root + "/links/to file"));
    QVERIFY(QFile::link(root + "/links/sub", root + "/links/to sub"));
    QVERIFY(QFile::link(root + "/links/to file", root + "/links/to link"));
    QVERIFY(QFile::link(root + "/links/sub", root + "/links/.to sub"));
    QVERIFY(QFile::link(outside + "/folder", root + "/links/out folder"));
    QVERIFY(QFile::link(m_peer->dir.path() + "/outside", root + "/links/out"));
    QVERIFY(QFile::link(root + "/links/gone", root + "/links/dangling"));
    QVERIFY(QFile::link(root + "/links", root + "/links/self"));

    m_peer->write("locked/closed.txt", "c");
    m_peer->write("locked/shut/x", "x");
    QDir().mkpath(root + "/locked/passage");
    QVERIFY(QFile::setPermissions(root + "/locked/closed.txt", {}));
    QVERIFY(QFile::setPermissions(root + "/locked/shut", {}));
    QVERIFY(QFile::setPermissions(root + "/locked/passage", QFileDevice::ExeOwner));
    const auto reopen = qScopeGuard([&] {
        QFile::setPermissions(
            root + "/locked/shut", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(
            root + "/locked/passage", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    if (folder == "large") {
        QDir().mkpath(root + "/large");
        auto *random = QRandomGenerator::global();
        for (int i = 0; i < 5000; ++i) {
            const QString name = QString::number(random->generate(), 36) + (i % 7 == 0 ? "" : ".bin");
            if (i % 13 == 0)
                QDir().mkpath(root + "/large/" + name);
            else
                QFile(root + "/large/" + (i % 101 == 0 ? "." : "") + name).open(QIODevice::WriteOnly);
        }
        m_peer->settings()->addHiddenFolder(
            root + "/large/" + QDir(root + "/large").entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0));
    }
    m_peer->join();

    const QString path = folder.isEmpty() ? root : root + u'/' + folder;
    const QByteArray expected = entryByEntryListing(path, m_peer->settings()->hiddenFolders());
    const Reply reply = m_peer->request("GET", "/" + QString::fromLatin1(QUrl::toPercentEncoding(folder)));
    QCOMPARE(reply.status, 200);
    QVERIFY(!QJsonDocument::fromJson(expected)["data"].toArray().isEmpty());
    if (reply.body != expected) {
        qWarning().noquote() << "got     " << reply.body.left(2000);
        qWarning().noquote() << "expected" << expected.left(2000);
    }
    QCOMPARE(reply.body.size(), expected.size());
    QVERIFY(reply.body == expected);
}

void TestHostServer::confinement_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("dot dot") << "/../outside.txt";
    QTest::newRow("encoded dots") << "/%2e%2e/outside.txt";
    QTest::newRow("encoded slash") << "/..%2foutside.txt";
    QTest::newRow("backslash") << "/..%5coutside.txt";
    QTest::newRow("nested") << "/Documents/../../outside.txt";
    QTest::newRow("nul") << "/Documents%00/x";
    QTest::newRow("request_file dots") << "/.zephyrin/request_file/../outside.txt";
    QTest::newRow("request_file encoded") << "/.zephyrin/request_file/%2e%2e/outside.txt";
}

void TestHostServer::confinement()
{
    QFETCH(QString, target);
    QFile outside(m_peer->dir.path() + "/outside.txt");
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();
    m_peer->write("Documents/a.txt", "a");
    m_peer->join();
    const Reply reply = m_peer->raw("GET", target.toUtf8());
    QVERIFY2(!reply.body.contains("secret"), reply.body.constData());
    QCOMPARE(reply.status, 403);

    // Double encoding decodes once: a literal "%2e%2e" folder, which is not there.
    QCOMPARE(json(m_peer->request("GET", "/%252e%252e/outside.txt")), QJsonObject({{"status", "error"}}));

    // Writes and deletes are confined alike.
    m_peer->settings()->setAllowDeletion(true);
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/delete_file",
                     body({{"files", QJsonArray {QJsonObject {{"data", "../outside.txt"}}}}}))
                 .status,
        403);
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/new_folder",
                     body({{"name", "p"}, {"ipAddress", "127.0.0.1"}, {"folder", "x"}, {"path", "..\\.."}}))
                 .status,
        403);
    QVERIFY(QFile::exists(outside.fileName()));
}

void TestHostServer::newFolder()
{
    auto folder = [&](const QString &path, const QString &name) {
        return json(m_peer->request("POST", "/.zephyrin/new_folder",
            body({{"name", "p"}, {"ipAddress", "127.0.0.1"}, {"folder", name}, {"path", path}})))["message"]
            .toString();
    };
    QCOMPARE(folder("", "Photos"), QStringLiteral("not part"));
    // Outside the group the body is never read: naming someone else changes nothing.
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/new_folder",
                 body({{"name", "p"}, {"ipAddress", "127.0.0.8"}, {"folder", "x"}, {"path", ""}}))),
        QJsonObject({{"message", "not part"}}));
    m_peer->join();
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/new_folder",
                     body({{"name", "p"}, {"ipAddress", "127.0.0.8"}, {"folder", "x"}, {"path", ""}}))
                 .status,
        403);
    QCOMPARE(folder("", "Photos"), QStringLiteral("created"));
    QVERIFY(QFileInfo(m_peer->root + "/Photos").isDir());
    QCOMPARE(folder("", "Photos"), QStringLiteral("exists"));
    QCOMPARE(folder("Photos", "2026"), QStringLiteral("created"));
    QVERIFY(QFileInfo(m_peer->root + "/Photos/2026").isDir());
    const int logged = m_peer->settings()->errors().size();
    QCOMPARE(folder("Missing/parent", "x"), QStringLiteral("error"));
    QCOMPARE(m_peer->settings()->errors().size(), logged + 1);
    QCOMPARE(m_peer->settings()->errors().last().value("title").toString(), QStringLiteral("create new folder error"));
}

void TestHostServer::deleteFiles()
{
    m_peer->write("a.txt", "a");
    m_peer->write("b.txt", "b");
    m_peer->write("Folder/c.txt", "c");
    const auto files = [](const QStringList &paths) {
        QJsonArray list;
        for (const QString &p : paths)
            list.append(QJsonObject {{"isFile", true}, {"data", p}});
        return list;
    };
    m_peer->join();
    QCOMPARE(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({"a.txt"})}})).status, 403);
    QVERIFY(QFile::exists(m_peer->root + "/a.txt"));

    m_peer->settings()->setAllowDeletion(true);
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({})}}))),
        QJsonObject({{"success", "Deleted 0 file Successfully"}}));
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({"a.txt"})}}))),
        QJsonObject({{"success", "Deleted 1 file Successfully"}}));
    // Only what was deleted counts; folders stay.
    m_peer->write("d.txt", "d");
    QCOMPARE(json(m_peer->request(
                 "POST", "/.zephyrin/delete_file", body({{"files", files({"b.txt", "Folder", "none", "d.txt"})}}))),
        QJsonObject({{"success", "Deleted 2 Files Successfully"}}));
    QVERIFY(!QFile::exists(m_peer->root + "/a.txt"));
    QVERIFY(!QFile::exists(m_peer->root + "/b.txt"));
    QVERIFY(QFile::exists(m_peer->root + "/Folder/c.txt"));
    // Nothing deleted: the reply says what was not there and what is a folder.
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({"a.txt", "none"})}}))),
        QJsonObject({{"error", "Nothing deleted: nothing at \"a.txt\", \"none\""}}));
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({"Folder", "gone"})}}))),
        QJsonObject({{"error", "Nothing deleted: nothing at \"gone\"; folders are not deleted: \"Folder\""}}));
    QVERIFY(QFile::exists(m_peer->root + "/Folder/c.txt"));
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", "a.txt"}}))),
        QJsonObject({{"error", "error Deleting files"}}));
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", QJsonArray {1}}}))),
        QJsonObject({{"error", "error Deleting files"}}));
}

static QByteArray form(const QByteArray &boundary, const QList<std::pair<QByteArray, QByteArray>> &parts)
{
    QByteArray out;
    for (const auto &[name, content] : parts) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (name == "file") out += "; filename=\"x.bin\"\r\nContent-Type: application/octet-stream";
        out += "\r\n\r\n" + content + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

void TestHostServer::uploadReplies()
{
    const QByteArray type = "multipart/form-data; boundary=XyZ";
    const auto upload
        = [&](const QByteArray &path, const QByteArray &size, const QByteArray &name, const QByteArray &content) {
              return m_peer->request("POST", "/.zephyrin/file_upload",
                  form("XyZ", {{"path", path}, {"size", size}, {"name", name}, {"file", content}}), type);
          };
    QCOMPARE(upload("", "2", "hi.txt", "hi").status, 403);
    m_peer->join();

    QList<int> percents;
    QObject::connect(m_peer->index(), &IndexProvider::changed, m_peer->index(), [&] {
        const QVariantMap progress = m_peer->index()->receiveProgress();
        if (!progress.isEmpty() && (percents.isEmpty() || percents.last() != progress.value("progress").toInt()))
            percents << progress.value("progress").toInt();
    });
    QCOMPARE(json(upload("", "2", "hi.txt", "hi")), QJsonObject({{"success", "file saved!"}}));
    QCOMPARE(percents, QList<int> {100});
    QFile saved(m_peer->root + "/hi.txt");
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("hi"));
    QCOMPARE(m_peer->index()->received().size(), 1);
    QCOMPARE(m_peer->index()->received()[0]->value("deviceName").toString(), QStringLiteral("Peer"));

    // The existing file keeps its content.
    QCOMPARE(json(upload("", "5", "hi.txt", "other")), QJsonObject({{"error", "file already exists"}}));
    saved.seek(0);
    QCOMPARE(saved.readAll(), QByteArray("hi"));

    // Into a folder, an empty file.
    QDir().mkpath(m_peer->root + "/Inbox");
    QCOMPARE(json(upload("Inbox", "0", "empty.txt", "")), QJsonObject({{"success", "file saved!"}}));
    QVERIFY(QFileInfo(m_peer->root + "/Inbox/empty.txt").isFile());

    // Short and long uploads leave nothing under the name and get an empty reply.
    for (const auto &[size, content] : {std::pair {"10", "short"}, std::pair {"2", "too long"}}) {
        const int logged = m_peer->settings()->errors().size();
        const Reply failed = upload("Inbox", size, "bad.txt", content);
        QCOMPARE(failed.status, 200);
        QVERIFY(failed.body.isEmpty());
        QVERIFY(!QFile::exists(m_peer->root + "/Inbox/bad.txt"));
        QCOMPARE(m_peer->settings()->errors().size(), logged + 1);
        QCOMPARE(
            m_peer->settings()->errors().last().value("title").toString(), QStringLiteral("File upload or save error"));
    }
    QCOMPARE(QDir(m_peer->root + "/Inbox").entryList(QDir::Files | QDir::Hidden), QStringList {"empty.txt"});

    // No parts, a missing part, a path outside the root.
    QCOMPARE(m_peer->request("POST", "/.zephyrin/file_upload", "--XyZ--\r\n", type).status, 400);
    const Reply noName
        = m_peer->request("POST", "/.zephyrin/file_upload", form("XyZ", {{"path", ""}, {"size", "1"}}), type);
    QCOMPARE(noName.status, 200);
    QVERIFY(noName.body.isEmpty());
    QCOMPARE(upload("..", "1", "x.txt", "x").status, 403);
    QCOMPARE(upload("", "1", "../x.txt", "x").status, 403);
    QVERIFY(!QFile::exists(m_peer->dir.path() + "/x.txt"));
}

void TestHostServer::guessingPausesPairing()
{
    qint64 now = 1000;
    HostStatic::setClock([&] { return now; });
    const auto restoreClock = qScopeGuard([] { HostStatic::setClock({}); });
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    QSignalSpy toasts(m_peer->context.get(), &AppContext::toastRequested);
    const QString stranger = QStringLiteral("127.0.0.1");
    const QString caller = QStringLiteral("127.0.0.2");

    // A guesser's loop, bounded: knock, five wrong codes, knock again as soon as it is let in.
    // Each round costs it a pause twice as long as the last; every refused knock gets false. A
    // new code for itself does not reset its count: four wrong codes, a knock, one more wrong
    // code is a round too.
    const qint64 pauses[] = {30000, 60000, 120000};
    int guesses = 0;
    for (qint64 pause : pauses) {
        QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
        for (int i = 0; i < 4; ++i, ++guesses)
            QCOMPARE(json(connectDesktop(otherThan(shownCode(sheets)), stranger))["error"].toString(),
                QStringLiteral("wrong code"));
        QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
        const QString code = shownCode(sheets);
        QCOMPARE(json(connectDesktop(otherThan(code), stranger))["error"].toString(), QStringLiteral("wrong code"));
        ++guesses;
        QCOMPARE(json(connectDesktop(code, stranger))["error"].toString(), QStringLiteral("wrong code")); // dropped
        const int shown = int(sheets.count());
        for (int i = 0; i < 20; ++i)
            QCOMPARE(knockDesktop(stranger).body, QByteArray("false"));
        now += pause - 1;
        QCOMPARE(knockDesktop(stranger).body, QByteArray("false"));
        QCOMPARE(sheets.count(), shown); // no code made while paused
        QCOMPARE(deviceData.pairing.pauseRemaining(stranger).count(), 1);
        now += 1;
    }
    QCOMPARE(guesses, 15);
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
    // One message per pause, however many knocks were refused; it names the address and the
    // way that still works.
    QCOMPARE(toasts.count(), 3);
    QCOMPARE(toasts[0][0].toString(),
        QStringLiteral("Pairing requests from 127.0.0.1 are paused for 30 seconds after repeated wrong verification "
                       "codes; other PCs can still pair, and pairing by QR code still works"));
    QVERIFY(toasts[1][0].toString().contains("paused for 1 minute after"));
    QVERIFY(toasts[2][0].toString().contains("paused for 2 minutes after"));

    // While the stranger is paused, another PC pairs; once the stranger is let in again, that
    // PC's code is still held for its first minute, and the stranger's knock gets the same
    // false as a paused one.
    QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
    for (int i = 0; i < 5; ++i)
        connectDesktop(otherThan(shownCode(sheets)), stranger);
    QVERIFY(toasts.last()[0].toString().contains("paused for 4 minutes after"));
    now += 4 * 60000 - 30000;
    QCOMPARE(json(knockDesktop(caller))["status"].toString(), QStringLiteral("success"));
    const QString callerCode = shownCode(sheets);
    now += 30000;
    QCOMPARE(deviceData.pairing.pauseRemaining(stranger).count(), 0);
    QCOMPARE(knockDesktop(stranger).body, QByteArray("false"));
    QCOMPARE(json(connectDesktop(callerCode, caller))["status"].toString(), QStringLiteral("success"));
    QVERIFY(HostStatic::isPartOfShareGroup(caller));

    // The owner lifts the pauses (reopening "Connect two PCs"); the stranger's next round still
    // costs it a longer pause than the last.
    QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
    for (int i = 0; i < 5; ++i)
        connectDesktop(otherThan(shownCode(sheets)), stranger);
    QVERIFY(toasts.last()[0].toString().contains("paused for 8 minutes after"));
    QCOMPARE(knockDesktop(stranger).body, QByteArray("false"));
    QVERIFY(m_peer->context->unlockPairing());
    QVERIFY(!HostStatic::unlockPairing());
    QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
    for (int i = 0; i < 5; ++i)
        connectDesktop(otherThan(shownCode(sheets)), stranger);
    QVERIFY(toasts.last()[0].toString().contains("paused for 16 minutes after"));

    // A right pairing forgets that address's pauses.
    now += 16 * 60000;
    QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
    QCOMPARE(json(connectDesktop(shownCode(sheets), stranger))["status"].toString(), QStringLiteral("success"));
    QCOMPARE(json(knockDesktop(stranger))["status"].toString(), QStringLiteral("success"));
    for (int i = 0; i < 5; ++i)
        connectDesktop(otherThan(shownCode(sheets)), stranger);
    QVERIFY(toasts.last()[0].toString().contains("paused for 30 seconds after"));
}

// Many addresses taking turns: each is paused on its own, and their wrong codes together pause
// PC pairing for everyone (the owner told once, with the last address), until the oldest of them
// leaves the hour. The pauses stop doubling at an hour.
void TestHostServer::guessingFromManyAddresses()
{
    qint64 now = 1000;
    HostStatic::setClock([&] { return now; });
    const auto restoreClock = qScopeGuard([] { HostStatic::setClock({}); });
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    QSignalSpy toasts(m_peer->context.get(), &AppContext::toastRequested);
    const int perWindow = deviceData.pairing.limits().wrongCodesPerWindow;
    const int rounds = perWindow / 5;
    for (int i = 0; i < rounds; ++i) {
        const QString address = QStringLiteral("127.0.0.%1").arg(100 + i);
        QCOMPARE(json(knockDesktop(address))["status"].toString(), QStringLiteral("success"));
        for (int j = 0; j < 5; ++j)
            connectDesktop(otherThan(shownCode(sheets)), address);
        now += 60000;
    }
    QCOMPARE(toasts.count(), rounds + 1);
    QCOMPARE(toasts.last()[0].toString(),
        QStringLiteral("Pairing with other PCs is paused for 53 minutes after 40 wrong verification codes from several "
                       "addresses, the last from 127.0.0.107; pairing by QR code still works"));
    QCOMPARE(knockDesktop("127.0.0.2").body, QByteArray("false"));
    now += 52 * 60000 - 1;
    QCOMPARE(knockDesktop("127.0.0.2").body, QByteArray("false"));
    now += 1;
    QCOMPARE(json(knockDesktop("127.0.0.2"))["status"].toString(), QStringLiteral("success"));

    QVERIFY(!HostStatic::unlockPairing()); // nothing running, but the hour's wrong codes are forgotten
    now += deviceData.pairing.limits().codeHeld.count(); // the code just shown is no longer held
    PairingLimits limits = deviceData.pairing.limits();
    limits.firstPause = std::chrono::minutes(20);
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.pairing = limits; });
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(json(knockDesktop("127.0.0.3"))["status"].toString(), QStringLiteral("success"));
        for (int j = 0; j < 5; ++j)
            connectDesktop(otherThan(shownCode(sheets)), "127.0.0.3");
        now += deviceData.pairing.pauseRemaining("127.0.0.3").count();
    }
    QVERIFY(toasts.last()[0].toString().contains("from 127.0.0.3 are paused for 1 hour after"));
}

// The owner declines the code shown (the sheet's Decline): the other side's code is then wrong,
// and that address waits as after a round of wrong codes.
void TestHostServer::declineDropsTheCode()
{
    qint64 now = 1000;
    HostStatic::setClock([&] { return now; });
    const auto restoreClock = qScopeGuard([] { HostStatic::setClock({}); });
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    QCOMPARE(json(knockDesktop())["status"].toString(), QStringLiteral("success"));
    const QString code = shownCode(sheets);
    QVERIFY(!deviceData.pairing.decline("127.0.0.2"));
    QVERIFY(deviceData.pairing.decline("127.0.0.1"));
    QCOMPARE(json(connectDesktop(code)), QJsonObject({{"error", "wrong code"}}));
    QCOMPARE(knockDesktop().body, QByteArray("false"));
    // Another PC is not held back by the declined code.
    QCOMPARE(json(knockDesktop("127.0.0.2"))["status"].toString(), QStringLiteral("success"));
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
}

void TestHostServer::knockHoldsTheCodeAMinute()
{
    qint64 now = 1000;
    HostStatic::setClock([&] { return now; });
    const auto restoreClock = qScopeGuard([] { HostStatic::setClock({}); });
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    knockDesktop("127.0.0.1");
    const QString first = shownCode(sheets);
    // Within its first minute another address's knock is refused and the code stays.
    now += 59999;
    QCOMPARE(knockDesktop("127.0.0.2").body, QByteArray("false"));
    QCOMPARE(shownCode(sheets), first);
    // Knocking again gets a new code but no new minute: the slot cannot be held by knocks.
    knockDesktop("127.0.0.1");
    const QString renewed = shownCode(sheets);
    now += 1;
    QCOMPARE(json(knockDesktop("127.0.0.2"))["status"].toString(), QStringLiteral("success"));
    const QString second = shownCode(sheets);
    // One code at a time: the first PC's code no longer works, and only one code sheet is open.
    QCOMPARE(m_peer->context->screenStack().count("VerificationCode"), 1);
    QCOMPARE(json(connectDesktop(renewed, "127.0.0.1"))["error"].toString(), QStringLiteral("wrong code"));
    QCOMPARE(knockDesktop("127.0.0.1").body, QByteArray("false"));
    QCOMPARE(json(connectDesktop(second, "127.0.0.2"))["status"].toString(), QStringLiteral("success"));
    QVERIFY(!HostStatic::isPartOfShareGroup("127.0.0.1"));
}

void TestHostServer::rejoinNeedsFreshCode_data()
{
    QTest::addColumn<bool>("ownerRemoves");
    QTest::newRow("the peer disconnects") << false;
    QTest::newRow("the owner removes it") << true;
}

void TestHostServer::rejoinNeedsFreshCode()
{
    QFETCH(bool, ownerRemoves);
    QSignalSpy sheets(m_peer->context.get(), &AppContext::sheetRequested);
    knockDesktop();
    const QString code = shownCode(sheets);
    QCOMPARE(json(connectDesktop(code))["status"].toString(), QStringLiteral("success"));
    if (ownerRemoves)
        m_peer->index()->removeFromShareGroup("127.0.0.1", false);
    else
        QCOMPARE(m_peer->postFrom("127.0.0.1", "/.zephyrin/disconnect", body({{"from", "127.0.0.1"}})).status, 200);
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
    QCOMPARE(json(connectDesktop(code)), QJsonObject({{"error", "wrong code"}}));
    QVERIFY(m_peer->index()->shareGroup().isEmpty());
}

void TestHostServer::siblingPrefix_data()
{
    // The root is <tmp>/root; its sibling <tmp>/root-private holds secret.txt.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("no leading slash") << QByteArray("-private/secret.txt") << 400;
    QTest::newRow("request_file suffix") << QByteArray("/.zephyrin/request_file-private/secret.txt") << 404;
    QTest::newRow("root path then suffix") << QByteArray("@ROOT@-private/secret.txt") << 200; // {"status":"error"}
    QTest::newRow("before the marker") << QByteArray("/x/.zephyrin/request_file/secret.txt") << 403;
}

void TestHostServer::siblingPrefix()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QDir().mkpath(m_peer->root + "-private");
    QFile secret(m_peer->root + "-private/secret.txt");
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    m_peer->join();
    target.replace("@ROOT@", m_peer->root.toUtf8());
    const Reply reply = m_peer->raw("GET", target);
    QVERIFY2(!reply.body.contains("secret"), reply.body.constData());
    QCOMPARE(reply.status, status);

    // The root's own path as whole leading pieces still names the root.
    m_peer->write("Documents/a.txt", "in the root");
    QCOMPARE(m_peer->raw("GET", m_peer->root.toUtf8() + "/Documents/a.txt").body, QByteArray("in the root"));
}

// The app's own folder (settings box, identity key) lies under the home folder that peers see;
// no request reaches it, by its path or through a link, for reading, listing, writing or
// deleting.
void TestHostServer::appFolderIsNeverServed()
{
    const QString &root = m_peer->root;
    m_peer->write(".local/share/vantrel/identity.key", "PRIVATE KEY");
    m_peer->write("public.txt", "public");
    QVERIFY(QFile::link(root + "/.local/share/vantrel", root + "/shortcut"));
    deviceData.privateFolder = root + "/.local/share/vantrel";
    m_peer->join();
    m_peer->settings()->setAllowDeletion(true);

    for (const char *target :
        {"/.local/share/vantrel/identity.key", "/.zephyrin/request_file/.local/share/vantrel/identity.key",
            "/shortcut/identity.key", "/.local/share/vantrel", "/shortcut"}) {
        const Reply reply = m_peer->request("GET", target);
        QVERIFY2(reply.status == 403 && !reply.body.contains("PRIVATE"), target);
    }
    QCOMPARE(m_peer->request("GET", "/public.txt").body, QByteArray("public"));
    const QByteArray type = "multipart/form-data; boundary=XyZ";
    QCOMPARE(
        m_peer
            ->request("POST", "/.zephyrin/file_upload",
                form("XyZ", {{"path", ".local/share/vantrel"}, {"size", "2"}, {"name", "x.txt"}, {"file", "hi"}}), type)
            .status,
        403);
    QCOMPARE(
        m_peer
            ->request("POST", "/.zephyrin/new_folder",
                body({{"name", "p"}, {"ipAddress", "127.0.0.1"}, {"folder", "x"}, {"path", ".local/share/vantrel"}}))
            .status,
        403);
    QJsonArray list {QJsonObject {{"isFile", true}, {"data", ".local/share/vantrel/identity.key"}}};
    QCOMPARE(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", list}})).status, 403);
    QVERIFY(QFileInfo(root + "/.local/share/vantrel/identity.key").isFile());
    QVERIFY(!QFileInfo::exists(root + "/.local/share/vantrel/x.txt"));
    deviceData.privateFolder.clear();
}

void TestHostServer::linksInAndOut()
{
    // Inside the root: a folder and a file, and links to them; links to a folder and a file
    // outside it.
    const QString outside = m_peer->dir.path() + "/outside";
    QDir().mkpath(outside);
    QFile secret(outside + "/secret.txt");
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    m_peer->write("Inside/a.txt", "inside a");
    m_peer->write("Inside/b.txt", "inside b");
    const QString &root = m_peer->root;
    QVERIFY(QFile::link(outside, root + "/out"));
    QVERIFY(QFile::link(outside + "/secret.txt", root + "/outfile"));
    QVERIFY(QFile::link(outside + "/gone", root + "/dangling"));
    QVERIFY(QFile::link(root + "/Inside", root + "/in"));
    QVERIFY(QFile::link(root + "/Inside/a.txt", root + "/infile"));
    m_peer->join();
    m_peer->settings()->setAllowDeletion(true);

    // Listing: links that lead out (or nowhere) are left out.
    QStringList listed;
    for (const QJsonValue &entry : json(m_peer->request("GET", "/"))["data"].toArray())
        listed << entry["data"].toString();
    QCOMPARE(listed, QStringList({"Inside", "in", "infile"}));

    // Reads.
    for (const char *target : {"/out", "/out/secret.txt", "/outfile", "/dangling",
             "/.zephyrin/request_file/out/secret.txt", "/.zephyrin/request_file/outfile"}) {
        const Reply reply = m_peer->request("GET", target);
        QVERIFY2(reply.status == 403 && !reply.body.contains("secret"), target);
    }
    QCOMPARE(m_peer->request("GET", "/in/a.txt").body, QByteArray("inside a"));
    QCOMPARE(m_peer->request("GET", "/infile").body, QByteArray("inside a"));
    QCOMPARE(m_peer->request("GET", "/.zephyrin/request_file/in/b.txt").body, QByteArray("inside b"));
    QCOMPARE(json(m_peer->request("GET", "/in"))["status"].toString(), QStringLiteral("directory"));

    // Uploads: not into a folder outside, not onto a link.
    const QByteArray type = "multipart/form-data; boundary=XyZ";
    const auto upload = [&](const QByteArray &path, const QByteArray &name) {
        return m_peer->request("POST", "/.zephyrin/file_upload",
            form("XyZ", {{"path", path}, {"size", "2"}, {"name", name}, {"file", "hi"}}), type);
    };
    QCOMPARE(upload("out", "x.txt").status, 403);
    QCOMPARE(upload("", "dangling").status, 403);
    QCOMPARE(upload("", "outfile").status, 403);
    QCOMPARE(json(upload("in", "up.txt")), QJsonObject({{"success", "file saved!"}}));
    QVERIFY(QFileInfo(root + "/Inside/up.txt").isFile());

    // New folders: not in a folder outside, not over a link.
    const auto newFolder = [&](const QString &path, const QString &name) {
        return m_peer->request("POST", "/.zephyrin/new_folder",
            body({{"name", "p"}, {"ipAddress", "127.0.0.1"}, {"folder", name}, {"path", path}}));
    };
    QCOMPARE(newFolder("out", "x").status, 403);
    QCOMPARE(newFolder("", "dangling").status, 403);
    QCOMPARE(newFolder("", "in").status, 403);
    QCOMPARE(json(newFolder("in", "New"))["message"].toString(), QStringLiteral("created"));
    QVERIFY(QFileInfo(root + "/Inside/New").isDir());

    // Deletes: a path through or to a link that leads out refuses the whole request; a link
    // inside is removed itself, its target kept.
    const auto remove = [&](const QStringList &paths) {
        QJsonArray list;
        for (const QString &p : paths)
            list.append(QJsonObject {{"isFile", true}, {"data", p}});
        return m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", list}}));
    };
    QCOMPARE(remove({"in/b.txt", "out/secret.txt"}).status, 403);
    QCOMPARE(remove({"outfile"}).status, 403);
    QVERIFY(QFileInfo(root + "/Inside/b.txt").isFile()); // nothing deleted before the refusal
    QCOMPARE(json(remove({"infile", "in/b.txt"})), QJsonObject({{"success", "Deleted 2 Files Successfully"}}));
    QVERIFY(!QFileInfo(root + "/infile").isSymLink());
    QVERIFY(QFileInfo(root + "/Inside/a.txt").isFile());
    QVERIFY(!QFileInfo::exists(root + "/Inside/b.txt"));

    QCOMPARE(
        QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList {"secret.txt"});
    QVERIFY(QFileInfo(root + "/outfile").isSymLink());
}

// A local process swaps a link of the root between a folder inside and a folder outside as fast
// as it can, while a member reads through it, uploads into it and deletes through it. Whatever
// moment the swap lands at, nothing outside is read, written or removed.
void TestHostServer::linkSwappedDuringRequests_data()
{
    QTest::addColumn<bool>("pieceByPiece");
    QTest::newRow("openat2 beneath the root") << false;
    QTest::newRow("piece by piece") << true;
}

void TestHostServer::linkSwappedDuringRequests()
{
    QFETCH(bool, pieceByPiece);
    setPieceByPieceResolution(pieceByPiece);
    const QString &root = m_peer->root;
    const QString outside = m_peer->dir.path() + "/outside";
    constexpr int kRounds = 600;
    m_peer->write("inside/f.txt", "inside");
    for (int i = 0; i < kRounds; ++i) {
        m_peer->write(QStringLiteral("inside/d%1.txt").arg(i), "in");
        QFile secret(outside + QStringLiteral("/d%1.txt").arg(i));
        QDir().mkpath(outside);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("outside secret");
    }
    for (const char *name : {"/f.txt", "/only-outside.txt"}) {
        QFile secret(outside + name);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("outside secret");
    }
    const QStringList outsideBefore = QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // The link inside is relative, the one out absolute: both ways a link is written.
    const QByteArray linkPath = QFile::encodeName(root + "/sw");
    const QByteArray nextPath = QFile::encodeName(root + "/.sw-next");
    const QByteArray targets[2] = {"inside", QFile::encodeName(outside)};
    QCOMPARE(::symlink(targets[0].constData(), linkPath.constData()), 0);

    std::atomic<bool> stop {false};
    std::atomic<int> swaps {0};
    std::thread swapper([&] {
        QElapsedTimer clock;
        clock.start();
        for (int n = 1; !stop && n < 50'000'000 && clock.elapsed() < 120000; ++n) {
            ::unlink(nextPath.constData());
            if (::symlink(targets[n % 2].constData(), nextPath.constData()) == 0
                && ::rename(nextPath.constData(), linkPath.constData()) == 0)
                ++swaps;
        }
    });
    const auto joinSwapper = qScopeGuard([&] {
        stop = true;
        swapper.join();
    });

    m_peer->join();
    m_peer->settings()->setAllowDeletion(true);
    const QByteArray type = "multipart/form-data; boundary=XyZ";
    int reads = 0, readEscapes = 0, insideReads = 0, uploads = 0, saved = 0, deletes = 0, deleted = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kRounds && clock.elapsed() < 90000; ++i) {
        for (const char *target : {"/sw/f.txt", "/.zephyrin/request_file/sw/f.txt"}) {
            const Reply read = m_peer->request("GET", target);
            ++reads;
            readEscapes += read.body.contains("outside secret");
            insideReads += read.body == "inside";
        }
        const Reply listed = m_peer->request("GET", "/sw");
        ++reads;
        readEscapes += listed.body.contains("only-outside");
        const QByteArray name = "u" + QByteArray::number(i) + ".txt";
        const Reply upload = m_peer->request("POST", "/.zephyrin/file_upload",
            form("XyZ", {{"path", "sw"}, {"size", "2"}, {"name", name}, {"file", "up"}}), type);
        ++uploads;
        saved += json(upload).value("success").toString() == "file saved!";
        const Reply removed = m_peer->request("POST", "/.zephyrin/delete_file",
            body({{"files",
                QJsonArray {QJsonObject {{"isFile", true}, {"data", QStringLiteral("sw/d%1.txt").arg(i)}}}}}));
        ++deletes;
        deleted += json(removed).value("success").toString().startsWith("Deleted 1");
    }
    stop = true;
    const QStringList outsideAfter = QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QSet<QString> written = QSet<QString>(outsideAfter.begin(), outsideAfter.end());
    QSet<QString> removed = QSet<QString>(outsideBefore.begin(), outsideBefore.end());
    written.subtract(QSet<QString>(outsideBefore.begin(), outsideBefore.end()));
    removed.subtract(QSet<QString>(outsideAfter.begin(), outsideAfter.end()));
    qInfo("%d swaps; reads %d (inside %d, outside %d); uploads %d (saved %d, outside %d); deletes %d (done %d, "
          "outside %d)",
        swaps.load(), reads, insideReads, readEscapes, uploads, saved, int(written.size()), deletes, deleted,
        int(removed.size()));
    // The swap really raced the requests: some went through the link inside.
    QVERIFY(swaps > 1000);
    QVERIFY(insideReads > 0 && saved > 0 && deleted > 0);
    QCOMPARE(readEscapes, 0);
    QCOMPARE(written.values(), QStringList());
    QCOMPARE(removed.values(), QStringList());
}

// An upload under way from 127.0.0.1 to `server`: the head, the form's fields and `sent` bytes of
// a file of `size` bytes; the rest is never sent while the socket lives.
static std::unique_ptr<QTcpSocket> beginUpload(
    const QString &server, const QByteArray &path, const QByteArray &name, qint64 size, qint64 sent)
{
    const QByteArray whole
        = form("XyZ", {{"path", path}, {"size", QByteArray::number(size)}, {"name", name}, {"file", {}}});
    const QByteArray fileHead = "Content-Type: application/octet-stream\r\n\r\n";
    const QByteArray before = whole.left(whole.indexOf(fileHead) + fileHead.size());
    const QByteArray after = whole.mid(before.size());
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress("127.0.0.1"))) return nullptr;
    socket->connectToHost(QHostAddress(server), 5051);
    if (!socket->waitForConnected(5000)) return nullptr;
    socket->write(
        "POST /.zephyrin/file_upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: "
        + QByteArray::number(before.size() + size + after.size()) + "\r\n\r\n" + before + QByteArray(sent, 'b'));
    return socket;
}

static QStringList temporariesIn(const QString &folder)
{
    return QDir(folder).entryList({"*.vantrel-part-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

static QStringList listedNames(const QJsonObject &listing)
{
    QStringList names;
    for (const QJsonValue &entry : listing["data"].toArray())
        names << entry["data"].toString().section('/', -1);
    return names;
}

// While an upload is under way its temporary sits beside the target, but no peer sees it: not in
// the folder's listing, not by its name or through a link to it, not to delete or to upload
// over; and a start meanwhile keeps it, as its upload still owns it.
void TestHostServer::uploadTemporariesStayHidden()
{
    const QString inbox = m_peer->root + "/Inbox";
    m_peer->write("Inbox/kept.txt", "k");
    m_peer->join();
    m_peer->settings()->setAllowDeletion(true);
    const std::unique_ptr<QTcpSocket> upload = beginUpload(kAddress, "Inbox", "big.bin", 1 << 20, 64 * 1024);
    QVERIFY(upload);
    QTRY_COMPARE(temporariesIn(inbox).size(), 1);
    const QString temporary = temporariesIn(inbox)[0];
    QVERIFY(temporary.startsWith(".big.bin.vantrel-part-"));
    QVERIFY(QFile::link(temporary, inbox + "/innocent.bin"));

    QCOMPARE(listedNames(json(m_peer->request("GET", "/Inbox"))), QStringList {"kept.txt"});
    for (const QString &target : {"/Inbox/" + temporary, "/.zephyrin/request_file/Inbox/" + temporary,
             QStringLiteral("/Inbox/innocent.bin"), QStringLiteral("/.zephyrin/request_file/Inbox/innocent.bin")}) {
        const Reply reply = m_peer->request("GET", target);
        QVERIFY2(reply.status == 403 && !reply.body.contains("bbbb"), qPrintable(target));
    }
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/delete_file",
                     body({{"files", QJsonArray {QJsonObject {{"data", "Inbox/" + temporary}}}}}))
                 .status,
        403);
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/file_upload",
                     form("XyZ", {{"path", "Inbox"}, {"size", "2"}, {"name", temporary.toUtf8()}, {"file", "hi"}}),
                     "multipart/form-data; boundary=XyZ")
                 .status,
        403);

    QCOMPARE(removeUploadLeftovers(), 0);
    QCOMPARE(temporariesIn(inbox), QStringList {temporary});
}

// A receiver killed in the middle of an upload leaves its temporary; it stays hidden, and the next
// start removes it, while an upload under way then keeps its own.
void TestHostServer::crashLeftoversGoAtStart()
{
    const QString inbox = m_peer->root + "/Inbox";
    QDir().mkpath(inbox);
    const QString childFolder = m_peer->dir.path() + "/child-private";
    QDir().mkpath(childFolder);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VANTREL_TEST_PRIVATE_FOLDER", childFolder);
    environment.insert("VANTREL_NEARBY", "off");
    child.setProcessEnvironment(environment);
    child.start(VANTREL_TEST_SERVER, {"127.0.0.27", m_peer->root, "127.0.0.1"});
    const auto stopChild = qScopeGuard([&] {
        child.kill();
        child.waitForFinished(5000);
    });
    QVERIFY(child.waitForReadyRead(10000));
    QVERIFY(child.readAllStandardOutput().contains("ready"));
    const std::unique_ptr<QTcpSocket> upload
        = beginUpload("127.0.0.27", "Inbox", "big.bin", qint64(96) << 20, qint64(4) << 20);
    QVERIFY(upload);
    QTRY_VERIFY(temporariesIn(inbox).size() == 1 && QFileInfo(inbox + "/" + temporariesIn(inbox)[0]).size() > 0);
    child.kill();
    QVERIFY(child.waitForFinished(5000));
    const QString leftover = temporariesIn(inbox).value(0);
    QVERIFY(!leftover.isEmpty());

    m_peer->join();
    QVERIFY(!listedNames(json(m_peer->request("GET", "/Inbox"))).contains(leftover));
    QCOMPARE(m_peer->request("GET", "/Inbox/" + leftover).status, 403);

    // This process starts as the killed one would again: with the same folder of its own.
    const std::unique_ptr<QTcpSocket> ours = beginUpload(kAddress, "Inbox", "other.bin", 1 << 20, 1024);
    QVERIFY(ours);
    QTRY_COMPARE(temporariesIn(inbox).size(), 2);
    deviceData.privateFolder = childFolder;
    const auto restoreFolder = qScopeGuard([&] { deviceData.privateFolder = m_peer->platform.documents; });
    QCOMPARE(removeUploadLeftovers(), 1);
    const QStringList left = temporariesIn(inbox);
    QCOMPARE(left.size(), 1);
    QVERIFY(left[0].startsWith(".other.bin.vantrel-part-"));
    // A second start finds nothing more to do.
    QCOMPARE(removeUploadLeftovers(), 0);
}

void TestHostServer::strangersAreRefusedUnread_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("reply");
    for (const char *path : {"/.zephyrin/clipboard", "/.zephyrin/request_file/a.txt", "/a.txt",
             "/.zephyrin/file_upload", "/.zephyrin/delete_file"})
        QTest::newRow(path) << QByteArray(path) << QByteArray();
    QTest::newRow("new_folder") << QByteArray("/.zephyrin/new_folder") << QByteArray(R"({"message":"not part"})");
}

void TestHostServer::strangersAreRefusedUnread()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, reply);
    m_peer->join(); // 127.0.0.1 is in the group; 127.0.0.9 is a stranger
    const int logged = int(m_peer->settings()->errors().size());
    // A 16 MiB body announced, a little of it sent, and not JSON: answered at once, the
    // connection closed without waiting for the rest, nothing logged.
    bool closed = false;
    const Reply refused = m_peer->rawFrom("127.0.0.9",
        "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n" + QByteArray(1000, 'x'), &closed);
    QVERIFY(closed);
    QCOMPARE(refused.status, reply.isEmpty() ? 403 : 200);
    QCOMPARE(refused.body, reply);
    QVERIFY(refused.head.toLower().contains("connection: close"));
    QCOMPARE(int(m_peer->settings()->errors().size()), logged);
}

void TestHostServer::bodyCaps()
{
    // Handshake and control bodies: 64 KiB.
    const QByteArray padding(70 * 1024, ' ');
    const QByteArray knock = body({{"name", "Laptop"}, {"ipAddress", "127.0.0.1"}});
    QCOMPARE(m_peer->postFrom("127.0.0.1", "/.zephyrin/knock_desktop", knock + padding).status, 413);
    QCOMPARE(m_peer->postFrom("127.0.0.1", "/.zephyrin/knock_desktop", knock + QByteArray(1000, ' ')).status, 200);

    // Clipboard texts: up to 1 MiB each, the newest 200 per peer kept.
    m_peer->join();
    const QByteArray big(kMaxClipboardText, 'c');
    QCOMPARE(
        m_peer->request("POST", "/.zephyrin/clipboard", body({{"from", "127.0.0.1"}, {"data", QString(big)}})).body,
        QByteArray("success"));
    QCOMPARE(
        m_peer->request("POST", "/.zephyrin/clipboard", body({{"from", "127.0.0.1"}, {"data", QString(big + "c")}}))
            .status,
        413);
    for (int i = 0; i < IndexProvider::kMaxClipboardEntries + 5; ++i)
        QVERIFY(m_peer->index()->addClipboardData("127.0.0.1", QString::number(i)));
    const QVariantList kept = m_peer->index()->shareGroup()[0]->value("clipboard").toList();
    QCOMPARE(kept.size(), IndexProvider::kMaxClipboardEntries);
    QCOMPARE(kept.first().toMap().value("data").toString(), QStringLiteral("5"));
    QCOMPARE(kept.last().toMap().value("data").toString(), QString::number(IndexProvider::kMaxClipboardEntries + 4));
}

void TestHostServer::uploadToFullDisk()
{
    QCOMPARE(saveFailureReply(QFileDevice::ResourceError), QJsonObject({{"error", "not enough space on the device"}}));
    QCOMPARE(saveFailureReply(QFileDevice::WriteError), QJsonObject({{"error", "error saving file"}}));
    QCOMPARE(saveFailureReply(QFileDevice::WriteError, 100, 4096),
        QJsonObject({{"error", "not enough space on the device"}}));
    QCOMPARE(saveFailureReply(QFileDevice::WriteError, 1 << 30, 4096), QJsonObject({{"error", "error saving file"}}));
    if (geteuid() != 0) QSKIP("a small file system for the full disk needs root");
    const QString small = m_peer->root + "/Small";
    QDir().mkpath(small);
    if (::mount("tmpfs", small.toUtf8().constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("cannot mount a small file system here");
    const auto unmount = qScopeGuard([&] { ::umount(small.toUtf8().constData()); });
    m_peer->join();
    const QByteArray content(512 * 1024, 'x');
    const Reply reply = m_peer->request("POST", "/.zephyrin/file_upload",
        form("XyZ",
            {{"path", "Small"}, {"size", QByteArray::number(content.size())}, {"name", "big.bin"}, {"file", content}}),
        "multipart/form-data; boundary=XyZ");
    QCOMPARE(json(reply), QJsonObject({{"error", "not enough space on the device"}}));
    QCOMPARE(QDir(small).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestHostServer::membersFindRoomDuringAFlood()
{
    m_peer->join("127.0.0.1");
    vantrel::http::Server *server = vantrel::deviceData.server->httpServer();
    vantrel::http::ConnectionLimits limits;
    limits.perAddress = 4;
    limits.strangers = 4;
    server->setConnectionLimits(limits);
    // A stranger holds every connection strangers may have, idle.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 6; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress("127.0.0.9")));
        socket->connectToHost(QHostAddress(kAddress), 5051);
        QVERIFY(socket->waitForConnected(5000));
        flood.push_back(std::move(socket));
    }
    QTRY_COMPARE(server->connectionCount(QHostAddress("127.0.0.9")), 4);
    QVERIFY(server->refusedConnectionCount() >= 2);
    // Another stranger finds no room; the member is served as if nothing happened.
    bool closed = false;
    QCOMPARE(m_peer->rawFrom("127.0.0.8", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &closed, 2000).status, 0);
    QCOMPARE(m_peer->postFrom("127.0.0.1", "/", {}).status, 200);
}

// The value of a header field in a reply head, matched case-insensitively; empty when absent.
static QByteArray fieldOf(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Ranges are asked for by raw requests, so the header fields go out exactly as written here.
// "$modified" stands for the file's own Last-Modified.
void TestHostServer::byteRanges_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");

    const QByteArray digits = "/Documents/digits.txt";
    const QByteArray single = "/.zephyrin/request_file/Documents/digits.txt";
    const QByteArray empty = "/Documents/empty.bin";
    auto row = [](const char *name, const QByteArray &target, const QByteArray &fields, int status,
                   const QByteArray &contentRange, const QByteArray &body, const QByteArray &method = "GET") {
        QTest::newRow(name) << method << target << fields << status << contentRange << body;
    };
    row("no range", digits, "", 200, "", "0123456789");
    row("first-last", digits, "Range: bytes=2-5", 206, "bytes 2-5/10", "2345");
    row("one byte", digits, "Range: bytes=0-0", 206, "bytes 0-0/10", "0");
    row("last past the end", digits, "Range: bytes=7-99", 206, "bytes 7-9/10", "789");
    row("open end", digits, "Range: bytes=4-", 206, "bytes 4-9/10", "456789");
    row("suffix", digits, "Range: bytes=-3", 206, "bytes 7-9/10", "789");
    row("suffix longer than the file", digits, "Range: bytes=-50", 206, "bytes 0-9/10", "0123456789");
    row("unit in capitals", digits, "Range: BYTES=1-2", 206, "bytes 1-2/10", "12");
    row("huge last", digits, "Range: bytes=8-99999999999999999999999999", 206, "bytes 8-9/10", "89");
    row("start at the end", digits, "Range: bytes=10-", 416, "bytes */10", "");
    row("start past the end", digits, "Range: bytes=50-60", 416, "bytes */10", "");
    row("huge start", digits, "Range: bytes=99999999999999999999999999-", 416, "bytes */10", "");
    row("empty suffix", digits, "Range: bytes=-0", 416, "bytes */10", "");
    row("several ranges", digits, "Range: bytes=0-1,4-5", 200, "", "0123456789");
    row("reversed", digits, "Range: bytes=5-2", 200, "", "0123456789");
    row("no dash", digits, "Range: bytes=5", 200, "", "0123456789");
    row("not digits", digits, "Range: bytes=a-b", 200, "", "0123456789");
    row("negative", digits, "Range: bytes=-1-2", 200, "", "0123456789");
    row("other unit", digits, "Range: items=0-1", 200, "", "0123456789");
    row("empty field", digits, "Range: ", 200, "", "0123456789");
    row("0-byte file", empty, "Range: bytes=0-", 416, "bytes */0", "");
    row("0-byte file, suffix", empty, "Range: bytes=-5", 416, "bytes */0", "");
    row("0-byte file, no range", empty, "", 200, "", "");
    row("if-range match", digits, "If-Range: $modified\r\nRange: bytes=2-3", 206, "bytes 2-3/10", "23");
    row("if-range other date", digits, "If-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\nRange: bytes=2-3", 200, "",
        "0123456789");
    row("if-range entity tag", digits, "If-Range: \"abc\"\r\nRange: bytes=2-3", 200, "", "0123456789");
    row("if-range without range", digits, "If-Range: $modified", 200, "", "0123456789");
    row("head", digits, "Range: bytes=2-5", 206, "bytes 2-5/10", "", "HEAD");
    row("request_file", single, "Range: bytes=2-5", 206, "bytes 2-5/10", "2345");
    row("request_file suffix", single, "Range: bytes=-2", 206, "bytes 8-9/10", "89");
    row("request_file 416", single, "Range: bytes=10-", 416, "bytes */10", "");
    row("request_file several", single, "Range: bytes=0-0,2-2", 200, "", "0123456789");
    row("request_file if-range mismatch", single, "If-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\nRange: bytes=2-3", 200,
        "", "0123456789");
}

void TestHostServer::byteRanges()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    m_peer->write("Documents/digits.txt", "0123456789");
    m_peer->write("Documents/empty.bin", "");
    const QString path = m_peer->root + QString::fromUtf8(target).remove("/.zephyrin/request_file");
    const QByteArray modified
        = QLocale::c().toString(QFileInfo(path).lastModified().toUTC(), "ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
    m_peer->join();
    fields.replace("$modified", modified);
    const Reply reply = m_peer->rawFrom("127.0.0.1",
        method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields
            + (fields.isEmpty() ? "" : "\r\n") + "\r\n");
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);
    QCOMPARE(fieldOf(reply.head, "Content-Range"), contentRange);
    if (status == 416) return;
    // Whole or part, a file's reply says it takes ranges, how long it is and which version it is.
    QCOMPARE(fieldOf(reply.head, "Accept-Ranges"), QByteArray("bytes"));
    QCOMPARE(fieldOf(reply.head, "Last-Modified"), modified);
    const qint64 length = status == 206 ? contentRange.mid(6).split('/')[0].split('-')[1].toLongLong()
            - contentRange.mid(6).split('-')[0].toLongLong() + 1
                                        : 10 * !target.contains("empty");
    QCOMPARE(fieldOf(reply.head, "Content-Length").toLongLong(), length);
    if (target.contains("request_file")) QVERIFY(fieldOf(reply.head, "Content-Type").startsWith("text/plain"));
}

void TestHostServer::rangesStillGuarded_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("stranger, file") << "127.0.0.9" << QByteArray("/Documents/a.txt");
    QTest::newRow("stranger, request_file") << "127.0.0.9" << QByteArray("/.zephyrin/request_file/Documents/a.txt");
    QTest::newRow("member, dot dot") << "127.0.0.1" << QByteArray("/../outside.txt");
    QTest::newRow("member, encoded dots") << "127.0.0.1" << QByteArray("/%2e%2e/outside.txt");
    QTest::newRow("member, request_file dots")
        << "127.0.0.1" << QByteArray("/.zephyrin/request_file/Documents/../../outside.txt");
}

void TestHostServer::rangesStillGuarded()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, target);
    QFile outside(m_peer->dir.path() + "/outside.txt");
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.write("secret outside the root");
    outside.close();
    m_peer->write("Documents/a.txt", "member's text");
    m_peer->join();
    const Reply reply = m_peer->rawFrom(
        from, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=0-3\r\n\r\n");
    QCOMPARE(reply.status, 403);
    QVERIFY(reply.body.isEmpty());
    QVERIFY(fieldOf(reply.head, "Content-Range").isEmpty());
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_CLANG_ASAN 1
#endif
#endif
#ifndef VANTREL_CLANG_ASAN
#define VANTREL_CLANG_ASAN 0
#endif

// Resident memory of this process, server and client together.
static qint64 residentBytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toLongLong() * 1024;
    return 0;
}

void TestHostServer::rangeOfAHugeFileStreams()
{
    // A sparse file of 1 GiB and 5 bytes: no disk is used, and every byte must still be sent.
    const qint64 size = (qint64(1) << 30) + 5;
    m_peer->write("Videos/huge.mp4", "");
    {
        QFile huge(m_peer->root + "/Videos/huge.mp4");
        QVERIFY(huge.open(QIODevice::ReadWrite));
        QVERIFY(huge.resize(size));
    }
    m_peer->join();
    QTcpSocket socket;
    socket.setReadBufferSize(1 << 20);
    QVERIFY(socket.bind(QHostAddress("127.0.0.1")));
    socket.connectToHost(QHostAddress(kAddress), 5051);
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /Videos/huge.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=5-\r\n\r\n");
    const qint64 before = residentBytes();
    qint64 peak = before;
    QByteArray head;
    qint64 received = 0;
    QElapsedTimer clock;
    clock.start();
    // The client reads and drops; only what the server holds can grow.
    while (clock.elapsed() < 120000 && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QByteArray piece = socket.readAll();
        if (head.isEmpty() || !head.endsWith("\r\n\r\n")) {
            head += piece;
            const qsizetype split = head.indexOf("\r\n\r\n");
            if (split < 0) continue;
            received += head.size() - split - 4;
            head.truncate(split + 4);
        } else {
            received += piece.size();
        }
        peak = qMax(peak, residentBytes());
    }
    received += socket.readAll().size();
    QVERIFY(head.startsWith("HTTP/1.1 206"));
    QCOMPARE(
        fieldOf(head, "Content-Range"), "bytes 5-" + QByteArray::number(size - 1) + "/" + QByteArray::number(size));
    QCOMPARE(fieldOf(head, "Content-Length").toLongLong(), size - 5);
    QCOMPARE(received, size - 5);
    qInfo() << "resident memory grew by" << (peak - before) / 1024 << "KiB while sending the range";
#if defined(__SANITIZE_ADDRESS__) || VANTREL_CLANG_ASAN
    // The sanitizer keeps freed memory in quarantine (256 MiB by default): resident memory
    // tells nothing here.
#else
    QVERIFY2(peak - before < 64 * 1024 * 1024, QByteArray::number(peak - before).constData());
#endif
}

QTEST_GUILESS_MAIN(TestHostServer)
#include "test_host_server.moc"
