import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The screen of a device in a share group: this device and its peers above, the current
// share's files and clipboard below them. The short messages of the share state are toasts of
// the root view, over the screen and its sheets alike.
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
        anchors.bottom: parent.bottom
        anchors.margins: Sizes.isSmall() ? 0 : 10
        anchors.bottomMargin: (Sizes.isSmall() ? 0 : 10) + Sizes.keyboardHeight
    }
}
