// The rules a resumed download stands on: which 206 may be written where the bytes kept end (a
// peer's range, date or framing that does not fit must never be spliced in), the description
// kept beside a part file (read as hostile input), and which part files are cleared at start-up.

#include "core/transfer/resume.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace vantrel;

namespace {

const QByteArray kDate = "Wed, 21 Oct 2026 07:28:00 GMT";

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestResumeRules : public QObject
{
    Q_OBJECT

private slots:
    void contentRange_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<bool>("parsed");
        QTest::newRow("the rest") << QByteArray("bytes 100-999/1000") << true;
        QTest::newRow("spaces around") << QByteArray("  bytes 100-999/1000 ") << true;
        QTest::newRow("unknown size") << QByteArray("bytes 100-999/*") << true;
        QTest::newRow("last past size") << QByteArray("bytes 100-1000/1000") << false;
        QTest::newRow("reversed") << QByteArray("bytes 500-100/1000") << false;
        QTest::newRow("unsatisfied form") << QByteArray("bytes */1000") << false;
        QTest::newRow("other unit") << QByteArray("items 100-999/1000") << false;
        QTest::newRow("negative") << QByteArray("bytes -100-999/1000") << false;
        QTest::newRow("overflow") << QByteArray("bytes 100-99999999999999999999/1000") << false;
        QTest::newRow("garbage") << QByteArray("bytes 1x-2/3") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void contentRange()
    {
        QFETCH(QByteArray, field);
        QFETCH(bool, parsed);
        QCOMPARE(parseContentRange(field).has_value(), parsed);
    }

    // We asked for bytes 2097152- of an 8 MiB file dated kDate: only a reply naming exactly that,
    // of that date, framed by a Content-Length of exactly those bytes, may be appended.
    void partialReplyFits_data()
    {
        QTest::addColumn<qint64>("knownSize"); // -1: none declared yet
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<qint64>("contentLength"); // -1: chunked, or ended by the close
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<bool>("fits");
        const QByteArray rest("bytes 2097152-8388607/8388608");
        const qint64 restLength = 8388608 - 2097152;
        QTest::newRow("the rest") << qint64(8388608) << rest << restLength << kDate << true;
        QTest::newRow("the rest, size not known before") << qint64(-1) << rest << restLength << kDate << true;
        QTest::newRow("framed as 1000 bytes") << qint64(8388608) << rest << qint64(1000) << kDate << false;
        QTest::newRow("framed as one byte more") << qint64(8388608) << rest << restLength + 1 << kDate << false;
        QTest::newRow("chunked or ended by the close") << qint64(8388608) << rest << qint64(-1) << kDate << false;
        QTest::newRow("another date") << qint64(8388608) << rest << restLength
                                      << QByteArray("Thu, 22 Oct 2026 07:28:00 GMT") << false;
        QTest::newRow("no date") << qint64(8388608) << rest << restLength << QByteArray() << false;
        QTest::newRow("starts earlier") << qint64(8388608) << QByteArray("bytes 0-8388607/8388608") << qint64(8388608)
                                        << kDate << false;
        QTest::newRow("stops short") << qint64(8388608) << QByteArray("bytes 2097152-2098151/8388608") << qint64(1000)
                                     << kDate << false;
        QTest::newRow("another size") << qint64(8388608) << QByteArray("bytes 2097152-9999999/10000000")
                                      << qint64(10000000 - 2097152) << kDate << false;
        QTest::newRow("unknown size") << qint64(-1) << QByteArray("bytes 2097152-8388607/*") << restLength << kDate
                                      << false;
    }
    void partialReplyFits()
    {
        QFETCH(qint64, knownSize);
        QFETCH(QByteArray, field);
        QFETCH(qint64, contentLength);
        QFETCH(QByteArray, date);
        QFETCH(bool, fits);
        const RangeAsked asked {2097152, knownSize, kDate};
        const std::optional<quint64> framed = contentLength < 0 ? std::nullopt : std::optional(quint64(contentLength));
        QCOMPARE(vantrel::partialReplyFits(asked, parseContentRange(field), framed, date), fits);
    }

    // Part files have one short name whatever the target's, a different one for another source
    // or target, and the same one for the same download (so a restarted process finds it).
    void partFileNames()
    {
        const QString longName = QString(246, QLatin1Char('n')) + QStringLiteral(".bin"); // 250 bytes
        const QString part = partFilePath(QStringLiteral("/data/sub/") + longName, "http://10.0.0.2:5051/a");
        QVERIFY2(QFileInfo(part).fileName().size() <= 22, qPrintable(part));
        QVERIFY(part.startsWith(QStringLiteral("/data/sub/.")) && part.endsWith(QStringLiteral(".part")));
        QCOMPARE(partFilePath(QStringLiteral("/data/sub/") + longName, "http://10.0.0.2:5051/a"), part);
        QVERIFY(partFilePath(QStringLiteral("/data/sub/") + longName, "http://10.0.0.3:5051/a") != part);
        QVERIFY(partFilePath(QStringLiteral("/data/sub/other.bin"), "http://10.0.0.2:5051/a") != part);
        QCOMPARE(partInfoPath(part), part.chopped(5) + QStringLiteral(".resume"));
        QCOMPARE(temporaryPartPath(QStringLiteral("/data/") + longName, QStringLiteral("1f-2")),
            QStringLiteral("/data/.t1f-2.part"));
    }

    void partInfoRoundTrip()
    {
        QTemporaryDir dir;
        const QString part = dir.filePath(QStringLiteral(".0123456789abcdef.part"));
        const PartInfo first {QString::fromUtf8("ünï code.bin"), 8388608, kDate};
        QVERIFY(writePartInfo(part, first));
        auto read = readPartInfo(part);
        QVERIFY(read);
        QCOMPARE(read->name, first.name);
        QCOMPARE(read->size, first.size);
        QCOMPARE(read->lastModified, kDate);
        // Written again in place: the new one wins, and no temporary is left.
        const QByteArray otherDate = "Thu, 22 Oct 2026 07:28:00 GMT";
        QVERIFY(writePartInfo(part, {QStringLiteral("a.bin"), 1000, otherDate}));
        read = readPartInfo(part);
        QVERIFY(read);
        QCOMPARE(read->name, QStringLiteral("a.bin"));
        QCOMPARE(read->size, 1000);
        QCOMPARE(read->lastModified, otherDate);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {".0123456789abcdef.resume"});
        removePartFile(part);
        QVERIFY(!readPartInfo(part));
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // A description is a local file anyone may have changed: any flaw means starting over.
    void damagedPartInfo_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray sound = "vantrel part 2\nsize 1000\ndate " + kDate + "\nname a.bin\n";
        const auto with
            = [&](const QByteArray &from, const QByteArray &to) { return QByteArray(sound).replace(from, to); };
        QTest::newRow("sound, for reference") << sound;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cut before its end") << sound.chopped(3);
        QTest::newRow("no last newline") << sound.chopped(1);
        // The form that listed regions of whole bytes: its parts are started over, never misread.
        QTest::newRow("the earlier form") << with("part 2", "part 1") + "whole in order\n";
        QTest::newRow("another form") << with("part 2", "part 3");
        QTest::newRow("a line more") << sound + "extra\n";
        QTest::newRow("lines swapped") << with("size 1000\ndate " + kDate, "date " + kDate + "\nsize 1000");
        QTest::newRow("size zero") << with("size 1000", "size 0");
        QTest::newRow("size negative") << with("size 1000", "size -5");
        QTest::newRow("size too long") << with("size 1000", "size 9999999999999999999");
        QTest::newRow("date with a CR") << with("GMT", "GMT\rX-Evil: 1");
        QTest::newRow("date empty") << with("date " + kDate, "date ");
        QTest::newRow("date too long") << with(kDate, QByteArray(65, 'd'));
        QTest::newRow("name with a slash") << with("a.bin", "../a.bin");
        QTest::newRow("name a dot-dot") << with("a.bin", "..");
        QTest::newRow("name empty") << with("name a.bin", "name ");
        QTest::newRow("name with an escape") << with("a.bin", "\x1b[2Ja");
        QTest::newRow("name not UTF-8") << with("a.bin", "a\xff.bin");
        QTest::newRow("name too long") << with("a.bin", QByteArray(256, 'n'));
        QTest::newRow("over 4 KiB") << sound + QByteArray(4096, '\n');
    }
    void damagedPartInfo()
    {
        QFETCH(QByteArray, text);
        QTemporaryDir dir;
        const QString part = dir.filePath(QStringLiteral(".0123456789abcdef.part"));
        writeFile(partInfoPath(part), text);
        const bool sound = QByteArray(QTest::currentDataTag()).startsWith("sound");
        QCOMPARE(readPartInfo(part).has_value(), sound);
    }

    // Neither a link nor a pipe in its place is followed or waited on.
    void partInfoThatIsNoFile()
    {
        QTemporaryDir dir;
        const QString part = dir.filePath(QStringLiteral(".0123456789abcdef.part"));
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(writePartInfo(elsewhere + QStringLiteral(".part"), {QStringLiteral("a.bin"), 10, kDate}));
        QVERIFY(QFile::link(elsewhere + QStringLiteral(".resume"), partInfoPath(part)));
        QVERIFY(!readPartInfo(part));
        QVERIFY(QFile::remove(partInfoPath(part)));
        QCOMPARE(::mkfifo(QFile::encodeName(partInfoPath(part)).constData(), 0600), 0);
        QVERIFY(!readPartInfo(part));
    }

    // Start-up clears the halves that can no longer be resumed: their file arrived after all,
    // a week has passed, their description is missing or damaged, (a temporary) the process that
    // wrote it is gone, or it is named as earlier versions named them. A fresh, described half
    // and everything that is not ours stay.
    void removesStalePartFiles()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto make = [&](const QString &name, qint64 ageSeconds, const QString &target = QString()) {
            const QString path = dir.path() + QLatin1Char('/') + name;
            writeFile(path, "x");
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
            if (!target.isEmpty()) QVERIFY(writePartInfo(path, {target, 100, kDate}));
        };
        const qint64 day = 24 * 3600;
        const QString ours = QString::number(QCoreApplication::applicationPid(), 16);
        make("done.txt", 0);
        make(".000000000000000a.part", day, "done.txt"); // its target exists now
        make(".000000000000000b.part", 6 * day, "fresh.bin");
        make(".000000000000000c.part", 8 * day, "old.bin");
        make("sub/deeper/.000000000000000d.part", 8 * day, "old.bin");
        make(".000000000000000e.part", day); // no description
        make(".000000000000000f.resume", day); // a description without its part
        make(".00000000000000aa.resume.new", day); // one being written when the process stopped
        make(".tfffffff-1.part", day); // no process has that number
        make(".t" + ours + "-1.part", day); // this process is alive
        make(".hidden-but-mine", 30 * day);
        make("old.part", 30 * day);
        make(".notes.txt.1a2b3c.part", 30 * day);
        make(".a.txt.0123456789ab.part", 0); // named as earlier versions did: nothing resumes it
        make(".a.txt.t1f-2.part", 0);
        QCOMPARE(removeStalePartFiles(dir.path(), now), 7);
        QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left,
            (QStringList {".000000000000000b.part", ".000000000000000b.resume", ".hidden-but-mine",
                ".notes.txt.1a2b3c.part", ".t" + ours + "-1.part", "done.txt", "old.part"}));
        QVERIFY(QDir(dir.path() + "/sub/deeper").entryList(QDir::Files | QDir::Hidden).isEmpty());
        QCOMPARE(removeStalePartFiles(QString(), now), 0);
    }
};

QTEST_GUILESS_MAIN(TestResumeRules)
#include "test_resume_rules.moc"
