pragma Singleton
import QtQml

// The size functions of every view, in logical units of the window. The root view keeps
// width and height on its window; bindings that call these functions follow it.
QtObject {
    property real width: 1000
    property real height: 600
    // How far an on-screen keyboard covers the window from below; the views that hold a text
    // field or a toast lift themselves by this much so that nothing hides behind the keys.
    property real keyboardHeight: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0

    function bounded(value, max, min) {
        if (min !== undefined && min !== null && value < min)
            value = min;
        if (max !== undefined && max !== null && value > max)
            value = max;
        return value;
    }

    function vw(percent, max, min) {
        return bounded(width * percent / 100, max, min);
    }

    function vh(percent) {
        return height * percent / 100;
    }

    function vs(factor, max, min) {
        return bounded((width + height) / 2 * factor / 100, max, min);
    }

    function isSmall() {
        return vw(100) <= 600;
    }
}
