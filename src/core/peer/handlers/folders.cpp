// The requests that change this device's folders besides an upload: a new folder (what a peer's
// folder upload asks for before its files) and deleting files.

#include "http/multipart.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/confined_path.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/upload_temporary.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

// What a delete request's path names, told without following its last piece unless it is a link.
enum class DeleteKind { File, Folder, Missing, Unreadable, Refused };

DeleteKind deleteKindOf(const QString &relative)
{
    const ConfinedParent parent = openConfinedParent(relative);
    switch (parent.folder.outcome) {
    case ConfinedFile::Refused:
        return DeleteKind::Refused;
    case ConfinedFile::Missing:
        return DeleteKind::Missing;
    case ConfinedFile::Failed:
        return DeleteKind::Unreadable;
    case ConfinedFile::Opened:
        break;
    }
    if (parent.name.isEmpty()) return DeleteKind::Folder; // the root itself
    // Peers never see an upload's temporary, so none of theirs names one.
    if (isUploadTemporaryName(parent.name)) return DeleteKind::Refused;
    struct stat info;
    if (::fstatat(parent.folder.fd.get(), QFile::encodeName(parent.name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? DeleteKind::Missing : DeleteKind::Unreadable;
    if (S_ISLNK(info.st_mode)) {
        const ConfinedFile target = openConfined(relative, O_PATH);
        if (target.outcome == ConfinedFile::Failed) return DeleteKind::Unreadable;
        if (target.outcome != ConfinedFile::Opened || ::fstat(target.fd.get(), &info) != 0)
            return DeleteKind::Refused; // a link that leads out, or nowhere
        if (S_ISREG(info.st_mode) && isUploadTemporaryName(target.realPath.mid(target.realPath.lastIndexOf(u'/') + 1)))
            return DeleteKind::Refused;
    }
    return S_ISREG(info.st_mode) ? DeleteKind::File : S_ISDIR(info.st_mode) ? DeleteKind::Folder : DeleteKind::Missing;
}

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return QString::number(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

} // namespace

namespace handlers {

QCoro::Task<void> newFolder(PeerRequest request)
{
    const QString clue = QStringLiteral("host > Host.hostFileSystem() > NEW_FOLDER_URL");
    // A stranger's body is never read (nor logged): the answer comes first and the connection
    // closes after it. A pinned peer's address without its certificate is a stranger.
    if (!isFromMember(request)) {
        request.exchange->closeAfterReply();
        reply::json(request.exchange, {{QStringLiteral("message"), QStringLiteral("not part")}});
        co_return;
    }
    const std::optional<QJsonObject> body = co_await readJsonBody(request.exchange);
    if (!body) {
        newError(QStringLiteral("the new-folder request is not a JSON object"),
            QStringLiteral("create new folder error"), clue);
        reply::json(request.exchange, {{QStringLiteral("message"), QStringLiteral("error")}});
        co_return;
    }
    if (body->value(QStringLiteral("ipAddress")).toString() != request.requester) {
        reply::refuse(request.exchange);
        co_return;
    }
    const QString path = body->value(QStringLiteral("path")).toString();
    const QString folder = body->value(QStringLiteral("folder")).toString();
    const std::optional<QString> full = localPathOf(path + QLatin1Char('/') + folder);
    if (!isConfined(path) || !isConfined(folder) || !full) {
        reply::refuse(request.exchange);
        co_return;
    }
    // The new folder's parent must really be inside the root, and the name must not be a link:
    // the folder is made in the parent opened here, so nothing swapped in meanwhile is written to.
    const ConfinedParent parent = openConfinedParent(path + QLatin1Char('/') + folder);
    const QByteArray name = QFile::encodeName(parent.name);
    struct stat info;
    const bool taken = parent.folder.outcome == ConfinedFile::Opened && !name.isEmpty()
        && ::fstatat(parent.folder.fd.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (parent.folder.outcome == ConfinedFile::Refused || (taken && S_ISLNK(info.st_mode))
        || isUploadTemporaryName(parent.name)) {
        reply::refuse(request.exchange);
        co_return;
    }
    if (name.isEmpty() || (taken && S_ISDIR(info.st_mode))) {
        reply::json(request.exchange, {{QStringLiteral("message"), QStringLiteral("exists")}});
        co_return;
    }
    int error = 0;
    if (parent.folder.outcome == ConfinedFile::Failed)
        error = parent.folder.error;
    else if (parent.folder.outcome == ConfinedFile::Missing)
        error = ENOENT;
    else if (::mkdirat(parent.folder.fd.get(), name.constData(), 0777) != 0)
        error = errno;
    if (error != 0) {
        newError(qt_error_string(error) + QStringLiteral(", path = '") + *full + QLatin1Char('\''),
            QStringLiteral("create new folder error"), clue);
        reply::json(request.exchange, {{QStringLiteral("message"), QStringLiteral("error")}});
        co_return;
    }
    reply::json(request.exchange, {{QStringLiteral("message"), QStringLiteral("created")}});
}

QCoro::Task<void> deleteFile(PeerRequest request)
{
    if (!isFromMember(request) || !request.settings->allowDeletion()) {
        reply::refuseStranger(request.exchange);
        co_return;
    }
    const QJsonObject failure {{QStringLiteral("error"), QStringLiteral("error Deleting files")}};
    const std::optional<QJsonObject> body = co_await readJsonBody(request.exchange, kMaxDeleteBody);
    if (!body || !body->value(QStringLiteral("files")).isArray()) {
        reply::json(request.exchange, failure);
        co_return;
    }
    const QJsonArray files = body->value(QStringLiteral("files")).toArray();
    QStringList paths;
    for (const QJsonValue &entry : files) {
        if (!entry.isObject()) {
            reply::json(request.exchange, failure);
            co_return;
        }
        paths << jsonText(entry.toObject().value(QStringLiteral("data")));
    }
    // Every path is checked before anything is deleted: one that leaves the root, itself or
    // through a link (a link that leads out included), refuses the whole request.
    QList<DeleteKind> kinds;
    for (const QString &data : std::as_const(paths)) {
        const DeleteKind kind = isConfined(data) ? deleteKindOf(data) : DeleteKind::Refused;
        if (kind == DeleteKind::Refused) {
            reply::refuse(request.exchange);
            co_return;
        }
        kinds << kind;
    }
    // A link inside the root that leads to a file inside it is removed itself, like the file
    // entry the peer saw; its target stays. Folders are never deleted. The name is removed from
    // its folder opened anew and confined: whatever was swapped in meanwhile, only an entry of a
    // folder inside the root can go, and never what a link of that name leads to.
    int deleted = 0;
    QStringList missing, folders, failed;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        switch (kinds[i]) {
        case DeleteKind::File: {
            const ConfinedParent parent = openConfinedParent(paths[i]);
            if (parent.folder.outcome == ConfinedFile::Opened
                && ::unlinkat(parent.folder.fd.get(), QFile::encodeName(parent.name).constData(), 0) == 0) {
                ++deleted;
            } else {
                qCWarning(lcHost).noquote() << "cannot delete" << paths[i];
                failed << paths[i];
            }
            break;
        }
        case DeleteKind::Folder:
            folders << paths[i];
            break;
        case DeleteKind::Missing:
            missing << paths[i];
            break;
        case DeleteKind::Unreadable:
        case DeleteKind::Refused:
            failed << paths[i];
            break;
        }
    }
    if (deleted == 0 && !paths.isEmpty()) {
        QStringList reasons;
        const auto quoted = [](const QStringList &list) {
            return QLatin1Char('"') + list.join(QStringLiteral("\", \"")) + QLatin1Char('"');
        };
        if (!missing.isEmpty()) reasons << QStringLiteral("nothing at ") + quoted(missing);
        if (!folders.isEmpty()) reasons << QStringLiteral("folders are not deleted: ") + quoted(folders);
        if (!failed.isEmpty()) reasons << QStringLiteral("could not delete ") + quoted(failed);
        reply::json(request.exchange,
            {{QStringLiteral("error"), QStringLiteral("Nothing deleted: ") + reasons.join(QStringLiteral("; "))}});
        co_return;
    }
    const QString word = deleted <= 1 ? QStringLiteral("file") : QStringLiteral("Files");
    reply::json(request.exchange,
        {{QStringLiteral("success"), QStringLiteral("Deleted %1 %2 Successfully").arg(deleted).arg(word)}});
}

} // namespace handlers
} // namespace vantrel
