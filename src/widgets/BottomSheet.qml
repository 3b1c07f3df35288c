import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// A modal sheet over the current screen: the whole window, a tint of the page background,
// the child centred, and a back button in the top-left corner. The back button and Escape
// go back through the navigation service, which closes the sheet on top.
Popup {
    id: sheet

    property url source
    property var properties: ({})
    readonly property Item content: loader.item

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    focus: true
    closePolicy: Popup.NoAutoClose
    Component.onCompleted: loader.setSource(source, properties)

    background: Rectangle {
        color: Qt.rgba(AppTheme.background.r, AppTheme.background.g, AppTheme.background.b, 0.4)
    }

    enter: Transition {
        NumberAnimation {
            property: "y"
            from: sheet.height
            to: 0
            duration: 200
            easing.type: Easing.OutCubic
        }
    }

    contentItem: FocusScope {
        focus: true
        Keys.onEscapePressed: NavigationService.back()

        // The backdrop. The software renderer cannot blur, so a denser tint keeps the sheet
        // readable over the screen below.
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(AppTheme.background.r, AppTheme.background.g, AppTheme.background.b, 0.75)
        }

        MouseArea {
            anchors.fill: parent
        }

        Loader {
            id: loader

            anchors.centerIn: parent
            focus: true
        }

        AppIconButton {
            objectName: "sheetBack"
            x: 20
            y: 20
            iconName: "back"
            tooltip: "Back"
            onClicked: NavigationService.back()
        }
    }
}
