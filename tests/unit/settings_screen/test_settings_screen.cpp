#include "tests/unit/settings/frozen_file.h"

#include "app/state/app_shell.h"
#include "core/share/settings.h"
#include "app/screens/settings_state.h"
#include "tests/qml/app_fixture.h"
#include "app/state/app_context.h"
#include "core/peer/identity.h"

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

// The settings screens in a window of their own against a started core on a fake Linux
// platform, driven through the accessibility interfaces that AT-SPI hands to a screen reader;
// and the rules the settings screen keeps outside its views.
class TestSettingsScreen : public QObject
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
    void unstoredSettingsShowWhatIsKept();
    void identityShowsItsFingerprint();
    void windowCarriesTheAppsIdentity();
    void folderOfAPick_data();
    void folderOfAPick();

private:
    QQuickWindow *show(const QString &screen);
    QQuickItem *item(const QString &objectName) const;
    static void press(QQuickItem *item);

    test::AppFixture m_fixture;
    QQmlEngine *m_engine = nullptr;
    QQuickWindow *m_window = nullptr;
};

void TestSettingsScreen::initTestCase()
{
    importAppModules();
    QVERIFY(m_fixture.start(OsKind::Linux, QString()));
    // Offscreen there is no screen reader to turn accessibility on.
    QAccessible::setActive(true);
}

void TestSettingsScreen::init()
{
    m_engine = new QQmlEngine(this);
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    SettingsProvider *settings = m_fixture.context->settingsProvider();
    for (const QString &key : m_fixture.core.box->keys())
        m_fixture.core.box->remove(key);
    settings->init();
}

void TestSettingsScreen::cleanup()
{
    delete m_window;
    m_window = nullptr;
    delete m_engine;
    m_engine = nullptr;
    while (!m_fixture.context->currentScreen().isEmpty())
        m_fixture.context->back();
}

QQuickWindow *TestSettingsScreen::show(const QString &screen)
{
    QQmlComponent component(m_engine);
    component.setData(QStringLiteral("import QtQuick\nimport Vantrel.Screens\n"
                                     "Window { width: 400; height: 700; visible: true\n"
                                     "  %1 { anchors.fill: parent } }")
                          .arg(screen)
                          .toUtf8(),
        QUrl(QStringLiteral("qrc:/test_settings_screen.qml")));
    m_window = qobject_cast<QQuickWindow *>(component.create());
    if (!m_window) qWarning() << component.errorString();
    if (m_window && !QTest::qWaitForWindowExposed(m_window)) qWarning() << "window not exposed";
    return m_window;
}

// Searches the visual tree, where a Repeater's rows live as well.
QQuickItem *TestSettingsScreen::item(const QString &objectName) const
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

void TestSettingsScreen::press(QQuickItem *item)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(item);
    QVERIFY(face);
    QVERIFY(face->actionInterface());
    QVERIFY2(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()),
        qPrintable(face->text(QAccessible::Name)));
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

void TestSettingsScreen::everyControlIsNamed_data()
{
    QTest::addColumn<QString>("screen");
    QTest::newRow("settings") << QStringLiteral("SettingsScreen");
    QTest::newRow("about") << QStringLiteral("AboutScreen");
    QTest::newRow("logs") << QStringLiteral("LogsScreen");
}

// Walks the whole accessibility tree: every button, check box, switch, link, field and card
// says what it is.
void TestSettingsScreen::everyControlIsNamed()
{
    QFETCH(QString, screen);
    m_fixture.context->settingsProvider()->addHiddenFolder(m_fixture.platform->home + QStringLiteral("/docs"));
    m_fixture.context->settingsProvider()->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    m_fixture.context->settingsProvider()->clearErrors();
    m_fixture.context->settingsProvider()->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    m_fixture.context->settingsProvider()->setAllowDeletion(false); // shows the record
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

void TestSettingsScreen::pressActsAsAClick()
{
    SettingsProvider *settings = m_fixture.context->settingsProvider();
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
    QCOMPARE(m_fixture.context->currentScreen(), QStringLiteral("AboutScreen"));
}

void TestSettingsScreen::logBinClearsThroughItsPress()
{
    SettingsProvider *settings = m_fixture.context->settingsProvider();
    settings->addError(
        QStringLiteral("boom"), QStringLiteral("host error"), QStringLiteral("host > Host.hostFileSystem"));
    QVERIFY(show(QStringLiteral("LogsScreen")));
    press(item(QStringLiteral("clearButton")));
    QVERIFY(settings->errors().isEmpty());
}

// With the settings box unwritable, every control shows what is stored (the next start's
// value), an error toast says why, and the error log keeps a record of each failure.
void TestSettingsScreen::unstoredSettingsShowWhatIsKept()
{
    SettingsProvider *settings = m_fixture.context->settingsProvider();
    QVERIFY(settings->setUseDefaultDeviceName(false));
    QVERIFY(settings->setDeviceName(QStringLiteral("Kept")));
    QVERIFY(show(QStringLiteral("SettingsScreen")));
    SettingsScreenState state;
    FrozenFile frozen(m_fixture.core.box->path());
    if (!frozen.isFrozen()) QSKIP("making the box unwritable needs root and a file system with the immutable flag");
    QSignalSpy toasts(m_fixture.context.get(), &AppContext::toastRequested);
    const qsizetype logged = settings->errors().size();

    QQuickItem *deletionSwitch = item(QStringLiteral("allowDeletionTile"))->findChild<QQuickItem *>("tileSwitch");
    QVERIFY(deletionSwitch);
    press(deletionSwitch);
    QVERIFY(!settings->allowDeletion());
    QVERIFY2(!deletionSwitch->property("checked").toBool(), "the switch springs back");
    QCOMPARE(toasts.size(), 1);
    QVERIFY(toasts[0][0].toString().startsWith(QStringLiteral("Could not save \"Allow Deletion of files\": ")));
    QCOMPARE(toasts[0][1].toBool(), true);

    QQuickItem *useDefault = item(QStringLiteral("useDefaultBox"));
    press(useDefault);
    QVERIFY(!settings->useDefaultDeviceName());
    QVERIFY(!useDefault->property("checked").toBool());
    QVERIFY(item(QStringLiteral("nameField"))->isEnabled());

    state.setNameText(QStringLiteral("Renamed"));
    state.submitName();
    QCOMPARE(state.nameText(), QStringLiteral("Kept"));
    QCOMPARE(settings->deviceName(), QStringLiteral("Kept"));
    QCOMPARE(deviceData.name, QStringLiteral("Kept"));
    QCOMPARE(toasts.size(), 3);
    QVERIFY(toasts[2][0].toString().startsWith(QStringLiteral("Could not save the device name: ")));
    for (const QList<QVariant> &toast : std::as_const(toasts))
        QVERIFY2(toast[0].toString() != QStringLiteral("Username changed!"), "a name not stored is not changed");
    QCOMPARE(settings->errors().size(), logged + 3);
}

// The fingerprint is there to be compared and copied: shown whole, selectable, and read out
// under its name.
void TestSettingsScreen::identityShowsItsFingerprint()
{
    QVERIFY(deviceData.identity);
    const QString fingerprint = deviceData.identity->fingerprint();
    QVERIFY(!fingerprint.isEmpty());
    QVERIFY(show(QStringLiteral("SettingsScreen")));
    QQuickItem *text = item(QStringLiteral("fingerprintText"));
    QVERIFY(text);
    QCOMPARE(text->property("text").toString(), fingerprint);
    QVERIFY(text->property("readOnly").toBool());
    QVERIFY(text->property("selectByMouse").toBool());
    QVERIFY(QMetaObject::invokeMethod(text, "selectAll"));
    QCOMPARE(text->property("selectedText").toString(), fingerprint);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(text);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Device identity"));
    QVERIFY(face->text(QAccessible::Description).contains(fingerprint));
    // A phone's width wraps it between groups rather than cutting it off.
    m_window->resize(360, 640);
    QTRY_VERIFY(text->width() <= 360);
    QVERIFY(text->property("lineCount").toInt() > 1);
    QVERIFY(text->height() >= text->property("contentHeight").toReal());
}

// What the desktop shows for the running app: its icon at the sizes of a title bar and a task
// switcher, and the id that ties it to the installed entry.
void TestSettingsScreen::windowCarriesTheAppsIdentity()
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

// The folder a pick names, with the separators a Windows picker hands over as well.
void TestSettingsScreen::folderOfAPick_data()
{
    QTest::addColumn<QString>("picked");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QString>("folder");
    QTest::newRow("file, Windows separators")
        << QStringLiteral("C:\\Users\\bob\\docs\\x\\doc") << false << QStringLiteral("C:/Users/bob/docs/x");
    QTest::newRow("file, mixed separators")
        << QStringLiteral("C:/Users\\bob/notes.txt") << false << QStringLiteral("C:/Users/bob");
    QTest::newRow("file at the top of a drive") << QStringLiteral("C:\\notes.txt") << false << QStringLiteral("C:");
    QTest::newRow("file at the top of the file system") << QStringLiteral("/notes.txt") << false << QString();
    QTest::newRow("folder, trailing separator")
        << QStringLiteral("C:\\Users\\bob\\") << true << QStringLiteral("C:/Users/bob");
    QTest::newRow("folder, a drive") << QStringLiteral("C:/") << true << QStringLiteral("C:");
    QTest::newRow("folder, the file system root") << QStringLiteral("/") << true << QString();
}

void TestSettingsScreen::folderOfAPick()
{
    QFETCH(QString, picked);
    QFETCH(bool, isFolder);
    QFETCH(QString, folder);
    const QString actual
        = isFolder ? SettingsScreenState::normalizedFolder(picked) : SettingsScreenState::folderOfFile(picked);
    QCOMPARE(actual, folder);
}

QTEST_MAIN(TestSettingsScreen)

#include "test_settings_screen.moc"
