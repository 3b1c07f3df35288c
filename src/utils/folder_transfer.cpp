#include "utils/folder_transfer.h"

#include "utils/host/host.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <deque>

namespace vantrel {

namespace {

// A listed name that may become one piece of a path on this device: something, neither "." nor
// "..", and without a separator or a control character (a peer's name with a newline or NUL
// would be a trap in every terminal and file manager).
bool isSafePiece(const QString &piece)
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

QCoro::Task<RemoteTree> walkRemoteFolder(QString ipAddress, QString folder)
{
    RemoteTree tree;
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
    QSet<QString> seen {top};
    qsizetype entries = 0;
    tree.folders << topName;

    while (!pending.empty()) {
        const Pending current = pending.front();
        pending.pop_front();
        const std::optional<QJsonObject> listing = co_await Host::requestListing(ipAddress, current.data);
        const bool isTop = current.depth == 0;
        if (!listing || listing->value(QStringLiteral("status")).toString() != QLatin1String("directory")) {
            if (isTop) {
                tree.folders.clear();
                tree.error = !listing ? QStringLiteral("the peer did not send the folder's listing")
                    : listing->value(QStringLiteral("status")).toString() == QLatin1String("accessDenied")
                    ? QStringLiteral("the peer refused to list the folder")
                    : QStringLiteral("the peer could not list the folder");
                co_return tree;
            }
            tree.skipped << current.data;
            continue;
        }
        const QString prefix = current.normalised + QLatin1Char('/');
        const QJsonArray items = listing->value(QStringLiteral("data")).toArray();
        for (const QJsonValue &item : items) {
            const QJsonObject entry = item.toObject();
            const QJsonValue isFile = entry.value(QStringLiteral("isFile"));
            const QString data = entry.value(QStringLiteral("data")).toString();
            const QString path = normalised(data);
            // Only the folder's own children: a listing that names anything else (a parent, a
            // sibling, the same folder again) is not followed anywhere.
            if (!isFile.isBool() || !path.startsWith(prefix)) continue;
            const QString piece = path.mid(prefix.size());
            if (!isSafePiece(piece) || seen.contains(path)) continue;
            if (++entries > kMaxFolderWalkEntries) {
                tree.truncated = true;
                co_return tree;
            }
            seen.insert(path);
            const QString relative = current.relative + QLatin1Char('/') + piece;
            if (isFile.toBool()) {
                tree.files.append({data, relative});
            } else if (current.depth + 1 > kMaxFolderWalkDepth) {
                tree.skipped << data;
            } else {
                tree.folders << relative;
                pending.push_back({data, path, relative, current.depth + 1});
            }
        }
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
