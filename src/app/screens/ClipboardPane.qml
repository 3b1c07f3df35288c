import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The texts the current share copied, newest first. Tapping one puts it on this device's
// clipboard. The relative dates are brought up to date every 10 seconds.
Item {
    id: pane

    // The current share's address; the entries are read from the current share itself.
    property string path
    // Bumped by the timer so that every date is worked out again.
    property int tick: 0
    readonly property var entries: {
        const list = IndexProvider.currentShare.clipboard || [];
        return list.slice().reverse();
    }

    function copy(text) {
        if (HomeFunctions.copyText(text))
            IndexProvider.showSuccess("Copied!");
        else
            IndexProvider.showError("Unable to copy!", 4);
    }

    Timer {
        interval: 10000
        repeat: true
        running: true
        onTriggered: pane.tick++
    }

    ListView {
        id: list

        objectName: "clipboardList"
        anchors.fill: parent
        clip: true
        spacing: 8
        model: pane.entries
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: "Clipboard"
        ScrollBar.vertical: ScrollBar {
        }

        delegate: AbstractButton {
            id: entry

            required property var modelData
            required property int index
            readonly property string dateText: (pane.tick, HomeFunctions.formatDateTime(modelData.date))

            objectName: "clipboardEntry"
            width: list.width - 4
            implicitHeight: body.implicitHeight + 20
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.data
            Accessible.description: modelData.data.length + " chars, " + dateText + ". Press to copy"
            Accessible.onPressAction: entry.clicked()
            onClicked: pane.copy(modelData.data)

            background: Rectangle {
                radius: 10
                color: entry.hovered ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.05) : "transparent"
                border.width: 1
                border.color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.15)
            }

            contentItem: Column {
                id: body

                padding: 10
                spacing: 4

                Item {
                    width: entry.width - 20
                    height: lengthText.implicitHeight

                    Heading1 {
                        id: lengthText

                        objectName: "clipboardLength"
                        text: entry.modelData.data.length + " chars"
                        baseSize: 13
                        color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.8)
                        maxLines: 1
                    }

                    Heading1 {
                        objectName: "clipboardDate"
                        anchors.right: parent.right
                        text: entry.dateText
                        baseSize: 13
                        color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.8)
                        maxLines: 1
                    }
                }

                Heading1 {
                    objectName: "clipboardText"
                    width: entry.width - 20
                    text: entry.modelData.data
                    baseSize: 20
                    weight: 300
                    maxLines: 12
                }
            }
        }
    }
}
