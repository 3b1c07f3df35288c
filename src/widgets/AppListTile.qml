import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantrel.Widgets

// A settings row: icon, title and subtitle, and a switch that reports its new value.
Item {
    id: tile

    property string iconName
    property string title
    property string subtitle
    property bool checked: false

    signal toggled(bool value)

    implicitHeight: Math.max(56, layout.implicitHeight + 16)
    implicitWidth: 300

    RowLayout {
        id: layout

        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12

        Icon {
            name: tile.iconName
            color: AppTheme.foreground
            visible: tile.iconName.length > 0
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Heading1 {
                Layout.fillWidth: true
                text: tile.title
                baseSize: 20
                weight: 500
            }

            Heading1 {
                Layout.fillWidth: true
                text: tile.subtitle
                baseSize: 15
                weight: 300
                visible: tile.subtitle.length > 0
            }
        }

        Switch {
            Accessible.name: tile.title
            checked: tile.checked
            palette.highlight: AppTheme.primary
            onToggled: tile.toggled(checked)
        }
    }
}
