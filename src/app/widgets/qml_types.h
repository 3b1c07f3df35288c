#pragma once

#include "core/share/index.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "app/state/navigation_service.h"
#include "app/state/theme.h"

#include <QJSEngine>
#include <QQmlEngine>

// The long-lived objects of the core as QML singletons. They are the instances start-up made
// (`AppContext::current()` and its state objects) and stay owned by C++; the theme and the
// navigation bridge are made once per engine.
namespace vantrel::qml {

template <typename T> T *cppOwned(T *object)
{
    if (object) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

struct AppContextForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::AppContext)
    QML_NAMED_ELEMENT(AppContext)
    QML_SINGLETON
public:
    static AppContext *create(QQmlEngine *, QJSEngine *) { return cppOwned(AppContext::current()); }
};

struct IndexProviderForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::IndexProvider)
    QML_NAMED_ELEMENT(IndexProvider)
    QML_SINGLETON
public:
    static IndexProvider *create(QQmlEngine *, QJSEngine *)
    {
        return cppOwned(AppContext::current() ? AppContext::current()->indexProvider() : nullptr);
    }
};

struct SettingsProviderForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::SettingsProvider)
    QML_NAMED_ELEMENT(SettingsProvider)
    QML_SINGLETON
public:
    static SettingsProvider *create(QQmlEngine *, QJSEngine *)
    {
        return cppOwned(AppContext::current() ? AppContext::current()->settingsProvider() : nullptr);
    }
};

struct NavigationServiceForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::NavigationService)
    QML_NAMED_ELEMENT(NavigationService)
    QML_SINGLETON
public:
    static NavigationService *create(QQmlEngine *, QJSEngine *) { return new NavigationService(AppContext::current()); }
};

struct AppThemeForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::AppTheme)
    QML_NAMED_ELEMENT(AppTheme)
    QML_SINGLETON
public:
    static AppTheme *create(QQmlEngine *, QJSEngine *) { return new AppTheme; }
};

} // namespace vantrel::qml
