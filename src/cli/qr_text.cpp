#include "cli/qr_text.h"

#define ZX_USE_UTF8
#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

#include <exception>

namespace vantrel::cli {

QStringList qrLines(const QString &text)
{
    ZXing::BitMatrix matrix;
    // The encoder reports an oversized payload by throwing; it must not reach the event loop.
    try {
        matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                     .setEncoding(ZXing::CharacterSet::UTF8)
                     .setEccLevel(1)
                     .setMargin(2)
                     .encode(text.toStdString(), 0, 0);
    } catch (const std::exception &) {
        return {};
    }
    const auto dark = [&](int x, int y) { return y < matrix.height() && matrix.get(x, y); };
    QStringList lines;
    for (int y = 0; y < matrix.height(); y += 2) {
        QString line;
        line.reserve(matrix.width());
        for (int x = 0; x < matrix.width(); ++x) {
            const bool top = dark(x, y);
            const bool bottom = dark(x, y + 1);
            line += top ? (bottom ? QChar(0x2588) : QChar(0x2580)) : (bottom ? QChar(0x2584) : QChar(' '));
        }
        lines.append(line);
    }
    return lines;
}

} // namespace vantrel::cli
