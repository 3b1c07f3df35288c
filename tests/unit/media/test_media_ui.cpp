#include "app/state/app_shell.h"
#include "media_fixture.h"

#include <QQmlEngine>
#include <QtQuickTest>

using namespace vantrel;

// The player and the viewer against our own server on loopback; `MediaFixture` (import
// MediaTest) names what it serves and logs its replies.
class Setup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        importAppModules();
        m_fixture = new test::MediaFixture(this);
        if (!m_fixture->start()) qFatal("cannot start the core and its server");
        qmlRegisterSingletonInstance("MediaTest", 1, 0, "MediaFixture", m_fixture);
    }

    void qmlEngineAvailable(QQmlEngine *engine) { engine->addImportPath(QStringLiteral("qrc:/")); }

private:
    test::MediaFixture *m_fixture = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantrel_media, Setup)

#include "test_media_ui.moc"
