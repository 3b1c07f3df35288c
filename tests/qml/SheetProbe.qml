import QtQuick
import QtQuick.Controls

// The content of a sheet in the shell tests: a button that counts its clicks.
Item {
    property int clicks: 0

    implicitWidth: 200
    implicitHeight: 100

    Button {
        objectName: "probeButton"
        anchors.centerIn: parent
        text: "Probe"
        onClicked: parent.clicks += 1
    }
}
