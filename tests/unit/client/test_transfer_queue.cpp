// What a long transfer queue costs: a queued record stays small, and the history of ended
// transfers is bounded while its counts stay right.

#include "../../integration/peer_fixture.h"
#include "scripted_peer.h"

#include <QFile>
#include <QTest>

using namespace vantrel;

namespace {

constexpr const char *kServer = "127.0.0.141";
constexpr const char *kSilent = "127.0.0.142"; // accepts a request and never answers it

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
        PeerFixture f(QString::fromLatin1(kServer));
        ScriptedPeer silent(QString::fromLatin1(kSilent), [](const ScriptedRequest &) {
            return ScriptedPeer::Answer {{}, false};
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
        QCOMPARE(f.index()->successMessage(), QStringLiteral("Added IMG_29999.jpg to download cue"));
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
};

QTEST_GUILESS_MAIN(TestTransferQueue)
#include "test_transfer_queue.moc"
