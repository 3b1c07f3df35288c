import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The bar above both viewers: back, the file's name on one line, and "open with other app".
Rectangle {
    id: bar

    property string title

    signal backPressed
    signal openOutsidePressed

    implicitHeight: 56
    color: AppTheme.background

    AppIconButton {
        id: backButton

        objectName: "viewerBack"
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        iconName: "back"
        tooltip: "Back"
        onClicked: bar.backPressed()
    }

    Text {
        anchors.left: backButton.right
        anchors.leftMargin: 12
        anchors.right: openButton.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: bar.title
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        maximumLineCount: 1
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: AppTheme.foreground
        Accessible.role: Accessible.Heading
        Accessible.name: bar.title
    }

    AppButton {
        id: openButton

        objectName: "openWithOtherApp"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 40
        implicitHeight: 40
        focusRadius: width / 2
        Accessible.name: "open with other app"
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: "open with other app"
        ToolTip.delay: 500
        onClicked: bar.openOutsidePressed()

        background: Rectangle {
            radius: width / 2
            color: openButton.hovered || openButton.pressed ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12) : "transparent"
        }

        // The launch sign: a box with an arrow leaving it at the top right.
        contentItem: Canvas {
            property color tint: AppTheme.primary

            onTintChanged: requestPaint()
            onPaint: {
                const c = getContext("2d");
                c.reset();
                c.scale(width / 40, height / 40);
                c.translate(8, 8);
                c.strokeStyle = tint;
                c.lineWidth = 2;
                c.lineCap = "round";
                c.lineJoin = "round";
                c.beginPath();
                c.moveTo(10, 4);
                c.lineTo(4, 4);
                c.lineTo(4, 20);
                c.lineTo(20, 20);
                c.lineTo(20, 14);
                c.moveTo(13, 4);
                c.lineTo(20, 4);
                c.lineTo(20, 11);
                c.moveTo(20, 4);
                c.lineTo(11, 13);
                c.stroke();
            }
        }
    }
}
