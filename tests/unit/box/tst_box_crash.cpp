// Kills a writer at random moments and checks what every reopen finds: each key holds the
// value of its last completed put or of the put in flight at the kill, never anything else,
// and the file holds only whole frames.
#include "box/box.h"
#include "box/frame.h"
#include "box/value_codec.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace vantrel::box;

namespace {

const QString kName = QStringLiteral("com.zephyrin.vantrel");
constexpr int kRounds = 50;
constexpr int kStartTimeoutMs = 5000;
// The child is killed this long, at random, after its first report.
constexpr int kMaxKillDelayMs = 150;
const QByteArray kAbsent = "absent";

QByteArray digestOf(const Box &box, const QString &key)
{
    if (!box.contains(key)) return kAbsent;
    QByteArray encoded;
    encodeValue(box.get(key), &encoded);
    return QCryptographicHash::hash(encoded, QCryptographicHash::Sha1).toHex();
}

} // namespace

class TestBoxCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedWriterLeavesAnOpenableBox();
};

void TestBoxCrash::killedWriterLeavesAnOpenableBox()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vantrel.box.debug=false"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList keys {
        "allowDeletion", "allowRootAccess", "useDefaultDeviceName", "deviceName", "hiddenFolders", "errors"};
    QHash<QString, QByteArray> onFile; // what the last reopen found
    for (const QString &key : keys)
        onFile[key] = kAbsent;

    QRandomGenerator rng(20240601);
    int completedPuts = 0;
    int tornTails = 0;
    for (int round = 0; round < kRounds; ++round) {
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QStringLiteral(VANTREL_BOX_CRASH_CHILD), {dir.path(), QString::number(rng.generate())});
        QVERIFY(child.waitForStarted(kStartTimeoutMs));
        QVERIFY2(child.waitForReadyRead(kStartTimeoutMs), child.readAllStandardError().constData());
        QTest::qWait(rng.bounded(kMaxKillDelayMs));
        child.kill();
        QVERIFY(child.waitForFinished(kStartTimeoutMs));
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAllStandardError().constData());

        // Replay the reports: a B line without its D is the put in flight.
        QHash<QString, QByteArray> done;
        QString inFlightKey;
        QByteArray inFlight;
        const QByteArray out = child.readAllStandardOutput();
        const QList<QByteArray> lines = out.split('\n');
        // The last piece has no newline: a report cut off by the kill, ignored.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(' ');
            if (fields.size() == 3 && fields[0] == "B") {
                inFlightKey = QString::fromUtf8(fields[1]);
                inFlight = fields[2];
            } else if (lines[i] == "D" && !inFlightKey.isEmpty()) {
                done[inFlightKey] = inFlight;
                inFlightKey.clear();
                ++completedPuts;
            } else {
                QFAIL(qPrintable(QStringLiteral("unexpected report: ") + QString::fromUtf8(lines[i])));
            }
        }

        const qint64 sizeAtKill = QFileInfo(Box::boxFilePath(dir.path(), kName)).size();
        QString error;
        auto box = Box::open(dir.path(), kName, &error);
        QVERIFY2(box, qPrintable(error));
        if (QFileInfo(box->path()).size() < sizeAtKill) ++tornTails;
        for (const QString &key : keys) {
            const QByteArray expected = done.value(key, onFile[key]);
            const QByteArray actual = digestOf(*box, key);
            if (actual != expected && !(key == inFlightKey && actual == inFlight))
                QFAIL(qPrintable(
                    QStringLiteral("round %1: %2 holds a value that was never written").arg(round).arg(key)));
            onFile[key] = actual;
        }

        // Only whole frames are left once the box is open.
        QFile file(box->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        qsizetype pos = 0;
        while (pos < bytes.size()) {
            DecodedFrame frame;
            QCOMPARE(decodeFrame(bytes.constData() + pos, bytes.size() - pos, &frame), FrameStatus::Ok);
            pos += frame.length;
        }
        QVERIFY(!QFile::exists(Box::compactionFilePath(dir.path(), kName)));
    }
    qInfo("%d puts completed, %d torn tails cut", completedPuts, tornTails);
    // The rounds must have exercised the writer, not only its start-up.
    QVERIFY2(completedPuts > kRounds, qPrintable(QString::number(completedPuts)));
}

QTEST_GUILESS_MAIN(TestBoxCrash)
#include "tst_box_crash.moc"
