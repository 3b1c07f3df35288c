#pragma once

#include "box/box.h"
#include "core/share/settings.h"
#include "tests/qml/app_fixture.h"
#include "app/state/app_context.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <QVariantMap>

namespace vantrel::test {

// What the settings suites steer and inspect: the settings box as a fresh start would read
// it from its file, the system's device name and root folder, and silent error records.
class SettingsFake : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath)
    Q_PROPERTY(QString systemName READ systemName WRITE setSystemName)
    Q_PROPERTY(QString homeFolder READ homeFolder CONSTANT)

public:
    explicit SettingsFake(AppFixture *fixture, QObject *parent = nullptr)
        : QObject(parent)
        , m_fixture(fixture)
    {
    }

    QString rootPath() const { return deviceData.rootPath; }
    void setRootPath(const QString &path) { deviceData.rootPath = path; }
    QString systemName() const { return deviceData.deviceName; }
    void setSystemName(const QString &name) { deviceData.deviceName = name; }
    QString homeFolder() const { return m_fixture->platform->home; }

    // Every setting back to its default, in the box and in the running provider.
    Q_INVOKABLE void reset()
    {
        box::Box &box = *m_fixture->core.box;
        for (const QString &key : box.keys())
            box.remove(key);
        m_fixture->context->settingsProvider()->init();
    }

    // Makes a file (a folder when `path` ends in "/"), with the folders above it, as a picker
    // only hands out what exists.
    Q_INVOKABLE bool makePath(const QString &path)
    {
        if (path.endsWith(u'/')) return QDir().mkpath(path);
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    }

    Q_INVOKABLE void addError(const QString &message, const QString &title, const QString &clue)
    {
        m_fixture->context->settingsProvider()->addError(message, title, clue);
    }

    // What a provider started afresh reads from the box file as it is on disk now: a copy of
    // the file, opened as a box of its own, read by a new provider. `storedDeviceName` is the
    // raw "deviceName" key and `keys` the keys the file holds.
    Q_INVOKABLE QVariantMap restarted()
    {
        const QString name = QString::fromLatin1(SettingsProvider::kBoxName);
        const QString folder = m_fixture->platform->documents;
        QTemporaryDir copyDir;
        if (!QFile::copy(box::Box::boxFilePath(folder, name), box::Box::boxFilePath(copyDir.path(), name)))
            return {{QStringLiteral("error"), QStringLiteral("cannot copy the box file")}};
        QString error;
        std::unique_ptr<box::Box> copy = box::Box::open(copyDir.path(), name, &error);
        if (!copy) return {{QStringLiteral("error"), error}};

        const QString shownName = deviceData.name;
        SettingsProvider provider(copy.get(), m_fixture->platform);
        provider.init();
        deviceData.name = shownName;
        return {{QStringLiteral("allowDeletion"), provider.allowDeletion()},
            {QStringLiteral("allowRootAccess"), provider.allowRootAccess()},
            {QStringLiteral("nearbyVisible"), provider.nearbyVisible()},
            {QStringLiteral("useDefaultDeviceName"), provider.useDefaultDeviceName()},
            {QStringLiteral("deviceName"), provider.deviceName()},
            {QStringLiteral("storedDeviceName"), copy->get(QStringLiteral("deviceName"))},
            {QStringLiteral("hiddenFolders"), provider.hiddenFolders()},
            {QStringLiteral("errors"), provider.errorsForDisplay()}, {QStringLiteral("keys"), copy->keys()}};
    }

private:
    AppFixture *m_fixture;
};

} // namespace vantrel::test
