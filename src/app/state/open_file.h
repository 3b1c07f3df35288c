#pragma once

// How a file is opened: remote files of the current share and saved downloads go to the
// built-in player or viewer, everything else (and anything on demand) to the application the
// system chooses, through the platform's open-with service. All on the event loop; nothing
// throws. What the user should learn is reported through the context's index provider
// (warnings, errors) and toasts; code without a context (the terminal peer) gets nothing shown.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

namespace vantrel {

// The URL of a file on a peer: "http://" + address + ":5051/" + the relative path, encoded; for a
// pinned member of the share group, the URL of that file on this process's media relay
// (MediaRelay), which speaks TLS to the pin ("" when the relay cannot start: never plain).
QString peerFileUrl(const QString &address, const QString &relativePath);

// The URL of a peer's wallpaper, as peerFileUrl gives it; "" for no address.
QString peerWallpaperUrl(const QString &address);

// Why a viewer's source failed to load, when the app knows better than the media backend:
// identityChangedMessage() when the relay refused it because the peer presented another
// certificate than its pin; "" otherwise.
QString loadFailureOf(const QString &source);

// The URL of a listing entry of the current share; "" when there is no share.
QString currentShareFileUrl(const QString &relativePath);

// The display name of a viewer's source (a URL or a local path): its last "/" or "\" piece,
// percent-decoded for a URL.
QString displayNameOf(const QString &source);

// The folder remote files are fetched into before another application opens them: this user's
// own cache folder + "/open-with", never a folder other users share (a copy planted there by
// another local user would be opened as the peer's file, and a copy left there could be read).
// Files there are never deleted by the app, but replaced when the peer's file changed.
QString openWithFolder();

// Makes the folder above (0700, its parents as the system makes them) unless it is there, and
// checks that it and the folder holding it belong to this user and that neither is a symbolic
// link; a folder of ours that others may read is made ours alone. False with the reason in
// `why` otherwise: then nothing may be fetched into it.
bool prepareOpenWithFolder(QString *why);

// Where `openNetworkFile` keeps its copy of the file at `url`: the folder above, a sub-folder
// per peer address, then the file's own folders on that peer. So two files of the same name
// from two folders or two peers are two copies; a relay URL gives the copy of the plain URL of
// the same file. Nothing for a URL that is not http, names no host or file, or whose path has a
// ".." piece.
std::optional<QString> networkCopyPath(const QUrl &url);

// Opens a remote file of the current share in the app: `path` is the listing entry's "data",
// `type` what `getFileType` gave for its extension. Videos and images push their screen with
// the file's URL; any other type shows "Unable to open File in app, try another app".
void openFileInApp(const QString &path, const QString &type);

// Opens the saved download data folder + "/" + name: in the app (videos and images), or with
// inApp false with another application, followed by the toast "opening...".
void openSavedFile(const QString &name, const QString &type, bool inApp = true);

// Hands a file of this device to another application if a file is there; else does nothing.
QCoro::Task<void> openFile(QString path);

// Hands `path` to the platform's open-with service. A refusal reaches the debug console only.
QCoro::Task<void> openFileMobile(QString path);

// Fetches a remote file into its copy (see networkCopyPath) and opens that with another
// application. The peer is asked first for the file's date (a HEAD request): a copy fetched
// when the file carried that same date is opened as it is, any other copy is fetched again, and
// a file without a date always is. The body goes to a temporary file that becomes the copy only
// once it is whole, and the copy takes the file's date, so a copy that exists is always a whole
// fetch of that same peer's file. A peer that does not answer, a folder that is not this user's
// own (prepareOpenWithFolder) and a failed fetch open nothing and show "an error occurred, try
// another app". True when the file was handed to the open-with service.
QCoro::Task<bool> openNetworkFile(QString url, QString name);

} // namespace vantrel
