import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens
import Vantrel.Nearby

// The devices nearby that announce themselves, live: each row shows the name, the system's
// icon and the address, and choosing one opens the code panel with its connection code in
// place, so that only the verification code is left to type. Empty, it says so quietly.
Column {
    id: list

    // Rows with the roles name, system, address and connectionCode; the views under test
    // give their own.
    property var model: Nearby.devices
    readonly property int count: rows.count

    // The code panel for this connection code; the panel knocks at once.
    function choose(code) {
        if (code.length > 0)
            NavigationService.showAppBottomSheet("CTPEnterCode", {
                    "presetCode": code
                });
    }

    spacing: 6
    Accessible.role: Accessible.List
    Accessible.name: "Nearby devices"

    Heading1 {
        width: parent.width
        text: "Nearby devices"
        baseSize: 16
        weight: 600
        maxLines: 1
    }

    Heading1 {
        objectName: "nearbyEmpty"
        width: parent.width
        visible: rows.count === 0
        text: "Devices on this network that show themselves appear here"
        baseSize: 14
        weight: 300
        color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.5)
    }

    // Up to four and a half rows show, the cut one saying that more follow; a longer list
    // (a busy network, or a flood of made-up announcements) scrolls in place and leaves
    // the pairing buttons below it where they are.
    ListView {
        id: rows

        readonly property real rowHeight: 56

        objectName: "nearbyRows"
        width: parent.width
        height: Math.min(contentHeight, rowHeight * 4.5 + spacing * 4)
        visible: count > 0
        spacing: 6
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        model: list.model
        ScrollBar.vertical: ScrollBar {
            policy: rows.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        delegate: ItemDelegate {
            id: row

            required property int index
            required property string name
            required property string system
            required property string address
            required property string connectionCode

            objectName: "nearbyRow" + index
            // Not drawn (the content is our own); it names the row for the test driver.
            text: name
            width: rows.width
            implicitHeight: rows.rowHeight
            padding: 0
            enabled: connectionCode.length > 0
            hoverEnabled: true
            // Reached by Tab; a click leaves the focus where it was, as the app's buttons do.
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.ListItem
            Accessible.name: HomeFunctions.shownName(name) + ", " + system + ", " + address
            Accessible.onPressAction: list.choose(row.connectionCode)
            onClicked: list.choose(row.connectionCode)
            Keys.onReturnPressed: list.choose(row.connectionCode)
            Keys.onEnterPressed: list.choose(row.connectionCode)

            background: Rectangle {
                radius: 10
                // Opaque, so that over a sheet's tint the screen below stays out of the row.
                color: Qt.tint(AppTheme.background, Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, row.down ? 0.2 : row.hovered || row.activeFocus ? 0.15 : 0.1))

                // Inside the row: the list clips what lies outside it.
                FocusRing {
                    targetRadius: 10
                    gap: 0
                    shown: row.activeFocus
                }
            }

            contentItem: Item {
                Icon {
                    id: systemIcon

                    objectName: "systemIcon"
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    name: Device.iconFor(row.system)
                    color: AppTheme.foreground
                }

                Column {
                    anchors.left: systemIcon.right
                    anchors.leftMargin: 12
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter

                    Heading1 {
                        objectName: "deviceName"
                        width: parent.width
                        // The name a device announces: it must not read backwards or hide.
                        text: HomeFunctions.shownName(row.name)
                        baseSize: 18
                        weight: 500
                        maxLines: 1
                    }

                    Heading1 {
                        objectName: "deviceDetails"
                        width: parent.width
                        text: row.system + " \u00B7 " + row.address
                        baseSize: 14
                        weight: 300
                        maxLines: 1
                    }
                }
            }
        }
    }
}
