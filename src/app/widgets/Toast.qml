import QtQuick
import Vantrel.Widgets

// One toast: red for bad news, green for good news, or the plain near-black one. It shows
// for 2.3 s with 250 ms fades and then removes itself.
Rectangle {
    id: toast

    property string text
    property bool isError: true
    property bool plain: false
    property int showMs: 2300

    readonly property color errorColor: Qt.rgba(1, 0, 0, 0.4)
    readonly property color goodColor: Qt.rgba(0, 0.8, 0, 0.4)

    width: plain ? Math.min(label.implicitWidth + 32, (parent ? parent.width : 400) - 100) : 300
    height: plain ? label.implicitHeight + 20 : 40
    radius: 10
    color: plain ? Qt.rgba(0, 0, 0, 0.87) : (isError ? errorColor : goodColor)
    opacity: 0
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Component.onCompleted: opacity = 1

    Behavior on opacity  {
        NumberAnimation {
            duration: 250
        }
    }

    Heading1 {
        id: label

        anchors.centerIn: parent
        width: toast.plain ? Math.min(implicitWidth, toast.width - 32) : toast.width - 20
        horizontalAlignment: Text.AlignHCenter
        text: toast.text
        Accessible.ignored: true
        baseSize: 16
        weight: 500
        color: toast.plain ? "white" : AppTheme.foreground
        maxLines: toast.plain ? 0 : 1
    }

    Timer {
        interval: toast.showMs
        running: true
        onTriggered: {
            toast.opacity = 0;
            gone.start();
        }
    }

    Timer {
        id: gone

        interval: 250
        onTriggered: toast.destroy()
    }
}
