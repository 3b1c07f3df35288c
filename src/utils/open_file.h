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

// The folder remote files are fetched into before another application opens them:
// the platform's temporary folder + "/morviktmp". Files there are never deleted by the app.
QString openWithFolder();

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
// application. The body goes to a temporary file that becomes the copy only once it is whole,
// so a copy that exists is always a whole fetch of that same peer's file, and a second open
// fetches nothing. A failed fetch opens nothing and shows "an error occurred, try another app".
// True when the file was handed to the open-with service.
QCoro::Task<bool> openNetworkFile(QString url, QString name);

} // namespace vantrel
