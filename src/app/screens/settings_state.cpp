#include "app/screens/settings_state.h"

#include "platform/platform.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "core/peer/identity.h"

namespace vantrel {

namespace {

SettingsProvider *settings()
{
    return AppContext::current() ? AppContext::current()->settingsProvider() : nullptr;
}

void toast(const QString &text, bool isError)
{
    if (AppContext::current()) AppContext::current()->showAppToast(text, isError);
}

// A picker hands out URLs; a local file's path, or the URL's own path for the content URLs
// of phones' pickers.
QString pathOf(const QUrl &url)
{
    if (url.isLocalFile()) return url.toLocalFile();
    return url.scheme().isEmpty() ? url.toString() : url.path();
}

} // namespace

SettingsScreenState::SettingsScreenState(QObject *parent)
    : QObject(parent)
    , m_nameText(deviceData.name)
    , m_fingerprint(deviceData.identity ? deviceData.identity->fingerprint() : QString())
{
    if (Platform::isRegistered()) {
        const OsKind kind = Platform::instance().os();
        m_showsRootAccess = kind == OsKind::Windows;
        m_canPickFolder = kind == OsKind::Windows || kind == OsKind::Linux || kind == OsKind::MacOS;
    }
}

void SettingsScreenState::setNameText(const QString &text)
{
    if (text == m_nameText) return;
    m_nameText = text;
    Q_EMIT nameTextChanged();
}

void SettingsScreenState::submitName()
{
    // Counted as typed, untrimmed: three spaces are a name, and a character outside the basic
    // plane takes two of the twelve.
    const QString name = m_nameText;
    if (name.isEmpty()) {
        toast(QStringLiteral("Invalid Username"), true);
        return;
    }
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
        toast(QStringLiteral("Username must be within 3 to 12 characters"), true);
        return;
    }
    SettingsProvider *provider = settings();
    if (provider && !provider->setDeviceName(name)) {
        // The provider has told why; the field shows the name that is kept.
        setNameText(deviceData.name);
        return;
    }
    setNameText(name);
    toast(QStringLiteral("Username changed!"), false);
}

void SettingsScreenState::setUseDefault(const QVariant &value)
{
    const bool useDefault = value.typeId() == QMetaType::Bool && value.toBool();
    SettingsProvider *provider = settings();
    if (provider && !provider->setUseDefaultDeviceName(useDefault)) return;
    if (!useDefault) return;
    // The system's name is shown from now on, as the next start will show it; it goes into the
    // box as well, whatever its length: it was not typed here.
    deviceData.name = deviceData.deviceName;
    setNameText(deviceData.deviceName);
    if (provider) provider->setDeviceName(deviceData.deviceName);
}

QString SettingsScreenState::folderOfFile(const QString &filePath)
{
    QString path = filePath;
    path.replace(u'\\', u'/');
    const qsizetype cut = path.lastIndexOf(u'/');
    return cut < 0 ? QString() : path.left(cut);
}

QString SettingsScreenState::normalizedFolder(const QString &folderPath)
{
    QString path = folderPath;
    path.replace(u'\\', u'/');
    while (path.endsWith(u'/'))
        path.chop(1);
    return path;
}

bool SettingsScreenState::hideFolderOfFile(const QUrl &file)
{
    const QString path = pathOf(file);
    // Not a path at all: nothing to hide, and nothing to tell the user about a root.
    if (!path.contains(u'/') && !path.contains(u'\\')) return false;
    return hide(folderOfFile(path));
}

bool SettingsScreenState::hideFolder(const QUrl &folder)
{
    const QString path = pathOf(folder);
    if (path.isEmpty()) return false;
    return hide(normalizedFolder(path));
}

bool SettingsScreenState::hide(const QString &folder)
{
    // Hiding the root would leave peers an empty share: refused, with a wink.
    if (folder == deviceData.rootPath) {
        toast(QStringLiteral("stop playing 🙄"), true);
        return false;
    }
    SettingsProvider *provider = settings();
    return !provider || provider->addHiddenFolder(folder);
}

} // namespace vantrel
