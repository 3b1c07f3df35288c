import QtQuick
import Vantrel.Widgets

// The one toast of the app: a short message in a pill of the page's colours, with a mark in
// the colour of its kind: the warning colour for bad news ("error"), the success colour for
// good news ("success"), the accent for a notice ("info"). A passing toast shows for 2.3 s
// with 250 ms fades and then removes itself; a lasting one (`lasting`) shows while `shown`
// holds, as the share state's messages do.
Rectangle {
    id: toast

    property string text
    property string kind: "error"
    property int showMs: 2300
    property bool lasting: false
    property bool shown: true
    // What the toast says while it fades out after its text was cleared.
    property string shownText
    readonly property color markColor: kind === "error" ? AppTheme.destructive : kind === "success" ? AppTheme.success : AppTheme.primary
    // Wide enough for its text, within the window less a margin.
    readonly property real maxWidth: Math.min(560, (parent ? parent.width : 400) - 32)

    width: Math.min(row.implicitWidth + 36, maxWidth)
    height: Math.max(44, label.implicitHeight + 20)
    radius: Math.min(22, height / 2)
    // Opaque: whatever lies below (a list, a sheet's tint) never shows through the text.
    color: Qt.tint(AppTheme.background, Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.1))
    border.width: 1
    border.color: Qt.rgba(markColor.r, markColor.g, markColor.b, 0.6)
    opacity: 0
    visible: opacity > 0
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Accessible.ignored: !visible
    Component.onCompleted: {
        shownText = text;
        opacity = shown ? 1 : 0;
    }
    onShownChanged: opacity = shown ? 1 : 0
    onTextChanged: {
        if (text.length > 0)
            shownText = text;
    }

    Behavior on opacity  {
        NumberAnimation {
            duration: 250
        }
    }

    // A soft drop shade; the software renderer has no blur.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.2)
    }

    Row {
        id: row

        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Icon {
            objectName: "toastMark"
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            name: toast.kind === "error" ? "cancel" : toast.kind === "success" ? "check" : "info"
            color: toast.markColor
        }

        Heading1 {
            id: label

            objectName: "toastText"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, toast.maxWidth - 36 - 30)
            text: toast.shownText
            Accessible.ignored: true
            baseSize: 16
            weight: 500
            color: AppTheme.foreground
            maxLines: 3
        }
    }

    Timer {
        interval: toast.showMs
        running: !toast.lasting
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
