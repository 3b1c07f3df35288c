// The read requests: the wallpaper, a single file, and a folder's listing or a file's bytes.

#include "providers/settings.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host.h"
#include "utils/host/host_static.h"
#include "utils/host/request.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMimeDatabase>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

QByteArray mediaTypeFor(const QString &path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // A name without a registered type is still served, as plain bytes.
    return type.isDefault() ? QByteArrayLiteral("application/octet-stream") : type.name().toUtf8();
}

// Streams a file with its length announced; a file that exists but cannot be read is answered
// 500, so the peer's transfer fails instead of waiting.
void sendFile(const http::ExchangePtr &exchange, const QString &path, const QByteArray &contentType)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        qCWarning(lcHost).noquote() << "cannot read" << path << file->errorString();
        reply::empty(exchange, 500);
        return;
    }
    const qint64 size = file->size();
    exchange->setStatus(200);
    if (!contentType.isEmpty()) exchange->setHeader(QByteArrayLiteral("Content-Type"), contentType);
    exchange->sendFile(std::move(file), size);
}

} // namespace

QJsonObject Host::generateMap(const QStringList &paths)
{
    struct Entry
    {
        bool isFile;
        QString data;
    };
    QList<Entry> entries;
    const QString prefix = deviceData.rootPath + QLatin1Char('/');
    for (const QString &path : paths) {
        QString data = path;
        const qsizetype at = data.indexOf(prefix);
        if (at >= 0) data.remove(at, prefix.size());
        entries.append({vantrel::isFile(path), data});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.isFile != b.isFile) return !a.isFile;
        return a.data < b.data;
    });
    QJsonArray data;
    for (const Entry &entry : std::as_const(entries))
        data.append(QJsonObject {{QStringLiteral("isFile"), entry.isFile}, {QStringLiteral("data"), entry.data}});
    return {{QStringLiteral("status"), QStringLiteral("directory")}, {QStringLiteral("data"), data}};
}

namespace handlers {

void wallpaper(PeerRequest request)
{
    // Every asker gets a picture, but only the share group sees the owner's own wallpaper:
    // anyone else on the network gets the neutral fallback.
    const QString copy = deviceData.dataFolder + QStringLiteral("/.my_wallpaper.png");
    if (HostStatic::isPartOfShareGroup(request.requester) && QFileInfo(copy).isFile()) {
        sendFile(request.exchange, copy, mediaTypeFor(copy));
        return;
    }
    QFile fallback(QStringLiteral(":/assets/images/void.png"));
    if (!fallback.open(QIODevice::ReadOnly)) {
        reply::empty(request.exchange, 500);
        return;
    }
    request.exchange->setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("image/png"));
    reply::text(request.exchange, fallback.readAll());
}

void singleFile(PeerRequest request)
{
    if (!HostStatic::isPartOfShareGroup(request.requester)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    // The file's path is what follows the marker. Anything before the marker would have put the
    // path outside the root folder, and "request_file-x/..." names no file.
    const QString marker = QStringLiteral("/.zephyrin/request_file");
    const QString &decoded = request.decodedTarget;
    const QString rest = decoded.mid(decoded.indexOf(marker) + marker.size());
    const std::optional<QString> path = localPathOf(rest);
    if (!decoded.startsWith(marker) || !path || !staysInRoot(*path)) {
        reply::refuse(request.exchange);
        return;
    }
    if (!rest.startsWith(u'/') || !QFileInfo(*path).isFile()) {
        reply::text(request.exchange, QByteArrayLiteral("File not found"), 404);
        return;
    }
    sendFile(request.exchange, *path, mediaTypeFor(*path));
}

void listingOrFile(PeerRequest request)
{
    if (!HostStatic::isPartOfShareGroup(request.requester)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    if (request.localPath.isEmpty() || !staysInRoot(request.localPath)) {
        reply::refuse(request.exchange);
        return;
    }
    const FolderListing listing = listFiles(request.localPath);
    switch (listing.kind) {
    case FolderListing::Unreadable:
        reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("accessDenied")}});
        return;
    case FolderListing::Missing:
        if (QFileInfo(request.localPath).isFile())
            sendFile(request.exchange, request.localPath, {});
        else
            reply::json(request.exchange, {{QStringLiteral("status"), QStringLiteral("error")}});
        return;
    case FolderListing::Entries:
        break;
    }
    const QStringList hidden = request.settings->hiddenFolders();
    QStringList shown;
    for (const QString &path : listing.paths) {
        // A link that leads out of the root (or nowhere) is not part of what peers see.
        if (hidden.contains(path) || (QFileInfo(path).isSymLink() && !staysInRoot(path))) continue;
        shown << path;
    }
    QJsonObject map = Host::generateMap(shown);
    QJsonArray data;
    for (const QJsonValue &entry : map.value(QStringLiteral("data")).toArray()) {
        if (!entry.toObject().value(QStringLiteral("data")).toString().trimmed().startsWith(u'.')) data.append(entry);
    }
    map.insert(QStringLiteral("data"), data);
    reply::json(request.exchange, map);
}

} // namespace handlers
} // namespace vantrel
