import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The light box that holds the QR code, so its black modules read in both themes; without a
// network it holds a notice and a retry button instead.
Rectangle {
    id: box

    property bool hasNetwork: false
    property string payload
    property string notice: "no wifi connection..."
    property real shadeOpacity: 0.2
    // Set while a sheet lies over the box. Even under a dense tint the code's black modules
    // stay a readable pattern that competes with the sheet's own text (the software renderer
    // cannot blur it away), so the code steps out until the sheet closes.
    property bool covered: false

    signal retry

    width: 280
    height: 280
    radius: 16
    color: "#DDDDDD"

    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.margins: -6
        radius: parent.radius + 6
        color: Qt.rgba(0, 0, 0, box.shadeOpacity / 2)
    }

    QRCodeWidget {
        objectName: "qrCode"
        anchors.centerIn: parent
        width: 200
        height: 200
        text: box.payload
        visible: box.hasNetwork && !box.covered
    }

    Column {
        anchors.centerIn: parent
        width: parent.width - 40
        spacing: 12
        visible: !box.hasNetwork

        Heading1 {
            objectName: "noNetwork"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: box.notice
            baseSize: 20
            weight: 500
            color: "#922424"
        }

        AppIconButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            iconName: "refresh"
            iconColor: "black"
            tooltip: "Refresh"
            onClicked: box.retry()
        }
    }
}
