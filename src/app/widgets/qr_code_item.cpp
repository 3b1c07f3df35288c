#include "app/widgets/qr_code_item.h"

#define ZX_USE_UTF8
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <QLoggingCategory>
#include <QPainter>

Q_LOGGING_CATEGORY(lcQr, "vantrel.qr")

namespace vantrel {

namespace {

constexpr int kQuietModules = 4;
constexpr int kEccLevelL = 1; // zxing-cpp's 0 to 2 all mean level L

} // namespace

QrCodeItem::QrCodeItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void QrCodeItem::setText(const QString &text)
{
    if (m_text == text) return;
    m_text = text;
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::paint(QPainter *painter)
{
    if (m_text.isEmpty()) return;
    ZXing::BitMatrix matrix;
    try {
        matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                     .setEncoding(ZXing::CharacterSet::UTF8)
                     .setEccLevel(kEccLevelL)
                     .setMargin(kQuietModules)
                     .encode(m_text.toStdString(), 0, 0);
    } catch (const std::exception &e) {
        // Only a text beyond the largest version's capacity gets here.
        qCWarning(lcQr) << "cannot encode the QR code:" << e.what();
        return;
    }
    const int modules = std::max(matrix.width(), matrix.height());
    if (modules <= 0) return;
    const int side = int(std::min(width(), height()));
    // Whole pixels per module keep the edges sharp, which scanners need.
    const int cell = std::max(1, side / modules);
    const int x0 = (int(width()) - cell * matrix.width()) / 2;
    const int y0 = (int(height()) - cell * matrix.height()) / 2;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < matrix.height(); ++y) {
        for (int x = 0; x < matrix.width(); ++x) {
            if (matrix.get(x, y)) painter->drawRect(x0 + x * cell, y0 + y * cell, cell, cell);
        }
    }
}

QString decodeQrImage(const QImage &image)
{
    if (image.isNull()) return {};
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(
        gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum, int(gray.bytesPerLine()));
    const ZXing::Result result
        = ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setTryHarder(true));
    if (!result.isValid()) return {};
    return QString::fromStdString(result.text());
}

} // namespace vantrel
