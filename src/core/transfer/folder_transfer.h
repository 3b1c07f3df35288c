#pragma once

// Whole folders, both ways, with nothing but the requests every peer already answers: a folder
// of a peer is walked through its listings and its files become ordinary downloads; a folder of
// this device is made on the peer with new-folder requests and its files become ordinary uploads.
// A peer we walk may be hostile, so what a walk takes from it is bounded and every name it
// lists is checked before it becomes part of a path on this device.

#include "core/limits.h"
#include "core/transfer/transfer_cancel.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace vantrel {

// Folders nested deeper than this are skipped (and reported): no real tree goes this deep, and a
// peer that lists a folder inside itself for ever cannot keep the walk going.
inline constexpr int kMaxFolderWalkDepth = 64;

// The bounds every walk takes beyond its entries and depth (FolderWalkLimits and
// kMaxFolderWalkEntries, in limits.h): the installed core's.
FolderWalkLimits folderWalkLimits();

// How far a walk has got.
struct FolderWalkProgress
{
    qsizetype foldersListed = 0; // listings received (the folder itself included)
    qsizetype filesFound = 0;
};

// What the caller of a walk holds on to it.
struct FolderWalkControl
{
    // Cancelling ends the walk at once, its listing request in flight included; it then comes
    // back with `stop` Cancelled.
    CancelHandle cancel;
    // After each folder listed, with the counts so far.
    std::function<void(const FolderWalkProgress &)> onProgress;
};

// A folder of a peer, walked.
struct RemoteTree
{
    struct File
    {
        QString data; // the entry's "data": its path below the peer's root, as the peer wrote it
        QString relative; // where it goes below this device's data folder, "/"-separated
    };
    // Why the walk ended before it had listed every folder it found; None when it had.
    enum class Stop {
        None,
        Cancelled,
        Entries, // more than FolderWalkLimits::maxEntries
        Folders, // more than FolderWalkLimits::maxFolders to list
        Time, // FolderWalkLimits::maxDuration passed
    };
    // The folder's own name, then every folder inside it, parents before children, as relative
    // "/"-separated paths below the data folder (empty folders included).
    QStringList folders;
    QList<File> files;
    // Peer paths of the folders that were not walked (their listing was refused or failed, or
    // they lie too deep), for the user to be told.
    QStringList skipped;
    // Set when nothing could be walked at all (the folder's own listing failed): why.
    QString error;
    Stop stop = Stop::None;
    FolderWalkProgress progress;
    FolderWalkLimits limits; // the bounds the walk ran within
};

// Walks `folder` (a listing entry's "data", "/" or "\\"-separated, not the root) of the peer at
// `ipAddress`, one listing request at a time, within folderWalkLimits(). An entry is taken only
// when it names a child of the folder listed (one more path piece, not "." or "..", no character
// a file name on this device cannot hold); others are ignored. Never throws.
QCoro::Task<RemoteTree> walkRemoteFolder(QString ipAddress, QString folder, FolderWalkControl control = {});

// "stopped after listing 10000 folders (the most one folder download lists)" and the like: why a
// walk stopped early, in words for the user; "" for None.
QString walkStopText(const RemoteTree &tree);

// A folder of this device, read for upload.
struct LocalTree
{
    struct File
    {
        QString path; // absolute path on this device
        QString folder; // its folder, relative to the folder above the one picked ("top/sub")
    };
    // The picked folder's own name, then every folder inside it, parents before children.
    QStringList folders;
    QList<File> files;
    // What is not sent: symbolic links (never followed), sockets and pipes, names this device
    // cannot send, folders nested too deep. Absolute paths.
    QStringList skipped;
    QString error; // set when the folder cannot be read at all
    bool truncated = false; // more than kMaxFolderWalkEntries entries
};

// Reads the tree under `folder` without following symbolic links, in name order.
LocalTree readLocalFolder(const QString &folder);

// `folder` below `parent`, "/"-separated; "" is the root.
QString joinPeerPath(const QString &parent, const QString &folder);

// Makes each of `folders` (relative, parents first, as readLocalFolder gives them) inside
// `destination` on the peer with the new-folder request; a folder already there is fine. Returns
// "" when all exist afterwards, else the user-facing reason the first one could not be made
// (the rest are not tried: their files would have nowhere to go).
QCoro::Task<QString> createRemoteFolders(QString ipAddress, QString destination, QStringList folders);

} // namespace vantrel
