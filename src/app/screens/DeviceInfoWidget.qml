import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// This device's card: its system's icon, its display name (following the settings) and its
// system.
Row {
    width: Sizes.isSmall() ? Sizes.vw(38) : 280
    spacing: 12

    Icon {
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        name: Device.osIcon
        color: AppTheme.foreground
    }

    Column {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 44

        Heading1 {
            objectName: "deviceName"
            width: parent.width
            text: SettingsProvider.deviceName
            baseSize: 20
            weight: 500
            maxLines: 1
        }

        Heading1 {
            width: parent.width
            text: Device.os
            baseSize: 15
            weight: 300
            maxLines: 1
        }
    }
}
