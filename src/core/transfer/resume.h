#pragma once

// What lets a cut download go on where it stopped rather than start again: the rules for the
// hidden part file beside the target and the small description kept beside it, for holding a
// peer's 206 to the range it was asked, for the pauses between automatic retries, and for
// clearing part files that can no longer be resumed.

#include <QByteArray>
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

// The hidden file a resumable download of `source` (the peer's address and path) into `target`
// is written to until it is whole: ".<16 hex digits>.part" beside the target, the digits a hash
// of the source and the target's name. Its name never grows with the target's, so any name the
// file system takes can be downloaded, and the next attempt (after a restart too) finds it again.
QString partFilePath(const QString &target, QByteArrayView source);

// The hidden file of a download that is not resumed: ".t<tag>.part" beside the target, `tag` a
// short name unique to this process (it starts with the process id in hex, then "-").
QString temporaryPartPath(const QString &target, const QString &tag);

// The description kept beside a resumable part file: ".<16 hex digits>.resume".
QString partInfoPath(const QString &partFile);

// What a later attempt needs to go on from a part file: the target and the version its bytes
// came from. The part is written in order, so its bytes are whole as far as it goes.
struct PartInfo
{
    QString name; // the target's file name, beside the part file
    qint64 size = 0; // the size the peer declared for the whole file (> 0)
    QByteArray lastModified; // the Last-Modified date of that version, named again in If-Range
};

// Writes `info` beside `partFile`, through a temporary renamed into place, so a description is
// either the old one or the new one whatever stops the process. False when it could not be
// written (a resume after a restart then starts over).
bool writePartInfo(const QString &partFile, const PartInfo &info);

// The description beside `partFile`, read as the hostile input any local file is: bounded in
// size, each line in its place and form, the date fit to be sent in a header. Nothing when it
// is missing or damaged, which means starting over.
std::optional<PartInfo> readPartInfo(const QString &partFile);

// Removes a part file and its description.
void removePartFile(const QString &partFile);

// A Content-Range field of a 206 reply ("bytes 100-199/1000").
struct ContentRange
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 size = 0; // -1 when the peer wrote "*" (size unknown)
};
std::optional<ContentRange> parseContentRange(QByteArrayView value);

// The bytes a resume asked for: from `first` to the end of a file of `size` bytes (-1 when no
// reply has declared it yet) in the version dated `lastModified`.
struct RangeAsked
{
    qint64 first = 0;
    qint64 size = -1;
    QByteArrayView lastModified;
};

// Whether a 206 may be appended where `asked` starts: its Content-Range names exactly the rest
// asked for, of the size known; it carries the very date asked for in If-Range (another one is
// another version, which must never be spliced onto the bytes kept); and its body is framed by a
// Content-Length of exactly those bytes (`contentLength`, empty for a chunked body or one ended
// by the close, neither of which says beforehand how much it holds).
bool partialReplyFits(const RangeAsked &asked, const std::optional<ContentRange> &range,
    std::optional<quint64> contentLength, QByteArrayView lastModified);

// Removes, below `folder` (its sub-folders too, to kMaxFolderWalkDepth), the part files that can
// no longer be resumed: those whose target exists now or that were last written before `now` -
// kPartFileMaxAge, those without a sound description, the temporaries of processes that are gone;
// and descriptions left without their part file. Returns how many part files went.
int removeStalePartFiles(const QString &folder, const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace vantrel
