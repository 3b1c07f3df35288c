// The download and upload queues and the received-file collector, against our own server and
// scripted peers on loopback.

#include "client_fixture.h"
#include "scripted_peer.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

using namespace vantrel;

namespace {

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
ScriptedPeer::Answer downloadScript(const ScriptedRequest &request)
{
    const QByteArray path = request.path;
    if (path == "/ok.txt") return {ScriptedPeer::reply(200, "fine")};
    if (path == "/forbidden.txt") return {ScriptedPeer::reply(403, "")};
    if (path == "/missing.txt") return {ScriptedPeer::reply(404, "File not found")};
    if (path == "/broken.txt") return {ScriptedPeer::reply(500, "boom")};
    if (path == "/moved.txt") return {ScriptedPeer::reply(302, "", "Location: http://127.0.0.42:5051/ok.txt\r\n")};
    if (path == "/cut.txt") return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b"};
    if (path == "/stall.txt") return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nten bytes.", false};
    return {ScriptedPeer::reply(404, "")};
}

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { setTransferIdleLimitMs(30000); }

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
        QCOMPARE(f.index()->successMessage(), QStringLiteral("Added b.txt to download cue"));
        QCOMPARE(successes.size(), 3);
        QCOMPARE(records[0]->value("from").toString(), QStringLiteral("Server"));
        QCOMPARE(records[0]->value("ipAddress").toString(), QString::fromLatin1(kServer));

        QTRY_COMPARE(f.index()->downloadsDone().size(), 3);
        QCOMPARE(f.index()->downloadsDone(), records);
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
        f.write("b.txt", "changed on the peer");
        f.index()->addDownload(entry("b.txt"));
        QTRY_COMPARE(f.index()->downloadsDone().size(), 4);
        QCOMPARE(contents(deviceData.dataFolder + "/b.txt"), QByteArray("second"));
        QCOMPARE(f.index()->downloadProgress().value("progress").toInt(), 100);
    }

    // Only a whole 200 body becomes the file; every other ending is logged, leaves nothing under
    // the target's name (nor a temporary file), and hands the turn to the next download.
    void failedDownloads_data()
    {
        QTest::addColumn<QString>("data");
        QTest::newRow("403") << "forbidden.txt";
        QTest::newRow("404") << "missing.txt";
        QTest::newRow("500") << "broken.txt";
        QTest::newRow("redirect not followed") << "moved.txt";
        QTest::newRow("body cut short") << "cut.txt";
        QTest::newRow("peer stalls") << "stall.txt";
        QTest::newRow("peer gone") << "gone.txt";
    }

    void failedDownloads()
    {
        QFETCH(QString, data);
        ClientFixture f;
        ScriptedPeer peer(QString::fromLatin1(kScripted), downloadScript);
        QVERIFY(peer.isListening());
        setTransferIdleLimitMs(300);
        f.index()->addToShareGroup("Scripted", data == "gone.txt" ? kRefused : kScripted, true);
        f.index()->handleStreams();
        const Record failing = entry(data);
        f.index()->addDownload(failing);
        f.index()->addToShareGroup("Scripted", kScripted, true);
        f.index()->setCurrentShare(f.index()->findPeer(kScripted));
        f.index()->addDownload(entry("ok.txt"));

        QTRY_COMPARE(f.index()->downloadsDone().size(), 2);
        QCOMPARE(f.index()->downloadsDone().first(), failing);
        QCOMPARE(QDir(deviceData.dataFolder).entryList(QDir::Files | QDir::Hidden), QStringList {"ok.txt"});
        const QString target = deviceData.dataFolder + "/" + data;
        const QVariantList logged = f.errorsTitled("error downloading \"" + target + "\"");
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0].toMap().value("clue").toString(), QStringLiteral("functions > downloadUrl()"));
        QVERIFY(!logged[0].toMap().value("message").toString().isEmpty());
        QCOMPARE(f.toasts.size(), 0);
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
        QCOMPARE(f.index()->uploads(), records);

        QTRY_COMPARE(f.index()->uploadsDone().size(), 2);
        QCOMPARE(f.index()->uploadsDone(), records);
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
        setTransferIdleLimitMs(300);
        ScriptedPeer peer(QString::fromLatin1(kScripted), [&](const ScriptedRequest &) {
            return reply.isEmpty() ? ScriptedPeer::Answer {{}, false}
                                   : ScriptedPeer::Answer {ScriptedPeer::reply(status, reply)};
        });
        ScriptedPeer good(QString::fromLatin1(kScripted2), [](const ScriptedRequest &) {
            return ScriptedPeer::Answer {ScriptedPeer::reply(200, R"({"success":"file saved!"})")};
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
        QCOMPARE(f.index()->uploadsDone(), (QList<Record> {failing, next}));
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
