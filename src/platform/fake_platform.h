#pragma once

#include "platform/platform.h"

#include <QHash>
#include <QStringList>

namespace vantrel {

// A platform whose every answer is a public field, for tests: any system kind, folders in a
// test's temporary directory, a device-information service that can fail, scripted network
// interfaces, an in-memory clipboard and an open-with service that records what it was handed.
class FakePlatform : public Platform
{
public:
    OsKind kind = OsKind::Linux;
    std::optional<DeviceInfo> info = DeviceInfo {};
    QString infoError = QStringLiteral("device information unavailable");
    QString downloads, documents, temporary, cache, home;
    QHash<QString, QString> env;
    QByteArray wallpaperBytes;
    QString wallpaperError = QStringLiteral("no wallpaper");
    QList<NetworkInterfaceInfo> interfaces;
    QString interfacesError; // non-empty: listing fails
    QString clipboard;
    QStringList opened; // every path handed to the open-with service, in order
    QString openError; // non-empty: the open-with service refuses with this reason
    int permissionRequests = 0;
    bool grantPermissions = true;

    OsKind os() const override { return kind; }
    std::optional<DeviceInfo> deviceInfo(QString *error) override
    {
        if (!info && error) *error = infoError;
        return info;
    }
    QString downloadsFolder() const override { return downloads; }
    QString documentsFolder() const override { return documents; }
    QString temporaryFolder() const override { return temporary; }
    QString cacheFolder() const override { return cache; }
    QString homeFolder() const override { return home; }
    std::optional<QString> environment(const QString &name) const override
    {
        if (!env.contains(name)) return std::nullopt;
        return env.value(name);
    }
    bool permissionGranted(Permission) override { return grantPermissions; }
    bool requestPermission(Permission) override
    {
        ++permissionRequests;
        return grantPermissions;
    }
    QByteArray wallpaper(QString *error) override
    {
        if (wallpaperBytes.isEmpty() && error) *error = wallpaperError;
        return wallpaperBytes;
    }
    QList<NetworkInterfaceInfo> networkInterfaces(QString *error) override
    {
        if (!interfacesError.isEmpty() && error) *error = interfacesError;
        return interfacesError.isEmpty() ? interfaces : QList<NetworkInterfaceInfo> {};
    }
    QString clipboardText() override { return clipboard; }
    void setClipboardText(const QString &text) override { clipboard = text; }
    bool openWithDefaultApp(const QString &path, QString *error) override
    {
        opened << path;
        if (!openError.isEmpty() && error) *error = openError;
        return openError.isEmpty();
    }
};

} // namespace vantrel
