#include "utils/resume.h"

#include "utils/folder_transfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace vantrel {

namespace {

const QLatin1String kPartSuffix(".part");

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
        const QString target = targetOfPartFile(entry.absoluteFilePath());
        if (target.isEmpty()) continue;
        if (QFileInfo::exists(target) || entry.lastModified() < oldest)
            removed += QFile::remove(entry.absoluteFilePath()) ? 1 : 0;
    }
    return removed;
}

} // namespace

QString partFilePath(const QString &target, const QString &tag)
{
    const QFileInfo info(target);
    return info.path() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.') + tag + kPartSuffix;
}

QString targetOfPartFile(const QString &path)
{
    const QFileInfo info(path);
    QString name = info.fileName();
    if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(kPartSuffix)) return QString();
    name = name.mid(1, name.size() - 1 - kPartSuffix.size());
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return QString();
    return info.path() + QLatin1Char('/') + name.left(dot);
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

bool rangeContinues(const ContentRange &range, qint64 kept)
{
    return range.size > 0 && range.first == kept && range.last == range.size - 1;
}

int removeStalePartFiles(const QString &folder, const QDateTime &now)
{
    if (folder.isEmpty()) return 0;
    const QDateTime oldest = now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kPartFileMaxAge).count());
    return removeStale(folder, oldest, 0);
}

} // namespace vantrel
