#pragma once

#include "box/box.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace vantrel {

class Platform;

// The user's settings and the error log, mirrored in the settings box. Every setter writes the
// box first and changes memory only once the value is on file, so what is shown is what the
// next start reads. A write that fails leaves the setting as it was, makes an error toast and
// an error-log record, and the setter returns false (lastStoreError() says why). Every call of a
// setter ends with one changed() signal, a failed one too (views that moved ahead of the store
// read it back); adding an error is silent. The error log itself stays in memory when it cannot
// be stored: it is where the failure is told.
//
// The box is not owned and must outlive this object.
class SettingsProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowDeletion READ allowDeletion NOTIFY changed)
    Q_PROPERTY(bool allowRootAccess READ allowRootAccess NOTIFY changed)
    Q_PROPERTY(bool useDefaultDeviceName READ useDefaultDeviceName NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QStringList hiddenFolders READ hiddenFolders NOTIFY changed)
    Q_PROPERTY(QVariantList errors READ errorsForDisplay NOTIFY changed)

public:
    static constexpr const char *kBoxName = "com.zephyrin.vantrel";

    SettingsProvider(box::Box *box, Platform *platform, QObject *parent = nullptr);

    bool allowDeletion() const { return m_allowDeletion; }
    bool allowRootAccess() const { return m_allowRootAccess; }
    bool useDefaultDeviceName() const { return m_useDefaultDeviceName; }
    QString deviceName() const { return m_deviceName; }
    QStringList hiddenFolders() const { return m_hiddenFolders; }
    // The error log keeps the newest records only: each record rewrites the whole log into the
    // box, so the log must stay small for that to stay cheap, and a peer's failing requests
    // cannot grow the settings file without end.
    static constexpr int kMaxErrors = 500;

    // The error log, oldest first, each record with "message", "title" and "clue"; at most
    // kMaxErrors, the oldest dropped first.
    const QList<box::OrderedMap> &errors() const { return m_errors; }
    QVariantList errorsForDisplay() const;

    Q_INVOKABLE void init();
    // Each true once the setting is stored (or already held that value), false when the box
    // could not store it.
    Q_INVOKABLE bool setAllowDeletion(bool value);
    Q_INVOKABLE bool setAllowRootAccess(bool value);
    Q_INVOKABLE bool setUseDefaultDeviceName(bool value);
    Q_INVOKABLE bool setDeviceName(const QString &name);
    Q_INVOKABLE bool addHiddenFolder(const QString &path);
    Q_INVOKABLE bool removeHiddenFolder(const QString &path);
    void addError(const QString &message, const QString &title, const QString &clue);
    // Empties the log; a log that cannot be emptied on file keeps its records, and one more.
    Q_INVOKABLE void clearErrors();
    // Why the last setter that failed could not store its value, in the words of its toast
    // ("Could not save the device name: ..."); "" while none has failed.
    QString lastStoreError() const { return m_lastStoreError; }

Q_SIGNALS:
    void changed();

private:
    // Writes one setting; on failure tells the user and the error log, in words naming `what`.
    bool store(const QString &key, const QVariant &value, const QString &what);
    bool storeHiddenFolders(const QStringList &folders);
    void storeErrors();

    box::Box *m_box;
    Platform *m_platform;
    bool m_allowDeletion = false;
    bool m_allowRootAccess = false;
    bool m_useDefaultDeviceName = true;
    QString m_deviceName;
    QStringList m_hiddenFolders;
    QList<box::OrderedMap> m_errors;
    QString m_lastStoreError;

    // "Visible to nearby devices": whether this device announces itself on the local network
    // (it still lists the others when off). On unless the user turned it off.
    Q_PROPERTY(bool nearbyVisible READ nearbyVisible NOTIFY changed)
public:
    bool nearbyVisible() const;
    Q_INVOKABLE bool setNearbyVisible(bool value);
};

} // namespace vantrel
