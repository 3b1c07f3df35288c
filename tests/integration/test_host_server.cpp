#include "peer_fixture.h"

#include "utils/functions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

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
    void confinement_data();
    void confinement();
    void newFolder();
    void deleteFiles();
    void uploadReplies();

private:
    QJsonObject json(const Reply &reply) { return QJsonDocument::fromJson(reply.body).object(); }
    QByteArray body(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
    std::unique_ptr<PeerFixture> m_peer;
};

static const QString kAddress = QStringLiteral("127.0.0.21");

void TestHostServer::init()
{
    m_peer = std::make_unique<PeerFixture>(kAddress);
    QVERIFY(deviceData.server && deviceData.server->isListening());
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
    QCOMPARE(deviceData.verificationCodes.value("127.0.0.1"), code);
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

    // The code still matches later; the peer is in the group now.
    QCOMPARE(json(m_peer->request("POST", "/.zephyrin/connect_desktop", body(connect))),
        QJsonObject({{"status", "already"}}));
    QCOMPARE(
        json(m_peer->request("POST", "/.zephyrin/knock_desktop", body(knock))), QJsonObject({{"status", "already"}}));
    QCOMPARE(sheets.count(), 2); // no new code for a member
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
    QCOMPARE(m_peer
                 ->request("POST", "/.zephyrin/new_folder",
                     body({{"name", "p"}, {"ipAddress", "127.0.0.8"}, {"folder", "x"}, {"path", ""}}))
                 .status,
        403);
    m_peer->join();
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
    QCOMPARE(
        json(m_peer->request("POST", "/.zephyrin/delete_file", body({{"files", files({"b.txt", "Folder", "none"})}}))),
        QJsonObject({{"success", "Deleted 3 Files Successfully"}}));
    QVERIFY(!QFile::exists(m_peer->root + "/a.txt"));
    QVERIFY(!QFile::exists(m_peer->root + "/b.txt"));
    QVERIFY(QFile::exists(m_peer->root + "/Folder/c.txt")); // folders stay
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

QTEST_GUILESS_MAIN(TestHostServer)
#include "test_host_server.moc"
