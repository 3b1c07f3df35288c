import QtQuick
import Vantrel.Widgets

// A full-width bar with one message of the home screen.
Rectangle {
    property alias message: label.text

    radius: 10
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text
    implicitHeight: label.implicitHeight + 20

    Heading1 {
        id: label

        anchors.fill: parent
        anchors.margins: 10
        Accessible.ignored: true
        baseSize: 20
        weight: 500
        color: Qt.rgba(0, 0, 0, 0.87)
        verticalAlignment: Text.AlignVCenter
    }
}
