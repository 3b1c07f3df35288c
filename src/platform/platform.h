#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace vantrel {

// The operating systems the app is built for. Every rule that depends on the system reads
// this kind from the registered platform, so each rule can be exercised on any machine.
enum class OsKind { Android, IOS, Linux, MacOS, Windows };

enum class Permission { Storage, ManageExternalStorage, RequestInstallPackages };

// What the device-information service reports; a field the system does not know stays empty.
struct DeviceInfo
{
    QString model; // Android: the model name
    QString userName; // iOS: the user-visible device name
    QString systemVersion; // Android release / iOS version text
    QString computerName; // desktops: the host name
};

// One network interface as the system lists it, addresses in the order reported.
struct NetworkInterfaceInfo
{
    QString name;
    bool isLoopback = false;
    QList<QHostAddress> addresses;
};

// The operating-system services the core needs, behind one small interface so that tests run
// every system's rules through a fake. All calls happen on the event loop.
class Platform
{
public:
    virtual ~Platform() = default;

    virtual OsKind os() const = 0;

    // Fails (returns nothing, with a reason) when the system's service is unavailable.
    virtual std::optional<DeviceInfo> deviceInfo(QString *error) = 0;

    virtual QString downloadsFolder() const = 0;
    virtual QString documentsFolder() const = 0;
    virtual QString temporaryFolder() const = 0;
    // This user's own folder for what the app can fetch again (on Linux $XDG_CACHE_HOME or
    // ~/.cache, then the app's name), as opposed to the temporary folder every user shares.
    virtual QString cacheFolder() const = 0;
    virtual QString homeFolder() const = 0;

    virtual std::optional<QString> environment(const QString &name) const = 0;

    // Phones ask the user; desktops have no permission service and grant everything.
    virtual bool permissionGranted(Permission permission) = 0;
    virtual bool requestPermission(Permission permission) = 0;

    // The current wallpaper as encoded image bytes; empty with a reason when unavailable.
    virtual QByteArray wallpaper(QString *error) = 0;

    virtual QList<NetworkInterfaceInfo> networkInterfaces(QString *error) = 0;

    virtual QString clipboardText() = 0;
    virtual void setClipboardText(const QString &text) = 0;

    // The open-with-another-application service: hands a file of this device to the application
    // the system chooses for its type. True when the system took it, which says nothing of whether
    // that application could read it; false with a reason when there was nobody to take it.
    virtual bool openWithDefaultApp(const QString &path, QString *error) = 0;

    // The platform registered for this process; start-up registers the desktop one, tests a
    // fake. The registry owns it.
    static Platform &instance();
    static void registerInstance(std::unique_ptr<Platform> platform);
    static bool isRegistered();
};

QString osKindName(OsKind kind);

} // namespace vantrel
