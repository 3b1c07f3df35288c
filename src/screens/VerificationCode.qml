import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Shown on the called PC when another PC asks to pair: the code to type over there.
Column {
    property string name
    property string code
    property string text: name + " is trying to connect, use the verification code below..."

    width: Sizes.vw(80, 800)
    spacing: 20

    Heading1 {
        width: parent.width
        text: parent.text
        baseSize: 40
        weight: 800
    }

    Heading1 {
        objectName: "verificationCode"
        width: parent.width
        text: parent.code
        baseSize: 40
        weight: 800
    }

    AppButtonWithIcon {
        maxWidth: Math.min(280, parent.width)
        label: "Done"
        iconName: "check"
        backgroundColor: AppTheme.primary
        foregroundColor: AppTheme.background
        onClicked: NavigationService.back()
    }
}
