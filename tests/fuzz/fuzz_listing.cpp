// Input: one byte choosing a piece size (1 to 256), then a listing reply's bytes. The reader must
// never crash or keep more entries than its cap; read whole and fed in pieces it must come to the
// same; and whatever it reads must be JSON to Qt's decoder too (which is laxer), with the same
// status and the same entries: every element of "data" that is an object with a boolean "isFile"
// and a string "data".

#include "core/peer/listing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr qsizetype kCap = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const qsizetype piece = qsizetype(data[0]) + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const vantrel::ListingRead read = vantrel::readListing(bytes, kCap);
    if (read.listing.entries.size() > kCap) std::abort();
    vantrel::ListingReader reader(kCap);
    for (qsizetype at = 0; at < bytes.size() && reader.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
         at += piece) {
    }
    const vantrel::ListingRead pieces = reader.finish();
    if (pieces.outcome != read.outcome || pieces.listing.status != read.listing.status
        || pieces.listing.entries.size() != read.listing.entries.size())
        std::abort();
    for (qsizetype i = 0; i < read.listing.entries.size(); ++i) {
        if (pieces.listing.entries[i].data != read.listing.entries[i].data
            || pieces.listing.entries[i].isFile != read.listing.entries[i].isFile)
            std::abort();
    }
    if (read.outcome != vantrel::ListingRead::Read) {
        if (!read.listing.entries.isEmpty() || (read.outcome == vantrel::ListingRead::NotJson && read.error.isEmpty()))
            std::abort();
        return 0;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) std::abort();
    const QJsonObject top = document.object();
    if (top.value(QStringLiteral("status")).toString() != read.listing.status) std::abort();
    QList<vantrel::ListingEntry> expected;
    for (const QJsonValue &value : top.value(QStringLiteral("data")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue isFile = entry.value(QStringLiteral("isFile"));
        const QJsonValue path = entry.value(QStringLiteral("data"));
        if (isFile.isBool() && path.isString()) expected.append({path.toString().toUtf8(), isFile.toBool()});
    }
    if (expected.size() != read.listing.entries.size()) std::abort();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        if (expected[i].data != read.listing.entries[i].data || expected[i].isFile != read.listing.entries[i].isFile)
            std::abort();
    }
    return 0;
}
