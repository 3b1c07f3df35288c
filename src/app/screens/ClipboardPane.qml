import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The texts the current share copied, newest first. Clicking one (or Enter or Space on it)
// puts it on this device's clipboard. The list is one Tab stop and the arrows move in it. The
// relative dates are brought up to date every 10 seconds.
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
        currentIndex: -1
        keyNavigationEnabled: true
        highlightFollowsCurrentItem: false
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: "Clipboard"
        ScrollBar.vertical: ScrollBar {
        }

        delegate: AppButton {
            id: entry

            required property var modelData
            required property int index
            readonly property string dateText: (pane.tick, HomeFunctions.formatDateTime(modelData.date))

            objectName: "clipboardEntry"
            // Inside the list's edges, so that the focus ring is not cut by its clip.
            x: 3
            width: list.width - 8
            implicitHeight: body.implicitHeight + 20
            // One entry at a time is in the Tab order; the arrows reach the others.
            focusPolicy: index === Math.max(0, list.currentIndex) || activeFocus ? Qt.TabFocus : Qt.NoFocus
            focusRing.gap: 0
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.data
            Accessible.description: modelData.data.length + " chars, " + dateText + ". Press to copy"
            onActiveFocusChanged: {
                if (activeFocus)
                    list.currentIndex = index;
            }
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
