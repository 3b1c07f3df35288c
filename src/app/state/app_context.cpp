#include "app/state/app_context.h"

#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host_static.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcContext, "vantrel.context")

namespace vantrel {

namespace {

AppContext *s_current = nullptr;

} // namespace

AppContext::AppContext(Core *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
{
}

AppContext::AppContext(box::Box *box, Platform *platform, QObject *parent)
    : QObject(parent)
    , m_ownCore(std::make_unique<Core>(box, platform))
    , m_core(m_ownCore.get())
{
}

AppContext::~AppContext()
{
    if (s_current == this) s_current = nullptr;
    if (m_core->frontEnd() == this) m_core->setFrontEnd(nullptr);
}

void AppContext::install()
{
    s_current = this;
    m_core->setFrontEnd(this);
    m_core->install();
}

AppContext *AppContext::current()
{
    return s_current;
}

void AppContext::notice(const QString &text, Tone tone)
{
    if (tone == Tone::Plain)
        showPlainToast(text);
    else
        showAppToast(text, tone == Tone::Error);
}

// The other device's owner types this code there: it stays on top until the pairing ends.
void AppContext::pairingCodeShown(const PairingCode &code)
{
    showAppBottomSheet(QStringLiteral("VerificationCode"),
        {{QStringLiteral("name"), code.name}, {QStringLiteral("code"), code.code},
            {QStringLiteral("ipAddress"), code.ipAddress}, {QStringLiteral("text"), code.text}});
}

// The first peer opens the home screen; with peers already there the screen stays where it is.
void AppContext::peerJoined(const QString &, bool byCode, bool first)
{
    if (byCode && currentScreen() == QLatin1String("VerificationCode")) back();
    if (first) backTo(QStringLiteral("HomeScreen"));
}

void AppContext::peerLeft(const QString &, bool last)
{
    if (last) backTo(QStringLiteral("IndexScreen"));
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
