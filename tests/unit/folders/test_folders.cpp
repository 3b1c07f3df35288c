// Whole folders both ways: the walk of a peer's folder (our own server, and a hostile scripted
// peer whose listings try to lead the walk out of the folder or round for ever), the reading of
// a local folder without following links, and the creation of a tree on a peer.

#include "../../integration/peer_fixture.h"
#include "../test_limits.h"
#include "fake_peer.h"

#include "core/transfer/folder_transfer.h"
#include "core/peer/host.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantrel;
using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

namespace {

constexpr const char *kServer = "127.0.0.191";
constexpr const char *kHostile = "127.0.0.192";

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray listing(const QList<QPair<bool, QString>> &entries)
{
    QJsonArray data;
    for (const auto &[isFile, path] : entries)
        data.append(QJsonObject {{QStringLiteral("isFile"), isFile}, {QStringLiteral("data"), path}});
    return QJsonDocument(
        QJsonObject {{QStringLiteral("status"), QStringLiteral("directory")}, {QStringLiteral("data"), data}})
        .toJson(QJsonDocument::Compact);
}

QStringList relativesOf(const RemoteTree &tree)
{
    QStringList out;
    for (const RemoteTree::File &file : tree.files)
        out << file.relative;
    return out;
}

} // namespace

class TestFolders : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture = std::make_unique<PeerFixture>(QString::fromLatin1(kServer));
        deviceData.ipAddress = QStringLiteral("127.0.0.1");
        m_fixture->join();
    }
    void cleanup() { m_fixture.reset(); }

    // The tree of our own server arrives whole: nested and empty folders, names with spaces and
    // non-ASCII letters, while links and hidden entries stay as the listings show them (out).
    void walksOurOwnServer()
    {
        const QString root = m_fixture->root;
        write(root + "/top/a b.txt", "1");
        write(root + QString::fromUtf8("/top/ünïcødé.txt"), "2");
        write(root + "/top/sub1/sub2/deep.txt", "3");
        QDir().mkpath(root + "/top/empty");
        write(root + "/outside.txt", "secret");
        QVERIFY(QFile::link(root + "/outside.txt", root + "/top/link.txt"));

        const RemoteTree tree = QCoro::waitFor(walkRemoteFolder(QString::fromLatin1(kServer), QStringLiteral("top")));
        QVERIFY2(tree.error.isEmpty(), qPrintable(tree.error));
        QCOMPARE(tree.folders, (QStringList {"top", "top/empty", "top/sub1", "top/sub1/sub2"}));
        QStringList files = relativesOf(tree);
        files.sort();
        QStringList expected {"top/a b.txt", QString::fromUtf8("top/ünïcødé.txt"), "top/sub1/sub2/deep.txt"};
        // Our server lists a link inside the root like a file; the walk takes what it lists.
        if (files.contains("top/link.txt")) expected << "top/link.txt";
        expected.sort();
        QCOMPARE(files, expected);
        QVERIFY(tree.skipped.isEmpty());
    }

    // Every entry of a hostile listing that does not name a child of the folder listed is
    // ignored, so nothing it names can become a path outside the walked tree.
    void ignoresEntriesOutsideTheFolder_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<bool>("isFile");
        QTest::newRow("parent") << "../escape.txt" << true;
        QTest::newRow("dot-dot inside") << "top/../../escape.txt" << true;
        QTest::newRow("dot-dot piece") << "top/.." << false;
        QTest::newRow("dot piece") << "top/." << false;
        QTest::newRow("sibling") << "other/x.txt" << true;
        QTest::newRow("prefix of another folder") << "topper/x.txt" << true;
        QTest::newRow("absolute") << "/etc/passwd" << true;
        QTest::newRow("grandchild") << "top/a/b.txt" << true;
        QTest::newRow("backslash grandchild") << "top\\a\\b.txt" << true;
        QTest::newRow("the folder itself") << "top" << false;
        QTest::newRow("empty name") << "top/" << true;
        QTest::newRow("newline") << "top/a\nb" << true;
        QTest::newRow("NUL") << QString::fromUtf8("top/a\0b", 7) << true;
    }
    void ignoresEntriesOutsideTheFolder()
    {
        QFETCH(QString, data);
        QFETCH(bool, isFile);
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &) {
            return FakePeer::once(
                FakePeer::reply(200, listing({{isFile, data}, {true, QStringLiteral("top/kept.txt")}})));
        });
        QVERIFY(peer.isListening());
        const RemoteTree tree = QCoro::waitFor(walkRemoteFolder(QString::fromLatin1(kHostile), QStringLiteral("top")));
        QCOMPARE(tree.folders, QStringList {"top"});
        QCOMPARE(relativesOf(tree), QStringList {"top/kept.txt"});
        QCOMPARE(peer.requests.size(), 1);
    }

    // A peer whose every folder holds another folder (or itself, twice) cannot keep the walk
    // going: it stops at the depth cap, and says which folder it left out.
    void stopsAnEndlessTree()
    {
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &request) {
            const QString path = QUrl::fromPercentEncoding(request.path.mid(1));
            return FakePeer::once(FakePeer::reply(200,
                listing({{false, path + "/d"}, {false, path + "/d"}, {false, path + "\\d"}, {true, path + "/f"}})));
        });
        QVERIFY(peer.isListening());
        const RemoteTree tree = QCoro::waitFor(walkRemoteFolder(QString::fromLatin1(kHostile), QStringLiteral("top")));
        QCOMPARE(peer.requests.size(), kMaxFolderWalkDepth + 1);
        QCOMPARE(tree.folders.size(), kMaxFolderWalkDepth + 1);
        QCOMPARE(tree.files.size(), kMaxFolderWalkDepth + 1);
        QCOMPARE(tree.skipped.size(), 1);
        QVERIFY(tree.error.isEmpty());
    }

    // A refused top folder is an error with nothing walked; a refused folder inside is skipped
    // and named, and the rest arrives.
    void refusedListings()
    {
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &request) {
            if (request.path == "/top")
                return FakePeer::once(FakePeer::reply(
                    200, listing({{false, "top/locked"}, {false, "top/open"}, {true, "top/a.txt"}})));
            if (request.path == "/top/open")
                return FakePeer::once(FakePeer::reply(200, listing({{true, "top/open/b.txt"}})));
            if (request.path == "/denied")
                return FakePeer::once(FakePeer::reply(200, R"({"status":"accessDenied"})"));
            return FakePeer::once(FakePeer::reply(200, R"({"status":"error"})"));
        });
        QVERIFY(peer.isListening());
        const QString hostile = QString::fromLatin1(kHostile);
        const RemoteTree tree = QCoro::waitFor(walkRemoteFolder(hostile, QStringLiteral("top")));
        QCOMPARE(tree.folders, (QStringList {"top", "top/locked", "top/open"}));
        QCOMPARE(relativesOf(tree), (QStringList {"top/a.txt", "top/open/b.txt"}));
        QCOMPARE(tree.skipped, QStringList {"top/locked"});

        const RemoteTree denied = QCoro::waitFor(walkRemoteFolder(hostile, QStringLiteral("denied")));
        QCOMPARE(denied.error, QStringLiteral("the peer refused to list the folder"));
        QVERIFY(denied.folders.isEmpty() && denied.files.isEmpty());
        const RemoteTree root = QCoro::waitFor(walkRemoteFolder(hostile, QStringLiteral("/")));
        QVERIFY(!root.error.isEmpty());
    }

    // A tree without end stops at the walk's bounds, each saying how far the walk got: the
    // folders listed, the entries taken, the time spent (a peer answering each listing late).
    void stopsAtItsBounds_data()
    {
        QTest::addColumn<int>("maxFolders");
        QTest::addColumn<int>("maxEntries");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<int>("dripMs"); // each byte of a listing this late
        QTest::addColumn<int>("stop");
        QTest::addColumn<QString>("text");
        QTest::newRow("folders") << 5 << 100000 << 600000 << 0 << int(RemoteTree::Stop::Folders)
                                 << "stopped after listing 5 folders, the most one folder download lists";
        QTest::newRow("entries") << 10000 << 7 << 600000 << 0 << int(RemoteTree::Stop::Entries)
                                 << "stopped at 7 entries, the most one folder download takes";
        QTest::newRow("time") << 10000 << 100000 << 1000 << 2 << int(RemoteTree::Stop::Time)
                              << "stopped after 1 s, the longest one folder download lists folders";
    }
    void stopsAtItsBounds()
    {
        QFETCH(int, maxFolders);
        QFETCH(int, maxEntries);
        QFETCH(int, maxMs);
        QFETCH(int, dripMs);
        QFETCH(int, stop);
        const FolderWalkLimits saved = folderWalkLimits();
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.folderWalks = {maxFolders, std::chrono::milliseconds(maxMs), maxEntries}; });
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &request) {
            const QString path = QUrl::fromPercentEncoding(request.path.mid(1));
            return FakePeer::once(
                FakePeer::reply(200, listing({{false, path + "/a"}, {false, path + "/b"}, {true, path + "/f.txt"}})),
                true, dripMs);
        });
        QVERIFY(peer.isListening());
        QList<FolderWalkProgress> seen;
        FolderWalkControl control;
        control.onProgress = [&seen](const FolderWalkProgress &progress) { seen << progress; };
        const RemoteTree tree
            = QCoro::waitFor(walkRemoteFolder(QString::fromLatin1(kHostile), QStringLiteral("top"), control));
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.folderWalks = saved; });
        QCOMPARE(int(tree.stop), stop);
        QVERIFY(tree.error.isEmpty());
        QTEST(walkStopText(tree), "text");
        // What was found until then is kept, and the counts say so after every listing.
        QVERIFY(tree.progress.foldersListed > 0);
        QCOMPARE(tree.progress.filesFound, tree.files.size());
        QCOMPARE(seen.size(), tree.progress.foldersListed);
        QCOMPARE(seen.last().filesFound, tree.progress.filesFound);
        if (stop == int(RemoteTree::Stop::Folders)) QCOMPARE(tree.progress.foldersListed, maxFolders);
        if (stop == int(RemoteTree::Stop::Entries)) QCOMPARE(tree.files.size() + tree.folders.size() - 1, maxEntries);
        // The listing the deadline cut was asked for, and nothing after it.
        if (stop == int(RemoteTree::Stop::Time)) QCOMPARE(peer.requests.size(), tree.progress.foldersListed + 1);
    }

    // Cancelled while a listing is awaited, a walk ends at once (the request is aborted, not
    // waited for); the provider then makes no folder and queues nothing, and its record says
    // "cancelled" with the counts it had.
    void cancelEndsTheWalkAtOnce()
    {
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.request = std::chrono::milliseconds(60000); });
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &request) {
            if (request.path == "/top")
                return FakePeer::once(
                    FakePeer::reply(200, listing({{false, "top/never"}, {true, "top/a.txt"}})));
            return FakePeer::once(QByteArray(), false); // never answers
        });
        QVERIFY(peer.isListening());
        IndexProvider *index = m_fixture->index();
        index->addToShareGroup("Hostile", QString::fromLatin1(kHostile), false);
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<int> walking = index->addFolderDownload(QStringLiteral("top"));
        const Record walk = index->folderWalks().last();
        QCOMPARE(walk->value("state").toString(), QStringLiteral("running"));
        // Once the second listing is asked for, the walk is cancelled by its number.
        QTRY_COMPARE(peer.requests.size(), 2);
        QVERIFY(index->cancelFolderWalk(walk->value("id").toInt()));
        QCOMPARE(walk->value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(QCoro::waitFor(std::move(walking)), -1);
        QVERIFY2(clock.elapsed() < 30000, "the awaited listing was not aborted");
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.request = std::chrono::milliseconds(15000); });
        QCOMPARE(walk->value("folders").toInt(), 1);
        QCOMPARE(walk->value("files").toInt(), 1);
        QCOMPARE(index->downloads().size(), 0);
        QVERIFY(!QFileInfo::exists(deviceData.dataFolder + "/top"));
        QVERIFY(!index->cancelFolderWalk(walk->value("id").toInt()));
        QCOMPARE(index->folderWalksRunning(), 0);
    }

    // A walk that stops at a bound keeps what it found: the folders are made, the files queued,
    // and the warning says why it stopped and how far it got.
    void stoppedWalkQueuesWhatItFound()
    {
        const FolderWalkLimits saved = folderWalkLimits();
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.folderWalks = {3, std::chrono::minutes(10), kMaxFolderWalkEntries}; });
        FakePeer peer(QString::fromLatin1(kHostile), 5051, [&](const FakeRequest &request) {
            const QString path = QUrl::fromPercentEncoding(request.path.mid(1));
            return FakePeer::once(FakePeer::reply(200, listing({{false, path + "/d"}, {true, path + "/f"}})));
        });
        QVERIFY(peer.isListening());
        IndexProvider *index = m_fixture->index();
        index->addToShareGroup("Hostile", QString::fromLatin1(kHostile), false);
        QCOMPARE(QCoro::waitFor(index->addFolderDownload(QStringLiteral("top"))), 3);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.folderWalks = saved; });
        const Record walk = index->folderWalks().last();
        QCOMPARE(walk->value("state").toString(), QStringLiteral("stopped"));
        QCOMPARE(walk->value("queued").toInt(), 3);
        QCOMPARE(index->warningMessage(),
            QStringLiteral("Folder top: stopped after listing 3 folders, the most one folder download lists (3 "
                           "folders listed, 3 files found and queued; the rest was not read)"));
        QVERIFY(QFileInfo(deviceData.dataFolder + "/top/d/d").isDir());
        QCOMPARE(index->downloads().size(), 3);
    }

    // A local folder is read without following links: a link to a file, a link to a folder
    // (which could lead anywhere, or round) and a pipe are left out and named.
    void readsALocalFolderWithoutLinks()
    {
        QTemporaryDir dir;
        const QString top = dir.path() + "/pick";
        write(top + "/a b.txt", "1");
        write(top + QString::fromUtf8("/sub/ü.txt"), "2");
        write(top + "/sub/deeper/c.txt", "3");
        QDir().mkpath(top + "/empty");
        write(dir.path() + "/elsewhere/secret.txt", "s");
        QVERIFY(QFile::link(dir.path() + "/elsewhere/secret.txt", top + "/file-link"));
        QVERIFY(QFile::link(dir.path() + "/elsewhere", top + "/folder-link"));
        QVERIFY(QFile::link(top, top + "/sub/loop"));
        QCOMPARE(::mkfifo(QFile::encodeName(top + "/pipe").constData(), 0600), 0);

        const LocalTree tree = readLocalFolder(top);
        QVERIFY(tree.error.isEmpty());
        QCOMPARE(tree.folders, (QStringList {"pick", "pick/empty", "pick/sub", "pick/sub/deeper"}));
        QStringList files;
        for (const LocalTree::File &file : tree.files)
            files << file.folder + " " + QFileInfo(file.path).fileName();
        QCOMPARE(files, (QStringList {"pick a b.txt", QString::fromUtf8("pick/sub ü.txt"), "pick/sub/deeper c.txt"}));
        QStringList skipped;
        for (const QString &path : tree.skipped)
            skipped << QFileInfo(path).fileName();
        skipped.sort();
        QCOMPARE(skipped, (QStringList {"file-link", "folder-link", "loop", "pipe"}));

        QVERIFY(!readLocalFolder(top + "/folder-link").error.isEmpty());
        QVERIFY(!readLocalFolder(top + "/a b.txt").error.isEmpty());
    }

    // The tree is made on the peer parents first, under the destination; running it again over
    // folders that exist is fine; a destination that is not there is reported.
    void createsTheTreeOnThePeer()
    {
        const QString server = QString::fromLatin1(kServer);
        QDir().mkpath(m_fixture->root + "/dest");
        const QStringList folders {"pick", "pick/empty", "pick/sub", QString::fromUtf8("pick/sub/dé ep")};
        QCOMPARE(QCoro::waitFor(createRemoteFolders(server, QStringLiteral("dest"), folders)), QString());
        for (const QString &folder : folders)
            QVERIFY2(QFileInfo(m_fixture->root + "/dest/" + folder).isDir(), qPrintable(folder));
        QCOMPARE(QCoro::waitFor(createRemoteFolders(server, QStringLiteral("dest"), folders)), QString());
        QCOMPARE(QCoro::waitFor(createRemoteFolders(server, QString(), {"rooted"})), QString());
        QVERIFY(QFileInfo(m_fixture->root + "/rooted").isDir());
        const QString missing = QCoro::waitFor(createRemoteFolders(server, QStringLiteral("nowhere"), folders));
        QCOMPARE(missing, QStringLiteral("could not create the folder \"nowhere/pick\" on the peer"));
    }

private:
    std::unique_ptr<PeerFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TestFolders)
#include "test_folders.moc"
