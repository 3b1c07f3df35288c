import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// A round 40-unit icon button with a tooltip, which is also its accessible name.
AppButton {
    id: button

    property string iconName
    property color iconColor: AppTheme.foreground
    property string tooltip

    implicitWidth: 40
    implicitHeight: 40
    focusRadius: width / 2
    Accessible.name: tooltip
    // Shown on hover and while the keyboard is on it, so a keyboard user learns what an icon does.
    ToolTip.visible: (hovered || visualFocus) && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500

    background: Rectangle {
        radius: width / 2
        color: button.hovered || button.pressed ? Qt.rgba(button.iconColor.r, button.iconColor.g, button.iconColor.b, 0.12) : "transparent"
    }

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: 24
            height: 24
            name: button.iconName
            color: button.iconColor
        }
    }
}
