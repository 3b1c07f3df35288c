import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

Rectangle {
    color: AppTheme.background

    DeviceInfoWidget {
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        AppIconButton {
            objectName: "refreshButton"
            iconName: "refresh"
            tooltip: "Refresh"
            onClicked: NavigationService.backTo("IndexScreen")
        }

        AppIconButton {
            objectName: "settingsButton"
            iconName: "settings"
            tooltip: "Settings"
            onClicked: NavigationService.to("SettingsScreen")
        }
    }
}
