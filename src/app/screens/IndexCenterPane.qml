import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantrel.Widgets
import Vantrel.Screens

// The landing pane: makes this device reachable and shows how to pair with it.
Rectangle {
    id: pane

    readonly property bool small: Sizes.isSmall()

    color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.04)
    Component.onCompleted: paneState.start()

    IndexCenterPaneState {
        id: paneState
    }

    // What does not fit the window scrolls: on a short window the button stays reachable.
    Flickable {
        id: flick

        objectName: "landingFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, grid.implicitHeight + 40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
        }

    GridLayout {
        id: grid

        anchors.centerIn: parent
        width: Math.min(Sizes.vw(90), 1200)
        height: pane.small ? Math.max(implicitHeight, flick.height - 40) : Math.min(Math.max(implicitHeight, flick.height - 40), Math.max(400, implicitHeight))
        columns: pane.small ? 1 : 2
        columnSpacing: 40
        rowSpacing: 20

        Item {
            Layout.fillWidth: true
            // On a small window each part takes the height it needs, and the pane scrolls.
            Layout.fillHeight: !pane.small
            Layout.preferredWidth: pane.small ? 1 : 4
            Layout.preferredHeight: pane.small ? 320 : 1
            Layout.minimumHeight: 300

            QrBox {
                objectName: "qrBox"
                // Placed, not anchored: swapping anchors as the window crosses the small
                // width leaves a moment with two vertical (or horizontal) anchors, which
                // stretches the box for good.
                x: pane.small ? (parent.width - width) / 2 : parent.width - width
                y: pane.small ? 20 : (parent.height - height) / 2
                // Once the device was on a network the code stays, even on a fresh landing
                // screen that has not found its address yet.
                hasNetwork: paneState.isWifi
                covered: NavigationService.sheetCount > 0
                payload: paneState.qrText
                shadeOpacity: 0.35
                onRetry: paneState._prepare()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: !pane.small
            Layout.preferredWidth: 5
            spacing: 0

            Item {
                Layout.fillHeight: true
            }

            Image {
                id: wordMark

                Layout.preferredWidth: pane.small ? 250 : 350
                Layout.preferredHeight: status === Image.Ready ? implicitHeight * (Layout.preferredWidth / Math.max(1, implicitWidth)) : 0
                fillMode: Image.PreserveAspectFit
                source: "qrc:/assets/images/logo_text.png"
                visible: status === Image.Ready && !AppTheme.dark
            }

            // On the dark look the picture's deep blue half all but vanishes into the
            // background: the same word in a lighter blue, at the picture's size.
            Text {
                objectName: "darkWordMark"
                Layout.preferredWidth: wordMark.Layout.preferredWidth
                // The picture's letters fill its height; a font's line is taller than its caps.
                Layout.preferredHeight: wordMark.Layout.preferredHeight * 1.3
                visible: AppTheme.dark
                textFormat: Text.StyledText
                text: "<font color=\"#5a78ff\">Van</font><font color=\"#42b7ff\">trel</font>"
                font.weight: Font.Bold
                font.pixelSize: 200
                fontSizeMode: Text.HorizontalFit
                verticalAlignment: Text.AlignVCenter
                Accessible.ignored: true
            }

            Item {
                // Room between the title and the text under it.
                Layout.preferredHeight: 24
            }

            Heading1 {
                Layout.fillWidth: true
                text: "Connect your two devices to the same wifi network. Scan the QR code with an android device to connect"
                baseSize: 20
                weight: 500
            }

            Item {
                Layout.preferredHeight: 20
            }

            NearbyList {
                objectName: "nearbyList"
                Layout.fillWidth: true
                Layout.maximumWidth: 460
            }

            Item {
                Layout.preferredHeight: 20
            }

            AppButtonWithIcon {
                objectName: "connectTwoPcsButton"
                Layout.preferredWidth: 280
                visible: Device.isDesktop
                label: "Connect two PCs"
                iconName: "laptop"
                onClicked: NavigationService.showAppBottomSheet("ConnectTwoPcs")
            }

            AppButtonWithIcon {
                objectName: "scanButton"
                Layout.preferredWidth: 280
                visible: Device.isPhone
                label: "Scan QR Code"
                iconName: "qr"
                onClicked: NavigationService.to("ScanScreen", {
                        "fromIndexScreen": true
                    })
            }

            Item {
                Layout.fillHeight: true
            }
        }
    }
    }
}
