#include "utils/app_context.h"

#include "providers/index.h"
#include "providers/settings.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host_static.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcContext, "vantrel.context")

namespace vantrel {

AppContext::AppContext(box::Box *box, Platform *platform, QObject *parent)
    : QObject(parent)
    , m_box(box)
    , m_platform(platform)
    , m_index(std::make_unique<IndexProvider>())
    , m_settings(std::make_unique<SettingsProvider>(box, platform))
{
}

AppContext::~AppContext()
{
    if (deviceData.context == this) deviceData.context = nullptr;
}

void AppContext::install()
{
    deviceData.context = this;
    flushEarlyErrors();
}

void AppContext::logDropped(const QString &what) const
{
    if (!m_uiAttached) qCInfo(lcContext).noquote() << "no UI attached:" << what;
}

void AppContext::to(const QString &screen, const QVariantMap &arguments)
{
    m_stack.append(screen);
    logDropped(QStringLiteral("to ") + screen);
    Q_EMIT navigationRequested(QStringLiteral("to"), screen, arguments);
    Q_EMIT screenChanged();
}

void AppContext::back()
{
    if (!m_stack.isEmpty()) m_stack.removeLast();
    logDropped(QStringLiteral("back"));
    Q_EMIT navigationRequested(QStringLiteral("back"), currentScreen(), {});
    Q_EMIT screenChanged();
}

void AppContext::backTo(const QString &screen, const QVariantMap &arguments)
{
    m_stack = {screen};
    logDropped(QStringLiteral("backTo ") + screen);
    Q_EMIT navigationRequested(QStringLiteral("backTo"), screen, arguments);
    Q_EMIT screenChanged();
}

void AppContext::showAppToast(const QString &text, bool isError)
{
    logDropped(QStringLiteral("toast ") + text);
    Q_EMIT toastRequested(text, isError);
}

void AppContext::showPlainToast(const QString &text)
{
    logDropped(QStringLiteral("toast ") + text);
    Q_EMIT plainToastRequested(text);
}

// A sheet is a route like a screen: `back` closes it.
void AppContext::showAppBottomSheet(const QString &sheet, const QVariantMap &properties)
{
    if (currentScreen() == sheet) back();
    m_stack.append(sheet);
    logDropped(QStringLiteral("sheet ") + sheet);
    Q_EMIT sheetRequested(sheet, properties);
    Q_EMIT screenChanged();
}

bool AppContext::unlockPairing()
{
    return HostStatic::unlockPairing();
}

} // namespace vantrel
