// The read requests: the wallpaper, a single file, and a folder's listing or a file's bytes.

#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/confined_path.h"
#include "core/peer/host.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/upload_temporary.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeDatabase>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <sys/stat.h>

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

// Streams an open file, or one byte range of it, with its length announced. Its size and date
// are those of the descriptor, never of a path looked up again. A range is read from the file in
// the same pieces as a whole file, so any range costs the same memory.
void sendFile(const http::ExchangePtr &exchange, std::unique_ptr<QFile> file, const QByteArray &contentType,
    Ranges ranges = Ranges::Ignored)
{
    struct stat info;
    if (::fstat(file->handle(), &info) != 0) {
        qCWarning(lcHost).noquote() << "cannot read a file to send:" << qt_error_string(errno);
        reply::empty(exchange, 500);
        return;
    }
    const qint64 size = info.st_size;
    if (!contentType.isEmpty()) exchange->setHeader(QByteArrayLiteral("Content-Type"), contentType);
    if (ranges == Ranges::Ignored) {
        exchange->setStatus(200);
        exchange->sendFile(std::move(file), size);
        return;
    }

    const QByteArray modified = httpDate(QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec, Qt::UTC));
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
        qCWarning(lcHost).noquote() << "cannot seek in a file to send:" << file->errorString();
        reply::empty(exchange, 500);
        return;
    }
    exchange->setHeader(QByteArrayLiteral("Content-Range"),
        "bytes " + QByteArray::number(range.first) + '-' + QByteArray::number(range.first + range.length - 1) + '/'
            + QByteArray::number(size));
    exchange->setStatus(206);
    exchange->sendFile(std::move(file), range.length);
}

// How a peer's read opens what it names: a pipe or a device must not hold up the event loop.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

std::unique_ptr<QFile> fileOf(UniqueFd fd)
{
    auto file = std::make_unique<QFile>();
    const int handle = fd.release();
    if (!file->open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) ::close(handle);
    return file;
}

QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// What a path that could not be opened for reading holds, looked at without reading it.
mode_t typeOf(const QString &relative)
{
    const ConfinedFile look = openConfined(relative, O_PATH);
    struct stat info;
    if (look.outcome != ConfinedFile::Opened || ::fstat(look.fd.get(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

// The type of an entry at a listed path, through the confined folder that holds it.
EntryType confinedTypeOf(const QString &listed)
{
    const std::optional<QString> relative = relativeToRoot(listed);
    if (!relative) return EntryType::Other;
    const ConfinedParent parent = openConfinedParent(*relative);
    struct stat info;
    if (parent.folder.outcome != ConfinedFile::Opened || parent.name.isEmpty()
        || ::fstatat(parent.folder.fd.get(), QFile::encodeName(parent.name).constData(), &info, AT_SYMLINK_NOFOLLOW)
            != 0)
        return EntryType::Other;
    return S_ISLNK(info.st_mode) ? EntryType::Link
        : S_ISREG(info.st_mode)  ? EntryType::File
        : S_ISDIR(info.st_mode)  ? EntryType::Folder
                                 : EntryType::Other;
}

// Folder entries read, typed and named per turn of the event loop, and twice as many merged or
// written out: a few milliseconds even when every entry is a link that needs a look of its own,
// so a folder of any size holds the loop up only briefly at a time.
constexpr int kListingSlice = 2048;

struct ListedEntry
{
    QString data; // the path as peers see it
    bool isFile;
};

// Folders first, then by name as code units: the order peers have always been given.
bool listedBefore(const ListedEntry &a, const ListedEntry &b)
{
    if (a.isFile != b.isFile) return !a.isFile;
    return a.data < b.data;
}

// A JSON string exactly as QJsonDocument writes it in compact form (so the listing's bytes do not
// depend on how they were built): control characters as \uXXXX or their short escapes, a lone
// surrogate as \uXXXX, everything else as UTF-8.
void appendJsonString(QByteArray &out, QStringView text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escapeUnit = [&out](char16_t unit) {
        out += "\\u";
        out += kHex[(unit >> 12) & 15];
        out += kHex[(unit >> 8) & 15];
        out += kHex[(unit >> 4) & 15];
        out += kHex[unit & 15];
    };
    out += '"';
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                out += char(c);
                continue;
            }
            switch (c) {
            case u'"':
                out += "\\\"";
                break;
            case u'\\':
                out += "\\\\";
                break;
            case u'\b':
                out += "\\b";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                escapeUnit(c);
            }
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            const char32_t code = QChar::surrogateToUcs4(c, *p++);
            out += char(0xf0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3f));
            out += char(0x80 | ((code >> 6) & 0x3f));
            out += char(0x80 | (code & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            escapeUnit(c);
        } else {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    out += '"';
}

// Answers a folder's listing: one read of the folder, a look of its own only for links (where
// they lead) and for entries whose type the file system did not report, the JSON written once.
// A large folder is worked through in slices with a turn of the event loop between them.
QCoro::Task<void> serveListing(
    http::ExchangePtr exchange, std::unique_ptr<FolderReader> reader, QString folder, QStringList hidden)
{
    const auto breather = [] { return QCoro::sleepFor(std::chrono::milliseconds(0)); };
    const QString prefix = deviceData.rootPath + QLatin1Char('/');
    const qsizetype nameAt = folder.size() + (folder.endsWith(u'/') ? 0 : 1);
    std::vector<ListedEntry> entries;
    std::vector<std::size_t> runs {0}; // starts of the sorted runs, then the end
    FolderListing slice;
    for (bool more = true; more;) {
        slice.paths.clear();
        slice.types.clear();
        more = reader->readSome(kListingSlice, slice);
        if (reader->kind() != FolderListing::Entries) {
            reply::json(exchange, {{QStringLiteral("status"), QStringLiteral("accessDenied")}});
            co_return;
        }
        const std::size_t first = entries.size();
        for (qsizetype i = 0; i < slice.paths.size(); ++i) {
            const QString &path = slice.paths[i];
            if (hidden.contains(path)) continue;
            // An upload's temporary is not a file of this device yet.
            if (isUploadTemporaryName(QStringView(path).sliced(nameAt))) continue;
            bool isFile = slice.types[i] == EntryType::File;
            if (slice.types[i] == EntryType::Link) {
                // A link that leads out of the root (or nowhere) is not part of what peers see.
                const std::optional<QString> relative = relativeToRoot(path);
                const ConfinedFile target = relative ? openConfined(*relative, O_PATH) : ConfinedFile {};
                struct stat info;
                if (target.outcome != ConfinedFile::Opened || ::fstat(target.fd.get(), &info) != 0) continue;
                isFile = S_ISREG(info.st_mode);
                if (isFile && isUploadTemporaryName(nameOf(target.realPath))) continue;
            }
            QString data = path;
            const qsizetype at = data.indexOf(prefix);
            if (at >= 0) data.remove(at, prefix.size());
            if (data.trimmed().startsWith(u'.')) continue;
            entries.push_back({std::move(data), isFile});
        }
        std::stable_sort(entries.begin() + first, entries.end(), listedBefore);
        if (entries.size() > first) runs.push_back(entries.size());
        if (more) {
            co_await breather();
            if (exchange->isAborted()) co_return;
        }
    }
    // The runs are merged in pairs, earlier run first, which orders the entries exactly as one
    // stable sort of the whole folder would.
    std::size_t merged = 0;
    while (runs.size() > 2) {
        std::vector<std::size_t> next;
        const std::size_t count = runs.size() - 1;
        for (std::size_t i = 0; i < count; i += 2) {
            next.push_back(runs[i]);
            if (i + 1 >= count) continue;
            std::inplace_merge(
                entries.begin() + runs[i], entries.begin() + runs[i + 1], entries.begin() + runs[i + 2], listedBefore);
            merged += runs[i + 2] - runs[i];
            if (merged >= std::size_t(2 * kListingSlice)) {
                merged = 0;
                co_await breather();
                if (exchange->isAborted()) co_return;
            }
        }
        next.push_back(runs.back());
        runs = std::move(next);
    }
    QByteArray body;
    body.reserve(qsizetype(entries.size()) * 48 + 40);
    body += "{\"data\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            body += ',';
            if (i % (2 * kListingSlice) == 0) {
                co_await breather();
                if (exchange->isAborted()) co_return;
            }
        }
        body += "{\"data\":";
        appendJsonString(body, entries[i].data);
        body += entries[i].isFile ? ",\"isFile\":true}" : ",\"isFile\":false}";
    }
    body += "],\"status\":\"directory\"}";
    reply::text(exchange, body);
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
    // anyone else on the network gets the neutral fallback, and so does a pinned peer's address
    // without its certificate.
    const QString copy = deviceData.dataFolder + QStringLiteral("/.my_wallpaper.png");
    auto own = std::make_unique<QFile>(copy);
    if (isFromMember(request) && QFileInfo(copy).isFile() && own->open(QIODevice::ReadOnly)) {
        sendFile(request.exchange, std::move(own), mediaTypeFor(copy));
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
    if (!isFromMember(request)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    // The file's path is what follows the marker. Anything before the marker would have put the
    // path outside the root folder, and "request_file-x/..." names no file.
    const QString marker = QStringLiteral("/.zephyrin/request_file");
    const QString &decoded = request.decodedTarget;
    const QString rest = decoded.mid(decoded.indexOf(marker) + marker.size());
    if (!decoded.startsWith(marker) || !isConfined(rest)) {
        reply::refuse(request.exchange);
        return;
    }
    ConfinedFile file = openConfined(rest, kReadFlags);
    struct stat info;
    const bool isRegular
        = file.outcome == ConfinedFile::Opened && ::fstat(file.fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    if (file.outcome == ConfinedFile::Refused || (isRegular && isUploadTemporaryName(nameOf(file.realPath)))) {
        reply::refuse(request.exchange);
        return;
    }
    if (file.outcome == ConfinedFile::Failed && typeOf(rest) == S_IFREG) {
        qCWarning(lcHost).noquote() << "cannot read" << rest << qt_error_string(file.error);
        reply::empty(request.exchange, 500);
        return;
    }
    if (!rest.startsWith(u'/') || !isRegular) {
        reply::text(request.exchange, QByteArrayLiteral("File not found"), 404);
        return;
    }
    sendFile(request.exchange, fileOf(std::move(file.fd)), mediaTypeFor(rest), Ranges::Honoured);
}

void listingOrFile(PeerRequest request)
{
    if (!isFromMember(request)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    const std::optional<QString> relative = relativeToRoot(request.localPath);
    if (!relative) {
        reply::refuse(request.exchange);
        return;
    }
    // One open decides what the path is: a folder is listed and a file is sent from this very
    // descriptor, so nothing swapped in after it is ever read.
    ConfinedFile opened = openConfined(*relative, kReadFlags);
    const QJsonObject error {{QStringLiteral("status"), QStringLiteral("error")}};
    switch (opened.outcome) {
    case ConfinedFile::Refused:
        reply::refuse(request.exchange);
        return;
    case ConfinedFile::Missing:
        reply::json(request.exchange, error);
        return;
    case ConfinedFile::Failed:
        switch (typeOf(*relative)) {
        case S_IFDIR:
            reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("accessDenied")}});
            return;
        case S_IFREG:
            qCWarning(lcHost).noquote() << "cannot read" << request.localPath << qt_error_string(opened.error);
            reply::empty(request.exchange, 500);
            return;
        default:
            reply::json(request.exchange, error);
            return;
        }
    case ConfinedFile::Opened:
        break;
    }
    struct stat info;
    if (::fstat(opened.fd.get(), &info) != 0) {
        reply::json(request.exchange, error);
        return;
    }
    if (S_ISREG(info.st_mode)) {
        if (isUploadTemporaryName(nameOf(opened.realPath)))
            reply::refuse(request.exchange);
        else
            sendFile(request.exchange, fileOf(std::move(opened.fd)), {}, Ranges::Honoured);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        reply::json(request.exchange, error);
        return;
    }
    auto reader = std::make_unique<FolderReader>(opened.fd.release(), request.localPath);
    reader->setTypeOfListedPath(confinedTypeOf);
    if (reader->kind() != FolderListing::Entries) {
        reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("accessDenied")}});
        return;
    }
    serveListing(request.exchange, std::move(reader), request.localPath, request.settings->hiddenFolders());
}

} // namespace handlers
} // namespace vantrel
