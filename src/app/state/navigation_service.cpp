#include "app/state/navigation_service.h"

#include "app/state/app_context.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNavigation, "vantrel.navigation")

namespace vantrel {

NavigationService::NavigationService(AppContext *context, QObject *parent)
    : QObject(parent)
    , m_context(context)
{
    if (!context) return;
    context->setUiAttached(true);
    // Routes pushed before the UI attached are screens: sheets need a UI to open.
    m_isSheet = QList<bool>(context->screenStack().size(), false);
    connect(context, &AppContext::navigationRequested, this, &NavigationService::onNavigation);
    connect(context, &AppContext::sheetRequested, this, [this](const QString &sheet, const QVariantMap &properties) {
        m_isSheet.append(true);
        Q_EMIT openSheet(sheet, properties);
        Q_EMIT currentScreenChanged();
    });
    connect(context, &AppContext::toastRequested, this, &NavigationService::toast);
    connect(context, &AppContext::plainToastRequested, this, &NavigationService::plainToast);
}

QString NavigationService::currentScreen() const
{
    const QString screen = m_context ? m_context->currentScreen() : QString();
    return screen.isEmpty() ? QStringLiteral("/") : screen;
}

int NavigationService::sheetCount() const
{
    return int(m_isSheet.count(true));
}

void NavigationService::to(const QString &screen, const QVariantMap &arguments)
{
    if (m_context) m_context->to(screen, arguments);
}

void NavigationService::back()
{
    if (m_context) m_context->back();
}

void NavigationService::backTo(const QString &screen, const QVariantMap &arguments)
{
    if (m_context) m_context->backTo(screen, arguments);
}

void NavigationService::showAppBottomSheet(const QString &sheet, const QVariantMap &properties)
{
    if (m_context) m_context->showAppBottomSheet(sheet, properties);
}

void NavigationService::showAppToast(const QString &text, bool isError)
{
    if (m_context) m_context->showAppToast(text, isError);
}

void NavigationService::onNavigation(const QString &kind, const QString &screen, const QVariantMap &arguments)
{
    if (kind == QLatin1String("to")) {
        m_isSheet.append(false);
        Q_EMIT pushScreen(screen, arguments);
    } else if (kind == QLatin1String("back")) {
        // With nothing above the first screen the UI keeps showing it.
        if (!m_isSheet.isEmpty()) {
            if (m_isSheet.takeLast())
                Q_EMIT closeSheet();
            else
                Q_EMIT popScreen();
        }
    } else if (kind == QLatin1String("backTo")) {
        m_isSheet = {false};
        Q_EMIT replaceAll(screen, arguments);
    }
    Q_EMIT currentScreenChanged();
    logScreen();
}

void NavigationService::logScreen() const
{
    qCDebug(lcNavigation).noquote() << "screen: " + currentScreen();
}

void NavigationService::printClassName(QObject *view) const
{
    const QString type = view ? QString::fromLatin1(view->metaObject()->className()) : QStringLiteral("null");
    qCDebug(lcNavigation).noquote() << "current class == " + currentScreen() + " || " + type;
}

} // namespace vantrel
