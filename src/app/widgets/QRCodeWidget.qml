import QtQuick
import Vantrel.Widgets

// The given text as a 200-unit QR code.
Item {
    property alias text: code.text

    implicitWidth: 200
    implicitHeight: 200
    Accessible.role: Accessible.Graphic
    Accessible.name: "qr code"

    QrCodeImage {
        id: code

        anchors.fill: parent
    }
}
