#pragma once

#include <QString>
#include <QStringList>

namespace vantrel::cli {

// The QR code of `text` (UTF-8, the lowest error correction, a quiet zone of two modules) as
// lines of Unicode half blocks, two module rows per line, dark modules drawn as ink. Empty
// when the text does not fit a QR code.
QStringList qrLines(const QString &text);

} // namespace vantrel::cli
