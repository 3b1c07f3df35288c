import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// This device's card and the transfer indicators, then one chip per peer of the share group
// and the buttons of the current share's security and of adding one more device. The chips
// are one Tab stop: the arrows move along them, Enter or Space makes one current, and the Menu
// key (or Shift+F10), a right click or a long press opens its menu.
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

    // The chip's menu, at the pointer's point of it, or under it for the keyboard.
    function openChipMenu(chip, at) {
        chipMenu.peer = chip.modelData;
        if (at)
            chipMenu.openAt(chip, at.x, at.y, false);
        else
            chipMenu.openBeside(chip, true);
    }

    topPadding: 10
    bottomPadding: 6
    spacing: 8

    Item {
        width: pane.width
        height: Math.max(card.implicitHeight, indicators.implicitHeight) + 8

        AppButton {
            id: card

            objectName: "deviceCard"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: info.width + 12
            implicitHeight: info.implicitHeight + 12
            Accessible.name: SettingsProvider.deviceName + ", " + Device.os + ". Disconnect from all"
            ToolTip.visible: hovered || visualFocus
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

    Item {
        width: pane.width
        height: 40

        ListView {
            id: chips

            // The chip Tab comes to: the one the arrows were on, or the current share's.
            readonly property int tabIndex: currentIndex >= 0 ? currentIndex : Math.max(0, IndexProvider.currentShareIndex)

            objectName: "peerChips"
            width: Math.min(pane.width - chipButtons.width - 8, contentWidth + leftMargin + rightMargin)
            height: 40
            currentIndex: -1
            keyNavigationEnabled: true
            highlightFollowsCurrentItem: false
            orientation: ListView.Horizontal
            spacing: 8
            leftMargin: 12
            rightMargin: 12
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: IndexProvider.shareGroup
            Accessible.role: Accessible.List
            Accessible.name: "Devices"

            delegate: AppButton {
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
                // One chip at a time is in the Tab order; the arrows reach the others.
                focusPolicy: index === chips.tabIndex || activeFocus ? Qt.TabFocus : Qt.NoFocus
                focusRadius: 10
                Accessible.name: name + (current ? ", current" : "") + ", " + securityText
                Accessible.description: Device.isDesktop ? "right click or the Menu key to disconnect" : "long press to disconnect"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: name + " (" + modelData.ipAddress + "), " + securityText
                ToolTip.delay: 500
                onActiveFocusChanged: {
                    if (activeFocus)
                        chips.currentIndex = index;
                }
                onClicked: {
                    if (!current)
                        IndexProvider.setCurrentShareAt(index);
                }
                onPressAndHold: pane.openDisconnect(modelData)
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                        pane.openChipMenu(chip, null);
                        event.accepted = true;
                    }
                }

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
                        const x = pane.menuX(scenePos.x, Sizes.width);
                        pane.openChipMenu(chip, chip.mapFromItem(null, x, scenePos.y));
                    }
                }
            }

            WheelHandler {
                // A mouse wheel scrolls the chips sideways.
                onWheel: event => chips.flick((event.angleDelta.y + event.angleDelta.x) * 8, 0)
            }
        }

        // After the chips, in the Tab order as on screen; the chips scroll beside them when there
        // are more than the row holds.
        Row {
            id: chipButtons

            anchors.left: chips.right
            anchors.leftMargin: -4
            anchors.verticalCenter: chips.verticalCenter
            spacing: 8

            // The current share's sheet (its security code, or that it is not encrypted, and
            // disconnecting) within one press: a long press is found by few and cannot be made by
            // a screen reader.
            AppIconButton {
                readonly property var peer: IndexProvider.currentShare

                objectName: "peerDetailsButton"
                visible: IndexProvider.shareGroup.length > 0 && (peer.ipAddress || "").length > 0
                iconName: peer.encrypted === true ? "lock" : "lockOpen"
                iconColor: peer.encrypted === true ? AppTheme.foreground : AppTheme.destructive
                tooltip: "Security and disconnect: " + HomeFunctions.shownName(peer.name || "")
                onClicked: pane.openDisconnect(peer)
            }

            AppIconButton {
                objectName: "addDeviceButton"
                iconName: "plus"
                iconColor: AppTheme.primary
                tooltip: "Add device"
                onClicked: NavigationService.showAppBottomSheet("AddDevice")
            }
        }
    }

    AppMenu {
        id: chipMenu

        property var peer: ({})

        objectName: "chipMenu"

        AppMenuItem {
            objectName: "chipMenuDetails"
            text: "Security and disconnect"
            iconName: chipMenu.peer.encrypted === true ? "lock" : "lockOpen"
            onTriggered: pane.openDisconnect(chipMenu.peer)
        }

        AppMenuItem {
            objectName: "chipMenuDisconnect"
            text: "Disconnect"
            iconName: "cancel"
            destructive: true
            onTriggered: HomeFunctions.removeFromShareGroup(chipMenu.peer.ipAddress, empty => {
                    if (empty)
                        NavigationService.backTo("IndexScreen");
                })
        }
    }
}
