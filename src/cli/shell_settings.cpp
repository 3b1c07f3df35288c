// The shell's settings commands, the pairing pause, and the error log, printed as it grows.

#include "cli/shell.h"
#include "cli/shell_common.h"
#include "core/share/settings.h"
#include "core/global.h"
#include "core/peer/host_static.h"
#include "core/peer/identity.h"

#include <QJsonArray>

namespace vantrel::cli {

namespace {

std::optional<bool> parseSwitch(const QString &text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("on") || t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("off") || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

QString onOff(bool value)
{
    return value ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

QCoro::Task<void> Shell::unlockPairing(CommandLine)
{
    const bool wasPaused = HostStatic::unlockPairing();
    m_out.print(QStringLiteral("pairing-unlocked"), {{QStringLiteral("wasPaused"), wasPaused}},
        wasPaused ? QStringLiteral("pairing unlocked: PC pairing is accepted again")
                  : QStringLiteral("pairing was not paused"));
    co_return;
}

QCoro::Task<void> Shell::settings(CommandLine)
{
    printSettings();
    co_return;
}

void Shell::printSettings()
{
    const QString fingerprint = deviceData.identity ? deviceData.identity->fingerprint() : QString();
    m_out.print(QStringLiteral("settings"),
        {{kName, deviceData.name}, {QStringLiteral("useDefaultDeviceName"), m_settings->useDefaultDeviceName()},
            {QStringLiteral("allowDeletion"), m_settings->allowDeletion()},
            {QStringLiteral("allowRootAccess"), m_settings->allowRootAccess()},
            {QStringLiteral("nearbyVisible"), m_settings->nearbyVisible()},
            {QStringLiteral("hiddenFolders"), QJsonArray::fromStringList(m_settings->hiddenFolders())},
            {QStringLiteral("rootPath"), deviceData.rootPath}, {QStringLiteral("dataFolder"), deviceData.dataFolder},
            {QStringLiteral("fingerprint"), fingerprint}},
        QStringList {QStringLiteral("name:            ") + deviceData.name
                + (m_settings->useDefaultDeviceName() ? QStringLiteral(" (the system's name)") : QString()),
            QStringLiteral("deletion:        ") + onOff(m_settings->allowDeletion()),
            QStringLiteral("root access:     ") + onOff(m_settings->allowRootAccess()),
            QStringLiteral("visible nearby:  ") + onOff(m_settings->nearbyVisible()),
            QStringLiteral("hidden folders:  ")
                + (m_settings->hiddenFolders().isEmpty() ? QStringLiteral("none")
                                                         : m_settings->hiddenFolders().join(QStringLiteral(", "))),
            QStringLiteral("served folder:   ")
                + (deviceData.rootPath.isEmpty() ? QStringLiteral("/") : deviceData.rootPath),
            QStringLiteral("data folder:     ") + deviceData.dataFolder,
            QStringLiteral("identity:        ") + (fingerprint.isEmpty() ? QStringLiteral("none") : fingerprint)});
}

QCoro::Task<void> Shell::set(CommandLine call)
{
    const QString &rest = call.rest;
    const qsizetype blank = rest.indexOf(QLatin1Char(' '));
    const QString key = blank < 0 ? rest : rest.left(blank);
    const QString value = blank < 0 ? QString() : rest.mid(blank + 1).trimmed();
    const QString detail
        = QStringLiteral("set name TEXT | deletion on|off | root on|off | visible on|off | hide PATH | unhide PATH");
    if (value.isEmpty()) {
        usage(call.name, detail);
        co_return;
    }
    // Each setter stores first: false means the box kept the old value, and so does memory.
    bool stored = true;
    QString kept;
    if (key == QLatin1String("name")) {
        if (m_settings->useDefaultDeviceName()) stored = m_settings->setUseDefaultDeviceName(false);
        if (stored) stored = m_settings->setDeviceName(value);
        kept = QStringLiteral("the name stays \"%1\"").arg(deviceData.name);
    } else if (key == QLatin1String("deletion") || key == QLatin1String("root") || key == QLatin1String("visible")) {
        const std::optional<bool> on = parseSwitch(value);
        if (!on) {
            usage(call.name, detail);
            co_return;
        }
        if (key == QLatin1String("deletion")) {
            stored = m_settings->setAllowDeletion(*on);
            kept = QStringLiteral("deletion stays ") + onOff(m_settings->allowDeletion());
        } else if (key == QLatin1String("root")) {
            stored = m_settings->setAllowRootAccess(*on);
            kept = QStringLiteral("root access stays ") + onOff(m_settings->allowRootAccess());
        } else {
            stored = m_settings->setNearbyVisible(*on);
            kept = QStringLiteral("visible nearby stays ") + onOff(m_settings->nearbyVisible());
        }
    } else if (key == QLatin1String("hide") || key == QLatin1String("unhide")) {
        stored
            = key == QLatin1String("hide") ? m_settings->addHiddenFolder(value) : m_settings->removeHiddenFolder(value);
        kept = QStringLiteral("the hidden folders stay as they were");
    } else {
        usage(call.name, detail);
        co_return;
    }
    if (!stored) {
        fail(m_settings->lastStoreError() + QStringLiteral("; ") + kept, call.name);
        co_return;
    }
    printSettings();
}

QCoro::Task<void> Shell::logs(CommandLine)
{
    QJsonArray array;
    QStringList text;
    for (const QVariant &record : m_settings->errorsForDisplay()) {
        const QVariantMap map = record.toMap();
        array.append(QJsonObject::fromVariantMap(map));
        text.append(
            QStringLiteral("%1: %2 [%3]")
                .arg(map.value(QStringLiteral("title")).toString(), map.value(QStringLiteral("message")).toString(),
                    map.value(QStringLiteral("clue")).toString()));
    }
    if (text.isEmpty()) text.append(QStringLiteral("the error log is empty"));
    m_out.print(QStringLiteral("logs"), {{QStringLiteral("errors"), array}}, text);
    co_return;
}

// Records are appended to the log silently, so both state objects' changes look for new ones:
// a failed download, for one, is logged just before the queue moves on.
void Shell::onSettingsChanged()
{
    if (m_settings->errors().size() == m_errorsReported) return;
    const QVariantList errors = m_settings->errorsForDisplay();
    if (errors.size() < m_errorsReported) m_errorsReported = errors.size();
    for (; m_errorsReported < errors.size(); ++m_errorsReported) {
        const QVariantMap map = errors.at(m_errorsReported).toMap();
        m_out.print(QStringLiteral("log"), QJsonObject::fromVariantMap(map),
            QStringLiteral("logged: %1: %2")
                .arg(map.value(QStringLiteral("title")).toString(), map.value(QStringLiteral("message")).toString()));
    }
}

} // namespace vantrel::cli
