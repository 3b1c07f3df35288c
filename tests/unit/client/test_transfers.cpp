// The download and upload queues and the received-file collector, against our own server and
// scripted peers on loopback.

#include "client_fixture.h"
#include "../test_limits.h"
#include "fake_peer.h"

#include "core/transfer/download.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

using namespace vantrel;
using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

namespace {

// The records the transfers were queued from, in the queue's order.
QList<Record> entriesOf(const QList<Transfer> &transfers)
{
    QList<Record> entries;
    for (const Transfer &transfer : transfers)
        entries.append(transfer->entry());
    return entries;
}

Record entry(const QString &data)
{
    return std::make_shared<QVariantMap>(QVariantMap {{"isFile", true}, {"data", data}});
}

Record upload(const QString &file, const QString &ip, const QString &path = QString())
{
    return std::make_shared<QVariantMap>(
        QVariantMap {{"file", file}, {"ipAddress", ip}, {"deviceName", QStringLiteral("Peer")}, {"path", path}});
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (char &c : bytes)
        c = char(rng.generate());
    return bytes;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Paths of the scripted download peer and what each answers.
FakePeer::Answer downloadScript(const FakeRequest &request)
{
    const QByteArray path = request.path;
    if (path == "/ok.txt") return FakePeer::once(FakePeer::reply(200, "fine"));
    if (path == "/forbidden.txt") return FakePeer::once(FakePeer::reply(403, ""));
    if (path == "/missing.txt") return FakePeer::once(FakePeer::reply(404, "File not found"));
    if (path == "/broken.txt") return FakePeer::once(FakePeer::reply(500, "boom"));
    if (path == "/moved.txt") return FakePeer::once(FakePeer::reply(302, "", "Location: http://127.0.0.42:5051/ok.txt\r\n"));
    if (path == "/cut.txt") return FakePeer::once("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b");
    if (path == "/stall.txt") return FakePeer::once("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nten bytes.", false);
    if (path == "/half-head.txt") return FakePeer::once("HTTP/1.1 200 OK\r\nContent-Len", false);
    // The listing statuses our server answers in place of a file.
    if (path == "/nothing.txt") return FakePeer::once(FakePeer::reply(200, R"({"status":"error"})"));
    if (path == "/denied.txt") return FakePeer::once(FakePeer::reply(200, R"({"status":"accessDenied"})"));
    if (path == "/folder.txt") return FakePeer::once(FakePeer::reply(200, R"({"data":[],"status":"directory"})"));
    if (path == "/unsized-status.txt")
        return FakePeer::once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n{\"status\":\"error\"}\r\n0\r\n\r\n");
    // Chunk sizes a lenient client read as the end of an empty body.
    if (path == "/bad-chunk.txt")
        return FakePeer::once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
    if (path == "/negative-chunk.txt")
        return FakePeer::once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc\r\n0\r\n\r\n");
    if (path == "/long-trailer.txt")
        return FakePeer::once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Pad: " + QByteArray(70000, 'p')
            + "\r\n\r\n");
    if (path == "/cut-chunks.txt") return FakePeer::once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc");
    if (path == "/huge.txt") return FakePeer::once("HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nabc", false);
    return FakePeer::once(FakePeer::reply(404, ""));
}

// A peer that greets every connection with a 200 head and then a body of its own pace: one
// byte every `dripMs` (never more than `maxBytes`), or as fast as the socket takes it up to
// maxBytes (in well-formed chunks when `chunked`), then the end of the connection.
void pace(FakePeer &peer, const QByteArray &head, int dripMs, qint64 maxBytes, bool chunked = false)
{
    using Step = FakePeer::Step;
    peer.setGreeting(dripMs > 0
            ? FakePeer::Answer {Step::write(head), Step::drip(QByteArray(maxBytes, 'x'), dripMs), Step::hold()}
            : FakePeer::Answer {Step::write(head), Step::flood(QByteArray(256 * 1024, 'y'), maxBytes, chunked)});
}

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(30000); });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = {}; });
    }

    // Queued in order, run in order, each into the data folder; progress follows the running one.
    void downloadsRunInOrder()
    {
        ClientFixture f;
        f.join();
        f.index()->addToShareGroup("Server", kServer, true);
        f.index()->handleStreams();
        const QByteArray big = randomBytes(3 << 20);
        f.write("big.bin", big);
        f.write("sub dir/a #1.txt", "first");
        f.write("b.txt", "second");

        QStringList successes;
        connect(f.index(), &IndexProvider::changed, this, [&] {
            if (!f.index()->successMessage().isEmpty() && !successes.contains(f.index()->successMessage()))
                successes << f.index()->successMessage();
        });
        QList<int> progress;
        connect(f.index(), &IndexProvider::changed, this, [&] {
            const int p = f.index()->downloadProgress().value("progress", -1).toInt();
            if (f.index()->downloadProgress().value("name") == QLatin1String("big.bin")
                && (progress.isEmpty() || progress.last() != p))
                progress << p;
        });
        const QList<Record> records {entry("big.bin"), entry("sub dir/a #1.txt"), entry("b.txt")};
        for (const Record &r : records)
            f.index()->addDownload(r);
        QCOMPARE(f.index()->successMessage(), QStringLiteral("Added b.txt to the download queue"));
        QCOMPARE(successes.size(), 3);
        QCOMPARE(f.index()->downloads()[0]->value("from").toString(), QStringLiteral("Server"));
        QCOMPARE(f.index()->downloads()[0]->value("ipAddress").toString(), QString::fromLatin1(kServer));

        QTRY_COMPARE(f.index()->downloadsDone().size(), 3);
        QCOMPARE(entriesOf(f.index()->downloadsDone()), records);
        QCOMPARE(f.index()->downloadIndex(), 3);
        QCOMPARE(contents(deviceData.dataFolder + "/big.bin"), big);
        QCOMPARE(contents(deviceData.dataFolder + "/a #1.txt"), QByteArray("first"));
        QCOMPARE(contents(deviceData.dataFolder + "/b.txt"), QByteArray("second"));
        QCOMPARE(f.index()->downloadProgress().value("name").toString(), QStringLiteral("b.txt"));
        QCOMPARE(f.index()->downloadProgress().value("progress").toInt(), 100);
        QVERIFY(progress.size() >= 2);
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        QCOMPARE(progress.last(), 100);
        QCOMPARE(f.index()->property("downloadsDone").toList().size(), 3);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden).size(), 3); // no leftovers

        // The same record again is refused; a new listing's record of the same file ends at once.
        f.index()->addDownload(records[2]);
        QCOMPARE(f.index()->warningMessage(), QStringLiteral("Already downloaded b.txt"));
        QCOMPARE(f.index()->downloads().size(), 3);
        f.write("b.txt", "sixth!");
        const Record sameSize = entry("b.txt");
        f.index()->addDownload(sameSize);
        QTRY_COMPARE(f.index()->downloadsDone().size(), 4);
        QCOMPARE(contents(deviceData.dataFolder + "/b.txt"), QByteArray("second"));
        QCOMPARE(sameSize->value("file").toString(), deviceData.dataFolder + "/b.txt");
        QCOMPARE(f.index()->downloadProgress().value("progress").toInt(), 100);

        // A different file of that name (another size) is saved beside it, and the user told.
        f.write("b.txt", "changed on the peer");
        const Record other = entry("b.txt");
        f.index()->addDownload(other);
        QTRY_COMPARE(f.index()->downloadsDone().size(), 5);
        QCOMPARE(contents(deviceData.dataFolder + "/b.txt"), QByteArray("second"));
        QCOMPARE(contents(deviceData.dataFolder + "/b (2).txt"), QByteArray("changed on the peer"));
        QCOMPARE(other->value("file").toString(), deviceData.dataFolder + "/b (2).txt");
        QCOMPARE(f.index()->warningMessage(),
            QStringLiteral("A different file named b.txt is already here; saved this one as b (2).txt"));
        // The numbered copy counts as there too; a third content takes the next number.
        f.index()->addDownload(entry("b.txt"));
        f.write("b.txt", "third and longer content");
        f.index()->addDownload(entry("b.txt"));
        QTRY_COMPARE(f.index()->downloadsDone().size(), 7);
        QCOMPARE(contents(deviceData.dataFolder + "/b (3).txt"), QByteArray("third and longer content"));
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden).size(), 5);
        QCOMPARE(f.toasts.size(), 0);
    }

    // Only a whole 200 body becomes the file; every other ending is logged, leaves nothing under
    // the target's name (nor a temporary file), and hands the turn to the next download.
    void failedDownloads_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("error"); // the start of what the record and the user are told
        QTest::newRow("403") << "forbidden.txt"
                             << "the peer replied with status 403";
        QTest::newRow("404") << "missing.txt"
                             << "the peer replied with status 404";
        QTest::newRow("500") << "broken.txt"
                             << "the peer replied with status 500";
        QTest::newRow("redirect not followed") << "moved.txt"
                                               << "the peer replied with status 302";
        QTest::newRow("body cut short") << "cut.txt"
                                        << "the body ended after 10 of 1000 bytes";
        QTest::newRow("peer stalls") << "stall.txt"
                                     << "no data received for 300 ms";
        QTest::newRow("head never completes") << "half-head.txt"
                                              << "no complete reply head within 200 ms";
        QTest::newRow("peer gone") << "gone.txt"
                                   << "Connection refused";
        QTest::newRow("nothing there") << "nothing.txt"
                                       << "nothing at that path on the peer";
        QTest::newRow("access denied") << "denied.txt"
                                       << "access denied";
        QTest::newRow("a folder") << "folder.txt"
                                  << "is a folder";
        QTest::newRow("status without a length") << "unsized-status.txt"
                                                 << "nothing at that path on the peer";
        QTest::newRow("chunk size not hex") << "bad-chunk.txt"
                                            << "malformed reply from the peer";
        QTest::newRow("negative chunk size") << "negative-chunk.txt"
                                             << "malformed reply from the peer";
        QTest::newRow("trailer field too long") << "long-trailer.txt"
                                                << "malformed reply from the peer";
        QTest::newRow("chunks cut short") << "cut-chunks.txt"
                                          << "the reply was cut short";
        QTest::newRow("longer than the free space") << "huge.txt"
                                                    << "not enough space on this device";
        QTest::newRow("NUL in the name") << QStringLiteral("a\0b.txt") << "the file name holds control characters";
        QTest::newRow("escape in the name") << "\x1b[2Ja.txt"
                                            << "the file name holds control characters";
    }

    void failedDownloads()
    {
        QFETCH(QString, data);
        QFETCH(QString, error);
        ClientFixture f;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, downloadScript);
        QVERIFY(peer.isListening());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(300); });
        DownloadLimits limits;
        limits.head = std::chrono::milliseconds(200);
        limits.retrySecond = [](int) { return std::chrono::milliseconds(1); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        f.index()->addToShareGroup("Scripted", data == "gone.txt" ? kRefused : kScripted, true);
        f.index()->handleStreams();
        const Record failing = entry(data);
        f.index()->addDownload(failing);
        f.index()->addToShareGroup("Scripted", kScripted, true);
        f.index()->setCurrentShare(f.index()->findPeer(kScripted));
        f.index()->addDownload(entry("ok.txt"));

        QTRY_COMPARE(f.index()->downloadsDone().size(), 2);
        QCOMPARE(f.index()->downloadsDone().first()->entry(), failing);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden), QStringList {"ok.txt"});
        const QString target = deviceData.dataFolder + "/" + data;
        const QVariantList logged = f.errorsTitled("error downloading \"" + target + "\"");
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0].toMap().value("clue").toString(), QStringLiteral("functions > downloadUrl()"));
        QVERIFY2(logged[0].toMap().value("message").toString().startsWith(error),
            qPrintable(logged[0].toMap().value("message").toString()));
        QVERIFY(failing->value("error").toString().startsWith(error));
        QVERIFY(!failing->contains("file"));
        QVERIFY(f.index()->errorMessage().isEmpty() || f.index()->errorMessage().startsWith("Error downloading "));
        QCOMPARE(f.toasts.size(), 0);
        if (error.startsWith("the file name")) QCOMPARE(peer.requests.size(), 1); // only ok.txt was asked for
    }

    // A reply with file headers is a file, whatever it holds; one without them is a file as soon
    // as it is longer than any listing status.
    void statusLookalikesAreFiles()
    {
        ClientFixture f;
        const QByteArray status = R"({"status":"error"})";
        const QByteArray big = "{\"status\":\"error\",\"pad\":\"" + QByteArray(2 << 20, 'p') + "\"}";
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            if (request.path == "/headers.json")
                return FakePeer::once(FakePeer::reply(200, status, "Accept-Ranges: bytes\r\n"));
            if (request.path == "/dated.json")
                return FakePeer::once(
                    FakePeer::reply(200, status, "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"));
            return FakePeer::once(FakePeer::reply(200, big));
        });
        QVERIFY(peer.isListening());
        for (const char *name : {"headers.json", "dated.json", "big.json"}) {
            const DownloadOutcome outcome = QCoro::waitFor(
                download(QStringLiteral("http://%1:5051/%2").arg(kScripted, name), {}, QString::fromLatin1(name)));
            QCOMPARE(outcome.kind, DownloadOutcome::Saved);
            QCOMPARE(contents(outcome.file), QByteArrayView(name) == "big.json" ? big : status);
        }
    }

    // A peer that keeps the connection alive with a byte now and then fails at the rate floor,
    // and the queue behind it moves on.
    void drippingPeerIsDropped()
    {
        ClientFixture f;
        f.join();
        f.write("after.txt", "next");
        FakePeer drip(QString::fromLatin1(kScripted), 5051, {});
        pace(drip, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 50, 400);
        QVERIFY(drip.isListening());
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(300); }); // each byte comes well within it
        DownloadLimits limits;
        limits.floorWindow = std::chrono::milliseconds(1000);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        f.index()->addToShareGroup("Drip", kScripted, true);
        f.index()->handleStreams();
        const Record slow = entry("slow.bin");
        f.index()->addDownload(slow);
        f.index()->addToShareGroup("Server", kServer, true);
        f.index()->addDownload(entry("after.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(f.index()->downloadsDone().size(), 2, 8000);
        QVERIFY2(
            slow->value("error").toString().startsWith("the peer sent "), qPrintable(slow->value("error").toString()));
        QVERIFY(drip.fed < 400);
        QCOMPARE(contents(deviceData.dataFolder + "/after.txt"), QByteArray("next"));
        QVERIFY(!QFileInfo::exists(deviceData.dataFolder + "/slow.bin"));
    }

    // An endless body stops where the free space (less the margin) ends, and leaves nothing.
    void endlessBodyStopsAtTheFreeSpace_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("until the connection ends")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") << false;
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << true;
    }

    void endlessBodyStopsAtTheFreeSpace()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, chunked);
        ClientFixture f;
        FakePeer flood(QString::fromLatin1(kScripted), 5051, {});
        pace(flood, head, 0, qint64(64) << 20, chunked);
        QVERIFY(flood.isListening());
        DownloadLimits limits;
        limits.freeBytes = [margin = limits.spaceMargin](const QString &) { return margin + (qint64(4) << 20); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        const DownloadOutcome outcome = QCoro::waitFor(
            download(QStringLiteral("http://%1:5051/endless.bin").arg(kScripted), {}, QStringLiteral("endless.bin")));
        QCOMPARE(outcome.kind, DownloadOutcome::Failed);
        QCOMPARE(outcome.error, notEnoughSpaceMessage());
        QVERIFY2(flood.fed < (qint64(16) << 20), qPrintable(QString::number(flood.fed)));
        QTRY_VERIFY(flood.closedByClient > 0);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The turn passes as soon as a transfer ends, not on a clock.
    void manySmallDownloadsFollowEachOther()
    {
        ClientFixture f;
        f.join();
        f.index()->addToShareGroup("Server", kServer, true);
        f.index()->handleStreams();
        for (int i = 0; i < 60; ++i) {
            f.write(QStringLiteral("many/%1.txt").arg(i), QByteArray::number(i));
            f.index()->addDownload(entry(QStringLiteral("many/%1.txt").arg(i)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.index()->downloadsDone().size(), 60, 15000);
        QCOMPARE(contents(deviceData.dataFolder + "/59.txt"), QByteArray("59"));
    }

    void downloadUrlIntoAbsolutePath()
    {
        ClientFixture f;
        f.join();
        f.write("x.txt", "abs");
        QList<int> reported;
        const QString target = f.dir.path() + "/x-copy.txt";
        QCoro::waitFor(downloadUrl(
            QStringLiteral("http://%1:5051/x.txt").arg(kServer), [&](int p) { reported << p; }, target, true));
        QCOMPARE(contents(target), QByteArray("abs"));
        QCOMPARE(reported.last(), 100);
        reported.clear();
        QCoro::waitFor(downloadUrl(
            QStringLiteral("http://%1:5051/x.txt").arg(kServer), [&](int p) { reported << p; }, target, true));
        QCOMPARE(reported, QList<int> {100}); // present already: no request
    }

    // A downloads folder removed while the app runs, its parent with it, is made again, the whole
    // path, by the next download.
    void removedDownloadsFolderIsMadeAgain()
    {
        ClientFixture f;
        f.join();
        f.write("x.txt", "here again");
        deviceData.dataFolder = f.dir.path() + "/gone/Downloads/vantrel";
        f.index()->addToShareGroup("Server", kServer, true);
        f.index()->handleStreams();
        const Record download = entry("x.txt");
        f.index()->addDownload(download);
        QTRY_COMPARE(f.index()->downloadsDone().size(), 1);
        QCOMPARE(download->value("state").toString(), QStringLiteral("done"));
        QCOMPARE(contents(deviceData.dataFolder + "/x.txt"), QByteArray("here again"));
    }

    // Two uploads to our own server, one of them empty; progress comes from bytes sent.
    void uploadsRunInOrder()
    {
        ClientFixture f;
        f.join();
        f.index()->handleStreams();
        QDir().mkpath(f.root + "/inbox");
        const QByteArray big = randomBytes(5 << 20);
        const QString local = f.dir.path() + "/local";
        QDir().mkpath(local);
        for (auto [name, bytes] : {std::pair {"big.bin", big}, std::pair {"empty.txt", QByteArray()}}) {
            QFile file(local + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        QList<int> progress;
        connect(f.index(), &IndexProvider::changed, this, [&] {
            const QVariantMap p = f.index()->uploadProgress();
            if (p.value("file").toString().endsWith("big.bin")
                && (progress.isEmpty() || progress.last() != p.value("progress").toInt()))
                progress << p.value("progress").toInt();
        });
        const QList<Record> records {
            upload(local + "/big.bin", kServer, "inbox"), upload(local + "/empty.txt", kServer)};
        for (const Record &r : records)
            f.index()->addUpload(r);
        QCOMPARE(entriesOf(f.index()->uploads()), records);

        QTRY_COMPARE(f.index()->uploadsDone().size(), 2);
        QCOMPARE(entriesOf(f.index()->uploadsDone()), records);
        QCOMPARE(f.index()->uploadIndex(), 2);
        QCOMPARE(contents(f.root + "/inbox/big.bin"), big);
        QCOMPARE(contents(f.root + "/empty.txt"), QByteArray());
        QVERIFY(!records[0]->contains("error"));
        QCOMPARE(f.index()->successMessage(), QStringLiteral("uploaded empty.txt to Peer"));
        QCOMPARE(f.index()->updatedPath(), QString());
        QCOMPARE(f.index()->uploadProgress().value("to").toString(), QStringLiteral("Peer"));
        QCOMPARE(f.index()->uploadProgress().value("progress").toInt(), 100);
        QVERIFY(progress.size() >= 3);
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        QCOMPARE(progress.first(), 0);

        // Our server refuses to replace a file: the record keeps its reason.
        const Record again = upload(local + "/empty.txt", kServer);
        f.index()->addUpload(again);
        QTRY_COMPARE(f.index()->uploadsDone().size(), 3);
        QCOMPARE(again->value("error").toString(), QStringLiteral("file already exists"));
        QCOMPARE(f.toastTexts(), QStringList {"file already exists"});
    }

    // Every upload that fails ends marked with its error, and the next one still runs.
    void failedUploads_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply"); // empty: the peer never answers
        QTest::addColumn<QString>("error");
        const QString failed = QStringLiteral("Error uploading file: f.txt");
        QTest::newRow("peer gone") << QString::fromLatin1(kRefused) << 0 << QByteArray() << failed;
        QTest::newRow("peer stalls") << QString::fromLatin1(kScripted) << 0 << QByteArray() << failed;
        QTest::newRow("500") << QString::fromLatin1(kScripted) << 500 << QByteArray("{}") << failed;
        QTest::newRow("not json") << QString::fromLatin1(kScripted) << 200 << QByteArray("saved") << failed;
        QTest::newRow("no verdict") << QString::fromLatin1(kScripted) << 200 << QByteArray(R"({"x":1})")
                                    << QStringLiteral("file upload error!");
    }

    void failedUploads()
    {
        QFETCH(QString, where);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        ClientFixture f;
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(300); });
        DownloadLimits limits; // a peer gone or silent is tried again, without the pauses
        limits.retrySecond = [](int) { return std::chrono::milliseconds(1); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &) {
            return reply.isEmpty() ? FakePeer::once({}, false)
                                   : FakePeer::once(FakePeer::reply(status, reply));
        });
        FakePeer good(QString::fromLatin1(kScripted2), 5051, [](const FakeRequest &) {
            return FakePeer::once(FakePeer::reply(200, R"({"success":"file saved!"})"));
        });
        f.index()->handleStreams();
        const QString file = f.dir.path() + "/f.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("payload");
        out.close();

        const Record failing = upload(file, where, "dest");
        const Record next = upload(file, kScripted2);
        f.index()->addUpload(failing);
        f.index()->addUpload(next);
        QTRY_COMPARE(f.index()->uploadsDone().size(), 2);
        QCOMPARE(entriesOf(f.index()->uploadsDone()), (QList<Record> {failing, next}));
        QCOMPARE(failing->value("error").toString(), error);
        QCOMPARE(f.toastTexts(), QStringList {error});
        QVERIFY(!next->contains("error"));
        QCOMPARE(good.requests.size(), 1);
        // The form: path, size, name, then the file.
        const QByteArray body = good.requests[0].body;
        const qsizetype path = body.indexOf("name=\"path\""), size = body.indexOf("name=\"size\"\r\n\r\n7\r\n"),
                        name = body.indexOf("name=\"name\"\r\n\r\nf.txt\r\n"),
                        part = body.indexOf("filename=\"f.txt\"");
        QVERIFY(path > 0 && size > path && name > size && part > name);
        QVERIFY(body.contains("Content-Type: application/octet-stream\r\n\r\npayload\r\n--"));
    }

    // Cancel ends a waiting download at once, and a running one too: its connection closes,
    // its temporary file goes, and the queue moves on. An ended one cannot be cancelled; a
    // cancelled one can be queued again and then runs to the end.
    void cancelDownloads()
    {
        ClientFixture f;
        f.join();
        f.write("waiting.txt", "queued second");
        f.write("after.txt", "queued third");
        // A file reply (it has file headers, so each byte goes to disk) of one byte per 5 ms.
        FakePeer slow(QString::fromLatin1(kScripted), 5051, {});
        pace(slow, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nAccept-Ranges: bytes\r\n\r\n", 5, 100000);
        QVERIFY(slow.isListening());
        f.index()->addToShareGroup("Slow", kScripted, true);
        f.index()->handleStreams();
        const Record running = entry("slow.bin");
        f.index()->addDownload(running);
        f.index()->addToShareGroup("Server", kServer, true);
        const Record waiting = entry("waiting.txt");
        const Record after = entry("after.txt");
        f.index()->addDownload(waiting);
        f.index()->addDownload(after);
        const int runningId = running->value("id").toInt(), waitingId = waiting->value("id").toInt(),
                  afterId = after->value("id").toInt();
        QVERIFY(runningId > 0 && waitingId > runningId && afterId > waitingId);
        QCOMPARE(after->value("state").toString(), QStringLiteral("waiting"));

        // Running, its bytes in the progress; a file this small is gathered in memory, so nothing
        // is on disk until it is whole.
        QTRY_COMPARE(running->value("state").toString(), QStringLiteral("running"));
        QTRY_VERIFY(f.index()->downloadProgress().value("bytes").toLongLong() > 0);
        QCOMPARE(f.index()->downloadProgress().value("id").toInt(), runningId);
        QCOMPARE(f.index()->downloadProgress().value("total").toLongLong(), 100000);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden).size(), 0);
        QCOMPARE(f.index()->downloadIndex(), 0);

        QVERIFY(f.index()->cancelDownload(waitingId));
        QCOMPARE(waiting->value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(waiting->value("error").toString(), QStringLiteral("cancelled"));
        QCOMPARE(entriesOf(f.index()->downloadsDone()), QList<Record> {waiting});
        QCOMPARE(running->value("state").toString(), QStringLiteral("running"));
        QVERIFY(!f.index()->cancelUpload(runningId)); // an id names a download or an upload, not both

        QVERIFY(f.index()->cancelDownload(runningId));
        QCOMPARE(running->value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(entriesOf(f.index()->downloadsDone()), (QList<Record> {waiting, running}));
        QTRY_COMPARE(after->value("state").toString(), QStringLiteral("done"));
        QTRY_VERIFY(slow.closedByClient > 0);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden), QStringList {"after.txt"});
        QVERIFY(!running->contains("file"));
        QCOMPARE(f.index()->downloadsEnded(), 3);
        QCOMPARE(f.index()->downloadsPending(), 0);
        QCOMPARE(f.index()->downloadIndex(), 3);
        QVERIFY(f.errorsTitled("error downloading \"" + deviceData.dataFolder + "/slow.bin\"").isEmpty());

        QVERIFY(!f.index()->cancelDownload(afterId));
        QVERIFY(!f.index()->cancelDownload(runningId));
        QVERIFY(!f.index()->cancelDownload(afterId + 1000));
        QVERIFY(!f.index()->retryDownload(afterId));

        // Queued again behind the rest, it runs and ends done, out of the done list meanwhile.
        QVERIFY(f.index()->retryDownload(waitingId));
        QCOMPARE(waiting->value("state").toString(), QStringLiteral("waiting"));
        QVERIFY(!waiting->contains("error"));
        QCOMPARE(f.index()->downloads().last()->entry(), waiting);
        QVERIFY(!entriesOf(f.index()->downloadsDone()).contains(waiting));
        QCOMPARE(f.index()->downloadsPending(), 1);
        QVERIFY(!f.index()->retryDownload(waitingId));
        QTRY_COMPARE(waiting->value("state").toString(), QStringLiteral("done"));
        QCOMPARE(waiting->value("id").toInt(), waitingId);
        QCOMPARE(f.index()->downloadsDone().last()->entry(), waiting);
        QCOMPARE(contents(deviceData.dataFolder + "/waiting.txt"), QByteArray("queued second"));
        QCOMPARE(f.index()->downloadProgress().value("secondsLeft").toLongLong(), 0);
        QCOMPARE(f.index()->downloadProgress().value("rateText").toString(), QString());
        QCOMPARE(f.index()->downloadsEnded(), 3);
        QCOMPARE(f.toasts.size(), 0);
    }

    // A cancelled upload closes its connection mid-request, and the receiving server keeps
    // nothing of it; retried, the same record sends the whole file.
    void cancelUploads()
    {
        ClientFixture f;
        f.join();
        f.index()->handleStreams();
        QDir().mkpath(f.root + "/inbox");
        const QString local = f.dir.path() + "/local";
        QDir().mkpath(local);
        const QByteArray big = randomBytes(32 << 20);
        for (auto [name, bytes] : {std::pair {"big.bin", big}, std::pair {"small.txt", QByteArray("small")},
                 std::pair {"next.txt", QByteArray("next")}}) {
            QFile file(local + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        const Record running = upload(local + "/big.bin", kServer, "inbox");
        const Record waiting = upload(local + "/small.txt", kServer, "inbox");
        const Record next = upload(local + "/next.txt", kServer, "inbox");
        for (const Record &r : {running, waiting, next})
            f.index()->addUpload(r);
        const int runningId = running->value("id").toInt(), waitingId = waiting->value("id").toInt(),
                  nextId = next->value("id").toInt();
        QVERIFY(f.index()->cancelUpload(waitingId));
        QCOMPARE(waiting->value("state").toString(), QStringLiteral("cancelled"));

        // Cancelled a fifth of the way through, from the progress report itself.
        bool cancelled = false;
        qint64 bytesAtCancel = 0;
        connect(f.index(), &IndexProvider::changed, this, [&] {
            const QVariantMap p = f.index()->uploadProgress();
            if (!cancelled && p.value("id").toInt() == runningId && p.value("progress").toInt() >= 20) {
                cancelled = true;
                bytesAtCancel = p.value("bytes").toLongLong();
                QVERIFY(f.index()->cancelUpload(runningId));
            }
        });
        QTRY_COMPARE(next->value("state").toString(), QStringLiteral("done"));
        QVERIFY(cancelled);
        QVERIFY2(bytesAtCancel > 0 && bytesAtCancel < big.size(), qPrintable(QString::number(bytesAtCancel)));
        QCOMPARE(running->value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(running->value("error").toString(), QStringLiteral("cancelled"));
        QCOMPARE(running->value("file").toString(), local + "/big.bin"); // what it sends, kept for a retry
        QCOMPARE(entriesOf(f.index()->uploadsDone()), (QList<Record> {waiting, running, next}));
        QTRY_COMPARE(QDir(f.root + "/inbox").entryList(QDir::Files | QDir::Hidden), QStringList {"next.txt"});
        QVERIFY(!f.index()->cancelUpload(nextId));
        QVERIFY(!f.index()->retryUpload(nextId));
        QVERIFY(!f.index()->retryDownload(runningId));
        QCOMPARE(f.index()->uploadsEnded(), 3);
        QCOMPARE(f.index()->uploadIndex(), 3);
        QCOMPARE(f.toastTexts(), QStringList());

        QVERIFY(f.index()->retryUpload(runningId));
        QVERIFY(f.index()->retryUpload(waitingId));
        QCOMPARE(entriesOf(f.index()->uploads()), (QList<Record> {next, running, waiting}));
        QCOMPARE(f.index()->uploadIndex(), 1);
        QTRY_COMPARE(waiting->value("state").toString(), QStringLiteral("done"));
        QCOMPARE(running->value("state").toString(), QStringLiteral("done"));
        QCOMPARE(contents(f.root + "/inbox/big.bin"), big);
        QCOMPARE(contents(f.root + "/inbox/small.txt"), QByteArray("small"));
        QCOMPARE(entriesOf(f.index()->uploadsDone()), (QList<Record> {next, running, waiting}));
        QCOMPARE(f.index()->uploadProgress().value("bytes").toLongLong(), 5); // small.txt, the last one
        QCOMPARE(f.index()->uploadProgress().value("total").toLongLong(), 5);
    }

    // A peer that refuses the connection at first and serves later: the failed transfer, queued
    // again, ends done.
    void retryAfterAFailure()
    {
        ClientFixture f;
        DownloadLimits limits; // the automatic retries of a refused connection, without their pauses
        limits.retrySecond = [](int) { return std::chrono::milliseconds(1); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        f.index()->addToShareGroup("Later", kScripted, true);
        f.index()->handleStreams();
        const QString file = f.dir.path() + "/f.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("payload");
        out.close();
        const Record down = entry("later.txt");
        const Record up = upload(file, kScripted, "dest");
        f.index()->addDownload(down);
        f.index()->addUpload(up);
        QTRY_COMPARE(down->value("state").toString(), QStringLiteral("failed"));
        QTRY_COMPARE(up->value("state").toString(), QStringLiteral("failed"));
        QVERIFY2(down->value("error").toString().startsWith("Connection refused"),
            qPrintable(down->value("error").toString()));
        QCOMPARE(up->value("error").toString(), QStringLiteral("Error uploading file: f.txt"));
        QCOMPARE(f.index()->downloadsEnded(), 1);

        FakePeer peer(QString::fromLatin1(kScripted), 5051, [](const FakeRequest &request) {
            if (request.method == "GET") return FakePeer::once(FakePeer::reply(200, "served later"));
            return FakePeer::once(FakePeer::reply(200, R"({"success":"file saved!"})"));
        });
        QVERIFY(peer.isListening());
        QVERIFY(f.index()->retryDownload(down->value("id").toInt()));
        QVERIFY(f.index()->retryUpload(up->value("id").toInt()));
        QCOMPARE(f.index()->downloadsPending(), 1);
        QCOMPARE(f.index()->downloadsEnded(), 0);
        QTRY_COMPARE(down->value("state").toString(), QStringLiteral("done"));
        QTRY_COMPARE(up->value("state").toString(), QStringLiteral("done"));
        QVERIFY(!down->contains("error"));
        QVERIFY(!up->contains("error"));
        QCOMPARE(contents(down->value("file").toString()), QByteArray("served later"));
        QCOMPARE(entriesOf(f.index()->downloadsDone()), QList<Record> {down});
        QCOMPARE(entriesOf(f.index()->uploadsDone()), QList<Record> {up});
        QCOMPARE(peer.requests.size(), 2);
    }

    void receivedFilesAreCollected()
    {
        ClientFixture f;
        f.index()->handleStreams();
        const QVariantMap record {
            {"fileName", "a.txt"}, {"path", ""}, {"ipAddress", "127.0.0.9"}, {"deviceName", "unknown"}};
        f.index()->updateReceiveData(record, 37);
        f.index()->updateReceiveData(record, 100);
        f.index()->updateReceiveData(record, 100);
        QTRY_COMPARE(f.index()->receivedDone().size(), 2);
        QCOMPARE(f.index()->received().size(), 1);
        QCOMPARE(f.index()->receiveProgress().value("progress").toInt(), 100);
    }
};

QTEST_GUILESS_MAIN(TestTransfers)
#include "test_transfers.moc"
