#pragma once

#include "box/box.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace vantrel {

class Platform;

// The user's settings and the error log, mirrored in the settings box. Every change ends with
// one changed() signal once memory is complete (adding an error is silent); the box write is
// started before and not waited for, so a failed write leaves memory ahead of the file.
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
    Q_INVOKABLE void setAllowDeletion(bool value);
    Q_INVOKABLE void setAllowRootAccess(bool value);
    Q_INVOKABLE void setUseDefaultDeviceName(bool value);
    Q_INVOKABLE void setDeviceName(const QString &name);
    Q_INVOKABLE void addHiddenFolder(const QString &path);
    Q_INVOKABLE void removeHiddenFolder(const QString &path);
    void addError(const QString &message, const QString &title, const QString &clue);
    Q_INVOKABLE void clearErrors();

Q_SIGNALS:
    void changed();

private:
    void store(const QString &key, const QVariant &value);
    void storeHiddenFolders();
    void storeErrors();

    box::Box *m_box;
    Platform *m_platform;
    bool m_allowDeletion = false;
    bool m_allowRootAccess = false;
    bool m_useDefaultDeviceName = true;
    QString m_deviceName;
    QStringList m_hiddenFolders;
    QList<box::OrderedMap> m_errors;

    // "Visible to nearby devices": whether this device announces itself on the local network
    // (it still lists the others when off). On unless the user turned it off.
    Q_PROPERTY(bool nearbyVisible READ nearbyVisible NOTIFY changed)
public:
    bool nearbyVisible() const;
    Q_INVOKABLE void setNearbyVisible(bool value);
};

} // namespace vantrel
