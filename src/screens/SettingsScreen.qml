import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

Rectangle {
    color: AppTheme.background

    AppIconButton {
        id: backButton

        x: 20
        y: 20
        iconName: "back"
        tooltip: "Back"
        onClicked: NavigationService.back()
    }

    Heading1 {
        anchors.left: backButton.right
        anchors.leftMargin: 12
        anchors.verticalCenter: backButton.verticalCenter
        text: "Settings"
        baseSize: 30
        weight: 600
    }

    AppListTile {
        anchors.top: backButton.bottom
        anchors.topMargin: 30
        anchors.horizontalCenter: parent.horizontalCenter
        width: Sizes.vw(80, 800)
        iconName: "settings"
        title: "Allow deletion"
        subtitle: "Let the devices of the group delete files on this device"
        checked: SettingsProvider.allowDeletion
        onToggled: value => SettingsProvider.setAllowDeletion(value)
    }
}
