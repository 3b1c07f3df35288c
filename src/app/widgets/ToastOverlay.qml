import QtQuick
import Vantrel.Widgets

// The toasts, above every screen and sheet and over them, never moving what lies below: the
// passing ones that `show` makes, and the share state's lasting messages (success, warning,
// error), each shown while its text is not empty. New toasts join those already showing at
// the bottom of the window, above an on-screen keyboard; none takes touches.
Item {
    id: overlay

    property string successMessage
    property string warningMessage
    property string errorMessage

    // A message that is not text shows as an empty toast.
    function show(message, isError) {
        toastComponent.createObject(column, {
                "text": typeof message === "string" ? message : "",
                "kind": isError === undefined || isError ? "error" : "success"
            });
    }

    // A notice: neither good nor bad news.
    function showPlain(text) {
        toastComponent.createObject(column, {
                "text": text,
                "kind": "info"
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
        anchors.bottomMargin: 24 + Sizes.keyboardHeight
        width: parent.width
        spacing: 8

        Toast {
            objectName: "successMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            lasting: true
            kind: "success"
            text: overlay.successMessage
            shown: text.length > 0
        }

        Toast {
            objectName: "warningMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            lasting: true
            kind: "info"
            text: overlay.warningMessage
            shown: text.length > 0
        }

        Toast {
            objectName: "errorMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            lasting: true
            kind: "error"
            text: overlay.errorMessage
            shown: text.length > 0
        }
    }
}
