import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// The pill-shaped main button: icon and label, or a spinner while its action runs. A disabled
// button does nothing and is drawn lighter.
AppButton {
    id: button

    property string label
    property string iconName
    property color backgroundColor: AppTheme.primary
    property color foregroundColor: AppTheme.background
    property bool loading: false
    property bool disabled: false
    property real maxWidth: -1

    enabled: !disabled
    opacity: disabled ? 0.8 : 1
    implicitHeight: 50
    implicitWidth: maxWidth > 0 ? maxWidth : Math.max(50, row.implicitWidth + 40)
    focusRadius: height / 2
    Accessible.name: label

    background: Rectangle {
        radius: 30
        color: button.backgroundColor
        // A soft drop shade; the software renderer has no blur.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 3
            anchors.bottomMargin: -3
            radius: parent.radius
            color: Qt.rgba(0, 0, 0, 0.38 / 3)
        }
    }

    contentItem: Item {
        Row {
            id: row

            anchors.centerIn: parent
            spacing: 8
            visible: !button.loading

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                color: button.foregroundColor
                visible: button.iconName.length > 0
            }

            Heading1 {
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                baseSize: 20
                weight: 600
                color: button.foregroundColor
                maxLines: 1
                wrapMode: Text.NoWrap
                // The button says it: a screen reader reads it once.
                Accessible.ignored: true
            }
        }

        Icon {
            objectName: "spinner"
            anchors.centerIn: parent
            width: 25
            height: 25
            name: "spinner"
            color: button.foregroundColor
            visible: button.loading

            RotationAnimator on rotation  {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: button.loading
            }
        }
    }
}
