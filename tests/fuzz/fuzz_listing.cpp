// Input: a listing reply's bytes. The reader must never crash or keep more entries than its cap,
// and whatever it reads must be JSON to Qt's decoder too (which is laxer), with the same status
// and the same entries: every element of "data" that is an object with a boolean "isFile" and a
// string "data".

#include "utils/host/listing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr qsizetype kCap = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const vantrel::ListingRead read = vantrel::readListing(bytes, kCap);
    if (read.listing.entries.size() > kCap) std::abort();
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
        if (isFile.isBool() && path.isString()) expected.append({path.toString(), isFile.toBool()});
    }
    if (expected.size() != read.listing.entries.size()) std::abort();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        if (expected[i].data != read.listing.entries[i].data || expected[i].isFile != read.listing.entries[i].isFile)
            std::abort();
    }
    return 0;
}
