import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// This device's card and the transfer indicators, then one chip per peer of the share group
// and the button that adds one more.
Column {
    id: pane

    // Where a chip's menu opens for a press at x: to the pointer's left near the right edge,
    // so the menu stays on screen.
    function menuX(x, screenWidth) {
        return x > screenWidth * 0.8 ? x - 100 : x;
    }

    function openDisconnect(peer) {
        NavigationService.showAppBottomSheet("DisconnectDevice", {
                "peer": peer
            });
    }

    topPadding: 10
    bottomPadding: 6
    spacing: 8

    Item {
        width: pane.width
        height: Math.max(card.implicitHeight, indicators.implicitHeight) + 8

        AbstractButton {
            id: card

            objectName: "deviceCard"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: info.width + 12
            implicitHeight: info.implicitHeight + 12
            Accessible.role: Accessible.Button
            Accessible.name: SettingsProvider.deviceName + ", " + Device.os + ". Disconnect from all"
            Accessible.onPressAction: card.clicked()
            ToolTip.visible: hovered
            ToolTip.text: "Disconnect from all"
            ToolTip.delay: 500
            onClicked: NavigationService.showAppBottomSheet("DisconnectFromAll")

            background: Rectangle {
                radius: 10
                color: card.hovered ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.08) : "transparent"
            }

            contentItem: Item {
                DeviceInfoWidget {
                    id: info

                    anchors.centerIn: parent
                }
            }
        }

        Row {
            id: indicators

            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            layoutDirection: Qt.LeftToRight

            ReceivedWidget {
                anchors.verticalCenter: parent.verticalCenter
            }

            UploadWidget {
                anchors.verticalCenter: parent.verticalCenter
            }

            ProgressWidget {
                anchors.verticalCenter: parent.verticalCenter
                maxWidth: Math.max(40, pane.width - card.width - 160)
            }
        }
    }

    ListView {
        id: chips

        objectName: "peerChips"
        width: pane.width
        height: 40
        orientation: ListView.Horizontal
        spacing: 8
        leftMargin: 12
        rightMargin: 12
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: IndexProvider.shareGroup
        Accessible.role: Accessible.List
        Accessible.name: "Devices"

        delegate: AbstractButton {
            id: chip

            required property var modelData
            required property int index
            readonly property bool current: index === IndexProvider.currentShareIndex
            // A peer record says "encrypted" only once a pairing over TLS pinned it; any other
            // record (plain pairing, or no word at all) is spoken to in clear.
            readonly property bool encrypted: modelData.encrypted === true
            readonly property string securityText: encrypted ? "encrypted" : "not encrypted"
            // The name the peer gave itself, so that it can neither read backwards nor hide.
            readonly property string name: HomeFunctions.shownName(String(modelData.name || ""))

            objectName: "peerChip"
            width: Sizes.vw(30, 150, 120)
            height: 40
            Accessible.role: Accessible.Button
            Accessible.name: name + (current ? ", current" : "") + ", " + securityText
            Accessible.description: "long press or right click to disconnect"
            Accessible.onPressAction: chip.clicked()
            ToolTip.visible: hovered
            ToolTip.text: name + " (" + modelData.ipAddress + "), " + securityText
            ToolTip.delay: 500
            onClicked: {
                if (!current)
                    IndexProvider.setCurrentShareAt(index);
            }
            onPressAndHold: pane.openDisconnect(modelData)

            background: Rectangle {
                radius: 10
                color: chip.hovered ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.06) : "transparent"
                border.width: chip.current ? 2 : 1
                border.color: chip.current ? AppTheme.primary : Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.2)
            }

            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: 4

                    Icon {
                        objectName: "peerChipLock"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        name: chip.encrypted ? "lock" : "lockOpen"
                        // The open lock is a warning: drawn in the warning colour, the closed
                        // one quietly in the text's.
                        color: chip.encrypted ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.6) : AppTheme.destructive
                    }

                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(Math.max(nameText.implicitWidth, plainText.visible ? plainText.implicitWidth : 0), chip.width - 12 - 18)

                        Heading1 {
                            id: nameText

                            width: parent.width
                            objectName: "peerChipName"
                            text: chip.name
                            baseSize: 14 / 0.85
                            weight: chip.current ? 600 : 400
                            maxLines: 1
                            wrapMode: Text.NoWrap
                            horizontalAlignment: Text.AlignHCenter
                        }

                        Heading1 {
                            id: plainText

                            objectName: "peerChipNotEncrypted"
                            visible: !chip.encrypted
                            width: parent.width
                            text: "not encrypted"
                            baseSize: 10 / 0.85
                            weight: 400
                            maxLines: 1
                            wrapMode: Text.NoWrap
                            horizontalAlignment: Text.AlignHCenter
                        }
                    }
                }
            }

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: (point, button) => {
                    const scenePos = chip.mapToItem(null, point.position.x, point.position.y);
                    chipMenu.peer = chip.modelData;
                    chipMenu.parent = chip.Window.window ? chip.Window.window.contentItem : chip;
                    chipMenu.x = pane.menuX(scenePos.x, Sizes.width);
                    chipMenu.y = scenePos.y;
                    chipMenu.open();
                }
            }
        }

        footer: Item {
            width: 96
            height: 40

            // The current share's sheet (its security code, or that it is not encrypted, and
            // disconnecting) within one press: a long press is found by few and cannot be made by
            // a screen reader.
            AppIconButton {
                readonly property var peer: IndexProvider.currentShare

                objectName: "peerDetailsButton"
                anchors.left: parent.left
                anchors.leftMargin: 8
                visible: IndexProvider.shareGroup.length > 0 && (peer.ipAddress || "").length > 0
                iconName: peer.encrypted === true ? "lock" : "lockOpen"
                iconColor: peer.encrypted === true ? AppTheme.foreground : AppTheme.destructive
                tooltip: "Security and disconnect: " + HomeFunctions.shownName(peer.name || "")
                onClicked: pane.openDisconnect(peer)
            }

            AppIconButton {
                objectName: "addDeviceButton"
                anchors.right: parent.right
                iconName: "plus"
                iconColor: AppTheme.primary
                tooltip: "Add device"
                onClicked: NavigationService.showAppBottomSheet("AddDevice")
            }
        }

        WheelHandler {
            // A mouse wheel scrolls the chips sideways.
            onWheel: event => chips.flick((event.angleDelta.y + event.angleDelta.x) * 8, 0)
        }
    }

    Menu {
        id: chipMenu

        property var peer: ({})

        objectName: "chipMenu"
        width: 140

        MenuItem {
            objectName: "chipMenuDisconnect"
            text: "Disconnect"
            Accessible.name: "Disconnect"
            onTriggered: HomeFunctions.removeFromShareGroup(chipMenu.peer.ipAddress, empty => {
                    if (empty)
                        NavigationService.backTo("IndexScreen");
                })
        }
    }
}
