#include "peer_fixture.h"

#include "core/functions.h"
#include "app/state/open_file.h"
#include "fake_peer.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

using namespace vantrel;

// Which screen a file opens in, and how a remote file reaches another application.
class TestOpenFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void copyPath_data();
    void copyPath();
    void displayName_data();
    void displayName();
    void inApp_data();
    void inApp();
    void savedFiles();
    void networkFileFetchedAgainWhenChanged();
    void openWithFolderIsPrivate_data();
    void openWithFolderIsPrivate();
    void sameNamesFetchedApart();
    void failedFetchOpensNothing_data();
    void failedFetchOpensNothing();

private:
    bool run(QCoro::Task<bool> task, bool *result)
    {
        *result = QCoro::waitFor(std::move(task));
        return true;
    }
    QString errorShown() const { return m_peer->index()->errorMessage(); }
    std::unique_ptr<PeerFixture> m_peer;
    QStringList m_warnings;
};

static const QString kAddress = QStringLiteral("127.0.0.61");

void TestOpenFile::init()
{
    m_peer = std::make_unique<PeerFixture>(kAddress);
    m_peer->platform.temporary = m_peer->dir.path() + "/tmp";
    m_peer->platform.cache = m_peer->dir.path() + "/cache";
    m_peer->join();
    m_peer->index()->addToShareGroup("Server", kAddress, false); // the share we browse
    m_warnings.clear();
    QObject::connect(m_peer->index(), &IndexProvider::changed, m_peer->index(), [this] {
        const QString warning = m_peer->index()->warningMessage();
        if (!warning.isEmpty() && (m_warnings.isEmpty() || m_warnings.last() != warning)) m_warnings << warning;
    });
}

void TestOpenFile::cleanup()
{
    m_peer.reset();
}

void TestOpenFile::copyPath_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("copy"); // below the user's cache folder; "" for none
    QTest::newRow("top") << "http://192.168.1.5:5051/a.txt"
                         << "/open-with/192.168.1.5/a.txt";
    QTest::newRow("folder") << "http://192.168.1.5:5051/Documents/Work/a.txt"
                            << "/open-with/192.168.1.5/Documents/Work/a.txt";
    QTest::newRow("another peer") << "http://192.168.1.6:5051/Documents/Work/a.txt"
                                  << "/open-with/192.168.1.6/Documents/Work/a.txt";
    QTest::newRow("encoded") << "http://192.168.1.5:5051/My%20Docs/clip%20one.mp4"
                             << "/open-with/192.168.1.5/My Docs/clip one.mp4";
    QTest::newRow("backslash") << "http://192.168.1.5:5051/Docs%5Ca.txt"
                               << "/open-with/192.168.1.5/Docs/a.txt";
    QTest::newRow("other port") << "http://192.168.1.5:8080/a.txt"
                                << "/open-with/192.168.1.5_8080/a.txt";
    QTest::newRow("dot dot") << "http://192.168.1.5:5051/Docs/%2e%2e/%2e%2e/%2e%2e/x"
                             << "";
    QTest::newRow("encoded backslash dots") << "http://192.168.1.5:5051/Docs/..%5c..%5cx"
                                            << "";
    QTest::newRow("a folder") << "http://192.168.1.5:5051/Docs/"
                              << "";
    QTest::newRow("no path") << "http://192.168.1.5:5051"
                             << "";
    QTest::newRow("not http") << "file:///etc/passwd"
                              << "";
}

void TestOpenFile::copyPath()
{
    QFETCH(QString, url);
    QFETCH(QString, copy);
    const std::optional<QString> path = networkCopyPath(QUrl(url));
    if (copy.isEmpty()) {
        QVERIFY2(!path, qPrintable(path.value_or(QString())));
        return;
    }
    QVERIFY(path);
    QCOMPARE(*path, m_peer->platform.cache + copy);
}

void TestOpenFile::displayName_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::newRow("url") << "http://127.0.0.1:5051/Documents/clip%20one.mp4"
                         << "clip one.mp4";
    QTest::newRow("file url") << "file:///home/al/data/photo.png"
                              << "photo.png";
    QTest::newRow("path") << "/home/al/data/photo.png"
                          << "photo.png";
    QTest::newRow("windows path") << "C:\\Users\\al\\clip.mp4"
                                  << "clip.mp4";
}

void TestOpenFile::displayName()
{
    QFETCH(QString, source);
    QFETCH(QString, name);
    QCOMPARE(displayNameOf(source), name);
}

void TestOpenFile::inApp_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("error");
    QTest::newRow("video, any case") << "Videos/clip one.MP4"
                                     << "VideoPlayerScreen"
                                     << "";
    QTest::newRow("image") << "photo.png"
                           << "PhotoViewScreen"
                           << "";
    QTest::newRow("song") << "Music/song.mp3"
                          << ""
                          << "Unable to open File in app, try another app";
    QTest::newRow("document") << "report.pdf"
                              << ""
                              << "Unable to open File in app, try another app";
}

void TestOpenFile::inApp()
{
    QFETCH(QString, path);
    QFETCH(QString, screen);
    QFETCH(QString, error);
    QSignalSpy navigation(m_peer->context.get(), &AppContext::navigationRequested);
    openFileInApp(path, getFileType(path.section(u'.', -1)));
    QCOMPARE(errorShown(), error);
    if (screen.isEmpty()) {
        QCOMPARE(navigation.count(), 0);
        return;
    }
    QCOMPARE(navigation.count(), 1);
    QCOMPARE(navigation[0][1].toString(), screen);
    const QString url = navigation[0][2].toMap().value("source").toString();
    QCOMPARE(url, "http://" + kAddress + ":5051/" + QString::fromUtf8(QUrl::toPercentEncoding(path, "/")));
    // The URL is the server's own path for the file.
    m_peer->write(path, "bytes");
    QCOMPARE(m_peer->request("GET", QUrl(url).path(QUrl::FullyEncoded)).body, QByteArray("bytes"));

    // Without a share there is nothing to open.
    m_peer->index()->setCurrentShare({});
    openFileInApp(path, "video");
    QCOMPARE(errorShown(), QStringLiteral("an error occurred, try another app"));
}

void TestOpenFile::savedFiles()
{
    QSignalSpy navigation(m_peer->context.get(), &AppContext::navigationRequested);
    QSignalSpy toasts(m_peer->context.get(), &AppContext::toastRequested);
    const QString saved = deviceData.dataFolder + "/clip.mp4";
    QFile(saved).open(QIODevice::WriteOnly);

    openSavedFile("clip.mp4", "video");
    QCOMPARE(navigation.count(), 1);
    QCOMPARE(navigation[0][1].toString(), QStringLiteral("VideoPlayerScreen"));
    QCOMPARE(navigation[0][2].toMap().value("source").toString(), QUrl::fromLocalFile(saved).toString());
    openSavedFile("notes.txt", "document");
    QCOMPARE(navigation.count(), 1);
    QCOMPARE(toasts.count(), 1);
    QCOMPARE(toasts[0][0].toString(), QStringLiteral("Unable to open File in app, try another app"));
    QCOMPARE(toasts[0][1].toBool(), true);

    // With another application: handed over, then "opening...", a good-news toast.
    openSavedFile("clip.mp4", "video", false);
    QTRY_COMPARE(toasts.count(), 2);
    QCOMPARE(m_peer->platform.opened, QStringList {saved});
    QCOMPARE(toasts[1][0].toString(), QStringLiteral("opening..."));
    QCOMPARE(toasts[1][1].toBool(), false);
    // Nothing there: nothing handed over, the toast all the same; a refusal shows nothing more.
    openSavedFile("gone.mp4", "video", false);
    QTRY_COMPARE(toasts.count(), 3);
    QCOMPARE(m_peer->platform.opened.size(), 1);
    m_peer->platform.openError = "no application";
    QCoro::waitFor(openFile(saved));
    QCOMPARE(m_peer->platform.opened.size(), 2);
    QCOMPARE(toasts.count(), 3);
    QCOMPARE(errorShown(), QString());
}

void TestOpenFile::networkFileFetchedAgainWhenChanged()
{
    const QByteArray content(3 << 20, 'v'); // several progress steps
    m_peer->write("Videos/clip.mp4", content);
    const QString url = peerFileUrl(kAddress, "Videos/clip.mp4");
    QVERIFY(QCoro::waitFor(openNetworkFile(url, "clip.mp4")));
    const QString copy = m_peer->platform.cache + "/open-with/" + kAddress + "/Videos/clip.mp4";
    QCOMPARE(m_peer->platform.opened, QStringList {copy});
    QFile fetched(copy);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QCOMPARE(fetched.readAll(), content);
    fetched.close();
    QVERIFY2(m_warnings.size() >= 2, qPrintable(m_warnings.join(" / ")));
    QVERIFY(QRegularExpression(R"(^preparing to open file clip\.mp4 \(\d+\)%$)").match(m_warnings.first()).hasMatch());
    QCOMPARE(m_warnings.last(), QStringLiteral("opening (clip.mp4)..."));
    QCOMPARE(m_peer->index()->warningMessage(), QString());
    // Only this user may look into the folder of copies.
    QCOMPARE(QFileInfo(m_peer->platform.cache + "/open-with").permissions() & 0x0077, QFileDevice::Permissions());

    // Unchanged on the peer: the copy is opened as it is, without fetching it again.
    m_warnings.clear();
    QVERIFY(QCoro::waitFor(openNetworkFile(url, "clip.mp4")));
    QCOMPARE(m_peer->platform.opened, QStringList({copy, copy}));
    QCOMPARE(m_warnings, QStringList {"opening (clip.mp4)..."});

    // Changed on the peer (another date): fetched again, into the same copy.
    m_peer->write("Videos/clip.mp4", "a new cut");
    QFile changed(m_peer->root + "/Videos/clip.mp4");
    QVERIFY(changed.open(QIODevice::ReadWrite));
    QVERIFY(changed.setFileTime(QDateTime::currentDateTimeUtc().addDays(1), QFileDevice::FileModificationTime));
    changed.close();
    QVERIFY(QCoro::waitFor(openNetworkFile(url, "clip.mp4")));
    QCOMPARE(m_peer->platform.opened.size(), 3);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QCOMPARE(fetched.readAll(), QByteArray("a new cut"));
    fetched.close();

    // Gone from the peer: nothing is opened, not even the copy left from before.
    QFile::remove(m_peer->root + "/Videos/clip.mp4");
    QVERIFY(!QCoro::waitFor(openNetworkFile(url, "clip.mp4")));
    QCOMPARE(m_peer->platform.opened.size(), 3);
    QCOMPARE(errorShown(), QStringLiteral("an error occurred, try another app"));
}

// The folder of copies is this user's own: made 0700, and refused (nothing fetched, nothing
// opened) when it or the folder above it is a link or another user's. A folder of ours that
// others could read is made private.
void TestOpenFile::openWithFolderIsPrivate_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("opened");
    QTest::newRow("not there yet") << "none" << true;
    QTest::newRow("ours, readable by others") << "open" << true;
    QTest::newRow("a link to a folder of ours") << "link" << false;
    QTest::newRow("a file") << "file" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("the folder above another user's") << "foreign parent" << false;
}

void TestOpenFile::openWithFolderIsPrivate()
{
    QFETCH(QString, setup);
    QFETCH(bool, opened);
    const QString cache = m_peer->platform.cache;
    const QString folder = cache + "/open-with";
    const QString elsewhere = m_peer->dir.path() + "/elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(cache));
    const auto chownTo = [](const QString &path, uid_t uid) { return ::chown(QFile::encodeName(path), uid, uid) == 0; };
    if (setup == "open") {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
    } else if (setup == "link") {
        QVERIFY(QFile::link(elsewhere, folder));
    } else if (setup == "file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (setup == "foreign" || setup == "foreign parent") {
        QVERIFY(QDir().mkpath(folder));
        // Only root can give a folder away.
        if (!chownTo(setup == "foreign" ? folder : cache, 65534)) QSKIP("needs root to make a folder another user's");
    }
    m_peer->write("notes.txt", "peer's notes");
    const bool result = QCoro::waitFor(openNetworkFile(peerFileUrl(kAddress, "notes.txt"), "notes.txt"));
    if (setup.startsWith("foreign")) chownTo(setup == "foreign" ? folder : cache, ::geteuid());
    QCOMPARE(result, opened);
    QCOMPARE(m_peer->platform.opened.size(), opened ? 1 : 0);
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (opened) {
        QVERIFY(m_peer->platform.opened.first().startsWith(folder + "/"));
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    } else {
        QCOMPARE(errorShown(), QStringLiteral("an error occurred, try another app"));
    }
}

void TestOpenFile::sameNamesFetchedApart()
{
    m_peer->write("Work/notes.txt", "work notes");
    m_peer->write("Home/notes.txt", "home notes");
    QVERIFY(QCoro::waitFor(openNetworkFile(peerFileUrl(kAddress, "Work/notes.txt"), "notes.txt")));
    QVERIFY(QCoro::waitFor(openNetworkFile(peerFileUrl(kAddress, "Home/notes.txt"), "notes.txt")));
    QCOMPARE(m_peer->platform.opened.size(), 2);
    QVERIFY(m_peer->platform.opened[0] != m_peer->platform.opened[1]);
    QStringList contents;
    for (const QString &path : std::as_const(m_peer->platform.opened)) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        contents << QString::fromUtf8(file.readAll());
    }
    QCOMPARE(contents, QStringList({"work notes", "home notes"}));
}

void TestOpenFile::failedFetchOpensNothing_data()
{
    QTest::addColumn<QByteArray>("reply"); // what a peer of another address answers; empty: our own 404
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("cut") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(5000, 'x'));
    QTest::newRow("server error") << QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
}

void TestOpenFile::failedFetchOpensNothing()
{
    QFETCH(QByteArray, reply);
    QString url = peerFileUrl(kAddress, "Videos/none.mp4");
    // A peer that answers once with the scripted bytes and hangs up.
    vantrel::test::FakePeer peer("127.0.0.62", [reply](const vantrel::test::FakeRequest &) {
        return vantrel::test::FakePeer::closing(reply);
    });
    if (!reply.isEmpty()) {
        QVERIFY(peer.listen(5051));
        url = peerFileUrl("127.0.0.62", "Videos/none.mp4");
    }
    QVERIFY(!QCoro::waitFor(openNetworkFile(url, "none.mp4")));
    QCOMPARE(m_peer->platform.opened, QStringList());
    QCOMPARE(errorShown(), QStringLiteral("an error occurred, try another app"));
    QCOMPARE(m_peer->index()->warningMessage(), QString());
    // Nothing is left that a later open could take for the file, not even a part.
    const std::optional<QString> copy = networkCopyPath(QUrl(url));
    QVERIFY(copy);
    QVERIFY(!QFileInfo::exists(*copy));
    QCOMPARE(QDir(QFileInfo(*copy).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(TestOpenFile)
#include "test_open_file.moc"
