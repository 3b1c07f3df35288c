// What a long transfer queue costs: a queued record stays small, and the history of ended
// transfers is bounded while its counts stay right. And how the queue gets past a network
// failure: downloads and uploads paused and tried again, an upload never stored twice. This
// suite also runs in the sanitizer build, where every retry pause must pass cleanly.

#include "../../integration/peer_fixture.h"
#include "../test_limits.h"
#include "fake_peer.h"

#include "core/transfer/download.h"
#include "core/transfer/upload_client.h"

#include <QFile>
#include <QTest>

#include <optional>

using namespace vantrel;
using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

namespace {

constexpr const char *kServer = "127.0.0.141";
constexpr const char *kSilent = "127.0.0.142"; // accepts a request and never answers it
constexpr const char *kFlaky = "127.0.0.143"; // a scripted peer that fails before it serves

// Resident-memory bounds mean nothing under AddressSanitizer, which pads and holds every block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The pauses between attempts, each second 1 ms long, and what the transfer's row said while
// each one was counted down.
struct Pauses
{
    Pauses(IndexProvider *index, bool uploads)
    {
        DownloadLimits limits;
        limits.retrySecond = [this, index, uploads](int left) {
            const QList<Transfer> &queue = uploads ? index->uploads() : index->downloads();
            const QVariantMap progress = uploads ? index->uploadProgress() : index->downloadProgress();
            shown.append(queue.isEmpty() ? -1 : queue.last()->value(QStringLiteral("retryIn")).toInt());
            shownInProgress.append(progress.value(QStringLiteral("retryIn")).toInt());
            asked.append(left);
            if (onPause) onPause();
            return std::chrono::milliseconds(1);
        };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
    }
    ~Pauses() { vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = {}; }); }

    QList<int> asked, shown, shownInProgress;
    std::function<void()> onPause;
};

// Resident memory of this process in bytes.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// The records a listing of the peer's folder holds, as the file pane builds them.
QList<Record> listing(int n)
{
    QList<Record> entries;
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
        entries.append(std::make_shared<QVariantMap>(QVariantMap {
            {QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("photos/IMG_%1.jpg").arg(i)}}));
    }
    return entries;
}

} // namespace

class TestTransferQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Files queued by path (the terminal's get, a folder's files) have no record of their own:
    // their path and peer are all a waiting one costs.
    void queuedPathsStaySmall()
    {
        if (kSanitized) QSKIP("resident memory is not the product's under AddressSanitizer");
        PeerFixture f(QString::fromLatin1(kServer));
        f.index()->addToShareGroup("Silent", kSilent, true);
        constexpr int kFiles = 30000;
        QStringList paths;
        for (int i = 0; i < kFiles; ++i)
            paths.append(QStringLiteral("photos/IMG_%1.jpg").arg(i));
        const qint64 before = residentBytes();
        QVERIFY(before > 0);
        for (const QString &path : std::as_const(paths))
            f.index()->addDownload(path);
        const qint64 grown = residentBytes() - before;
        qInfo("%lld bytes per queued path", grown / kFiles);
        QVERIFY2(grown < qint64(kFiles) * 384, qPrintable(QStringLiteral("%1 bytes per record").arg(grown / kFiles)));
        QCOMPARE(f.index()->downloadsPending(), kFiles);
        QCOMPARE(f.index()->downloads().last()->value("data").toString(), paths.last());
    }

    // 30 000 files queued behind one that never ends: each waiting record costs a few hundred
    // bytes (its id, state, peer and sender on top of the listing's own record), and queuing
    // them schedules no timer per file.
    void queuedRecordsStaySmall()
    {
        if (kSanitized) QSKIP("resident memory is not the product's under AddressSanitizer");
        PeerFixture f(QString::fromLatin1(kServer));
        FakePeer silent(QString::fromLatin1(kSilent), 5051, [](const FakeRequest &) {
            return FakePeer::once({}, false);
        });
        QVERIFY(silent.isListening());
        f.index()->addToShareGroup("Silent", kSilent, true);
        f.index()->handleStreams();
        constexpr int kFiles = 30000;
        const qint64 empty = residentBytes();
        const QList<Record> entries = listing(kFiles);
        const qint64 before = residentBytes();
        qInfo("%lld bytes per listed entry", (before - empty) / kFiles);
        QVERIFY(before > 0);
        for (const Record &e : entries)
            f.index()->addDownload(e);
        const qint64 grown = residentBytes() - before;
        qInfo("%lld bytes per queued download", grown / kFiles);
        QVERIFY2(grown < qint64(kFiles) * 512, qPrintable(QStringLiteral("%1 bytes per record").arg(grown / kFiles)));

        QTRY_COMPARE(entries.first()->value("state").toString(), QStringLiteral("running"));
        QCOMPARE(entries.last()->value("state").toString(), QStringLiteral("waiting"));
        QCOMPARE(f.index()->downloadsPending(), kFiles);
        QCOMPARE(f.index()->property("downloadsPending").toInt(), kFiles);
        QTRY_COMPARE(silent.requests.size(), 1);
        QCOMPARE(f.index()->successMessage(), QStringLiteral("Added IMG_29999.jpg to the download queue"));
        // Looked up by id, so a long queue still refuses a record queued already.
        f.index()->addDownload(entries[kFiles / 2]);
        QCOMPARE(f.index()->warningMessage(), QStringLiteral("Already downloaded IMG_15000.jpg"));
        QCOMPARE(f.index()->downloads().size(), kFiles);
    }

    // Past kMaxEndedTransfers ended records, the oldest leave both lists and are kept as counts;
    // they can no longer be retried, the listed ones can.
    void endedHistoryIsCapped_data()
    {
        QTest::addColumn<bool>("uploads");
        QTest::newRow("downloads") << false;
        QTest::newRow("uploads") << true;
    }

    void endedHistoryIsCapped()
    {
        QFETCH(bool, uploads);
        PeerFixture f(QString::fromLatin1(kServer));
        f.index()->addToShareGroup("Silent", kSilent, true);
        // No runner: every record waits until it is cancelled.
        constexpr int kCap = IndexProvider::kMaxEndedTransfers, kExtra = 50;
        IndexProvider *index = f.index();
        const QList<Record> records = listing(kCap + kExtra);
        for (const Record &r : records) {
            if (uploads) {
                r->insert("file", f.dir.path() + "/" + r->value("data").toString());
                index->addUpload(r);
            } else {
                index->addDownload(r);
            }
        }
        const auto cancel = [&](const Record &r) {
            const int id = r->value("id").toInt();
            return uploads ? index->cancelUpload(id) : index->cancelDownload(id);
        };
        const auto retry = [&](const Record &r) {
            const int id = r->value("id").toInt();
            return uploads ? index->retryUpload(id) : index->retryDownload(id);
        };
        const auto all = [&] { return uploads ? index->uploads() : index->downloads(); };
        const auto done = [&] { return uploads ? index->uploadsDone() : index->downloadsDone(); };
        const auto ended = [&] { return index->property(uploads ? "uploadsEnded" : "downloadsEnded").toInt(); };
        const auto pending = [&] { return index->property(uploads ? "uploadsPending" : "downloadsPending").toInt(); };
        const auto position = [&] { return uploads ? index->uploadIndex() : index->downloadIndex(); };

        for (const Record &r : records)
            QVERIFY(cancel(r));
        QCOMPARE(done().size(), kCap);
        QCOMPARE(all().size(), kCap);
        QCOMPARE(done().first()->entry(), records[kExtra]);
        QCOMPARE(all().first()->entry(), records[kExtra]);
        QCOMPARE(ended(), kCap + kExtra);
        QCOMPARE(pending(), 0);
        QCOMPARE(position(), kCap);

        QVERIFY(!retry(records.first())); // dropped: only a count now
        QVERIFY(!cancel(records.first()));
        QVERIFY(retry(records[kExtra]));
        QCOMPARE(ended(), kCap + kExtra - 1);
        QCOMPARE(pending(), 1);
        QCOMPARE(all().last()->entry(), records[kExtra]);
        QCOMPARE(position(), kCap - 1);
        QVERIFY(cancel(records[kExtra]));
        QCOMPARE(ended(), kCap + kExtra);
        QCOMPARE(done().size(), kCap);
        QCOMPARE(done().last()->entry(), records[kExtra]);
    }

    // What the lists read of a queued transfer, by the four ways one is queued: the same keys
    // whether it keeps its own or reads through to the record it came from, through waiting,
    // cancelled and queued again. A listing's entry sees its id and state.
    void recordKeysStay_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("waiting");
        const QStringList download {"data", "from", "id", "ipAddress", "isFile", "state"};
        const QStringList upload {"deviceName", "file", "id", "ipAddress", "path", "state"};
        QTest::newRow("listing entry") << "entry" << (QStringList {"size"} + download);
        QTest::newRow("path") << "path" << download;
        QTest::newRow("upload record") << "upload record" << upload;
        QTest::newRow("upload") << "upload" << upload;
    }

    void recordKeysStay()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, waiting);
        PeerFixture f(QString::fromLatin1(kServer));
        f.index()->addToShareGroup("Peer", kSilent, true); // no runner: it waits until cancelled
        IndexProvider *index = f.index();
        const bool upload = how.startsWith("upload");
        const Record entry
            = std::make_shared<QVariantMap>(QVariantMap {{"isFile", true}, {"data", "photos/a.jpg"}, {"size", 10}});
        if (how == "entry") {
            index->addDownload(entry);
        } else if (how == "path") {
            index->addDownload(QStringLiteral("photos/a.jpg"));
        } else if (how == "upload record") {
            index->addUpload(std::make_shared<QVariantMap>(QVariantMap {
                {"file", f.dir.path() + "/a.jpg"}, {"ipAddress", kSilent}, {"deviceName", "Peer"}, {"path", ""}}));
        } else {
            index->addUpload(f.dir.path() + "/a.jpg", kSilent, "Peer", "");
        }
        const Transfer transfer = upload ? index->uploads().first() : index->downloads().first();
        const auto shown = [&] {
            const QVariantList list = upload ? index->uploadsForDisplay() : index->downloadsForDisplay();
            return list.first().toMap();
        };
        const auto keysOf = [](const QVariantMap &map) {
            QStringList keys = map.keys();
            keys.sort();
            return keys;
        };
        QStringList expected = waiting;
        expected.sort();
        QCOMPARE(keysOf(shown()), expected);
        for (const QString &key : expected)
            QCOMPARE(transfer->value(key), shown().value(key));
        QCOMPARE(shown().value("state").toString(), QStringLiteral("waiting"));
        if (upload) QCOMPARE(shown().value("path"), QVariant(QString())); // the root, not absent
        if (how == "entry") {
            QCOMPARE(entry->value("id"), transfer->value("id"));
            QCOMPARE(entry->value("state").toString(), QStringLiteral("waiting"));
        }

        const int id = transfer->id();
        QVERIFY(upload ? index->cancelUpload(id) : index->cancelDownload(id));
        QStringList cancelled = expected + QStringList {"error"};
        cancelled.sort();
        QCOMPARE(keysOf(shown()), cancelled);
        QCOMPARE(shown().value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(shown().value("error").toString(), QStringLiteral("cancelled"));
        if (how == "entry") QCOMPARE(entry->value("state").toString(), QStringLiteral("cancelled"));

        QVERIFY(upload ? index->retryUpload(id) : index->retryDownload(id));
        QCOMPARE(keysOf(shown()), expected);
        QCOMPARE(shown().value("id").toInt(), id);
        QCOMPARE(shown().value("state").toString(), QStringLiteral("waiting"));
    }

    // A download whose peer closes the connection without a word is tried again after a pause
    // that counts down on its row, and is then saved whole.
    void downloadRetriedAfterACut()
    {
        PeerFixture f(QString::fromLatin1(kServer));
        Pauses pauses(f.index(), false);
        int served = 0;
        FakePeer peer(QString::fromLatin1(kFlaky), 5051, [&](const FakeRequest &) {
            return ++served == 1
                ? FakePeer::once({}, true)
                : FakePeer::once(FakePeer::reply(200, "at last", "Accept-Ranges: bytes\r\n"));
        });
        QVERIFY(peer.isListening());
        f.index()->addToShareGroup("Flaky", kFlaky, true);
        f.index()->handleStreams();
        const Transfer record = f.index()->addDownload(QStringLiteral("notes.txt"));
        QTRY_COMPARE(record->value("state").toString(), QStringLiteral("done"));
        QCOMPARE(served, 2);
        QCOMPARE(pauses.asked, QList<int> {1});
        QCOMPARE(pauses.shown, QList<int> {1});
        QCOMPARE(pauses.shownInProgress, QList<int> {1});
        QVERIFY(!record->contains("retryIn"));
        QFile saved(record->value("file").toString());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("at last"));
    }

    // An upload that failed on the network is sent again whole after the downloads' pauses; one
    // whose whole request went out before the cut may have been stored with its reply lost, so
    // the next attempt first asks for the file's first byte and sends only when the peer does
    // not hold it with this size. A peer's answer is never tried again.
    void uploadRetries_data()
    {
        QTest::addColumn<bool>("listensLate"); // nothing listens until the first pause
        // In the order the requests come: "close" ends the connection without a word, anything
        // else is the reply's bytes.
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<QStringList>("requests"); // their methods, as the peer saw them
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("pauses");

        const QByteArray saved = FakePeer::reply(200, R"({"success":"file saved!"})");
        const QByteArray exists = FakePeer::reply(200, R"({"error":"file already exists"})");
        const QByteArray ours = FakePeer::reply(206, "p", "Content-Range: bytes 0-0/7\r\n");
        const QByteArray other = FakePeer::reply(206, "x", "Content-Range: bytes 0-0/99\r\n");
        const QByteArray absent = FakePeer::reply(200, R"({"status":"error"})");
        const QByteArray full = FakePeer::reply(200, R"({"error":"not enough space on the device"})");
        QTest::newRow("refused connection, then served")
            << true << QByteArrayList {saved} << QStringList {"POST"} << "done"
            << "" << 1;
        QTest::newRow("stored, its reply lost: not sent again")
            << false << QByteArrayList {"close", ours} << QStringList {"POST", "GET"} << "done"
            << "" << 1;
        QTest::newRow("lost on the way: sent again")
            << false << QByteArrayList {"close", absent, saved} << QStringList {"POST", "GET", "POST"} << "done"
            << "" << 1;
        QTest::newRow("stored while being asked: found again")
            << false << QByteArrayList {"close", absent, exists, ours} << QStringList {"POST", "GET", "POST", "GET"}
            << "done"
            << "" << 1;
        QTest::newRow("another file of that name: refused") << false << QByteArrayList {"close", other, exists, other}
                                                            << QStringList {"POST", "GET", "POST", "GET"} << "failed"
                                                            << "file already exists" << 1;
        QTest::newRow("a peer's refusal: not tried again")
            << false << QByteArrayList {full} << QStringList {"POST"} << "failed"
            << "not enough space on the device" << 0;
        QTest::newRow("gone for good: every pause, then failed")
            << false << QByteArrayList {"close", "close", "close", "close", "close", "close"}
            << QStringList {"POST", "GET", "GET", "GET", "GET", "GET"} << "failed"
            << "Error uploading file: f.txt" << 5;
    }

    void uploadRetries()
    {
        QFETCH(bool, listensLate);
        QFETCH(QByteArrayList, answers);
        QFETCH(QStringList, requests);
        QFETCH(QString, state);
        QFETCH(QString, error);
        QFETCH(int, pauses);
        PeerFixture f(QString::fromLatin1(kServer));
        Pauses pause(f.index(), true);
        QStringList seen;
        QList<FakeRequest> posts;
        const auto script = [&](const FakeRequest &request) {
            seen.append(QString::fromLatin1(request.method));
            if (request.method == "POST") posts.append(request);
            if (request.method == "GET") {
                // The question names the file where the peer lists it, and asks for one byte.
                if (request.path != "/inbox/f.txt" || !request.head.contains("\r\nRange: bytes=0-0"))
                    return FakePeer::once(FakePeer::reply(400, ""));
            }
            const QByteArray answer = answers.value(seen.size() - 1, "close");
            return answer == "close" ? FakePeer::once({}, true) : FakePeer::once(answer);
        };
        std::optional<FakePeer> peer;
        if (listensLate)
            pause.onPause = [&] {
                if (!peer) peer.emplace(QString::fromLatin1(kFlaky), 5051, script);
            };
        else
            peer.emplace(QString::fromLatin1(kFlaky), 5051, script);
        QVERIFY(listensLate || peer->isListening());
        f.index()->handleStreams();
        const QString file = f.dir.path() + "/f.txt";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("payload");
        out.close();
        const Transfer record = f.index()->addUpload(file, kFlaky, "Flaky", "inbox");

        QTRY_VERIFY(record->hasEnded());
        QCOMPARE(record->value("state").toString(), state);
        QCOMPARE(record->value("error").toString(), error);
        QCOMPARE(seen, requests);
        for (const FakeRequest &post : std::as_const(posts))
            QVERIFY(post.body.contains("\r\n\r\npayload\r\n")); // each time the whole file
        // The downloads' pauses, each counted down a second at a time.
        QList<int> seconds;
        for (const int length : QList<int>({1, 2, 4, 8, 16}).mid(0, pauses))
            for (int left = length; left > 0; --left)
                seconds.append(left);
        QCOMPARE(pause.asked, seconds);
        QCOMPARE(pause.shown, pause.asked); // "retrying in N s" on the upload's row
        QCOMPARE(pause.shownInProgress, pause.asked);
        QVERIFY(!record->contains("retryIn"));
        QVERIFY(!f.index()->uploadProgress().contains("retryIn"));
    }

    // The question a retried upload asks, put to a server of ours: only a file is there, with
    // its size, wherever it is and whatever its name.
    void ourServerTellsAStoredFile_data()
    {
        QTest::addColumn<QString>("path"); // below the served root, "/" separated
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("size");
        QTest::newRow("a file") << "inbox/f.txt" << int(UploadClient::Presence::Present) << qint64(7);
        QTest::newRow("an empty file") << "inbox/empty.txt" << int(UploadClient::Presence::Present) << qint64(0);
        QTest::newRow("a name to encode") << "inbox/a b#?%ü.txt" << int(UploadClient::Presence::Present) << qint64(7);
        QTest::newRow("at the root") << "f.txt" << int(UploadClient::Presence::Present) << qint64(7);
        QTest::newRow("a folder") << "inbox" << int(UploadClient::Presence::Absent) << qint64(-1);
        QTest::newRow("nothing there") << "inbox/none.txt" << int(UploadClient::Presence::Absent) << qint64(-1);
    }

    void ourServerTellsAStoredFile()
    {
        QFETCH(QString, path);
        QFETCH(int, kind);
        QFETCH(qint64, size);
        PeerFixture f(QString::fromLatin1(kServer));
        // The question leaves from the address this device announces, here the server's own.
        f.join(QString::fromLatin1(kServer));
        for (const char *name : {"inbox/f.txt", "inbox/a b#?%ü.txt", "f.txt"})
            f.write(name, "payload");
        f.write("inbox/empty.txt", "");
        QUrl listed;
        listed.setPath(QLatin1Char('/') + path, QUrl::DecodedMode);
        const UploadClient::Presence presence
            = QCoro::waitFor(UploadClient::findFile(kServer, 5051, listed.path(QUrl::FullyEncoded).toUtf8()));
        QCOMPARE(int(presence.kind), kind);
        QCOMPARE(presence.size, size);
    }
};

QTEST_GUILESS_MAIN(TestTransferQueue)
#include "test_transfer_queue.moc"
