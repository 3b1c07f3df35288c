import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The small window's two pages, files and clipboard, with their tabs below.
Item {
    id: view

    property string path
    property int selected: 0

    function select(tab) {
        selected = tab;
        pages.currentIndex = tab;
    }

    Rectangle {
        anchors.fill: pages
        color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.04)
    }

    SwipeView {
        id: pages

        objectName: "tabPages"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: tabs.top
        clip: true
        onCurrentIndexChanged: view.selected = currentIndex

        // The page moves in 100 ms when a tab is pressed.
        contentItem: ListView {
            model: pages.contentModel
            interactive: pages.interactive
            currentIndex: pages.currentIndex
            focus: pages.focus
            spacing: pages.spacing
            orientation: Qt.Horizontal
            snapMode: ListView.SnapOneItem
            boundsBehavior: Flickable.StopAtBounds
            highlightRangeMode: ListView.StrictlyEnforceRange
            preferredHighlightBegin: 0
            preferredHighlightEnd: 0
            highlightMoveDuration: 100
            maximumFlickVelocity: 4 * (pages.orientation === Qt.Horizontal ? width : height)
        }

        // A page out of sight is out of the Tab order and of a screen reader's reach too; both
        // show while a swipe or a tab moves between them.
        FileSystemPane {
            path: view.path
            visible: Math.abs(x - pages.contentItem.contentX) < pages.width
        }

        ClipboardPane {
            path: view.path
            visible: Math.abs(x - pages.contentItem.contentX) < pages.width
        }
    }

    Row {
        id: tabs

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 55
        Accessible.role: Accessible.PageTabList

        Repeater {
            model: [{
                    "label": "files",
                    "icon": "folder"
                }, {
                    "label": "clipboard",
                    "icon": "copy"
                }]

            AppButton {
                id: tab

                required property var modelData
                required property int index
                readonly property bool isSelected: view.selected === index
                readonly property color tint: isSelected ? AppTheme.primary : AppTheme.foreground

                objectName: modelData.label + "Tab"
                width: tabs.width / 2
                height: tabs.height
                checkable: false
                focusRing.gap: -2
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                Accessible.checked: isSelected
                onClicked: view.select(index)

                contentItem: Column {
                    topPadding: 6
                    spacing: 2

                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: tab.modelData.icon
                        color: tab.tint
                    }

                    Heading1 {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: tab.modelData.label
                        baseSize: 15
                        weight: 500
                        color: tab.tint
                    }
                }
            }
        }
    }
}
