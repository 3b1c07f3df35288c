#include "platform/desktop_platform.h"

#include <QDir>
#include <QNetworkInterface>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

namespace vantrel {

OsKind DesktopPlatform::os() const
{
#if defined(Q_OS_WIN)
    return OsKind::Windows;
#elif defined(Q_OS_MACOS)
    return OsKind::MacOS;
#elif defined(Q_OS_ANDROID)
    return OsKind::Android;
#elif defined(Q_OS_IOS)
    return OsKind::IOS;
#else
    return OsKind::Linux;
#endif
}

std::optional<DeviceInfo> DesktopPlatform::deviceInfo(QString *)
{
    DeviceInfo info;
    info.computerName = QSysInfo::machineHostName();
    info.systemVersion = QSysInfo::productVersion();
    info.model = QSysInfo::prettyProductName();
    return info;
}

static QString standardFolder(QStandardPaths::StandardLocation location, const QString &fallback)
{
    const QString path = QStandardPaths::writableLocation(location);
    return QDir::fromNativeSeparators(path.isEmpty() ? fallback : path);
}

QString DesktopPlatform::downloadsFolder() const
{
    return standardFolder(QStandardPaths::DownloadLocation, QDir::homePath() + "/Downloads");
}

QString DesktopPlatform::documentsFolder() const
{
    return standardFolder(QStandardPaths::AppDataLocation, QDir::homePath() + "/.vantrel");
}

QString DesktopPlatform::temporaryFolder() const
{
    return standardFolder(QStandardPaths::TempLocation, QDir::tempPath());
}

QString DesktopPlatform::cacheFolder() const
{
    return standardFolder(QStandardPaths::CacheLocation, QDir::homePath() + "/.cache/Vantrel");
}

QString DesktopPlatform::homeFolder() const
{
    return QDir::fromNativeSeparators(QDir::homePath());
}

std::optional<QString> DesktopPlatform::environment(const QString &name) const
{
    const QByteArray key = name.toLocal8Bit();
    if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
    return qEnvironmentVariable(key.constData());
}

QByteArray DesktopPlatform::wallpaper(QString *error)
{
    if (error) *error = QStringLiteral("no wallpaper service on this system");
    return {};
}

QList<NetworkInterfaceInfo> DesktopPlatform::networkInterfaces(QString *)
{
    QList<NetworkInterfaceInfo> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        NetworkInterfaceInfo info;
        info.name = iface.humanReadableName();
        info.isLoopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : iface.addressEntries())
            info.addresses.append(entry.ip());
        result.append(info);
    }
    return result;
}

QString DesktopPlatform::clipboardText()
{
    return m_clipboard;
}

void DesktopPlatform::setClipboardText(const QString &text)
{
    m_clipboard = text;
}

bool DesktopPlatform::openWithDefaultApp(const QString &path, QString *error)
{
    if (error) *error = QStringLiteral("no desktop session here to open ") + path;
    return false;
}

} // namespace vantrel
