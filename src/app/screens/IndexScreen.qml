import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The landing screen: this device's card and actions above, its QR code and pairing below.
Rectangle {
    id: screen

    objectName: "IndexScreen"
    color: AppTheme.background
    Component.onCompleted: NavigationService.printClassName(screen)

    IndexTopPane {
        id: top

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 80
    }

    IndexCenterPane {
        objectName: "centerPane"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: top.bottom
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Sizes.keyboardHeight
    }
}
