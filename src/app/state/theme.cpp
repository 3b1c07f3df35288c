#include "app/state/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace vantrel {

const AppTheme::Colors &AppTheme::light()
{
    static const Colors colors {
        QColor(0xFF001EB6), QColor(0xFFECECEC), QColor(Qt::black), QColor(0xFFFF2E1F), QColor(0xFF259529)};
    return colors;
}

const AppTheme::Colors &AppTheme::dark()
{
    static const Colors colors {
        QColor(0xFF42B7FF), QColor(Qt::black), QColor(0xFFECECEC), QColor(0xFFFF685E), QColor(0xFF7AFE7F)};
    return colors;
}

AppTheme::AppTheme(QObject *parent)
    : QObject(parent)
    , m_dark(systemIsDark())
{
    // Qt 6.4 has no colour-scheme hint; a change of the system's look arrives as a new
    // application palette.
    if (qApp) qApp->installEventFilter(this);
}

// The system's look as its window colour shows it: a dark window means a dark scheme.
bool AppTheme::systemIsDark()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return false;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

void AppTheme::setDark(bool dark)
{
    m_forced = true;
    if (m_dark == dark) return;
    m_dark = dark;
    Q_EMIT changed();
}

void AppTheme::followSystem()
{
    m_forced = false;
    const bool dark = systemIsDark();
    if (m_dark == dark) return;
    m_dark = dark;
    Q_EMIT changed();
}

bool AppTheme::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !m_forced) followSystem();
    return QObject::eventFilter(watched, event);
}

} // namespace vantrel
