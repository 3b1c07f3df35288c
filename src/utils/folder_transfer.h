#pragma once

// Whole folders, both ways, with nothing but the requests every peer already answers: a folder
// of a peer is walked through its listings and its files become ordinary downloads; a folder of
// this device is made on the peer with new-folder requests and its files become ordinary uploads.
// A peer we walk may be hostile, so what a walk takes from it is bounded and every name it
// lists is checked before it becomes part of a path on this device.

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace vantrel {

// A walk stops taking entries past this many in all (folders and files): the most one listing
// may hold, so a folder tree costs no more than the largest folder a peer can show.
inline constexpr qsizetype kMaxFolderWalkEntries = 100000;
// Folders nested deeper than this are skipped (and reported): no real tree goes this deep, and a
// peer that lists a folder inside itself for ever cannot keep the walk going.
inline constexpr int kMaxFolderWalkDepth = 64;

// A folder of a peer, walked.
struct RemoteTree
{
    struct File
    {
        QString data; // the entry's "data": its path below the peer's root, as the peer wrote it
        QString relative; // where it goes below this device's data folder, "/"-separated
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
    // Entries beyond kMaxFolderWalkEntries were left out.
    bool truncated = false;
};

// Walks `folder` (a listing entry's "data", "/" or "\\"-separated, not the root) of the peer at
// `ipAddress`, one listing request at a time. An entry is taken only when it names a child of
// the folder listed (one more path piece, not "." or "..", no character a file name on this
// device cannot hold); others are ignored. Never throws.
QCoro::Task<RemoteTree> walkRemoteFolder(QString ipAddress, QString folder);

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
