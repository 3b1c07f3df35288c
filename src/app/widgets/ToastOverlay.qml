import QtQuick
import Vantrel.Widgets

// Toasts above every screen and sheet. New toasts join those already showing; none takes
// touches.
Item {
    id: overlay

    // A message that is not text shows as an empty box.
    function show(message, isError) {
        toastComponent.createObject(column, {
                "text": typeof message === "string" ? message : "",
                "isError": isError === undefined ? true : isError
            });
    }

    function showPlain(text) {
        toastComponent.createObject(plainColumn, {
                "text": text,
                "plain": true
            });
    }

    Component {
        id: toastComponent

        Toast {
            anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        }
    }

    Column {
        id: column

        objectName: "toasts"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30 + Sizes.keyboardHeight
        width: parent.width
        spacing: 8
    }

    Column {
        id: plainColumn

        objectName: "plainToasts"
        anchors.centerIn: parent
        width: parent.width
        spacing: 8
    }
}
