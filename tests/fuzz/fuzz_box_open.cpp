// Opens arbitrary bytes as a box file: recovery, frame and value decoding must neither crash
// nor read outside the file, and an opened box must take one more put.
//
// The first input byte picks a mode. With its low bit set, every frame that the length fields
// delimit gets a correct checksum before the file is written: random bytes almost never carry
// a valid CRC-32, and without this the value decoder behind the checksum would go unfuzzed.
#include "box/box.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <zlib.h>

namespace {

void fixChecksums(QByteArray &bytes)
{
    qsizetype pos = 0;
    while (bytes.size() - pos >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + pos);
        if (length < 8 || qint64(length) > qint64(bytes.size() - pos)) return;
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.constData() + pos), uInt(length - 4));
        qToLittleEndian(quint32(crc), bytes.data() + pos + length - 4);
        pos += length;
    }
}

} // namespace

using vantrel::box::Box;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir; // one folder for the whole run, removed at exit
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("vantrel.box=false"));
        return true;
    }();
    Q_UNUSED(quiet);
    const QString name = QStringLiteral("fuzz");

    QFile::remove(Box::compactionFilePath(dir.path(), name));
    QFile file(Box::boxFilePath(dir.path(), name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    if (size == 0) return 0;
    QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] & 1) fixChecksums(bytes);
    file.write(bytes);
    file.close();

    if (auto box = Box::open(dir.path(), name)) {
        for (const QString &key : box->keys())
            (void)box->get(key);
        box->put(QStringLiteral("deviceName"), QStringLiteral("fuzz"));
    }
    return 0;
}
