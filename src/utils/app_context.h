#pragma once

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

// The UI-facing object: owns the two state objects and carries the requests that code
// outside the screens makes of the UI (navigation, toasts, bottom sheets) as signals. The app
// draws them; the terminal peer prints them; with nothing attached they are logged and
// dropped. It keeps the screen stack itself, so `currentScreen` holds without a UI.
//
// The box and the platform are not owned and must outlive it.
class AppContext : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentScreen READ currentScreen NOTIFY screenChanged)

public:
    AppContext(box::Box *box, Platform *platform, QObject *parent = nullptr);
    ~AppContext() override;

    IndexProvider *indexProvider() const { return m_index.get(); }
    SettingsProvider *settingsProvider() const { return m_settings.get(); }
    Platform *platform() const { return m_platform; }
    box::Box *box() const { return m_box; }

    // Makes this the context that code outside the screens reaches through `deviceData`,
    // and hands it the error records made before it existed.
    void install();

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

Q_SIGNALS:
    void screenChanged();
    // kind is "to", "back" or "backTo"
    void navigationRequested(const QString &kind, const QString &screen, const QVariantMap &arguments);
    void toastRequested(const QString &text, bool isError);
    void plainToastRequested(const QString &text);
    void sheetRequested(const QString &sheet, const QVariantMap &properties);

private:
    void logDropped(const QString &what) const;

    box::Box *m_box;
    Platform *m_platform;
    std::unique_ptr<IndexProvider> m_index;
    std::unique_ptr<SettingsProvider> m_settings;
    QStringList m_stack;
    bool m_uiAttached = false;
};

} // namespace vantrel
