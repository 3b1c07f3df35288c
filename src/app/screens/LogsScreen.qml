import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The error log, newest first, with a bin that empties it. A record logged while the screen
// is open shows at the store's next change, as logging one does not notify.
Rectangle {
    id: screen

    readonly property var records: SettingsProvider.errors.slice().reverse()

    color: AppTheme.background
    Accessible.role: Accessible.Pane
    Accessible.name: "Error Logs"

    Rectangle {
        id: topBar

        anchors.left: parent.left
        anchors.right: parent.right
        height: 72
        z: 1
        color: AppTheme.background

        AppIconButton {
            id: backButton

            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            iconName: "back"
            tooltip: "Back"
            onClicked: NavigationService.back()
        }

        Heading1 {
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.right: clearButton.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "Error Logs"
            baseSize: 20
            weight: 500
            maxLines: 1
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        AppIconButton {
            id: clearButton

            objectName: "clearButton"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            iconName: "trash"
            tooltip: "clear the log"
            onClicked: SettingsProvider.clearErrors()
        }
    }

    ListView {
        id: list

        objectName: "logList"
        anchors.top: topBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        // Long lines are hard to read on a wide window: the column stays at most 900 wide.
        anchors.leftMargin: Math.max(16, (parent.width - 900) / 2)
        anchors.rightMargin: anchors.leftMargin
        clip: true
        spacing: 12
        boundsBehavior: Flickable.DragAndOvershootBounds
        model: screen.records
        Accessible.role: Accessible.List
        Accessible.name: "Error Logs"
        ScrollBar.vertical: ScrollBar {
        }

        // A column, not a layout: wrapped text gives its height to a column at once.
        delegate: Column {
            required property var modelData

            width: ListView.view.width
            spacing: 4
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.title
            Accessible.description: modelData.message + "\n" + modelData.clue

            Heading1 {
                objectName: "recordTitle"
                width: parent.width
                text: modelData.title
                baseSize: 20
                weight: 500
            }

            Heading1 {
                objectName: "recordMessage"
                width: parent.width
                text: modelData.message
                baseSize: 12
                weight: 300
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }

            Heading1 {
                objectName: "recordClue"
                width: parent.width
                text: modelData.clue
                baseSize: 12
                weight: 300
                color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.8)
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
        }
    }

    Heading1 {
        anchors.centerIn: list
        visible: list.count === 0
        text: "No errors logged"
        baseSize: 20
        weight: 300
        color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
