#include "platform/gui_platform.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace vantrel {

QString GuiPlatform::clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

void GuiPlatform::setClipboardText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

bool GuiPlatform::openWithDefaultApp(const QString &path, QString *error)
{
    // The desktop's own opener chooses the application; it answers before that application has
    // read anything.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return true;
    if (error) *error = QStringLiteral("no application is registered to open ") + path;
    return false;
}

} // namespace vantrel
