// Cut downloads go on where they stopped: a scripted peer that closes mid-body at several
// offsets, one that ignores ranges, one whose range does not fit, refusals that are not retried,
// the pauses between automatic retries (from a fake clock), a cancel during a pause; and whole
// folders both ways through the queues against our own server.

#include "../../integration/peer_fixture.h"
#include "../test_limits.h"
#include "fake_peer.h"

#include "core/transfer/download.h"
#include "core/transfer/resume.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

using namespace vantrel;
using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

namespace {

constexpr const char *kServer = "127.0.0.195";
constexpr const char *kScripted = "127.0.0.196";
constexpr const char *kRefused = "127.0.0.197"; // nothing listens there

const QByteArray kDate = "Wed, 21 Oct 2026 07:28:00 GMT";

QByteArray randomBytes(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The head a file server of ours sends, with its length and date.
QByteArray fileHead(int status, qint64 length, const QByteArray &extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(length)
        + "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + kDate + "\r\n" + extra + "\r\n";
}

QByteArray rangeAsked(const FakeRequest &request)
{
    for (const QByteArray &line : request.head.split('\n')) {
        if (line.toLower().startsWith("range:")) return line.mid(6).trimmed();
    }
    return {};
}

QByteArray ifRangeAsked(const FakeRequest &request)
{
    for (const QByteArray &line : request.head.split('\n')) {
        if (line.toLower().startsWith("if-range:")) return line.mid(9).trimmed();
    }
    return {};
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList partFilesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
}

// Part files and their descriptions: what a download may leave behind in `folder`.
QStringList hiddenFilesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
}

// The first byte a request asked for, 0 when it asked for none.
qint64 rangeStart(const FakeRequest &request)
{
    const QByteArray range = rangeAsked(request);
    return range.isEmpty() ? 0 : range.mid(6, range.indexOf('-') - 6).toLongLong();
}

// A well-behaved file server's answer: the whole file, or the rest from the byte asked for.
QByteArray servedFrom(const QByteArray &file, qint64 from)
{
    if (from == 0) return fileHead(200, file.size()) + file;
    return fileHead(206, file.size() - from,
               "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(file.size() - 1) + '/'
                   + QByteArray::number(file.size()) + "\r\n")
        + file.mid(from);
}

} // namespace

class TestResume : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture = std::make_unique<PeerFixture>(QString::fromLatin1(kServer));
        deviceData.ipAddress = QStringLiteral("127.0.0.1");
        m_fixture->join();
        m_pauses.clear();
        DownloadLimits limits;
        limits.retrySecond = [this](int left) {
            m_pauses << left;
            return std::chrono::milliseconds(1);
        };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
    }
    void cleanup()
    {
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = {}; });
        m_fixture.reset();
    }

    // The first attempt is cut at `cut` bytes; the next asks for exactly the rest with the date
    // it was given, appends the 206, and the file is the peer's byte for byte.
    void resumesWhereTheCutWas_data()
    {
        QTest::addColumn<int>("cut");
        QTest::newRow("after one byte") << 1;
        QTest::newRow("at half") << 128 * 1024;
        QTest::newRow("one byte short") << 256 * 1024 - 1;
        QTest::newRow("past the first MiB piece") << 1536 * 1024;
    }
    void resumesWhereTheCutWas()
    {
        QFETCH(int, cut);
        const QByteArray file = randomBytes(std::max(256 * 1024, cut + 4096));
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            const QByteArray range = rangeAsked(request);
            if (range.isEmpty()) return FakePeer::once(fileHead(200, file.size()) + file.left(cut));
            const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
            const QByteArray rest = file.mid(from);
            return FakePeer::once(
                fileHead(206, rest.size(),
                    "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(file.size() - 1) + '/'
                        + QByteArray::number(file.size()) + "\r\n")
                + rest);
        });
        QVERIFY(peer.isListening());
        const QString url = QStringLiteral("http://%1:5051/f.bin").arg(QLatin1String(kScripted));
        DownloadControl control;
        control.resume = std::make_shared<DownloadResume>();

        const DownloadOutcome first = QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control));
        QCOMPARE(first.kind, DownloadOutcome::Failed);
        QVERIFY(first.retryable);
        QCOMPARE(control.resume->kept, qint64(cut));
        QCOMPARE(partFilesIn(deviceData.dataFolder).size(), 1);
        QVERIFY(!QFileInfo::exists(deviceData.dataFolder + "/f.bin"));

        const DownloadOutcome second = QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control));
        QCOMPARE(second.kind, DownloadOutcome::Saved);
        QCOMPARE(peer.requests.size(), 2);
        QCOMPARE(rangeAsked(peer.requests[1]), "bytes=" + QByteArray::number(cut) + '-');
        QCOMPARE(ifRangeAsked(peer.requests[1]), kDate);
        QVERIFY(contentOf(deviceData.dataFolder + "/f.bin") == file);
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
    }

    // The second attempt is answered in a way that must not be appended: a 200 (no ranges, or
    // a changed file) replaces the part from byte 0; a 206 that does not continue the part (its
    // range, its date, or a body not framed as exactly that range) is refused and the whole file
    // asked for again. Either way the file is the peer's new one, never a splice nor a short one.
    void restartsWhenTheAnswerDoesNotContinue_data()
    {
        QTest::addColumn<QByteArray>("contentRange"); // empty: answer 200
        QTest::addColumn<QByteArray>("framing"); // of the 206: "length", "short", "chunked" or "close"
        QTest::addColumn<QByteArray>("date"); // of the 206
        QTest::addColumn<int>("requests");
        const QByteArray rest("bytes %kept-%last/%size");
        QTest::newRow("200 to the range") << QByteArray() << QByteArray("length") << kDate << 2;
        QTest::newRow("206 from another offset")
            << QByteArray("bytes 0-%last/%size") << QByteArray("length") << kDate << 3;
        QTest::newRow("206 of another size")
            << QByteArray("bytes %kept-%last/99999999") << QByteArray("length") << kDate << 3;
        QTest::newRow("206 of unknown size") << QByteArray("bytes %kept-%last/*") << QByteArray("length") << kDate << 3;
        QTest::newRow("206 without Content-Range") << QByteArray("-") << QByteArray("length") << kDate << 3;
        QTest::newRow("206 of another date")
            << rest << QByteArray("length") << QByteArray("Thu, 22 Oct 2026 07:28:00 GMT") << 3;
        QTest::newRow("206 without a date") << rest << QByteArray("length") << QByteArray() << 3;
        QTest::newRow("206 framed as 1000 bytes") << rest << QByteArray("short") << kDate << 3;
        QTest::newRow("206 in chunks") << rest << QByteArray("chunked") << kDate << 3;
        QTest::newRow("206 ended by the close") << rest << QByteArray("close") << kDate << 3;
    }
    void restartsWhenTheAnswerDoesNotContinue()
    {
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, framing);
        QFETCH(QByteArray, date);
        QFETCH(int, requests);
        const QByteArray old = randomBytes(64 * 1024);
        // Of the same size: only the date and the framing tell the versions apart.
        const QByteArray changed = randomBytes(64 * 1024);
        const qint64 kept = 10000;
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            if (peer.requests.size() == 1) return FakePeer::once(fileHead(200, old.size()) + old.left(kept));
            if (rangeAsked(request).isEmpty() || contentRange.isEmpty())
                return FakePeer::once(fileHead(200, changed.size()) + changed);
            QByteArray field = contentRange;
            field.replace("%kept", QByteArray::number(kept))
                .replace("%last", QByteArray::number(changed.size() - 1))
                .replace("%size", QByteArray::number(changed.size()));
            QByteArray head = "HTTP/1.1 206 X\r\nAccept-Ranges: bytes\r\n";
            if (field != "-") head += "Content-Range: " + field + "\r\n";
            if (!date.isEmpty()) head += "Last-Modified: " + date + "\r\n";
            const QByteArray rest = changed.mid(kept);
            if (framing == "length")
                return FakePeer::once(
                    head + "Content-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n" + rest);
            if (framing == "short")
                return FakePeer::once(head + "Content-Length: 1000\r\n\r\n" + rest.left(1000));
            if (framing == "chunked")
                return FakePeer::once(head + "Transfer-Encoding: chunked\r\n\r\n"
                    + QByteArray::number(rest.size(), 16) + "\r\n" + rest + "\r\n0\r\n\r\n");
            return FakePeer::once(head + "Connection: close\r\n\r\n" + rest);
        });
        QVERIFY(peer.isListening());
        const QString url = QStringLiteral("http://%1:5051/f.bin").arg(QLatin1String(kScripted));
        DownloadControl control;
        control.resume = std::make_shared<DownloadResume>();
        QCOMPARE(
            QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control)).kind, DownloadOutcome::Failed);
        QCOMPARE(control.resume->kept, kept);
        const DownloadOutcome outcome = QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control));
        QCOMPARE(outcome.kind, DownloadOutcome::Saved);
        QCOMPARE(peer.requests.size(), requests);
        QVERIFY(!rangeAsked(peer.requests[1]).isEmpty());
        if (requests == 3) QVERIFY(rangeAsked(peer.requests[2]).isEmpty());
        QVERIFY(contentOf(deviceData.dataFolder + "/f.bin") == changed);
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
    }

    // The downloading side restarts between two attempts (the second has none of the first's
    // state): the part file's description lets it ask for the rest only, with the date it was
    // given. A description that is gone or damaged, or a part that no longer matches it, is
    // started over; a file changed on the peer comes whole (its 200 to the If-Range).
    void resumesAfterARestart_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the part between the attempts
        QTest::addColumn<bool>("asksRest");
        QTest::newRow("left as it was") << "none" << true;
        QTest::newRow("changed on the peer") << "peer" << true;
        QTest::newRow("description gone") << "gone" << false;
        QTest::newRow("description damaged") << "damaged" << false;
        QTest::newRow("description of another name") << "name" << false;
        QTest::newRow("part longer than the file") << "longer" << false;
        QTest::newRow("part emptied") << "empty" << false;
    }
    void resumesAfterARestart()
    {
        QFETCH(QString, change);
        QFETCH(bool, asksRest);
        const qsizetype cut = 300 * 1024;
        const QByteArray file = randomBytes(700 * 1024);
        const QByteArray changed = randomBytes(600 * 1024);
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            if (peer.requests.size() == 1) return FakePeer::once(fileHead(200, file.size()) + file.left(cut));
            if (change == QLatin1String("peer")) return FakePeer::once(fileHead(200, changed.size()) + changed);
            return FakePeer::once(servedFrom(file, rangeStart(request)));
        });
        QVERIFY(peer.isListening());
        const QString url = QStringLiteral("http://%1:5051/f.bin").arg(QLatin1String(kScripted));
        DownloadControl before;
        before.resume = std::make_shared<DownloadResume>();
        QCOMPARE(
            QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, before)).kind, DownloadOutcome::Failed);
        const QString part = before.resume->partFile;
        QCOMPARE(hiddenFilesIn(deviceData.dataFolder).size(), 2); // the part and its description
        QVERIFY(QFileInfo::exists(partInfoPath(part)));

        QFile description(partInfoPath(part));
        if (change == QLatin1String("gone")) QVERIFY(description.remove());
        if (change == QLatin1String("damaged")) {
            QVERIFY(description.open(QIODevice::ReadWrite));
            QVERIFY(description.seek(5));
            description.write("ÿ");
        }
        if (change == QLatin1String("name")) {
            PartInfo info = *readPartInfo(part);
            info.name = QStringLiteral("g.bin");
            QVERIFY(writePartInfo(part, info));
        }
        QFile partFile(part);
        if (change == QLatin1String("longer")) {
            QVERIFY(partFile.open(QIODevice::Append));
            partFile.write(QByteArray(file.size(), 'z'));
        }
        if (change == QLatin1String("empty")) QVERIFY(partFile.resize(0));
        partFile.close();
        description.close();

        DownloadControl after;
        after.resume = std::make_shared<DownloadResume>();
        const DownloadOutcome outcome = QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, after));
        QCOMPARE(outcome.kind, DownloadOutcome::Saved);
        QCOMPARE(peer.requests.size(), 2);
        QCOMPARE(rangeAsked(peer.requests[1]), asksRest ? "bytes=" + QByteArray::number(cut) + '-' : QByteArray());
        if (asksRest) QCOMPARE(ifRangeAsked(peer.requests[1]), kDate);
        QVERIFY(contentOf(outcome.file) == (change == QLatin1String("peer") ? changed : file));
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
    }

    // A name as long as the file system takes (250 bytes) downloads, through a part file of a
    // resumed download and through the temporary of one that is not resumed.
    void longestNamesDownload()
    {
        const QByteArray file = randomBytes(600 * 1024);
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            if (peer.requests.size() == 1) return FakePeer::once(fileHead(200, file.size()) + file.left(400000));
            return FakePeer::once(servedFrom(file, rangeStart(request)));
        });
        QVERIFY(peer.isListening());
        const QString name = QString(246, QLatin1Char('n')) + QStringLiteral(".bin");
        const QString url = QStringLiteral("http://%1:5051/").arg(QLatin1String(kScripted)) + name;
        DownloadControl control;
        control.resume = std::make_shared<DownloadResume>();
        QCOMPARE(QCoro::waitFor(download(url, {}, name, false, control)).kind, DownloadOutcome::Failed);
        QCOMPARE(control.resume->kept, qint64(400000));
        DownloadOutcome outcome = QCoro::waitFor(download(url, {}, name, false, control));
        QVERIFY2(outcome.kind == DownloadOutcome::Saved, qPrintable(outcome.error));
        QCOMPARE(outcome.file, deviceData.dataFolder + QLatin1Char('/') + name);
        QVERIFY(contentOf(outcome.file) == file);

        const QString copy = deviceData.dataFolder + QStringLiteral("/copy/") + name;
        QVERIFY(QDir().mkpath(QFileInfo(copy).absolutePath()));
        outcome = QCoro::waitFor(download(url, {}, copy, true));
        QVERIFY2(outcome.kind == DownloadOutcome::Saved, qPrintable(outcome.error));
        QVERIFY(contentOf(copy) == file);
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
        QVERIFY(hiddenFilesIn(QFileInfo(copy).absolutePath()).isEmpty());
    }

    // A refusal between two attempts (the peer restarted and forgot this device, until it is
    // paired again) keeps what was cut; the attempt after it goes on from there.
    void aRefusalKeepsWhatWasCut()
    {
        const QByteArray file = randomBytes(50000);
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            if (peer.requests.size() == 1) return FakePeer::once(fileHead(200, file.size()) + file.left(20000));
            if (peer.requests.size() == 2)
                return FakePeer::once("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            if (rangeAsked(request) != "bytes=20000-") return FakePeer::once(fileHead(200, file.size()) + file);
            return FakePeer::once(
                fileHead(206, 30000, "Content-Range: bytes 20000-49999/50000\r\n") + file.mid(20000));
        });
        QVERIFY(peer.isListening());
        const QString url = QStringLiteral("http://%1:5051/f.bin").arg(QLatin1String(kScripted));
        DownloadControl control;
        control.resume = std::make_shared<DownloadResume>();
        QCOMPARE(
            QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control)).kind, DownloadOutcome::Failed);
        const DownloadOutcome refused = QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control));
        QCOMPARE(refused.kind, DownloadOutcome::Failed);
        QVERIFY(!refused.retryable);
        QCOMPARE(control.resume->kept, qint64(20000));
        QCOMPARE(partFilesIn(deviceData.dataFolder).size(), 1);
        QCOMPARE(
            QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control)).kind, DownloadOutcome::Saved);
        QVERIFY(control.resume->partFile.isEmpty());
        QVERIFY(contentOf(deviceData.dataFolder + "/f.bin") == file);
        QCOMPARE(peer.requests.size(), 3);
    }

    // A cut reply without a date cannot be held to its version: nothing is kept.
    void noDateNoResume()
    {
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &) {
            return FakePeer::once("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + QByteArray(3000, 'x'));
        });
        QVERIFY(peer.isListening());
        DownloadControl control;
        control.resume = std::make_shared<DownloadResume>();
        const QString url = QStringLiteral("http://%1:5051/f.bin").arg(QLatin1String(kScripted));
        QCOMPARE(
            QCoro::waitFor(download(url, {}, QStringLiteral("f.bin"), false, control)).kind, DownloadOutcome::Failed);
        QCOMPARE(control.resume->kept, qint64(0));
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
    }

    // Through the queue: a network failure is tried again after 1, 2, 4, 8 and 16 s (counted
    // down second by second on the row), then reported; a peer's refusal is reported at once.
    void retriesNetworkFailuresOnly_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("answer"); // empty: nothing listens
        QTest::addColumn<int>("attempts");
        QTest::newRow("connection refused") << QString::fromLatin1(kRefused) << QByteArray() << 6;
        QTest::newRow("cut every time") << QString::fromLatin1(kScripted)
                                        << QByteArray(fileHead(200, 1000) + QByteArray(10, 'x')) << 6;
        QTest::newRow("404") << QString::fromLatin1(kScripted)
                             << QByteArray("HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n") << 1;
        QTest::newRow("403") << QString::fromLatin1(kScripted)
                             << QByteArray("HTTP/1.1 403 X\r\nContent-Length: 0\r\n\r\n") << 1;
        QTest::newRow("status error") << QString::fromLatin1(
            kScripted) << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"status\":\"error\"}")
                                      << 1;
    }
    void retriesNetworkFailuresOnly()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, answer);
        QFETCH(int, attempts);
        FakePeer peer(
            QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &) { return FakePeer::once(answer); });
        IndexProvider *index = m_fixture->index();
        index->addToShareGroup(QStringLiteral("Other"), address, false);
        index->handleStreams();
        const Record entry = std::make_shared<QVariantMap>(
            QVariantMap {{QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("f.bin")}});
        index->addDownload(entry);
        QTRY_COMPARE_WITH_TIMEOUT(entry->value(QStringLiteral("state")).toString(), QStringLiteral("failed"), 20000);
        if (address == QLatin1String(kScripted)) QCOMPARE(peer.requests.size(), attempts);
        QList<int> expected;
        for (int i = 0; i < attempts - 1; ++i) {
            for (int left = kRetryPausesSeconds[i]; left > 0; --left)
                expected << left;
        }
        QCOMPARE(m_pauses, expected);
        QVERIFY(!entry->contains(QStringLiteral("retryIn")));
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty() || attempts == 6);
    }

    // Two cuts, then the peer serves the rest: the queue ends done, each attempt asked only for
    // what was missing, and the bytes fetched in all are the file's size.
    void queueResumesAfterCuts()
    {
        const QByteArray file = randomBytes(300 * 1024);
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &request) {
            const QByteArray range = rangeAsked(request);
            const qint64 from = range.isEmpty() ? 0 : range.mid(6, range.indexOf('-') - 6).toLongLong();
            const QByteArray rest = file.mid(from);
            const QByteArray head = from == 0
                ? fileHead(200, file.size())
                : fileHead(206, rest.size(),
                    "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(file.size() - 1) + '/'
                        + QByteArray::number(file.size()) + "\r\n");
            const qsizetype send = peer.requests.size() <= 2 ? 100 * 1024 : rest.size();
            return FakePeer::once(head + rest.left(send));
        });
        IndexProvider *index = m_fixture->index();
        index->addToShareGroup(QStringLiteral("Other"), QString::fromLatin1(kScripted), false);
        index->handleStreams();
        const Record entry = std::make_shared<QVariantMap>(
            QVariantMap {{QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("big.bin")}});
        index->addDownload(entry);
        QTRY_COMPARE_WITH_TIMEOUT(entry->value(QStringLiteral("state")).toString(), QStringLiteral("done"), 20000);
        QCOMPARE(peer.requests.size(), 3);
        QCOMPARE(rangeAsked(peer.requests[1]), QByteArray("bytes=102400-"));
        QCOMPARE(rangeAsked(peer.requests[2]), QByteArray("bytes=204800-"));
        QCOMPARE(m_pauses, (QList<int> {1, 2, 1}));
        QVERIFY(contentOf(deviceData.dataFolder + "/big.bin") == file);
        QVERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
    }

    // A download cancelled while it waits out a pause ends cancelled at once and leaves no part
    // file behind.
    void cancelDuringAPause()
    {
        FakePeer peer(QString::fromLatin1(kScripted), 5051, [&](const FakeRequest &) {
            return FakePeer::once(fileHead(200, 100000) + QByteArray(5000, 'x'));
        });
        DownloadLimits limits;
        limits.retrySecond = [](int) { return std::chrono::milliseconds(60000); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        IndexProvider *index = m_fixture->index();
        index->addToShareGroup(QStringLiteral("Other"), QString::fromLatin1(kScripted), false);
        index->handleStreams();
        const Record entry = std::make_shared<QVariantMap>(
            QVariantMap {{QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("c.bin")}});
        index->addDownload(entry);
        QTRY_COMPARE(entry->value(QStringLiteral("retryIn")).toInt(), 1);
        QCOMPARE(partFilesIn(deviceData.dataFolder).size(), 1);
        QVERIFY(index->cancelDownload(entry->value(QStringLiteral("id")).toInt()));
        QCOMPARE(entry->value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
        QTRY_VERIFY(hiddenFilesIn(deviceData.dataFolder).isEmpty());
        QTRY_VERIFY(!entry->contains(QStringLiteral("retryIn")));
        QCOMPARE(peer.requests.size(), 1);
    }

    // A folder of our own server arrives as its tree (empty folder, spaces, non-ASCII names)
    // through the download queue; a local folder goes up as its tree through the upload queue.
    void foldersBothWays()
    {
        const QString root = m_fixture->root;
        const QByteArray a = randomBytes(5000), b = randomBytes(70000);
        QDir().mkpath(root + "/top/sub/deeper");
        QDir().mkpath(root + "/top/empty");
        QFile fa(root + "/top/a b.txt");
        QVERIFY(fa.open(QIODevice::WriteOnly) && fa.write(a) == a.size());
        fa.close();
        QFile fb(root + QString::fromUtf8("/top/sub/deeper/ünï.bin"));
        QVERIFY(fb.open(QIODevice::WriteOnly) && fb.write(b) == b.size());
        fb.close();

        IndexProvider *index = m_fixture->index();
        index->addToShareGroup(QStringLiteral("Server"), QString::fromLatin1(kServer), true);
        index->handleStreams();
        QCOMPARE(QCoro::waitFor(index->addFolderDownload(QStringLiteral("top"))), 2);
        QTRY_COMPARE_WITH_TIMEOUT(index->downloadsEnded(), 2, 15000);
        const QString data = deviceData.dataFolder;
        QVERIFY(QFileInfo(data + "/top/empty").isDir());
        QVERIFY(contentOf(data + "/top/a b.txt") == a);
        QVERIFY(contentOf(data + QString::fromUtf8("/top/sub/deeper/ünï.bin")) == b);

        QDir().mkpath(root + "/dest");
        QCOMPARE(QCoro::waitFor(index->addFolderUpload(
                     data + "/top", QString::fromLatin1(kServer), QStringLiteral("Server"), QStringLiteral("dest"))),
            2);
        QTRY_COMPARE_WITH_TIMEOUT(index->uploadsEnded(), 2, 15000);
        for (const Transfer &upload : index->uploads())
            QCOMPARE(upload->value(QStringLiteral("state")).toString(), QStringLiteral("done"));
        QVERIFY(QFileInfo(root + "/dest/top/empty").isDir());
        QVERIFY(contentOf(root + "/dest/top/a b.txt") == a);
        QVERIFY(contentOf(root + QString::fromUtf8("/dest/top/sub/deeper/ünï.bin")) == b);
    }

private:
    std::unique_ptr<PeerFixture> m_fixture;
    QList<int> m_pauses;
};

QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"
