import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The home screen's sheet for adding one more device: the same QR code, nearby devices and
// pairing buttons as the landing screen.
Column {
    id: sheet

    // Bumped by the retry button so the box is built afresh.
    property int generation: 0

    spacing: 20

    QrBox {
        anchors.horizontalCenter: parent.horizontalCenter
        shadeOpacity: 0.35
        hasNetwork: IndexProvider.isWifi
        payload: sheet.generation, Device.qrPayload()
        notice: "no wifi connection"
        onRetry: {
            Device.refreshAddress();
            sheet.generation++;
        }
    }

    NearbyList {
        objectName: "nearbyList"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(460, Sizes.vw(90))
    }

    AppButtonWithIcon {
        anchors.horizontalCenter: parent.horizontalCenter
        maxWidth: 280
        visible: Device.isDesktop
        label: "Connect two PCs"
        iconName: "laptop"
        onClicked: NavigationService.showAppBottomSheet("ConnectTwoPcs")
    }

    AppButtonWithIcon {
        anchors.horizontalCenter: parent.horizontalCenter
        maxWidth: 280
        visible: Device.isPhone
        label: "Scan QR Code"
        iconName: "qr"
        onClicked: NavigationService.to("ScanScreen", {
                "fromIndexScreen": false
            })
    }
}
