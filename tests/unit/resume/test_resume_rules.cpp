// The rules a resumed download stands on: which 206 continues a part file (a peer's range that
// does not fit must never be spliced in), and which part files are cleared at start-up.

#include "utils/resume.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vantrel;

class TestResumeRules : public QObject
{
    Q_OBJECT

private slots:
    void contentRange_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<qint64>("kept");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<bool>("continues");
        QTest::newRow("the rest") << QByteArray("bytes 100-999/1000") << qint64(100) << true << true;
        QTest::newRow("spaces around") << QByteArray("  bytes 100-999/1000 ") << qint64(100) << true << true;
        QTest::newRow("starts earlier") << QByteArray("bytes 0-999/1000") << qint64(100) << true << false;
        QTest::newRow("starts later") << QByteArray("bytes 200-999/1000") << qint64(100) << true << false;
        QTest::newRow("stops short") << QByteArray("bytes 100-500/1000") << qint64(100) << true << false;
        QTest::newRow("unknown size") << QByteArray("bytes 100-999/*") << qint64(100) << true << false;
        QTest::newRow("last past size") << QByteArray("bytes 100-1000/1000") << qint64(100) << false << false;
        QTest::newRow("reversed") << QByteArray("bytes 500-100/1000") << qint64(100) << false << false;
        QTest::newRow("unsatisfied form") << QByteArray("bytes */1000") << qint64(100) << false << false;
        QTest::newRow("other unit") << QByteArray("items 100-999/1000") << qint64(100) << false << false;
        QTest::newRow("negative") << QByteArray("bytes -100-999/1000") << qint64(100) << false << false;
        QTest::newRow("overflow") << QByteArray("bytes 100-99999999999999999999/1000") << qint64(100) << false << false;
        QTest::newRow("garbage") << QByteArray("bytes 1x-2/3") << qint64(1) << false << false;
        QTest::newRow("empty") << QByteArray() << qint64(0) << false << false;
    }
    void contentRange()
    {
        QFETCH(QByteArray, field);
        QFETCH(qint64, kept);
        QFETCH(bool, parsed);
        QFETCH(bool, continues);
        const std::optional<ContentRange> range = parseContentRange(field);
        QCOMPARE(range.has_value(), parsed);
        QCOMPARE(range && rangeContinues(*range, kept), continues);
    }

    void partFileNames()
    {
        const QString part = partFilePath(QStringLiteral("/data/sub/movie.mp4"), QStringLiteral("1a2b3c"));
        QCOMPARE(part, QStringLiteral("/data/sub/.movie.mp4.1a2b3c.part"));
        QCOMPARE(targetOfPartFile(part), QStringLiteral("/data/sub/movie.mp4"));
        QCOMPARE(targetOfPartFile(QStringLiteral("/data/.hidden")), QString());
        QCOMPARE(targetOfPartFile(QStringLiteral("/data/notes.part")), QString());
        QCOMPARE(targetOfPartFile(QStringLiteral("/data/.x.part")), QString());
    }

    // Start-up clears the halves whose file arrived after all and those a week old; a fresh
    // half and everything that is not a part file stay.
    void removesStalePartFiles()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto make = [&](const QString &name, qint64 ageSeconds) {
            const QString path = dir.path() + QLatin1Char('/') + name;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            file.flush();
            QVERIFY(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        };
        const qint64 day = 24 * 3600;
        make("done.txt", 0);
        make(".done.txt.aaaaaa.part", day); // its target exists now
        make(".fresh.bin.bbbbbb.part", 6 * day);
        make(".old.bin.cccccc.part", 8 * day);
        make("sub/deeper/.old.bin.dddddd.part", 8 * day);
        make(".hidden-but-mine", 30 * day);
        make("old.part", 30 * day);
        QCOMPARE(removeStalePartFiles(dir.path(), now), 3);
        QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left, (QStringList {".fresh.bin.bbbbbb.part", ".hidden-but-mine", "done.txt", "old.part"}));
        QVERIFY(QDir(dir.path() + "/sub/deeper").entryList(QDir::Files | QDir::Hidden).isEmpty());
        QCOMPARE(removeStalePartFiles(QString(), now), 0);
    }
};

QTEST_GUILESS_MAIN(TestResumeRules)
#include "test_resume_rules.moc"
