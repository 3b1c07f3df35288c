#include "app/screens/qr_scanner.h"
#include "app/widgets/qr_code_item.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>

using namespace vantrel;

namespace {

const QString kCode = QStringLiteral("vantrel://pair?code=3232235781");

// A camera's view of a code: the code drawn by the app's own QR item on white paper.
QImage codeImage()
{
    QImage image(320, 320, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    QrCodeItem item;
    item.setSize(QSizeF(image.size()));
    item.setText(kCode);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

QImage blankImage()
{
    QImage image(320, 320, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    return image;
}

// A frame as a camera hands it over: its own buffer, whose lines may be longer than the
// picture. The sink passes on only frames it has not seen, so every call makes a new one.
QVideoFrame frameOf(const QImage &picture, QVideoFrameFormat::PixelFormat format)
{
    const QImage image = picture.convertToFormat(
        format == QVideoFrameFormat::Format_BGRA8888 ? QImage::Format_ARGB32 : QImage::Format_RGBA8888);
    QVideoFrame frame(QVideoFrameFormat(image.size(), format));
    if (!frame.map(QVideoFrame::WriteOnly)) return {};
    const qsizetype lineBytes = image.width() * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y), size_t(lineBytes));
    frame.unmap();
    return frame;
}

} // namespace

class TestQrScanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsFrame_data();
    void readsFrame();
    void skipsFramesInsideTheGap();
    void readsNothingWhilePaused();
    void leavesTheReplacedSink();
};

void TestQrScanner::readsFrame_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<QVideoFrameFormat::PixelFormat>("format");
    QTest::addColumn<QStringList>("codes");

    QTest::newRow("code, BGRA") << codeImage() << QVideoFrameFormat::Format_BGRA8888 << QStringList {kCode};
    QTest::newRow("code, RGBA") << codeImage() << QVideoFrameFormat::Format_RGBA8888 << QStringList {kCode};
    QTest::newRow("no code") << blankImage() << QVideoFrameFormat::Format_BGRA8888 << QStringList {};
}

void TestQrScanner::readsFrame()
{
    QFETCH(QImage, picture);
    QFETCH(QVideoFrameFormat::PixelFormat, format);
    QFETCH(QStringList, codes);

    QVideoSink sink;
    QrScanner scanner;
    scanner.setVideoSink(&sink);
    QSignalSpy scanned(&scanner, &QrScanner::codeScanned);
    const QVideoFrame frame = frameOf(picture, format);
    QVERIFY(frame.isValid());
    QVERIFY2(!frame.toImage().isNull(), "the frame converts to a picture");
    sink.setVideoFrame(frame);
    QStringList texts;
    for (const QList<QVariant> &signal : scanned)
        texts.append(signal.at(0).toString());
    QCOMPARE(texts, codes);
}

void TestQrScanner::skipsFramesInsideTheGap()
{
    QVideoSink sink;
    QrScanner scanner;
    scanner.setVideoSink(&sink);
    QSignalSpy scanned(&scanner, &QrScanner::codeScanned);
    const QImage picture = codeImage();
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    sink.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 1);
    sink.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    if (sinceFirst.elapsed() >= QrScanner::kFrameGapMs) QSKIP("the second frame came after the gap on this machine");
    QCOMPARE(scanned.count(), 1);
    QTest::qWait(QrScanner::kFrameGapMs + 50);
    sink.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 2);
}

void TestQrScanner::readsNothingWhilePaused()
{
    QVideoSink sink;
    QrScanner scanner;
    scanner.setVideoSink(&sink);
    QSignalSpy scanned(&scanner, &QrScanner::codeScanned);
    const QImage picture = codeImage();
    scanner.setPaused(true);
    sink.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 0);
    // A paused scanner does not spend the gap: the first frame after the pause is read.
    scanner.setPaused(false);
    sink.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 1);
}

void TestQrScanner::leavesTheReplacedSink()
{
    QVideoSink first, second;
    QrScanner scanner;
    QSignalSpy changed(&scanner, &QrScanner::videoSinkChanged);
    scanner.setVideoSink(&first);
    scanner.setVideoSink(&second);
    QCOMPARE(changed.count(), 2);
    QSignalSpy scanned(&scanner, &QrScanner::codeScanned);
    const QImage picture = codeImage();
    first.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 0);
    second.setVideoFrame(frameOf(picture, QVideoFrameFormat::Format_BGRA8888));
    QCOMPARE(scanned.count(), 1);
}

QTEST_MAIN(TestQrScanner)

#include "test_qr_scanner.moc"
