#include "core/share/settings.h"

#include "platform/platform.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSettings, "vantrel.settings")

namespace vantrel {

namespace {
const QString kAllowDeletion = QStringLiteral("allowDeletion");
const QString kAllowRootAccess = QStringLiteral("allowRootAccess");
const QString kUseDefaultDeviceName = QStringLiteral("useDefaultDeviceName");
const QString kDeviceName = QStringLiteral("deviceName");
const QString kHiddenFolders = QStringLiteral("hiddenFolders");
const QString kErrors = QStringLiteral("errors");
} // namespace

SettingsProvider::SettingsProvider(box::Box *box, Platform *platform, QObject *parent)
    : QObject(parent)
    , m_box(box)
    , m_platform(platform)
{
}

void SettingsProvider::init()
{
    const auto read = [this](const QString &key) { return m_box ? m_box->get(key) : QVariant(); };
    const auto readBool = [&](const QString &key, bool fallback) {
        const QVariant v = read(key);
        return v.isValid() ? v.toBool() : fallback;
    };
    m_allowDeletion = readBool(kAllowDeletion, false);
    m_allowRootAccess = readBool(kAllowRootAccess, false);
    m_useDefaultDeviceName = readBool(kUseDefaultDeviceName, true);
    const QString storedName = read(kDeviceName).toString();

    m_hiddenFolders.clear();
    for (const QVariant &folder : read(kHiddenFolders).toList())
        m_hiddenFolders << folder.toString();

    m_errors.clear();
    for (const QVariant &record : read(kErrors).toList()) {
        if (record.canConvert<box::OrderedMap>()) m_errors << record.value<box::OrderedMap>();
    }
    if (m_errors.size() > kMaxErrors) m_errors.erase(m_errors.begin(), m_errors.end() - kMaxErrors);

    const QString name = (m_useDefaultDeviceName || storedName.isEmpty()) ? deviceData.deviceName : storedName;
    deviceData.name = name;
    m_deviceName = name;
    Q_EMIT changed();
}

QVariantList SettingsProvider::errorsForDisplay() const
{
    QVariantList list;
    for (const box::OrderedMap &record : m_errors) {
        QVariantMap map;
        for (const auto &[key, value] : record.entries)
            map.insert(key.toString(), value);
        list << map;
    }
    return list;
}

bool SettingsProvider::store(const QString &key, const QVariant &value, const QString &what)
{
    if (!m_box) return true;
    QString error;
    if (m_box->put(key, value, &error)) return true;
    qCWarning(lcSettings).noquote() << "cannot store" << key << "in the settings box:" << error;
    m_lastStoreError = QStringLiteral("Could not save ") + what + QStringLiteral(": ") + error;
    notice(m_lastStoreError, FrontEnd::Tone::Error);
    addError(error, QStringLiteral("cannot save ") + what, QStringLiteral("settings > SettingsProvider.store()"));
    return false;
}

bool SettingsProvider::setAllowDeletion(bool value)
{
    const bool stored = store(kAllowDeletion, value, QStringLiteral("\"Allow Deletion of files\""));
    if (stored) m_allowDeletion = value;
    Q_EMIT changed();
    return stored;
}

bool SettingsProvider::setAllowRootAccess(bool value)
{
    const bool stored = store(kAllowRootAccess, value, QStringLiteral("\"Allow Root Storage Access\""));
    if (stored) {
        m_allowRootAccess = value;
        if (m_platform) deviceData.rootPath = rootPathFor(*m_platform, value, deviceData.rootPath);
    }
    Q_EMIT changed();
    return stored;
}

bool SettingsProvider::setUseDefaultDeviceName(bool value)
{
    const bool stored = store(kUseDefaultDeviceName, value, QStringLiteral("\"Use default\""));
    if (stored) m_useDefaultDeviceName = value;
    Q_EMIT changed();
    return stored;
}

bool SettingsProvider::setDeviceName(const QString &name)
{
    const bool stored = store(kDeviceName, name, QStringLiteral("the device name"));
    if (stored) {
        m_deviceName = name;
        deviceData.name = name;
    }
    Q_EMIT changed();
    return stored;
}

bool SettingsProvider::storeHiddenFolders(const QStringList &folders)
{
    QVariantList list;
    for (const QString &folder : folders)
        list << folder;
    if (!store(kHiddenFolders, list, QStringLiteral("the hidden folders"))) return false;
    m_hiddenFolders = folders;
    return true;
}

bool SettingsProvider::addHiddenFolder(const QString &path)
{
    const bool stored = m_hiddenFolders.contains(path) || storeHiddenFolders(m_hiddenFolders + QStringList {path});
    Q_EMIT changed();
    return stored;
}

bool SettingsProvider::removeHiddenFolder(const QString &path)
{
    QStringList folders = m_hiddenFolders;
    const bool stored = folders.removeAll(path) == 0 || storeHiddenFolders(folders);
    Q_EMIT changed();
    return stored;
}

void SettingsProvider::storeErrors()
{
    if (!m_box) return;
    QVariantList list;
    for (const box::OrderedMap &record : std::as_const(m_errors))
        list << QVariant::fromValue(record);
    // Not through store(): a log that cannot be stored must not log that about itself.
    QString error;
    if (!m_box->put(kErrors, list, &error))
        qCWarning(lcSettings).noquote() << "cannot store the error log in the settings box:" << error;
}

void SettingsProvider::addError(const QString &message, const QString &title, const QString &clue)
{
    box::OrderedMap record;
    record.insert(QStringLiteral("message"), message);
    record.insert(QStringLiteral("title"), title);
    record.insert(QStringLiteral("clue"), clue);
    m_errors << record;
    if (m_errors.size() > kMaxErrors) m_errors.erase(m_errors.begin(), m_errors.end() - kMaxErrors);
    storeErrors();
}

void SettingsProvider::clearErrors()
{
    // Records that stay on file would come back at the next start: they stay shown too.
    if (store(kErrors, QVariantList(), QStringLiteral("the cleared error log"))) m_errors.clear();
    Q_EMIT changed();
}

bool SettingsProvider::nearbyVisible() const
{
    const QVariant v = m_box ? m_box->get(QStringLiteral("nearbyVisible")) : QVariant();
    return v.isValid() ? v.toBool() : true;
}

bool SettingsProvider::setNearbyVisible(bool value)
{
    const bool stored = store(QStringLiteral("nearbyVisible"), value, QStringLiteral("\"Visible to nearby devices\""));
    Q_EMIT changed();
    return stored;
}

} // namespace vantrel
