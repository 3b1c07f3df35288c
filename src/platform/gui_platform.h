#pragma once

#include "platform/desktop_platform.h"

namespace vantrel {

// The app's platform: the desktop one, with the session's clipboard and its opener of files
// (xdg-open, the shell's association). Needs a QGuiApplication.
class GuiPlatform : public DesktopPlatform
{
public:
    QString clipboardText() override;
    void setClipboardText(const QString &text) override;
    bool openWithDefaultApp(const QString &path, QString *error) override;
};

} // namespace vantrel
