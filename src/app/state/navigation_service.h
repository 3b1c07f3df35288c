#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

namespace vantrel {

class AppContext;

// The bridge between the context's navigation requests and the one page stack of the UI.
// Screens and sheets share the context's route stack; this service remembers which routes
// are sheets, so that `back` closes a sheet when one is on top and pops a screen otherwise.
// Whoever draws the UI listens to the signals below; routes are named by their view's type.
//
// The context is not owned; once it is gone every call is a no-op.
class NavigationService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentScreen READ currentScreen NOTIFY currentScreenChanged)
    Q_PROPERTY(int sheetCount READ sheetCount NOTIFY currentScreenChanged)

public:
    explicit NavigationService(AppContext *context, QObject *parent = nullptr);

    // The name of the route in front, "/" when there is none.
    QString currentScreen() const;
    int sheetCount() const;

    Q_INVOKABLE void to(const QString &screen, const QVariantMap &arguments = {});
    Q_INVOKABLE void back();
    Q_INVOKABLE void backTo(const QString &screen, const QVariantMap &arguments = {});
    Q_INVOKABLE void showAppBottomSheet(const QString &sheet, const QVariantMap &properties = {});
    Q_INVOKABLE void showAppToast(const QString &text, bool isError = true);

    // Debug line naming the route in front and the type of the view that shows it.
    Q_INVOKABLE void printClassName(QObject *view) const;

Q_SIGNALS:
    void currentScreenChanged();
    void pushScreen(const QString &screen, const QVariantMap &arguments);
    void popScreen();
    // Every sheet closes and the whole page stack becomes this one screen.
    void replaceAll(const QString &screen, const QVariantMap &arguments);
    void openSheet(const QString &sheet, const QVariantMap &properties);
    void closeSheet();
    void toast(const QString &text, bool isError);
    void plainToast(const QString &text);

private:
    void onNavigation(const QString &kind, const QString &screen, const QVariantMap &arguments);
    void logScreen() const;

    QPointer<AppContext> m_context;
    QList<bool> m_isSheet; // parallel to the context's route stack, bottom first
};

} // namespace vantrel
