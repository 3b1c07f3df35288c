#include "app/state/app_shell.h"
#include "tests/qml/app_fixture.h"
#include "tests/qml/home_fake.h"
#include "tests/qml/pairing_fake.h"
#include "tests/qml/settings_fake.h"
#include "tests/qml/transfer_fake.h"

#include <QQmlEngine>
#include <QtQuickTest>

using namespace vantrel;

// The QML suites run against a started core on a fake Linux platform; `PairingFake` (import
// VantrelTest) answers the pairing requests and changes the address and the system, and
// `SettingsFake` reads the settings box as a fresh start would; `TransferFake` makes local files,
// drops them on the window and fills the data folder.
class Setup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        importAppModules();
        if (!m_fixture.start(OsKind::Linux, QString())) qFatal("cannot start the core");
        m_fake = new test::PairingFake(&m_fixture, this);
        qmlRegisterSingletonInstance("VantrelTest", 1, 0, "PairingFake", m_fake);
        qmlRegisterSingletonInstance("VantrelTest", 1, 0, "SettingsFake", new test::SettingsFake(&m_fixture, this));
        m_home = new test::HomeFake(QStringLiteral("127.0.0.131"), QStringLiteral("127.0.0.132"), this);
        qmlRegisterSingletonInstance("VantrelTest", 1, 0, "HomeFake", m_home);
        // The transfer sheets upload into a server of their own.
        qmlRegisterSingletonInstance("VantrelTest", 1, 0, "TransferHome",
            new test::HomeFake(QStringLiteral("127.0.0.161"), QStringLiteral("127.0.0.162"), this));
        qmlRegisterSingletonInstance(
            "VantrelTest", 1, 0, "TransferFake", new test::TransferFake(m_fixture.platform, this));
    }

    void qmlEngineAvailable(QQmlEngine *engine) { engine->addImportPath(QStringLiteral("qrc:/")); }

private:
    test::AppFixture m_fixture;
    test::PairingFake *m_fake = nullptr;
    test::HomeFake *m_home = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantrel_ui, Setup)

#include "test_qml_ui.moc"
