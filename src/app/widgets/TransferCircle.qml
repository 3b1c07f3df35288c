import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// One transfer indicator: a 40-unit circle with a number or a check in its centre, a progress
// ring around it and a small badge at its top edge. Pressing it (or its accessible action)
// opens the list it counts.
AppButton {
    id: circle

    // What the centre shows while not finished.
    property int count: 0
    property bool finished: false
    // 0 to 1; a record without progress draws the ring full.
    property real progress: 1
    property string badgeIcon
    property string tooltip
    // The accessible name when there is no tooltip.
    property string label: tooltip
    property color accent: finished ? AppTheme.success : AppTheme.primary
    property real accentOpacity: 1
    property color numberColor: accent

    implicitWidth: 40
    implicitHeight: 40
    focusRadius: width / 2
    Accessible.name: label
    Accessible.description: finished ? "finished" : count + " in progress"
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500

    background: Item {
    }

    contentItem: Item {
        opacity: circle.accentOpacity

        Canvas {
            id: ring

            property real value: Math.max(0, Math.min(1, circle.progress))
            property color tint: circle.accent

            anchors.fill: parent
            onValueChanged: requestPaint()
            onTintChanged: requestPaint()
            onPaint: {
                const c = getContext("2d");
                c.reset();
                c.lineWidth = 3;
                c.strokeStyle = Qt.rgba(tint.r, tint.g, tint.b, 0.2);
                c.beginPath();
                c.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 2);
                c.stroke();
                c.strokeStyle = tint;
                c.beginPath();
                c.arc(width / 2, height / 2, width / 2 - 2, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * value);
                c.stroke();
            }
        }

        Heading1 {
            objectName: "count"
            anchors.centerIn: parent
            visible: !circle.finished
            text: String(circle.count)
            baseSize: 15
            weight: 700
            color: circle.numberColor
            maxLines: 1
        }

        Icon {
            objectName: "check"
            anchors.centerIn: parent
            width: 18
            height: 18
            visible: circle.finished
            name: "check"
            color: circle.accent
        }

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.top
            width: 14
            height: 14
            radius: 7
            color: circle.accent

            Icon {
                anchors.centerIn: parent
                width: 12
                height: 12
                name: circle.badgeIcon
                color: AppTheme.background
            }
        }
    }
}
