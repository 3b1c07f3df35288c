import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// A context menu in the app's own look: the theme's colours and type, rows as tall as a
// button, as wide as its longest entry, kept off the window's edges. Opened from the keyboard,
// its first entry is highlighted, so that the arrows and Enter work at once; Escape closes it.
Menu {
    id: menu

    // The room kept between the menu and the window's edges.
    readonly property real edge: 8

    // As wide as the widest entry, and never narrower than a finger's reach of text.
    function fitWidth() {
        let widest = 180;
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i);
            if (entry)
                widest = Math.max(widest, entry.implicitWidth);
        }
        width = Math.min(widest + leftPadding + rightPadding, (parent && parent.Window.window ? parent.Window.window.width : 1000) - 2 * edge);
    }

    // The height the menu takes once its entries are laid out (its list learns it only then).
    function fullHeight() {
        let rows = 0;
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i);
            if (entry)
                rows += entry.implicitHeight;
        }
        return rows + topPadding + bottomPadding;
    }

    function _opened(fromKeyboard) {
        open();
        currentIndex = fromKeyboard ? 0 : -1;
    }

    // Opens with its corner at the point (x, y) of `item`, as for a right click.
    function openAt(item, x, y, fromKeyboard) {
        fitWidth();
        const point = item.mapToItem(menu.parent, x, y);
        menu.x = point.x;
        menu.y = point.y;
        _opened(fromKeyboard === true);
    }

    // Opens right under `item`, its right edges lined up with the item's (or above it where the
    // window has no room below), so that the item and what lies beside it stay in sight: a
    // row's menu never covers the row's own buttons.
    function openBeside(item, fromKeyboard) {
        fitWidth();
        const window = item.Window.window;
        const top = item.mapToItem(null, 0, 0);
        const height = fullHeight();
        const below = !window || top.y + item.height + height + edge <= window.height;
        const sceneY = below ? top.y + item.height : Math.max(edge, top.y - height);
        const sceneX = Math.max(edge, top.x + item.width - width);
        const point = menu.parent.mapFromItem(null, sceneX, sceneY);
        menu.x = point.x;
        menu.y = point.y;
        _opened(fromKeyboard === true);
    }

    margins: edge
    padding: 6
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    delegate: AppMenuItem {
    }

    contentItem: ListView {
        implicitHeight: contentHeight
        model: menu.contentModel
        interactive: Window.window ? contentHeight + menu.topPadding + menu.bottomPadding > Window.window.height : false
        clip: true
        currentIndex: menu.currentIndex
        keyNavigationEnabled: false
    }

    background: Rectangle {
        implicitWidth: 180
        radius: 10
        color: Qt.tint(AppTheme.background, Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.06))
        border.width: 1
        border.color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.2)

        // A soft drop shade; the software renderer has no blur.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 3
            anchors.bottomMargin: -4
            anchors.leftMargin: 1
            anchors.rightMargin: -1
            radius: parent.radius
            color: Qt.rgba(0, 0, 0, 0.18)
        }
    }
}
