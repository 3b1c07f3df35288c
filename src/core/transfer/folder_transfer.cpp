#include "core/transfer/folder_transfer.h"

#include "core/peer/host.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <deque>
#include <limits>

namespace vantrel {

namespace {

// A listed name that may become one piece of a path on this device: something, neither "." nor
// "..", and without a separator or a control character (a peer's name with a newline or NUL
// would be a trap in every terminal and file manager).
bool isSafePiece(QStringView piece)
{
    if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")) return false;
    for (const QChar c : piece) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    return true;
}

QString normalised(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

} // namespace

QString joinPeerPath(const QString &parent, const QString &folder)
{
    if (parent.isEmpty()) return folder;
    if (folder.isEmpty()) return parent;
    return parent + QLatin1Char('/') + folder;
}

namespace {

QString durationText(std::chrono::milliseconds duration)
{
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds >= 60 && seconds % 60 == 0) return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace

FolderWalkLimits folderWalkLimits()
{
    return limits().folderWalks;
}

QString walkStopText(const RemoteTree &tree)
{
    const FolderWalkLimits &limits = tree.limits;
    switch (tree.stop) {
    case RemoteTree::Stop::None:
        return {};
    case RemoteTree::Stop::Cancelled:
        return QStringLiteral("cancelled");
    case RemoteTree::Stop::Entries:
        return QStringLiteral("stopped at %1 entries, the most one folder download takes").arg(limits.maxEntries);
    case RemoteTree::Stop::Folders:
        return QStringLiteral("stopped after listing %1 folders, the most one folder download lists")
            .arg(tree.progress.foldersListed);
    case RemoteTree::Stop::Time:
        return QStringLiteral("stopped after %1, the longest one folder download lists folders")
            .arg(durationText(limits.maxDuration));
    }
    return {};
}

QCoro::Task<RemoteTree> walkRemoteFolder(QString ipAddress, QString folder, FolderWalkControl control)
{
    RemoteTree tree;
    tree.limits = folderWalkLimits();
    const FolderWalkLimits &limits = tree.limits;
    const QString top = normalised(folder);
    const QString topName = top.section(QLatin1Char('/'), -1);
    if (top.isEmpty()) {
        tree.error = QStringLiteral("choose a folder, not the whole share");
        co_return tree;
    }
    if (!isSafePiece(topName)) {
        tree.error = QStringLiteral("the folder's name cannot be used on this device");
        co_return tree;
    }

    struct Pending
    {
        QString data; // as the peer names it, for the request
        QString normalised;
        QString relative;
        int depth = 0;
    };
    std::deque<Pending> pending {{folder, top, topName, 0}};
    qsizetype entries = 0;
    tree.folders << topName;
    QElapsedTimer clock;
    clock.start();
    const auto cancelled = [&control] { return control.cancel && control.cancel->isCancelled(); };

    while (!pending.empty()) {
        const qint64 left = qint64(limits.maxDuration.count()) - clock.elapsed();
        if (cancelled())
            tree.stop = RemoteTree::Stop::Cancelled;
        else if (tree.progress.foldersListed >= limits.maxFolders)
            tree.stop = RemoteTree::Stop::Folders;
        else if (left <= 0)
            tree.stop = RemoteTree::Stop::Time;
        if (tree.stop != RemoteTree::Stop::None) break;

        const Pending current = pending.front();
        pending.pop_front();
        // The request ends with the walk: at its cancel or its deadline, whichever comes first.
        const CancelHandle request = std::make_shared<TransferCancel>();
        bool timeUp = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &deadline, [request, &timeUp] {
            timeUp = true;
            request->cancel();
        });
        deadline.start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
        if (control.cancel) control.cancel->setOnCancel([request] { request->cancel(); });
        const std::optional<PeerListing> listing = co_await Host::requestListing(ipAddress, current.data, request);
        if (control.cancel) control.cancel->setOnCancel({});
        deadline.stop();
        if (cancelled() || timeUp) {
            tree.stop = cancelled() ? RemoteTree::Stop::Cancelled : RemoteTree::Stop::Time;
            break;
        }

        const bool isTop = current.depth == 0;
        if (!listing || listing->status != QLatin1String("directory")) {
            if (isTop) {
                tree.folders.clear();
                tree.error = !listing ? QStringLiteral("the peer did not send the folder's listing")
                    : listing->status == QLatin1String("accessDenied")
                    ? QStringLiteral("the peer refused to list the folder")
                    : QStringLiteral("the peer could not list the folder");
                co_return tree;
            }
            tree.skipped << current.data;
            continue;
        }
        ++tree.progress.foldersListed;
        const QString prefix = current.normalised + QLatin1Char('/');
        // The same child named twice (or once with "\\" and once with "/") is taken once. Two
        // folders cannot share a child, so remembering one listing's paths is enough; they are
        // mostly the very strings the tree keeps.
        QSet<QString> seen;
        for (const ListingEntry &entry : listing->entries) {
            const QString data = entry.path();
            const QString path = normalised(data);
            // Only the folder's own children: a listing that names anything else (a parent, a
            // sibling, the same folder again) is not followed anywhere.
            if (!path.startsWith(prefix)) continue;
            const QStringView piece = QStringView(path).mid(prefix.size());
            if (!isSafePiece(piece) || seen.contains(path)) continue;
            if (++entries > limits.maxEntries) {
                tree.stop = RemoteTree::Stop::Entries;
                break;
            }
            seen.insert(path);
            // Made at its size: a string grown by appending keeps room to grow, which 100 000
            // files' paths cannot afford.
            QString relative;
            relative.reserve(current.relative.size() + 1 + piece.size());
            relative.append(current.relative).append(QLatin1Char('/')).append(piece);
            if (entry.isFile) {
                tree.files.append({data, relative});
                ++tree.progress.filesFound;
            } else if (current.depth + 1 > kMaxFolderWalkDepth) {
                tree.skipped << data;
            } else {
                tree.folders << relative;
                pending.push_back({data, path, relative, current.depth + 1});
            }
        }
        if (control.onProgress) control.onProgress(tree.progress);
        if (tree.stop != RemoteTree::Stop::None) break;
    }
    // Stopped before the folder itself was listed: there is nothing to show for the walk.
    if (tree.progress.foldersListed == 0 && tree.stop != RemoteTree::Stop::Cancelled && tree.error.isEmpty()) {
        tree.folders.clear();
        tree.error = QStringLiteral("the peer did not send the folder's listing within %1")
                         .arg(durationText(limits.maxDuration));
    }
    co_return tree;
}

LocalTree readLocalFolder(const QString &folder)
{
    LocalTree tree;
    const QFileInfo topInfo(folder);
    if (topInfo.isSymLink() || !topInfo.isDir()) {
        tree.error = topInfo.isSymLink() ? QStringLiteral("a link to a folder is not followed")
                                         : QStringLiteral("not a folder");
        return tree;
    }
    const QString topName = topInfo.absoluteFilePath().section(QLatin1Char('/'), -1);
    if (!isSafePiece(topName)) {
        tree.error = QStringLiteral("the folder's name cannot be sent");
        return tree;
    }
    struct Pending
    {
        QString path;
        QString relative;
        int depth = 0;
    };
    std::deque<Pending> pending {{topInfo.absoluteFilePath(), topName, 0}};
    tree.folders << topName;
    qsizetype entries = 0;
    while (!pending.empty()) {
        const Pending current = pending.front();
        pending.pop_front();
        const QFileInfoList children
            = QDir(current.path)
                  .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &child : children) {
            if (++entries > kMaxFolderWalkEntries) {
                tree.truncated = true;
                return tree;
            }
            // Links are never followed: a link could lead out of the folder the user chose, or
            // round in a circle. Sockets and pipes have no content to send.
            if (child.isSymLink() || (!child.isDir() && !child.isFile()) || !isSafePiece(child.fileName())) {
                tree.skipped << child.absoluteFilePath();
            } else if (child.isDir()) {
                if (current.depth + 1 > kMaxFolderWalkDepth) {
                    tree.skipped << child.absoluteFilePath();
                    continue;
                }
                const QString relative = current.relative + QLatin1Char('/') + child.fileName();
                tree.folders << relative;
                pending.push_back({child.absoluteFilePath(), relative, current.depth + 1});
            } else {
                tree.files.append({child.absoluteFilePath(), current.relative});
            }
        }
    }
    return tree;
}

QCoro::Task<QString> createRemoteFolders(QString ipAddress, QString destination, QStringList folders)
{
    for (const QString &relative : folders) {
        const qsizetype cut = relative.lastIndexOf(QLatin1Char('/'));
        const QString parent = joinPeerPath(destination, cut < 0 ? QString() : relative.left(cut));
        const QString name = relative.mid(cut + 1);
        const std::optional<QJsonObject> reply = co_await Host::createFolder(ipAddress, name, parent);
        const QString message = reply ? reply->value(QStringLiteral("message")).toString() : QString();
        if (message == QLatin1String("created") || message == QLatin1String("exists")) continue;
        if (message == QLatin1String("not part"))
            co_return QStringLiteral("this device is not in the peer's share group");
        co_return QStringLiteral("could not create the folder \"%1\" on the peer").arg(joinPeerPath(parent, name));
    }
    co_return QString();
}

} // namespace vantrel
