#pragma once

#include "platform/platform.h"

namespace vantrel {

// The platform of Windows, Linux and macOS builds, on Qt's own services, without a display: what
// the terminal peer runs on. There is no permission service on these systems (everything counts
// as granted) and no wallpaper channel (peers get the fallback picture); the clipboard is one
// held here, and nothing is opened with another application. The app runs on GuiPlatform, which
// adds the desktop's clipboard and opener.
class DesktopPlatform : public Platform
{
public:
    OsKind os() const override;
    std::optional<DeviceInfo> deviceInfo(QString *error) override;
    QString downloadsFolder() const override;
    QString documentsFolder() const override;
    QString temporaryFolder() const override;
    QString cacheFolder() const override;
    QString homeFolder() const override;
    std::optional<QString> environment(const QString &name) const override;
    bool permissionGranted(Permission) override { return true; }
    bool requestPermission(Permission) override { return true; }
    QByteArray wallpaper(QString *error) override;
    QList<NetworkInterfaceInfo> networkInterfaces(QString *error) override;
    QString clipboardText() override;
    void setClipboardText(const QString &text) override;
    bool openWithDefaultApp(const QString &path, QString *error) override;

private:
    QString m_clipboard; // no desktop clipboard without a display
};

} // namespace vantrel
