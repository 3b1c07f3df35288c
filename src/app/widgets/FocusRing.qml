import QtQuick
import Vantrel.Widgets

// Where the keyboard is: a ring in the theme's accent around the control that has the focus,
// drawn a little outside it so that the page's colour lies between the two and the ring reads
// on any fill (a primary or a red button, a tinted row) in both looks. Every focusable control
// of the app shows its focus with this one ring.
Rectangle {
    // The control the ring goes round; its parent unless given.
    property Item target: parent
    property bool shown: target !== null && target.activeFocus
    // The control's own corner radius, which the ring follows.
    property real targetRadius: 10
    // How far outside the control the ring lies; a negative gap draws it inside (for rows in
    // a clipped list, whose edges would cut a ring outside them).
    property real gap: 3

    anchors.fill: target
    anchors.margins: -gap
    radius: Math.max(0, targetRadius + gap)
    color: "transparent"
    border.width: 2
    border.color: AppTheme.primary
    visible: shown
    z: 100
    Accessible.ignored: true
}
