#include "app/screens/transfer_views.h"

#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/functions.h"
#include "core/global.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <memory>

namespace vantrel::qml {

namespace {

QString localPathOf(const QVariant &urlOrPath)
{
    if (urlOrPath.metaType().id() == QMetaType::QUrl) return urlOrPath.toUrl().toLocalFile();
    const QString text = urlOrPath.toString();
    if (text.startsWith(QLatin1String("file:"))) return QUrl(text).toLocalFile();
    return text;
}

} // namespace

QVariantMap TransferViews::fileFacts(const QVariant &urlOrPath) const
{
    const QString path = localPathOf(urlOrPath);
    if (path.isEmpty())
        return {{QStringLiteral("path"), QString()}, {QStringLiteral("name"), QString()},
            {QStringLiteral("exists"), false}, {QStringLiteral("isFolder"), false}, {QStringLiteral("size"), 0}};
    const QFileInfo info(path);
    // Separators as the upload record and the lists write them, on every system.
    const QString absolute = QDir::fromNativeSeparators(info.absoluteFilePath());
    return {
        {QStringLiteral("path"), absolute},
        {QStringLiteral("name"), absolute.section(QLatin1Char('/'), -1)},
        {QStringLiteral("exists"), info.exists()},
        {QStringLiteral("isFolder"), info.isDir()},
        {QStringLiteral("size"), info.isFile() ? info.size() : qint64(0)},
    };
}

QString TransferViews::queueUpload(
    const QString &filePath, const QString &ipAddress, const QString &deviceName, const QString &folder) const
{
    IndexProvider *index = AppContext::current() ? AppContext::current()->indexProvider() : nullptr;
    if (!index) return QStringLiteral("the transfer queue is not running");
    const QFileInfo info(filePath);
    if (!info.exists()) return QStringLiteral("no such file: ") + filePath;
    if (info.isDir()) return QStringLiteral("folders cannot be uploaded: ") + filePath;
    if (!info.isReadable()) return QStringLiteral("the file cannot be read: ") + filePath;
    auto record = std::make_shared<QVariantMap>(QVariantMap {
        {QStringLiteral("file"), QDir::fromNativeSeparators(info.absoluteFilePath())},
        {QStringLiteral("ipAddress"), ipAddress},
        {QStringLiteral("deviceName"), deviceName},
        {QStringLiteral("path"), folder},
    });
    index->addUpload(record);
    return QString();
}

QString TransferViews::savedFileSize(const QString &name) const
{
    return formatFileSize(getFileSize(deviceData.dataFolder + QLatin1Char('/') + name).toLongLong());
}

} // namespace vantrel::qml
