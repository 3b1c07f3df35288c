import QtQuick
import QtQuick.Controls
import Vantrel.Widgets

// The base of the app's push controls. Enter and Return press it as Space does; a screen
// reader's press does what a click does, and nothing while it is disabled; the focus ring shows
// where the keyboard is. A mouse click leaves the focus where it was: a button that kept it
// unseen would repeat its action at the next Space (a folder download nobody asked for).
AbstractButton {
    id: control

    // The corner radius the focus ring follows.
    property real focusRadius: 10
    property alias focusRing: ring

    function activate() {
        if (control.enabled)
            control.clicked();
    }

    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    // A button out of sight (a selection's buttons outside selection mode, a retry for a
    // transfer that did not fail) is out of the accessibility tree too: whatever the tree holds
    // has its place on screen.
    Accessible.ignored: !visible
    Accessible.onPressAction: control.activate()
    Keys.onReturnPressed: control.activate()
    Keys.onEnterPressed: control.activate()

    FocusRing {
        id: ring

        targetRadius: control.focusRadius
    }
}
