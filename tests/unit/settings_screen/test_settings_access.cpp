#include "app/app_shell.h"
#include "providers/settings.h"
#include "tests/qml/app_fixture.h"
#include "utils/app_context.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace vantrel;

// The screens in a window of their own against a started core on a fake Linux platform,
// driven through the accessibility interfaces that AT-SPI hands to a screen reader.
class TestSettingsAccess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void everyControlIsNamed_data();
    void everyControlIsNamed();
    void pressActsAsAClick();
    void logBinClearsThroughItsPress();
    void windowCarriesTheAppsIdentity();

private:
    QQuickWindow *show(const QString &screen);
    QQuickItem *item(const QString &objectName) const;
    static void press(QQuickItem *item);

    test::AppFixture m_fixture;
    QQmlEngine *m_engine = nullptr;
    QQuickWindow *m_window = nullptr;
};

void TestSettingsAccess::initTestCase()
{
    importAppModules();
    QVERIFY(m_fixture.start(OsKind::Linux, QString()));
    // Offscreen there is no screen reader to turn accessibility on.
    QAccessible::setActive(true);
}

void TestSettingsAccess::init()
{
    m_engine = new QQmlEngine(this);
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    SettingsProvider *settings = m_fixture.core.context->settingsProvider();
    for (const QString &key : m_fixture.core.box->keys())
        m_fixture.core.box->remove(key);
    settings->init();
}

void TestSettingsAccess::cleanup()
{
    delete m_window;
    m_window = nullptr;
    delete m_engine;
    m_engine = nullptr;
    while (!m_fixture.core.context->currentScreen().isEmpty())
        m_fixture.core.context->back();
}

QQuickWindow *TestSettingsAccess::show(const QString &screen)
{
    QQmlComponent component(m_engine);
    component.setData(QStringLiteral("import QtQuick\nimport Vantrel.Screens\n"
                                     "Window { width: 400; height: 700; visible: true\n"
                                     "  %1 { anchors.fill: parent } }")
                          .arg(screen)
                          .toUtf8(),
        QUrl(QStringLiteral("qrc:/test_settings_access.qml")));
    m_window = qobject_cast<QQuickWindow *>(component.create());
    if (!m_window) qWarning() << component.errorString();
    if (m_window && !QTest::qWaitForWindowExposed(m_window)) qWarning() << "window not exposed";
    return m_window;
}

// Searches the visual tree, where a Repeater's rows live as well.
QQuickItem *TestSettingsAccess::item(const QString &objectName) const
{
    QList<QQuickItem *> pending {m_window ? m_window->contentItem() : nullptr};
    while (!pending.isEmpty()) {
        QQuickItem *candidate = pending.takeFirst();
        if (!candidate) continue;
        if (candidate->objectName() == objectName) return candidate;
        pending << candidate->childItems();
    }
    return nullptr;
}

void TestSettingsAccess::press(QQuickItem *item)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(item);
    QVERIFY(face);
    QVERIFY(face->actionInterface());
    QVERIFY2(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()),
        qPrintable(face->text(QAccessible::Name)));
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

void TestSettingsAccess::everyControlIsNamed_data()
{
    QTest::addColumn<QString>("screen");
    QTest::newRow("settings") << QStringLiteral("SettingsScreen");
    QTest::newRow("about") << QStringLiteral("AboutScreen");
    QTest::newRow("logs") << QStringLiteral("LogsScreen");
}

// Walks the whole accessibility tree: every button, check box, switch, link, field and card
// says what it is.
void TestSettingsAccess::everyControlIsNamed()
{
    QFETCH(QString, screen);
    m_fixture.core.context->settingsProvider()->addHiddenFolder(m_fixture.platform->home + QStringLiteral("/docs"));
    m_fixture.core.context->settingsProvider()->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    m_fixture.core.context->settingsProvider()->clearErrors();
    m_fixture.core.context->settingsProvider()->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    m_fixture.core.context->settingsProvider()->setAllowDeletion(false); // shows the record
    QVERIFY(show(screen));
    static const QSet<QAccessible::Role> controls {QAccessible::Button, QAccessible::PushButton, QAccessible::CheckBox,
        QAccessible::Link, QAccessible::EditableText, QAccessible::Grouping, QAccessible::ListItem,
        QAccessible::Heading};
    int seen = 0;
    QStringList unnamed;
    QList<QAccessibleInterface *> pending {QAccessible::queryAccessibleInterface(m_window)};
    while (!pending.isEmpty()) {
        QAccessibleInterface *face = pending.takeLast();
        if (!face) continue;
        if (controls.contains(face->role())) {
            ++seen;
            if (face->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << QStringLiteral("%1 (role %2)")
                               .arg(face->object() ? face->object()->objectName() : QString())
                               .arg(int(face->role()));
        }
        for (int i = 0; i < face->childCount(); ++i)
            pending << face->child(i);
    }
    QVERIFY2(seen >= 3, "the tree holds the screen's controls");
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
}

void TestSettingsAccess::pressActsAsAClick()
{
    SettingsProvider *settings = m_fixture.core.context->settingsProvider();
    const QString folder = m_fixture.platform->home + QStringLiteral("/docs");
    settings->addHiddenFolder(folder);
    QVERIFY(show(QStringLiteral("SettingsScreen")));

    QQuickItem *deletion = item(QStringLiteral("allowDeletionTile"));
    QVERIFY(deletion);
    QQuickItem *deletionSwitch = deletion->findChild<QQuickItem *>(QStringLiteral("tileSwitch"));
    QVERIFY(QAccessible::queryAccessibleInterface(deletionSwitch)->text(QAccessible::Name)
        == QStringLiteral("Allow Deletion of files"));
    QVERIFY(deletionSwitch);
    press(deletionSwitch);
    QVERIFY2(settings->allowDeletion(), "one press turns the switch on, once");
    QVERIFY(deletionSwitch->property("checked").toBool());
    press(deletionSwitch);
    QVERIFY(!settings->allowDeletion());

    QQuickItem *useDefault = item(QStringLiteral("useDefaultBox"));
    QVERIFY(useDefault);
    QVERIFY(settings->useDefaultDeviceName());
    press(useDefault);
    QVERIFY(!settings->useDefaultDeviceName());
    QVERIFY(item(QStringLiteral("nameField"))->isEnabled());
    press(useDefault);
    QVERIFY(settings->useDefaultDeviceName());

    press(item(QStringLiteral("removeButton")));
    QVERIFY(settings->hiddenFolders().isEmpty());

    press(item(QStringLiteral("aboutCard")));
    QCOMPARE(m_fixture.core.context->currentScreen(), QStringLiteral("AboutScreen"));
}

void TestSettingsAccess::logBinClearsThroughItsPress()
{
    SettingsProvider *settings = m_fixture.core.context->settingsProvider();
    settings->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    QVERIFY(show(QStringLiteral("LogsScreen")));
    press(item(QStringLiteral("clearButton")));
    QVERIFY(settings->errors().isEmpty());
}

// What the desktop shows for the running app: its icon at the sizes of a title bar and a task
// switcher, and the id that ties it to the installed entry.
void TestSettingsAccess::windowCarriesTheAppsIdentity()
{
    applyAppIdentity();
    const QIcon icon = QGuiApplication::windowIcon();
    QVERIFY(!icon.isNull());
    for (const int size : {32, 64, 256})
        QVERIFY2(
            icon.availableSizes().contains(QSize(size, size)), qPrintable(QStringLiteral("no %1 px icon").arg(size)));
    QVERIFY(!icon.pixmap(QSize(64, 64)).isNull());
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("com.zephyrin.vantrel"));
    QCOMPARE(QGuiApplication::applicationVersion(), QStringLiteral("0.4.1"));
    QVERIFY(show(QStringLiteral("SettingsScreen")));
    QVERIFY(!m_window->icon().isNull());
}

QTEST_MAIN(TestSettingsAccess)

#include "test_settings_access.moc"
