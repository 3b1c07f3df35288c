import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The code panel: the other PC's connection code first, then the verification code that PC
// shows. When a step could not be encrypted although it should be, the panel asks once whether
// to pair without encryption; the answer that has the focus, and Enter, is no.
Column {
    id: panel

    property alias panelState: codeState
    // A connection code chosen from the nearby devices: it fills the field and is sent at
    // once, so that the verification code is all that is left to type.
    property string presetCode

    width: Sizes.vw(80, 800)
    spacing: 20
    Component.onCompleted: {
        if (presetCode.length > 0) {
            field.text = presetCode;
            codeState.submit();
        }
    }

    CTPEnterCodeState {
        id: codeState

        // The field follows the state when the state clears it.
        onChanged: {
            if (field.text !== codeState.code)
                field.text = codeState.code;
        }
    }

    Flow {
        objectName: "heading"
        width: parent.width
        opacity: codeState.isKnocking || codeState.isConnecting ? 0.5 : 1

        Behavior on opacity  {
            NumberAnimation {
                duration: 400
            }
        }

        TextMetrics {
            id: headingMetrics

            font: headingText.font
            text: headingText.text
        }

        Heading1 {
            id: headingText

            objectName: "headingText"
            // Before the name it takes only the room it needs, so the name follows on its line.
            width: codeState.codeAccepted ? Math.min(headingMetrics.advanceWidth + 1, parent.width) : parent.width
            // The last two words stay together, so none is left alone on a line.
            text: codeState.codeAccepted ? "Enter Verification code for " : "Enter Other Desktop Connection Code\u00A0Below"
            baseSize: 40
            weight: 800
        }

        Heading1 {
            objectName: "peerName"
            visible: codeState.codeAccepted
            text: codeState.peerName
            baseSize: 40
            weight: 800
            color: AppTheme.primary
        }
    }

    TextField {
        id: field

        objectName: "codeField"
        visible: codeState.plainQuestion.length === 0
        width: Math.min(400, parent.width)
        focus: true
        color: AppTheme.foreground
        // Read by the spacing below; the font's own size there would make a binding loop.
        readonly property int digitSize: Math.round(30 * Sizes.vs(0.08, 0.9, 0.8))

        font.pixelSize: digitSize
        font.weight: 500
        // Wide gaps between the digits, narrowed so that ten digits fit a phone's width.
        font.letterSpacing: Math.max(2, Math.min(15, (width - leftPadding - rightPadding) / 10 - digitSize * 0.65))
        // A connection code has ten digits, a verification code four.
        placeholderText: codeState.codeAccepted ? "0000" : "0000000000"
        leftPadding: 16
        rightPadding: 16
        topPadding: 10
        bottomPadding: 10
        inputMethodHints: Qt.ImhDigitsOnly
        // Digits, and the gaps, dashes and dots a code is often copied with (the connection
        // code is shown in two groups): the panel reads the digits alone.
        validator: RegularExpressionValidator {
            regularExpression: /[0-9\s.,\/_-]*/
        }
        Accessible.role: Accessible.EditableText
        Accessible.name: codeState.codeAccepted ? "verification code" : "connection code"
        placeholderTextColor: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
        Component.onCompleted: forceActiveFocus()
        onTextChanged: codeState.code = text
        // Enter submits even while a step runs; each run acts on its own reply.
        onAccepted: codeState.submit()

        // A screen reader can type into it, not only read it.
        EditableTextAccess {
            target: field
        }

        background: Rectangle {
            radius: 10
            color: "transparent"
            border.color: AppTheme.foreground
            border.width: 1

            FocusRing {
                targetRadius: 10
                shown: field.activeFocus
            }
        }
    }

    AppButtonWithIcon {
        objectName: "mainButton"
        visible: codeState.plainQuestion.length === 0
        maxWidth: Math.min(280, parent.width)
        label: codeState.codeAccepted ? "Connect" : "Next"
        iconName: codeState.codeAccepted ? "checkbox" : "send"
        loading: codeState.isLoading
        disabled: codeState.isLoading || codeState.code.length === 0
        onClicked: codeState.submit()
    }

    Column {
        id: question

        objectName: "plainQuestion"
        width: parent.width
        spacing: 16
        visible: codeState.plainQuestion.length > 0
        onVisibleChanged: {
            if (visible)
                keepEncrypted.forceActiveFocus();
            else
                field.forceActiveFocus();
        }

        Heading1 {
            objectName: "plainQuestionText"
            width: parent.width
            text: codeState.plainQuestion
            baseSize: 20
            weight: 600
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        Flow {
            width: parent.width
            spacing: 16

            AppButtonWithIcon {
                id: keepEncrypted

                objectName: "dontPairButton"
                maxWidth: 280
                label: "Don't pair"
                iconName: "lock"
                focusPolicy: Qt.StrongFocus
                onClicked: codeState.answerPlain(false)
            }

            AppButtonWithIcon {
                objectName: "pairPlainButton"
                maxWidth: 340
                label: "Pair without encryption"
                iconName: "lockOpen"
                backgroundColor: AppTheme.destructive
                foregroundColor: "black"
                focusPolicy: Qt.StrongFocus
                onClicked: codeState.answerPlain(true)
            }
        }
    }
}
