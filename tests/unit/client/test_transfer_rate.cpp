// The speed and time left of a transfer from a fake clock, and how the rows word them.

#include "core/functions.h"
#include "core/transfer/transfer_rate.h"

#include <QTest>

using namespace vantrel;

namespace {

constexpr qint64 kMB = 1000000; // round figures for the arithmetic below

// A transfer driven by hand: the clock moves only when the test says so.
struct FakeTransfer
{
    qint64 now = 1000000;
    qint64 bytes = 0;
    qint64 total;
    TransferRate rate {[this] { return now; }};

    explicit FakeTransfer(qint64 total)
        : total(total)
    {
        rate.update(0, total);
    }

    // `perSecond` bytes per second for `ms`, in reads every `stepMs`.
    void run(qint64 perSecond, qint64 ms, qint64 stepMs = 10)
    {
        for (qint64 t = 0; t < ms; t += stepMs) {
            now += stepMs;
            bytes += perSecond * stepMs / 1000;
            rate.update(bytes, total);
        }
    }
    void wait(qint64 ms) { now += ms; }
};

} // namespace

class TestTransferRate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nothingKnownAtTheStart()
    {
        FakeTransfer t(100 * kMB);
        QCOMPARE(t.rate.speed(), 0.0);
        QCOMPARE(t.rate.secondsLeft(), -1);
        // The first reads come from buffers: no claim from less than the minimum span.
        t.run(50 * kMB, TransferRate::kMinSpanMs - 100);
        QCOMPARE(t.rate.speed(), 0.0);
        QCOMPARE(t.rate.secondsLeft(), -1);
    }

    void steadyRate()
    {
        FakeTransfer t(100 * kMB);
        t.run(2 * kMB, 3000);
        QVERIFY2(qAbs(t.rate.speed() - 2 * kMB) < 0.01 * kMB, qPrintable(QString::number(t.rate.speed())));
        QCOMPARE(t.rate.secondsLeft(), 47); // 94 MB at 2 MB/s
        t.run(2 * kMB, 20000); // well past the window: still the same figure
        QVERIFY(qAbs(t.rate.speed() - 2 * kMB) < 0.01 * kMB);
        QCOMPARE(t.rate.secondsLeft(), 27);
        // Unknown total: a speed, no time left.
        FakeTransfer unsized(0);
        unsized.run(kMB, 2000);
        QVERIFY(unsized.rate.speed() > 0.9 * kMB);
        QCOMPARE(unsized.rate.secondsLeft(), -1);
    }

    // With no further update, the speed falls to 0 and the time left becomes unknown within one
    // window, and it recovers when data moves again.
    void stall()
    {
        FakeTransfer t(100 * kMB);
        t.run(4 * kMB, 6000);
        const double before = t.rate.speed();
        t.wait(TransferRate::kWindowMs / 2);
        QVERIFY(t.rate.speed() < before * 0.75); // already falling, no update needed
        QVERIFY(t.rate.secondsLeft() > 19);
        t.wait(TransferRate::kWindowMs / 2);
        QCOMPARE(t.rate.speed(), 0.0);
        QCOMPARE(t.rate.secondsLeft(), -1);
        t.wait(60000);
        QCOMPARE(t.rate.speed(), 0.0);
        t.run(4 * kMB, 2000);
        QVERIFY(t.rate.speed() > 0);
        QVERIFY(t.rate.secondsLeft() > 0);
    }

    // A burst moves the figure by its share of the window, not by its instantaneous rate, and
    // data that arrives in lumps reads as its average.
    void burst()
    {
        FakeTransfer t(200 * kMB);
        t.run(kMB, 10000);
        const qint64 steadyLeft = t.rate.secondsLeft();
        QCOMPARE(steadyLeft, 190);
        t.run(40 * kMB, 50); // 2 MB in 50 ms: forty times the rate
        const qint64 afterBurst = t.rate.secondsLeft();
        QVERIFY2(afterBurst > steadyLeft * 0.6 && afterBurst < steadyLeft, qPrintable(QString::number(afterBurst)));
        t.run(kMB, TransferRate::kWindowMs + 500);
        QVERIFY(qAbs(t.rate.speed() - kMB) < 0.05 * kMB); // the burst has left the window

        FakeTransfer lumpy(500 * kMB);
        qint64 lowest = std::numeric_limits<qint64>::max(), highest = 0;
        for (int second = 0; second < 30; ++second) {
            lumpy.run(10 * kMB, 100, 100); // 1 MB in one read...
            lumpy.wait(900); // ...then nothing for the rest of the second
            if (second >= 6) {
                lowest = std::min(lowest, lumpy.rate.secondsLeft());
                highest = std::max(highest, lumpy.rate.secondsLeft());
            }
        }
        QVERIFY2(highest - lowest <= lowest / 4, qPrintable(QStringLiteral("%1..%2").arg(lowest).arg(highest)));
    }

    void finishedAndReset()
    {
        FakeTransfer t(10 * kMB);
        t.run(5 * kMB, 2000);
        QCOMPARE(t.rate.secondsLeft(), 0);
        t.rate.reset();
        QCOMPARE(t.rate.bytes(), 0);
        QCOMPARE(t.rate.speed(), 0.0);
        QCOMPARE(t.rate.secondsLeft(), -1);
    }

    void formatRateTable_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("left");
        QTest::addColumn<QString>("text");
        const double KB = 1024, MB = 1024 * KB, GB = 1024 * MB;
        QTest::newRow("example") << 12.4 * MB << qint64(80) << "12.4 MB/s, 1 min 20 s left";
        QTest::newRow("seconds") << 3.0 * MB << qint64(45) << "3.0 MB/s, 45 s left";
        QTest::newRow("whole minutes") << 3.0 * MB << qint64(120) << "3.0 MB/s, 2 min left";
        QTest::newRow("hours") << 300.0 * KB << qint64(2 * 3600 + 5 * 60 + 59) << "300.0 KB/s, 2 h 5 min left";
        QTest::newRow("whole hours") << 300.0 * KB << qint64(3 * 3600 + 20) << "300.0 KB/s, 3 h left";
        QTest::newRow("unknown time left") << 1.5 * GB << qint64(-1) << "1.5 GB/s";
        QTest::newRow("nothing left") << 2.0 * MB << qint64(0) << "2.0 MB/s, 0 s left";
        QTest::newRow("bytes") << 512.0 << qint64(59) << "512 B/s, 59 s left";
        QTest::newRow("rounds into the next unit") << 1023.96 * KB << qint64(-1) << "1.0 MB/s";
        QTest::newRow("stalled") << 0.0 << qint64(-1) << "";
        QTest::newRow("stalled with a time") << 0.0 << qint64(30) << "";
    }

    void formatRateTable()
    {
        QFETCH(double, speed);
        QFETCH(qint64, left);
        QFETCH(QString, text);
        QCOMPARE(formatRate(speed, left), text);
    }
};

QTEST_GUILESS_MAIN(TestTransferRate)
#include "test_transfer_rate.moc"
