#pragma once

#include "core/core.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace vantrel {

class IndexProvider;
class Platform;
class SettingsProvider;
namespace box {
class Box;
}

// The UI-facing object: the front end of the core (it turns what the core tells into
// navigation, toasts and bottom sheets, carried as signals), and the way the screens reach the
// core's two state objects. The app draws the signals; the terminal peer prints them; with
// nothing attached they are logged and dropped. It keeps the screen stack itself, so
// `currentScreen` holds without a UI.
//
// Made on a core it does not own, or (for tests) on a box and a platform, which must outlive it,
// with a core of its own.
class AppContext : public QObject, public FrontEnd
{
    Q_OBJECT
    Q_PROPERTY(QString currentScreen READ currentScreen NOTIFY screenChanged)

public:
    explicit AppContext(Core *core, QObject *parent = nullptr);
    AppContext(box::Box *box, Platform *platform, QObject *parent = nullptr);
    ~AppContext() override;

    Core *core() const { return m_core; }
    IndexProvider *indexProvider() const { return m_core->indexProvider(); }
    SettingsProvider *settingsProvider() const { return m_core->settingsProvider(); }
    Platform *platform() const { return m_core->platform(); }
    box::Box *box() const { return m_core->box(); }

    // Makes this the front end of its core and the context the screens reach through
    // current(), and installs the core.
    void install();
    // The installed context; null before install() and after it is gone.
    static AppContext *current();

    QString currentScreen() const { return m_stack.isEmpty() ? QString() : m_stack.last(); }
    QStringList screenStack() const { return m_stack; }

    Q_INVOKABLE void to(const QString &screen, const QVariantMap &arguments = {});
    Q_INVOKABLE void back();
    Q_INVOKABLE void backTo(const QString &screen, const QVariantMap &arguments = {});
    Q_INVOKABLE void showAppToast(const QString &text, bool isError = true);
    // The overlay's plain near-black toast, for messages that are neither good nor bad news.
    Q_INVOKABLE void showPlainToast(const QString &text);
    // A sheet of the same name on top is replaced, not stacked: a second pairing request shows
    // its own verification code, and no stale one waits below it.
    Q_INVOKABLE void showAppBottomSheet(const QString &sheet, const QVariantMap &properties = {});

    // The owner opened "Connect two PCs": a pause of PC pairing after wrong codes ends there.
    // True when pairing was paused.
    Q_INVOKABLE bool unlockPairing();

    // Whether a front end draws the requests; without one they are only logged.
    void setUiAttached(bool attached) { m_uiAttached = attached; }
    bool isUiAttached() const { return m_uiAttached; }

    // FrontEnd
    void notice(const QString &text, Tone tone) override;
    void pairingCodeShown(const PairingCode &code) override;
    void peerJoined(const QString &ipAddress, bool byCode, bool first) override;
    void peerLeft(const QString &ipAddress, bool last) override;

Q_SIGNALS:
    void screenChanged();
    // kind is "to", "back" or "backTo"
    void navigationRequested(const QString &kind, const QString &screen, const QVariantMap &arguments);
    void toastRequested(const QString &text, bool isError);
    void plainToastRequested(const QString &text);
    void sheetRequested(const QString &sheet, const QVariantMap &properties);

private:
    void logDropped(const QString &what) const;

    std::unique_ptr<Core> m_ownCore;
    Core *m_core;
    QStringList m_stack;
    bool m_uiAttached = false;
};

} // namespace vantrel
