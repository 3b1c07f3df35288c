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
#include <QQuickItem>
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

// The whole accessibility tree, what is out of sight included.
void walkAll(QAccessibleInterface *iface, QList<Node> &out)
{
    if (!iface || !iface->isValid()) return;
    out.append({iface, iface->role(), iface->text(QAccessible::Name)});
    for (int i = 0; i < iface->childCount(); ++i)
        walkAll(iface->child(i), out);
}

// The buttons anywhere in the tree that have no place on screen, by name.
QStringList buttonsWithoutAPlace(QQuickWindow *window)
{
    QList<Node> nodes;
    walkAll(QAccessible::queryAccessibleInterface(window), nodes);
    const QRect screen(window->mapToGlobal(QPoint(0, 0)), window->size());
    QStringList found;
    for (const Node &node : nodes)
        if (node.role == QAccessible::Button && (node.iface->rect().isEmpty() || !screen.intersects(node.iface->rect())))
            found << node.name;
    return found;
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

// The buttons inside `under`, by name.
QStringList buttonsIn(QAccessibleInterface *under)
{
    QList<Node> nodes;
    walk(under, nodes);
    QStringList names;
    for (const Node &node : nodes)
        if (node.role == QAccessible::Button) names << node.name;
    return names;
}

// Where a control is, as a screen reader or a pointer-driving tool finds it: a rect of its own
// inside the window.
bool onScreen(QAccessibleInterface *iface, QQuickWindow *window)
{
    const QRect rect = iface ? iface->rect() : QRect();
    const QRect screen(window->mapToGlobal(QPoint(0, 0)), window->size());
    return !rect.isEmpty() && screen.contains(rect);
}

QQuickItem *focusItem(QQuickWindow *window)
{
    return window->activeFocusItem();
}

// Presses Tab until the focus is on an item named `objectName` (at most `limit` times); the
// object names met on the way, in order.
QStringList tabTo(QQuickWindow *window, const QString &objectName, int limit = 60)
{
    QStringList met;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *item = focusItem(window);
        met << (item ? item->objectName() : QString());
        if (item && item->objectName() == objectName) break;
    }
    return met;
}

// The first visible item named `name` under `item`, in the item tree.
QQuickItem *itemNamed(QQuickItem *item, const QString &name)
{
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = itemNamed(child, name)) return found;
    return nullptr;
}

// Runs the event loop until the page stack has finished a screen's slide: it takes no
// pointer input meanwhile, as a user would see.
bool settled(QQuickWindow *window)
{
    QQuickItem *stack = itemNamed(window->contentItem(), QStringLiteral("pageStack"));
    for (int i = 0; stack && stack->property("busy").toBool() && i < 100; ++i)
        test::spin(50);
    return stack && !stack->property("busy").toBool();
}

QObject *menuNamed(QQuickItem *under, const QString &name)
{
    return under->findChild<QObject *>(name);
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
    void keyboardDownloadsAndOpensMenus();
    void selectionButtonsHaveAPlace();
    void transferSheetsAreNamed();
    void escapeLeavesScreens();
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
    // A screen reader types the code as it is shown, gap included; what the field refuses (a
    // letter) stays out. The code's address is a loopback one where nothing listens.
    QAccessibleInterface *field = findNode(nodes, QAccessible::EditableText, QStringLiteral("connection code"));
    QVERIFY(field);
    QAccessibleEditableTextInterface *editable = field->editableTextInterface();
    QVERIFY2(editable, "the code field takes text from a screen reader");
    const QString shown = nearby::NearbyDevices::connectionCode(QStringLiteral("127.0.0.181"));
    const QString grouped = shown.left(5) + QLatin1Char(' ') + shown.mid(5);
    editable->insertText(0, grouped);
    QCOMPARE(field->text(QAccessible::Value), grouped);
    editable->insertText(3, QStringLiteral("ab"));
    QCOMPARE(field->text(QAccessible::Value), grouped);
    editable->replaceText(0, int(grouped.size()), shown);
    QCOMPARE(field->textInterface()->text(0, field->textInterface()->characterCount()), shown);
    editable->deleteText(0, int(shown.size()));
    QCOMPARE(field->text(QAccessible::Value), QString());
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

    // Every button of a row says which entry it acts on.
    for (const Node &node : nodes) {
        if (node.role != QAccessible::ListItem || !node.iface->parent()
            || node.iface->parent()->text(QAccessible::Name) != QStringLiteral("Files in /"))
            continue;
        const QStringList buttons = buttonsIn(node.iface);
        QVERIFY2(!buttons.isEmpty(), qPrintable(node.name));
        for (const QString &button : buttons)
            QVERIFY2(button.endsWith(QLatin1Char(' ') + node.name), qPrintable(button + " in " + node.name));
    }
    QCOMPARE(buttonsIn(tile), (QStringList {"Download song.mp3", "More actions for song.mp3"}));
    QCOMPARE(buttonsIn(findNode(nodes, QAccessible::ListItem, QStringLiteral("docs"))),
        QStringList {"Download folder docs"});

    QAccessibleInterface *download = findIn(tile, QAccessible::Button, QStringLiteral("Download song.mp3"));
    QVERIFY2(download, "a Download button inside the tile of song.mp3");
    const int before = m_home->downloadCount();
    press(download);
    QCOMPARE(m_home->downloadCount(), before + 1);
    QCOMPARE(m_home->downloadData(before), QStringLiteral("song.mp3"));

    // The tile's own press opens the folder it names; the bar then names its way back.
    press(findNode(nodes, QAccessible::ListItem, QStringLiteral("docs")));
    QTRY_VERIFY(findNode(tree(m_window), QAccessible::ListItem, QStringLiteral("a.txt")));
    QVERIFY(findNode(tree(m_window), QAccessible::StaticText, QStringLiteral("/docs")));
    QVERIFY(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Previous folder")));
    QVERIFY(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Top folder")));
    press(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Top folder")));
    QTRY_VERIFY(findNode(tree(m_window), QAccessible::ListItem, QStringLiteral("song.mp3")));
}

// The home screen by keyboard alone: Tab goes through the controls in reading order (the
// device card, the peer chips, the buttons beside them, the file bar) to the file list, the
// arrows move along it, Tab goes on to the row's buttons, and Enter presses them. The Menu key,
// Shift+F10 and a right click open the row's menu, whose entries act on a screen reader's press.
void TestAccessibility::keyboardDownloadsAndOpensMenus()
{
    QVERIFY(settled(m_window));
    m_window->contentItem()->forceActiveFocus();
    QQuickItem *screen = itemNamed(m_window->contentItem(), QStringLiteral("HomeScreen"));
    QVERIFY(screen);
    screen->forceActiveFocus();
    const QStringList met = tabTo(m_window, QStringLiteral("tile"));
    QCOMPARE(met.last(), QStringLiteral("tile"));
    const QStringList order {"deviceCard", "peerChip", "peerDetailsButton", "addDeviceButton", "uploadButton",
        "newFolderButton", "tile"};
    int at = -1;
    for (const QString &name : order) {
        const int next = int(met.indexOf(name));
        QVERIFY2(next > at, qPrintable(name + " out of order in " + met.join(QLatin1Char(','))));
        at = next;
    }
    QCOMPARE(met.count(QStringLiteral("peerChip")), 1); // one Tab stop for all the chips
    QCOMPARE(focusItem(m_window)->property("name").toString(), QStringLiteral("docs"));

    // Down to song.mp3, the last row; Tab to its Download button; Enter downloads it.
    for (int i = 0; i < 10 && focusItem(m_window)->property("name").toString() != QStringLiteral("song.mp3"); ++i)
        QTest::keyClick(m_window, Qt::Key_Down);
    QQuickItem *row = focusItem(m_window);
    QCOMPARE(row->property("name").toString(), QStringLiteral("song.mp3"));
    QAccessibleInterface *rowNode = QAccessible::queryAccessibleInterface(row);
    QVERIFY(rowNode->state().focused);
    QTest::keyClick(m_window, Qt::Key_Tab);
    QCOMPARE(focusItem(m_window)->objectName(), QStringLiteral("downloadButton"));
    QCOMPARE(QAccessible::queryAccessibleInterface(focusItem(m_window))->text(QAccessible::Name),
        QStringLiteral("Download song.mp3"));
    const int before = m_home->downloadCount();
    QTest::keyClick(m_window, Qt::Key_Return);
    QCOMPARE(m_home->downloadCount(), before + 1);
    QCOMPARE(m_home->downloadData(before), QStringLiteral("song.mp3"));
    QTest::keyClick(m_window, Qt::Key_Backtab);
    QCOMPARE(focusItem(m_window), row);

    // The Menu key: the menu opens with its first entry ready for Enter; Escape closes it and
    // gives the row its focus back.
    QQuickItem *pane = itemNamed(m_window->contentItem(), QStringLiteral("fileSystemPane"));
    QObject *menu = menuNamed(pane, QStringLiteral("fileMenu"));
    QVERIFY(menu);
    QTest::keyClick(m_window, Qt::Key_Menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QCOMPARE(menu->property("currentIndex").toInt(), 0);
    QAccessibleInterface *copy = findNode(tree(m_window), QAccessible::MenuItem, QStringLiteral("Copy name"));
    QVERIFY2(copy, "the menu's entries are in the tree");
    QVERIFY(findNode(tree(m_window), QAccessible::MenuItem, QStringLiteral("Download")));
    QVERIFY(findNode(tree(m_window), QAccessible::MenuItem, QStringLiteral("Delete")));
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    QCOMPARE(AppContext::current()->currentScreen(), QStringLiteral("HomeScreen"));
    QTRY_COMPARE(focusItem(m_window), row);

    // Shift+F10 opens it too; an entry's press acts and closes it.
    QTest::keyClick(m_window, Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(menu->property("opened").toBool());
    press(findNode(tree(m_window), QAccessible::MenuItem, QStringLiteral("Copy name")));
    QTRY_VERIFY(!menu->property("visible").toBool());
    QCOMPARE(m_fixture.platform->clipboardText(), QStringLiteral("song.mp3"));

    // A right click opens the menu where it was made (on the first row, where the menu has
    // room below) and selects nothing.
    QObject *paneState = pane->property("paneState").value<QObject *>();
    QTest::keyClick(m_window, Qt::Key_Home);
    QQuickItem *first = focusItem(m_window);
    QCOMPARE(first->property("name").toString(), QStringLiteral("docs"));
    const QPointF point = first->mapToScene(QPointF(first->width() / 3, first->height() / 2));
    QTest::mouseClick(m_window, Qt::RightButton, Qt::NoModifier, point.toPoint());
    QTRY_VERIFY(menu->property("opened").toBool());
    QVERIFY(!paneState->property("selectionMode").toBool());
    QQuickItem *entries = qvariant_cast<QQuickItem *>(menu->property("contentItem"));
    QVERIFY(entries);
    const QPointF corner = entries->mapToScene(QPointF(0, 0)) - QPointF(menu->property("leftPadding").toReal(),
        menu->property("topPadding").toReal());
    QVERIFY2((corner - point.toPoint()).manhattanLength() <= 2, "the menu opens at the pointer");
    QCOMPARE(menu->property("count").toInt(), 3); // a folder's: open, download, copy name
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    QTRY_COMPARE(focusItem(m_window), first);
}

// Selection mode's buttons have a place on screen, as a tool that points at what it reads
// needs, and so does every other button the tree holds, in selection mode and out of it (a
// button out of sight is out of the tree). Space selects the file a row is on.
void TestAccessibility::selectionButtonsHaveAPlace()
{
    QCOMPARE(buttonsWithoutAPlace(m_window), QStringList());
    QObject *pane = itemNamed(m_window->contentItem(), QStringLiteral("fileSystemPane"));
    QObject *paneState = pane->property("paneState").value<QObject *>();
    QQuickItem *focused = focusItem(m_window);
    QCOMPARE(focused->property("name").toString(), QStringLiteral("docs"));
    for (int i = 0; i < 10 && focusItem(m_window)->property("name").toString() != QStringLiteral("song.mp3"); ++i)
        QTest::keyClick(m_window, Qt::Key_Down);
    QTest::keyClick(m_window, Qt::Key_Space);
    QTRY_VERIFY(paneState->property("selectionMode").toBool());
    for (const char *name : {"Cancel selection", "Select all", "Download Files", "Delete Files"}) {
        QAccessibleInterface *button = nullptr;
        QTRY_VERIFY2((button = findNode(tree(m_window), QAccessible::Button, QString::fromLatin1(name))), name);
        QTRY_VERIFY2(onScreen(button, m_window), name);
    }
    QCOMPARE(buttonsWithoutAPlace(m_window), QStringList());
    press(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Cancel selection")));
    QTRY_VERIFY(!paneState->property("selectionMode").toBool());
}

// Runs after the home screen's tests: the pane shows Desk B's top folder, and song.mp3 is
// queued for download.
void TestAccessibility::transferSheetsAreNamed()
{
    AppContext *context = AppContext::current();
    press(findNode(tree(m_window), QAccessible::Button, QStringLiteral("upload file")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("FileUpload"));
    QAccessibleInterface *box = nullptr;
    QTRY_VERIFY((box = findNode(
                     tree(m_window), QAccessible::Button, QStringLiteral("drag files here or click to select files"))));
    QList<Node> nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::Heading, QStringLiteral("Upload files to device: Desk B, path: /")));
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));

    context->showAppBottomSheet(QStringLiteral("AllFilesDownloaded"));
    QTRY_VERIFY(findNode(tree(m_window), QAccessible::Heading, QStringLiteral("All Downloaded Files")));
    nodes = tree(m_window);
    QCOMPARE(unnamed(nodes), QString());
    QVERIFY(findNode(nodes, QAccessible::ListItem, QStringLiteral("song.mp3, waiting")));
    // Cancelled, it offers a retry, in its place on screen.
    press(findNode(nodes, QAccessible::Button, QStringLiteral("Cancel download of song.mp3")));
    QAccessibleInterface *retry = nullptr;
    QTRY_VERIFY((retry = findNode(tree(m_window), QAccessible::Button, QStringLiteral("Retry download of song.mp3"))));
    QTRY_VERIFY(onScreen(retry, m_window));
    QTRY_COMPARE(buttonsWithoutAPlace(m_window), QStringList());
    context->back();
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));
}

// Escape goes back from every screen above the first, as the back button does; About reaches
// the log with Ctrl+L and with a button.
void TestAccessibility::escapeLeavesScreens()
{
    AppContext *context = AppContext::current();
    const auto settle = [this] { QVERIFY(settled(m_window)); };
    context->to(QStringLiteral("SettingsScreen"));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("SettingsScreen"));
    settle();
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));
    settle();

    context->to(QStringLiteral("SettingsScreen"));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("SettingsScreen"));
    settle();
    // From the device name's field too.
    QQuickItem *nameField = itemNamed(m_window->contentItem(), QStringLiteral("nameField"));
    QVERIFY(nameField);
    nameField->forceActiveFocus();
    QVERIFY(QAccessible::queryAccessibleInterface(nameField)->editableTextInterface());
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));
    settle();

    context->to(QStringLiteral("SettingsScreen"));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("SettingsScreen"));
    settle();
    context->to(QStringLiteral("AboutScreen"));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("AboutScreen"));
    settle();
    QVERIFY(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Error logs")));
    QTest::keyClick(m_window, Qt::Key_L, Qt::ControlModifier);
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("LogsScreen"));
    settle();
    QTest::keyClick(m_window, Qt::Key_L, Qt::ControlModifier); // only About answers it
    QCOMPARE(context->screenStack().size(), 4);
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("AboutScreen"));
    settle();
    press(findNode(tree(m_window), QAccessible::Button, QStringLiteral("Error logs")));
    QTRY_COMPARE(context->currentScreen(), QStringLiteral("LogsScreen"));
    settle();
    for (const char *screen : {"AboutScreen", "SettingsScreen", "HomeScreen"}) {
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_COMPARE(context->currentScreen(), QString::fromLatin1(screen));
        settle();
    }
    // The first screen stays.
    QTest::keyClick(m_window, Qt::Key_Escape);
    test::spin(200);
    QCOMPARE(context->currentScreen(), QStringLiteral("HomeScreen"));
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
