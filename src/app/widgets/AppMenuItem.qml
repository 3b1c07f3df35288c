import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// One entry of an AppMenu: an icon and the text in the theme's type, highlighted under the
// pointer and the keyboard alike. A destructive entry is drawn in the warning colour. A screen
// reader's press acts as a click does, and closes the menu.
MenuItem {
    id: entry

    property string iconName
    property bool destructive: false
    readonly property color tint: destructive ? AppTheme.destructive : AppTheme.foreground

    implicitHeight: 44
    implicitWidth: leftPadding + rightPadding + row.implicitWidth
    leftPadding: 12
    rightPadding: 16
    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.onPressAction: {
        if (entry.enabled)
            entry.clicked();
    }

    contentItem: Item {
        Row {
            id: row

            anchors.verticalCenter: parent.verticalCenter
            spacing: 12

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                name: entry.iconName
                color: entry.tint
                // The entries line up whether or not they have an icon.
                opacity: entry.iconName.length > 0 ? 1 : 0
            }

            Heading1 {
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                baseSize: 17
                weight: 500
                color: entry.tint
                maxLines: 1
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        radius: 6
        color: entry.down ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.24) : entry.highlighted ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.16) : "transparent"
    }
}
