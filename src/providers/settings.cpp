#include "providers/settings.h"

#include "platform/platform.h"
#include "utils/functions.h"
#include "utils/global.h"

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

void SettingsProvider::store(const QString &key, const QVariant &value)
{
    if (!m_box) return;
    QString error;
    if (!m_box->put(key, value, &error))
        qCWarning(lcSettings).noquote() << "cannot store" << key << "in the settings box:" << error;
}

void SettingsProvider::setAllowDeletion(bool value)
{
    store(kAllowDeletion, value);
    m_allowDeletion = value;
    Q_EMIT changed();
}

void SettingsProvider::setAllowRootAccess(bool value)
{
    store(kAllowRootAccess, value);
    m_allowRootAccess = value;
    if (m_platform) deviceData.rootPath = rootPathFor(*m_platform, value, deviceData.rootPath);
    Q_EMIT changed();
}

void SettingsProvider::setUseDefaultDeviceName(bool value)
{
    store(kUseDefaultDeviceName, value);
    m_useDefaultDeviceName = value;
    Q_EMIT changed();
}

void SettingsProvider::setDeviceName(const QString &name)
{
    store(kDeviceName, name);
    m_deviceName = name;
    deviceData.name = name;
    Q_EMIT changed();
}

void SettingsProvider::storeHiddenFolders()
{
    QVariantList list;
    for (const QString &folder : std::as_const(m_hiddenFolders))
        list << folder;
    store(kHiddenFolders, list);
}

void SettingsProvider::addHiddenFolder(const QString &path)
{
    if (!m_hiddenFolders.contains(path)) {
        m_hiddenFolders << path;
        storeHiddenFolders();
    }
    Q_EMIT changed();
}

void SettingsProvider::removeHiddenFolder(const QString &path)
{
    if (m_hiddenFolders.removeAll(path) > 0) storeHiddenFolders();
    Q_EMIT changed();
}

void SettingsProvider::storeErrors()
{
    QVariantList list;
    for (const box::OrderedMap &record : std::as_const(m_errors))
        list << QVariant::fromValue(record);
    store(kErrors, list);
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
    m_errors.clear();
    storeErrors();
    Q_EMIT changed();
}

bool SettingsProvider::nearbyVisible() const
{
    const QVariant v = m_box ? m_box->get(QStringLiteral("nearbyVisible")) : QVariant();
    return v.isValid() ? v.toBool() : true;
}

void SettingsProvider::setNearbyVisible(bool value)
{
    store(QStringLiteral("nearbyVisible"), value);
    Q_EMIT changed();
}

} // namespace vantrel
