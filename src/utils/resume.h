#pragma once

// What lets a cut download go on where it stopped rather than start again: the rules for the
// hidden part file beside the target, for reading a peer's Content-Range, for the pauses
// between automatic retries, and for clearing part files that can no longer be resumed.

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace vantrel {

// A part file older than this at start-up is removed: the transfer it belonged to is long gone
// from every list, and a week of stale halves must not fill a phone.
inline constexpr std::chrono::hours kPartFileMaxAge {24 * 7};

// The pauses before the automatic retries of a download that failed on the network: five
// tries over about half a minute ride out a phone's Wi-Fi changing access points or waking up,
// and the sixth failure is reported.
inline constexpr std::array<int, 5> kRetryPausesSeconds {1, 2, 4, 8, 16};

// The hidden file a download of `target` is written to until it is whole:
// ".<name>.<tag>.part" beside it; `tag` keeps the halves of two different sources of one name
// apart.
QString partFilePath(const QString &target, const QString &tag);

// The target a part file stands for: ".a.txt.3f2a9c.part" -> "a.txt" in the same folder, or ""
// when `path` is not a part file's name.
QString targetOfPartFile(const QString &path);

// A Content-Range field of a 206 reply ("bytes 100-199/1000").
struct ContentRange
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 size = 0; // -1 when the peer wrote "*" (size unknown)
};
std::optional<ContentRange> parseContentRange(QByteArrayView value);

// Whether a 206 carrying `range` continues a part file of `kept` bytes: it must start exactly
// there and run to the end of a file of known size (we asked for "bytes=<kept>-").
bool rangeContinues(const ContentRange &range, qint64 kept);

// Removes, below `folder` (its sub-folders too, to kMaxFolderWalkDepth), the part files whose
// target exists now or that were last written before `now` - kPartFileMaxAge. Returns how many
// went.
int removeStalePartFiles(const QString &folder, const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace vantrel
