import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// One row of the transfer lists: what leads it tells the state (a check, a red cancel mark,
// the percentage, a spinner, or the file's type), then the name and a line below it, and the
// buttons that act on the transfer. The colour and the opacity tell the state at a glance.
// The name and the line are a peer's texts, shown as names are (HomeFunctions.shownName).
Item {
    id: row

    // "done", "failed", "cancelled", "stopped" (at a bound, part of it done), "running" or
    // "waiting".
    property string transferState: "waiting"
    property int percent: 0
    // Running without a percentage to show (a folder being walked): a spinner leads instead.
    property bool indeterminate: false
    property string title
    property string subtitle
    // The type icon of a finished download, shown in a rounded box instead of the check.
    property string typeIcon: ""
    property bool canCancel: false
    property bool canRetry: false
    property bool canLaunch: false
    // What the buttons' names say: "upload" or "download".
    property string noun: "upload"
    readonly property bool ended: transferState === "done" || transferState === "failed" || transferState === "cancelled" || transferState === "stopped"
    readonly property string shownTitle: HomeFunctions.shownName(title)
    readonly property string shownSubtitle: HomeFunctions.shownName(subtitle)
    property color stateColor: {
        switch (transferState) {
        case "failed":
        case "cancelled":
        case "stopped":
            return AppTheme.destructive;
        case "done":
            return AppTheme.success;
        case "running":
            return Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.8);
        }
        return Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.8);
    }
    readonly property string leading: typeIcon !== "" && transferState === "done" ? "type" : transferState === "done" ? "check" : ended ? "cancel" : transferState === "running" && !indeterminate ? "percent" : "spinner"
    readonly property string stateText: transferState === "running" && !indeterminate ? "running " + percent + "%" : transferState

    readonly property bool hovered: area.containsMouse

    signal clicked
    signal cancelRequested
    signal retryRequested
    signal launchRequested

    width: Sizes.vw(90)
    height: Math.max(64, texts.implicitHeight + 16)
    opacity: transferState === "waiting" ? 0.8 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: shownTitle + ", " + stateText
    Accessible.description: shownSubtitle
    Accessible.onPressAction: row.clicked()

    // A list item, not a button, for screen readers: only a finished download acts on a tap.
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: row.hovered && row.ended ? Qt.rgba(row.stateColor.r, row.stateColor.g, row.stateColor.b, 0.08) : "transparent"
    }

    MouseArea {
        id: area

        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.clicked()
    }

    Item {
        anchors.fill: parent

        Item {
            id: lead

            objectName: "leading"
            anchors.left: parent.left
            anchors.leftMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 50
            height: 50

            Rectangle {
                anchors.fill: parent
                visible: row.leading === "type"
                radius: 10
                color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.08)

                Icon {
                    objectName: "typeIcon"
                    anchors.centerIn: parent
                    name: row.typeIcon
                    color: row.stateColor
                }
            }

            // A check in a circle.
            Rectangle {
                objectName: "checkCircle"
                anchors.centerIn: parent
                visible: row.leading === "check"
                width: 28
                height: 28
                radius: 14
                color: "transparent"
                border.width: 2
                border.color: row.stateColor

                Icon {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    name: "check"
                    color: row.stateColor
                }
            }

            Icon {
                objectName: "cancelIcon"
                anchors.centerIn: parent
                visible: row.leading === "cancel"
                width: 28
                height: 28
                name: "cancel"
                color: row.stateColor
            }

            Heading1 {
                objectName: "percent"
                anchors.centerIn: parent
                visible: row.leading === "percent"
                text: row.percent + "%"
                baseSize: 16
                weight: 700
                color: row.stateColor
            }

            Icon {
                id: spinner

                objectName: "spinner"
                anchors.centerIn: parent
                visible: row.leading === "spinner"
                width: 20
                height: 20
                name: "spinner"
                color: row.stateColor

                RotationAnimator on rotation  {
                    running: spinner.visible
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                }
            }
        }

        Column {
            id: texts

            anchors.left: lead.right
            anchors.leftMargin: 12
            anchors.right: buttons.left
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Heading1 {
                objectName: "title"
                width: parent.width
                text: row.shownTitle
                baseSize: 17
                weight: 500
                maxLines: 2
                wrapMode: Text.WrapAnywhere
                color: row.stateColor
                Accessible.ignored: true
            }

            Heading1 {
                objectName: "subtitle"
                width: parent.width
                visible: text.length > 0
                text: row.shownSubtitle
                baseSize: 14
                maxLines: 1
                wrapMode: Text.NoWrap
                color: row.stateColor
                Accessible.ignored: true
            }
        }

        Row {
            id: buttons

            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            AppIconButton {
                objectName: "launchButton"
                visible: row.canLaunch
                iconName: "launch"
                iconColor: row.stateColor
                Accessible.name: "Open " + row.shownTitle + " with another app"
                onClicked: row.launchRequested()
            }

            AppIconButton {
                objectName: "cancelButton"
                visible: row.canCancel
                iconName: "close"
                tooltip: "Cancel " + row.noun + " of " + row.shownTitle
                onClicked: row.cancelRequested()
            }

            AppIconButton {
                objectName: "retryButton"
                visible: row.canRetry
                iconName: "refresh"
                iconColor: row.stateColor
                tooltip: "Retry " + row.noun + " of " + row.shownTitle
                onClicked: row.retryRequested()
            }
        }
    }
}
