import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The screen of a device in a share group: this device and its peers above, the current
// share's files and clipboard in the middle, the short messages of the share state below.
Rectangle {
    id: screen

    objectName: "HomeScreen"
    color: AppTheme.background
    Accessible.role: Accessible.Pane
    Accessible.name: "Home"
    Component.onCompleted: NavigationService.printClassName(screen)
    // The system back action (a phone's back key) leaves the screen in place.
    Keys.onBackPressed: event => event.accepted = true

    HomeTopPane {
        id: top

        objectName: "homeTopPane"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }

    HomeCenterPane {
        objectName: "homeCenterPane"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: top.bottom
        anchors.bottom: strips.top
        anchors.margins: Sizes.isSmall() ? 0 : 10
    }

    Column {
        id: strips

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        anchors.bottomMargin: 8 + Sizes.keyboardHeight
        spacing: 6

        MessageView {
            objectName: "successMessage"
            width: parent.width
            visible: IndexProvider.successMessage.length > 0
            color: "#9AFF9B"
            // The messages name peers and their files: shown as names are.
            message: HomeFunctions.shownName(IndexProvider.successMessage)
        }

        MessageView {
            objectName: "errorMessage"
            width: parent.width
            visible: IndexProvider.errorMessage.length > 0
            color: "#FFB8B3"
            message: HomeFunctions.shownName(IndexProvider.errorMessage)
        }

        MessageView {
            objectName: "warningMessage"
            width: parent.width
            visible: IndexProvider.warningMessage.length > 0
            color: "#FFD5B3"
            message: HomeFunctions.shownName(IndexProvider.warningMessage)
        }
    }
}
