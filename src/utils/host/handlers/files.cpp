// The read requests: the wallpaper, a single file, and a folder's listing or a file's bytes.

#include "providers/settings.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host.h"
#include "utils/host/host_static.h"
#include "utils/host/request.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeDatabase>

#include <algorithm>
#include <limits>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

QByteArray mediaTypeFor(const QString &path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // A name without a registered type is still served, as plain bytes.
    return type.isDefault() ? QByteArrayLiteral("application/octet-stream") : type.name().toUtf8();
}

// One byte range of a file (RFC 9110 section 14.1.2), or why there is none.
struct ByteRange
{
    enum Kind {
        Whole, // no Range, several ranges, another unit or a malformed field: the whole file, 200
        Part, // first..first + length - 1, 206
        Unsatisfiable, // the range lies past the end (or asks for nothing): 416
    };
    Kind kind = Whole;
    qint64 first = 0;
    qint64 length = 0;
};

// A run of decimal digits; a number past what a file can hold saturates, so it still compares
// as larger than any file. Nothing when text is empty or holds anything but digits.
std::optional<quint64> digitsOf(QByteArrayView text)
{
    if (text.isEmpty()) return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const quint64 digit = quint64(c - '0');
        value = value > (std::numeric_limits<quint64>::max() - digit) / 10 ? std::numeric_limits<quint64>::max()
                                                                           : value * 10 + digit;
    }
    return value;
}

ByteRange rangeOf(QByteArrayView field, qint64 size)
{
    const QByteArray text = field.toByteArray().trimmed();
    const QByteArray unit = QByteArrayLiteral("bytes=");
    if (!text.toLower().startsWith(unit)) return {};
    const QByteArray asked = text.mid(unit.size()).trimmed();
    // Several ranges would need a multipart/byteranges body; RFC 9110 lets a server send the
    // whole file instead, and players ask for one range at a time anyway.
    if (asked.contains(',')) return {};
    const qsizetype dash = asked.indexOf('-');
    if (dash < 0) return {};
    const QByteArrayView firstText = QByteArrayView(asked).first(dash).trimmed();
    const QByteArrayView lastText = QByteArrayView(asked).sliced(dash + 1).trimmed();
    const quint64 end = quint64(size);
    if (firstText.isEmpty()) {
        // "-n": the last n bytes, the whole file when it is shorter.
        const std::optional<quint64> suffix = digitsOf(lastText);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {ByteRange::Unsatisfiable};
        const quint64 length = qMin(*suffix, end);
        return {ByteRange::Part, qint64(end - length), qint64(length)};
    }
    const std::optional<quint64> first = digitsOf(firstText);
    if (!first) return {};
    std::optional<quint64> last;
    if (!lastText.isEmpty()) {
        last = digitsOf(lastText);
        if (!last || *last < *first) return {};
    }
    if (*first >= end) return {ByteRange::Unsatisfiable};
    const quint64 stop = last ? qMin(*last, end - 1) : end - 1;
    return {ByteRange::Part, qint64(*first), qint64(stop - *first + 1)};
}

// The file's modification time as an HTTP date (RFC 9110 section 5.6.7), always in English.
QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

enum class Ranges { Ignored, Honoured };

// Streams a file, or one byte range of it, with its length announced; a file that exists but
// cannot be read is answered 500, so the peer's transfer fails instead of waiting. A range is
// read from the file in the same pieces as a whole file, so any range costs the same memory.
void sendFile(const http::ExchangePtr &exchange, const QString &path, const QByteArray &contentType,
    Ranges ranges = Ranges::Ignored)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        qCWarning(lcHost).noquote() << "cannot read" << path << file->errorString();
        reply::empty(exchange, 500);
        return;
    }
    const qint64 size = file->size();
    if (!contentType.isEmpty()) exchange->setHeader(QByteArrayLiteral("Content-Type"), contentType);
    if (ranges == Ranges::Ignored) {
        exchange->setStatus(200);
        exchange->sendFile(std::move(file), size);
        return;
    }

    const QByteArray modified = httpDate(QFileInfo(path).lastModified());
    exchange->setHeader(QByteArrayLiteral("Accept-Ranges"), QByteArrayLiteral("bytes"));
    exchange->setHeader(QByteArrayLiteral("Last-Modified"), modified);
    const http::RequestHead &head = exchange->head();
    ByteRange range;
    // Range applies to GET (and so to HEAD) only (RFC 9110 section 14.2). If-Range names the
    // version the client holds: a part of any other version would be spliced into it, so a
    // changed file, or a validator we never sent (we send no entity tags), gets the whole file.
    if ((head.method == "GET" || head.method == "HEAD") && head.hasHeader("range")
        && (!head.hasHeader("if-range") || head.header("if-range").trimmed() == modified))
        range = rangeOf(head.header("range"), size);

    switch (range.kind) {
    case ByteRange::Whole:
        exchange->setStatus(200);
        exchange->sendFile(std::move(file), size);
        return;
    case ByteRange::Unsatisfiable:
        exchange->setHeader(QByteArrayLiteral("Content-Range"), "bytes */" + QByteArray::number(size));
        exchange->sendEmpty(416);
        return;
    case ByteRange::Part:
        break;
    }
    if (!file->seek(range.first)) {
        qCWarning(lcHost).noquote() << "cannot seek in" << path << file->errorString();
        reply::empty(exchange, 500);
        return;
    }
    exchange->setHeader(QByteArrayLiteral("Content-Range"),
        "bytes " + QByteArray::number(range.first) + '-' + QByteArray::number(range.first + range.length - 1) + '/'
            + QByteArray::number(size));
    exchange->setStatus(206);
    exchange->sendFile(std::move(file), range.length);
}

} // namespace

QJsonObject Host::generateMap(const QStringList &paths)
{
    struct Entry
    {
        bool isFile;
        QString data;
    };
    QList<Entry> entries;
    const QString prefix = deviceData.rootPath + QLatin1Char('/');
    for (const QString &path : paths) {
        QString data = path;
        const qsizetype at = data.indexOf(prefix);
        if (at >= 0) data.remove(at, prefix.size());
        entries.append({vantrel::isFile(path), data});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.isFile != b.isFile) return !a.isFile;
        return a.data < b.data;
    });
    QJsonArray data;
    for (const Entry &entry : std::as_const(entries))
        data.append(QJsonObject {{QStringLiteral("isFile"), entry.isFile}, {QStringLiteral("data"), entry.data}});
    return {{QStringLiteral("status"), QStringLiteral("directory")}, {QStringLiteral("data"), data}};
}

namespace handlers {

void wallpaper(PeerRequest request)
{
    // Every asker gets a picture, but only the share group sees the owner's own wallpaper:
    // anyone else on the network gets the neutral fallback.
    const QString copy = deviceData.dataFolder + QStringLiteral("/.my_wallpaper.png");
    if (HostStatic::isPartOfShareGroup(request.requester) && QFileInfo(copy).isFile()) {
        sendFile(request.exchange, copy, mediaTypeFor(copy));
        return;
    }
    QFile fallback(QStringLiteral(":/assets/images/void.png"));
    if (!fallback.open(QIODevice::ReadOnly)) {
        reply::empty(request.exchange, 500);
        return;
    }
    request.exchange->setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("image/png"));
    reply::text(request.exchange, fallback.readAll());
}

void singleFile(PeerRequest request)
{
    if (!HostStatic::isPartOfShareGroup(request.requester)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    // The file's path is what follows the marker. Anything before the marker would have put the
    // path outside the root folder, and "request_file-x/..." names no file.
    const QString marker = QStringLiteral("/.zephyrin/request_file");
    const QString &decoded = request.decodedTarget;
    const QString rest = decoded.mid(decoded.indexOf(marker) + marker.size());
    const std::optional<QString> path = localPathOf(rest);
    if (!decoded.startsWith(marker) || !path || !staysInRoot(*path)) {
        reply::refuse(request.exchange);
        return;
    }
    if (!rest.startsWith(u'/') || !QFileInfo(*path).isFile()) {
        reply::text(request.exchange, QByteArrayLiteral("File not found"), 404);
        return;
    }
    sendFile(request.exchange, *path, mediaTypeFor(*path), Ranges::Honoured);
}

void listingOrFile(PeerRequest request)
{
    if (!HostStatic::isPartOfShareGroup(request.requester)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    if (request.localPath.isEmpty() || !staysInRoot(request.localPath)) {
        reply::refuse(request.exchange);
        return;
    }
    const FolderListing listing = listFiles(request.localPath);
    switch (listing.kind) {
    case FolderListing::Unreadable:
        reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("accessDenied")}});
        return;
    case FolderListing::Missing:
        if (QFileInfo(request.localPath).isFile())
            sendFile(request.exchange, request.localPath, {}, Ranges::Honoured);
        else
            reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("error")}});
        return;
    case FolderListing::Entries:
        break;
    }
    const QStringList hidden = request.settings->hiddenFolders();
    QStringList shown;
    for (const QString &path : listing.paths) {
        // A link that leads out of the root (or nowhere) is not part of what peers see.
        if (hidden.contains(path) || (QFileInfo(path).isSymLink() && !staysInRoot(path))) continue;
        shown << path;
    }
    QJsonObject map = Host::generateMap(shown);
    QJsonArray data;
    for (const QJsonValue &entry : map.value(QStringLiteral("data")).toArray()) {
        if (!entry.toObject().value(QStringLiteral("data")).toString().trimmed().startsWith(u'.')) data.append(entry);
    }
    map.insert(QStringLiteral("data"), data);
    reply::json(request.exchange, map);
}

} // namespace handlers
} // namespace vantrel
