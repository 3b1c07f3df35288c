import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The screen of a device in a share group: its peers, and the way out of the group.
Rectangle {
    id: screen

    objectName: "HomeScreen"
    color: AppTheme.background
    Component.onCompleted: NavigationService.printClassName(screen)

    Column {
        anchors.centerIn: parent
        width: Sizes.vw(80, 800)
        spacing: 16

        Heading1 {
            width: parent.width
            text: "Connected devices"
            baseSize: 30
            weight: 600
        }

        Repeater {
            model: IndexProvider.shareGroup

            Heading1 {
                required property var modelData

                width: parent.width
                text: modelData.name + "  (" + modelData.ipAddress + ")"
                baseSize: 20
                weight: 500
            }
        }

        Row {
            spacing: 16

            AppButtonWithIcon {
                label: "Add device"
                iconName: "qr"
                onClicked: NavigationService.showAppBottomSheet("AddDevice")
            }

            AppButtonWithIcon {
                objectName: "disconnectButton"
                label: "Disconnect"
                iconName: "back"
                backgroundColor: AppTheme.destructive
                // The landing screen comes at once; the peers are told meanwhile.
                onClicked: {
                    NavigationService.backTo("IndexScreen");
                    Device.disconnectAll();
                }
            }
        }
    }
}
