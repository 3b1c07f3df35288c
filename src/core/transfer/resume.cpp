#include "core/transfer/resume.h"

#include "core/transfer/folder_transfer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace {

const QLatin1String kPartSuffix(".part");
const QLatin1String kInfoSuffix(".resume");
const QLatin1String kInfoPending(".new");
// The first line of a description: a later change of its form changes the number, and a part
// described in another form (as the regions of whole bytes that form 1 listed) is started over
// rather than misread.
const QByteArray kInfoHeader = "vantrel part 2";
// A description holds a name (at most 255 bytes on the file systems we write to), a date and a
// size: well under this. Anything longer is not one of ours.
constexpr qint64 kMaxPartInfoBytes = 4096;
// An HTTP date is 29 characters; the date is sent back in a header, so it is held to printable
// ASCII of a sane length.
constexpr qsizetype kMaxDateBytes = 64;
constexpr qsizetype kMaxNameBytes = 255;
// Hex digits of the hash in a part file's name: 64 bits tell apart every download one folder
// will ever see.
constexpr int kStemDigits = 16;

const QRegularExpression &resumablePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\.([0-9a-f]{16})\\.(part|resume|resume\\.new)$"));
    return pattern;
}

// The part files of earlier versions of this app, named after their target (".a.txt.<tag>.part"):
// nothing resumes them any more.
const QRegularExpression &earlierPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\..+\\.([0-9a-f]{12}|t[0-9a-f]{1,8}-[0-9a-f]{1,8})\\.part$"));
    return pattern;
}

const QRegularExpression &temporaryPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\.t([0-9a-f]{1,8})-[0-9a-f]{1,8}\\.part$"));
    return pattern;
}

std::optional<qint64> number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18) return std::nullopt; // 18 digits always fit in 63 bits
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A file name as a description may hold it: one plain piece, no control characters.
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f) || u == u'/') return false;
    }
    return true;
}

bool isSendableDate(QByteArrayView date)
{
    if (date.isEmpty() || date.size() > kMaxDateBytes) return false;
    return std::all_of(date.begin(), date.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether the process that made a temporary part file has gone, so nothing will finish it.
bool processGone(const QString &hexPid)
{
    bool ok = false;
    const qint64 pid = hexPid.toLongLong(&ok, 16);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

QByteArray readBounded(const QString &path)
{
    // Not through a link, and never waiting on a pipe someone put there.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st
    {
    };
    QByteArray bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPartInfoBytes) {
        bytes.resize(kMaxPartInfoBytes + 1);
        qsizetype at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + at, std::size_t(bytes.size() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += n;
        }
        bytes.resize(at > kMaxPartInfoBytes ? 0 : at);
    }
    ::close(fd);
    return bytes;
}

int removeStale(const QString &folder, const QDateTime &oldest, int depth)
{
    int removed = 0;
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            if (depth < kMaxFolderWalkDepth) removed += removeStale(entry.absoluteFilePath(), oldest, depth + 1);
            continue;
        }
        const QString name = entry.fileName();
        const QString path = entry.absoluteFilePath();
        if (const auto temporary = temporaryPattern().match(name); temporary.hasMatch()) {
            if (processGone(temporary.captured(1)) || entry.lastModified() < oldest)
                removed += QFile::remove(path) ? 1 : 0;
            continue;
        }
        const auto resumable = resumablePattern().match(name);
        if (!resumable.hasMatch()) {
            if (earlierPattern().match(name).hasMatch()) removed += QFile::remove(path) ? 1 : 0;
            continue;
        }
        const QString part = folder + QStringLiteral("/.") + resumable.captured(1) + kPartSuffix;
        const QString kind = resumable.captured(2);
        if (kind != QLatin1String("part")) {
            // A description being written when the process stopped, or one whose part has gone.
            if (kind != QLatin1String("resume") || !QFileInfo::exists(part)) QFile::remove(path);
            continue;
        }
        const std::optional<PartInfo> info = readPartInfo(part);
        if (!info || QFileInfo::exists(folder + QLatin1Char('/') + info->name) || entry.lastModified() < oldest) {
            removed += QFile::remove(part) ? 1 : 0;
            QFile::remove(partInfoPath(part));
        }
    }
    return removed;
}

} // namespace

QString partFilePath(const QString &target, QByteArrayView source)
{
    const QFileInfo info(target);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(source);
    hash.addData(QByteArrayView("\n", 1));
    hash.addData(info.fileName().toUtf8());
    const QByteArray stem = hash.result().toHex().left(kStemDigits);
    return info.path() + QStringLiteral("/.") + QString::fromLatin1(stem) + kPartSuffix;
}

QString temporaryPartPath(const QString &target, const QString &tag)
{
    return QFileInfo(target).path() + QStringLiteral("/.t") + tag + kPartSuffix;
}

QString partInfoPath(const QString &partFile)
{
    QString path = partFile;
    if (path.endsWith(kPartSuffix)) path.chop(kPartSuffix.size());
    return path + kInfoSuffix;
}

bool writePartInfo(const QString &partFile, const PartInfo &info)
{
    QByteArray text = kInfoHeader + '\n';
    text += "size " + QByteArray::number(info.size) + '\n';
    text += "date " + info.lastModified + '\n';
    text += "name " + info.name.toUtf8() + '\n';
    const QString path = partInfoPath(partFile);
    const QString pending = path + kInfoPending;
    QFile file(pending);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    // rename(2) replaces the old description in one step; QFile::rename would refuse to.
    if (!written || ::rename(QFile::encodeName(pending).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(pending);
        return false;
    }
    return true;
}

std::optional<PartInfo> readPartInfo(const QString &partFile)
{
    const QByteArray text = readBounded(partInfoPath(partFile));
    if (!text.endsWith('\n')) return std::nullopt;
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.size() != 4 || lines[0] != kInfoHeader) return std::nullopt;
    const auto field = [&](int line, QByteArrayView key) -> std::optional<QByteArray> {
        if (!lines[line].startsWith(key) || lines[line].size() <= key.size() || lines[line].at(key.size()) != ' ')
            return std::nullopt;
        return lines[line].mid(key.size() + 1);
    };
    const auto size = field(1, "size");
    const auto date = field(2, "date");
    const auto name = field(3, "name");
    PartInfo info;
    const auto sizeValue = size ? number(*size) : std::nullopt;
    if (!sizeValue || *sizeValue <= 0 || !date || !isSendableDate(*date) || !name || name->size() > kMaxNameBytes)
        return std::nullopt;
    info.size = *sizeValue;
    info.lastModified = *date;
    info.name = QString::fromUtf8(*name);
    // A name that does not survive the round trip was not written by us as UTF-8.
    if (info.name.toUtf8() != *name || !isPlainName(info.name)) return std::nullopt;
    return info;
}

void removePartFile(const QString &partFile)
{
    if (partFile.isEmpty()) return;
    QFile::remove(partFile);
    QFile::remove(partInfoPath(partFile));
}

std::optional<ContentRange> parseContentRange(QByteArrayView value)
{
    value = value.trimmed();
    if (!value.startsWith("bytes ") && !value.startsWith("Bytes ") && !value.startsWith("BYTES ")) return std::nullopt;
    value = value.sliced(6).trimmed();
    const qsizetype dash = value.indexOf('-');
    const qsizetype slash = value.indexOf('/');
    if (dash <= 0 || slash <= dash + 1) return std::nullopt;
    const auto first = number(value.first(dash));
    const auto last = number(value.sliced(dash + 1, slash - dash - 1));
    const QByteArrayView sizeText = value.sliced(slash + 1);
    const auto size = sizeText == "*" ? std::optional<qint64>(-1) : number(sizeText);
    if (!first || !last || !size || *last < *first || (*size >= 0 && *last >= *size)) return std::nullopt;
    return ContentRange {*first, *last, *size};
}

bool partialReplyFits(const RangeAsked &asked, const std::optional<ContentRange> &range,
    std::optional<quint64> contentLength, QByteArrayView lastModified)
{
    if (!range || !contentLength || range->first != asked.first) return false;
    if (asked.size > 0 ? range->size != asked.size : range->size <= 0) return false;
    if (range->last != range->size - 1) return false;
    if (asked.lastModified.isEmpty() || lastModified != asked.lastModified) return false;
    return *contentLength == quint64(range->last - range->first + 1);
}

int removeStalePartFiles(const QString &folder, const QDateTime &now)
{
    if (folder.isEmpty()) return 0;
    const QDateTime oldest = now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kPartFileMaxAge).count());
    return removeStale(folder, oldest, 0);
}

} // namespace vantrel
