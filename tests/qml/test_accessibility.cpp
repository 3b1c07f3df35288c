#include "app/state/app_shell.h"
#include "core/share/index.h"
#include "tests/qml/app_capture.h"
#include "tests/qml/app_fixture.h"
#include "tests/qml/home_fake.h"
#include "app/state/app_context.h"
#include "core/nearby/nearby.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

using namespace vantrel;

namespace {

struct Node
{
    QAccessibleInterface *iface;
    QAccessible::Role role;
    QString name;
};

// The visible part of the accessibility tree, depth first, as a screen reader walks it.
void walk(QAccessibleInterface *iface, QList<Node> &out, QAccessibleInterface *under = nullptr)
{
    if (!iface || !iface->isValid() || iface->state().invisible) return;
    out.append({iface, iface->role(), iface->text(QAccessible::Name)});
    Q_UNUSED(under);
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), out);
}

QList<Node> tree(QQuickWindow *window)
{
    QList<Node> nodes;
    walk(QAccessible::queryAccessibleInterface(window), nodes);
    return nodes;
}

QAccessibleInterface *findNode(const QList<Node> &nodes, QAccessible::Role role, const QString &name)
{
    for (const Node &node : nodes)
        if (node.role == role && node.name == name) return node.iface;
    return nullptr;
}

QAccessibleInterface *findIn(QAccessibleInterface *under, QAccessible::Role role, const QString &name)
{
    QList<Node> nodes;
    walk(under, nodes);
    return findNode(nodes, role, name);
}

void press(QAccessibleInterface *iface)
{
    QVERIFY(iface && iface->actionInterface());
    QVERIFY(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

QString unnamed(const QList<Node> &nodes)
{
    QStringList found;
    for (const Node &node : nodes) {
        const bool needsName = node.role == QAccessible::Button || node.role == QAccessible::EditableText
            || node.role == QAccessible::ListItem || node.role == QAccessible::StaticText
            || node.role == QAccessible::Heading || node.role == QAccessible::PageTab;
        if (needsName && node.name.trimmed().isEmpty()) found << QString::number(node.role, 16);
    }
    return found.join(QLatin1Char(','));
}

} // namespace

// The app as a screen reader meets it: every control, tile and text has its name, and a
// control's press action does what a click does, once. A user who cannot see can pair and
// browse a peer's files.
class TestAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void landingAndPairingAreNamed();
    void nearbyDeviceIsChosenByPress();
    void homeTilesCarryTheirButtons();
    void transferSheetsAreNamed();
    void cleanupTestCase();

private:
    test::AppFixture m_fixture;
    std::unique_ptr<test::HomeFake> m_home;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
};

void TestAccessibility::initTestCase()
{
    QVERIFY(m_fixture.start(OsKind::Linux, QStringLiteral("192.168.77.10")));
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_window = loadAppWindow(*m_engine);
    QVERIFY(m_window);
    QVERIFY(test::waitForLanding(m_window, 10000));
}

void TestAccessibility::landingAndPairingAreNamed()
{
    AppContext *context = AppContext::current();
    QList<Node> nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::Button, QStringLiteral("Settings")));
    QVERIFY(findNode(nodes, QAccessible::Graphic, QStringLiteral("qr code")));
    QVERIFY(findNode(nodes, QAccessible::StaticText,
        QStringLiteral("Connect your two devices to the same wifi network. Scan the QR code with an android device to "
                       "connect")));

    press(findNode(nodes, QAccessible::Button, QStringLiteral("Connect two PCs")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("ConnectTwoPcs"));
    QCOMPARE(context->screenStack().size(), 2); // one press, one sheet
    test::spin(300);
    nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::Heading, QStringLiteral("Enter the code below on the other Desktop...")));
    press(findNode(nodes, QAccessible::Button, QStringLiteral("Enter Code")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("CTPEnterCode"));
    test::spin(300);
    nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::EditableText, QStringLiteral("connection code")));
    QVERIFY(findNode(nodes, QAccessible::Button, QStringLiteral("Next")));
    press(findNode(nodes, QAccessible::Button, QStringLiteral("Back")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("ConnectTwoPcs"));
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("IndexScreen"));
}

// A nearby device reads as "<name>, <system>, <address>" in a list named "Nearby devices", and
// its press opens the code panel with its code already sent. Its address is a loopback one
// where nothing listens, so the knock is refused at once and goes nowhere else.
void TestAccessibility::nearbyDeviceIsChosenByPress()
{
    AppContext *context = AppContext::current();
    nearby::Nearby *discovery = nearby::Nearby::current();
    QVERIFY(discovery);
    discovery->devices()->upsert({QStringLiteral("ben._vantrel._tcp.local."), QStringLiteral("Ben"),
        QStringLiteral("Windows"), QStringLiteral("127.0.0.181"), 5051});
    const QString name = QStringLiteral("Ben, Windows, 127.0.0.181");
    QAccessibleInterface *list = findNode(tree(m_window), QAccessible::List, QStringLiteral("Nearby devices"));
    QVERIFY(list);
    QAccessibleInterface *row = nullptr;
    QTRY_VERIFY2((row = findIn(list, QAccessible::ListItem, name)), "the device's row inside the list");
    QCOMPARE(unnamed(tree(m_window)), QString());
    press(row);
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("CTPEnterCode"));
    QCOMPARE(context->screenStack().size(), 2); // one press, one sheet
    test::spin(300);
    QAccessibleInterface *field
        = findNode(tree(m_window), QAccessible::EditableText, QStringLiteral("connection code"));
    QVERIFY(field);
    QCOMPARE(field->text(QAccessible::Value), nearby::NearbyDevices::connectionCode(QStringLiteral("127.0.0.181")));
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("IndexScreen"));
    discovery->devices()->clear();
    QTRY_VERIFY(!findNode(tree(m_window), QAccessible::ListItem, name));
}

void TestAccessibility::homeTilesCarryTheirButtons()
{
    m_home = std::make_unique<test::HomeFake>(QStringLiteral("127.0.0.133"), QStringLiteral("127.0.0.134"));
    QVERIFY(m_home->startServer());
    m_home->joinPeer(QStringLiteral("Desk B"), m_home->server(), true);
    AppContext::current()->backTo(QStringLiteral("HomeScreen"));
    QAccessibleInterface *tile = nullptr;
    QTRY_VERIFY((tile = findNode(tree(m_window), QAccessible::ListItem, QStringLiteral("song.mp3"))));
    const QList<Node> nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::Button, QStringLiteral("Desk B, current, not encrypted")));
    QVERIFY(findNode(nodes, QAccessible::Button, QStringLiteral("upload file")));
    QVERIFY(findNode(nodes, QAccessible::Button, QStringLiteral("new folder")));
    QVERIFY(findNode(nodes, QAccessible::ListItem, QStringLiteral("docs")));

    QAccessibleInterface *download = findIn(tile, QAccessible::Button, QStringLiteral("Download"));
    QVERIFY2(download, "a Download button inside the tile of song.mp3");
    const int before = m_home->downloadCount();
    press(download);
    QCOMPARE(m_home->downloadCount(), before + 1);
    QCOMPARE(m_home->downloadData(before), QStringLiteral("song.mp3"));

    // The tile's own press opens the folder it names.
    press(findNode(nodes, QAccessible::ListItem, QStringLiteral("docs")));
    QTRY_VERIFY(findNode(tree(m_window), QAccessible::ListItem, QStringLiteral("a.txt")));
    QVERIFY(findNode(tree(m_window), QAccessible::StaticText, QStringLiteral("/docs")));
}

// Runs after the home screen's test: the pane shows Desk B's folder docs, and song.mp3 is
// queued for download.
void TestAccessibility::transferSheetsAreNamed()
{
    AppContext *context = AppContext::current();
    press(findNode(tree(m_window), QAccessible::Button, QStringLiteral("upload file")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("FileUpload"));
    QAccessibleInterface *box = nullptr;
    QTRY_VERIFY((
        box = findNode(tree(m_window), QAccessible::Button, QStringLiteral("drag files here or tap to select files"))));
    QList<Node> nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::Heading, QStringLiteral("Upload files to device: Desk B, path: /docs")));
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));

    context->showAppBottomSheet(QStringLiteral("AllFilesDownloaded"));
    QTRY_VERIFY(findNode(tree(m_window), QAccessible::Heading, QStringLiteral("All Downloaded Files")));
    nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::ListItem, QStringLiteral("song.mp3, waiting")));
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));
}

void TestAccessibility::cleanupTestCase()
{
    m_window->close();
    test::spin(100);
    // The engine is left to the end of the process: sheets closed from nested event loops
    // (as the waits here run them) are not deleted in the order the app's own loop deletes
    // them, and tearing the engine down after them trips Qt. The app's own quit path, sheets
    // included, is checked by the end-to-end tests, which require a clean exit.
    (void)m_engine.release();
}

QTEST_MAIN(TestAccessibility)

#include "test_accessibility.moc"
