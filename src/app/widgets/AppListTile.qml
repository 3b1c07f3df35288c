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

    // The switch shows what `checked` holds, not its own flip: a value the owner could not
    // keep (a setting that could not be stored) springs back.
    function _report(value) {
        tile.toggled(value);
        tileSwitch.checked = Qt.binding(() => tile.checked);
    }

    function _flip() {
        tileSwitch.toggle();
        tile._report(tileSwitch.checked);
    }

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
            id: tileSwitch

            Accessible.name: tile.title
            checked: tile.checked
            palette.highlight: AppTheme.primary
            onToggled: tile._report(checked)
            objectName: "tileSwitch"
            Accessible.description: tile.subtitle
            // A screen reader's press, Enter and Return flip the switch as a click (or Space) does;
            // a click leaves the focus where it was, as the app's buttons do.
            focusPolicy: Qt.TabFocus
            Accessible.onPressAction: tile._flip()
            Keys.onReturnPressed: tile._flip()
            Keys.onEnterPressed: tile._flip()

            // A finger-sized switch in the theme's colours: the style's own is a thin 40 x 16
            // bar that reads as a slider on a phone.
            indicator: Rectangle {
                implicitWidth: 52
                implicitHeight: 30
                x: tileSwitch.leftPadding
                y: (tileSwitch.height - height) / 2
                radius: height / 2
                color: tileSwitch.checked ? AppTheme.primary : Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.18)

                FocusRing {
                    target: parent
                    targetRadius: parent.radius
                    shown: tileSwitch.activeFocus
                }

                Rectangle {
                    width: 24
                    height: 24
                    radius: 12
                    y: 3
                    x: tileSwitch.checked ? parent.width - width - 3 : 3
                    color: "white"
                    border.color: Qt.rgba(0, 0, 0, 0.15)

                    Behavior on x  {
                        NumberAnimation {
                            duration: 120
                        }
                    }
                }
            }
        }
    }
}
