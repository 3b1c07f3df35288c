import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Shown on the called PC when another PC asks to pair: the code to type over there, or the way
// to refuse it. A declined code stops working (the other PC is told as for a wrong code) and
// that PC's next knocks wait as after wrong codes.
Column {
    id: sheet

    property string name
    property string code
    property string ipAddress
    property string text: name + " is trying to connect, use the verification code below..."

    width: Sizes.vw(80, 800)
    spacing: 20

    Heading1 {
        width: parent.width
        text: parent.text
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Heading1 {
        objectName: "verificationCode"
        width: parent.width
        text: parent.code
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.StaticText
        Accessible.name: "verification code " + text.split("").join(" ")
    }

    Row {
        spacing: 16

        AppButtonWithIcon {
            objectName: "doneButton"
            maxWidth: Math.min(280, sheet.width / 2 - 8)
            label: "Done"
            iconName: "check"
            backgroundColor: AppTheme.primary
            foregroundColor: AppTheme.background
            focusPolicy: Qt.StrongFocus
            onClicked: NavigationService.back()
        }

        AppButtonWithIcon {
            objectName: "declineButton"
            maxWidth: Math.min(280, sheet.width / 2 - 8)
            label: "Decline"
            iconName: "cancel"
            backgroundColor: AppTheme.destructive
            foregroundColor: "black"
            visible: sheet.ipAddress.length > 0
            focusPolicy: Qt.StrongFocus
            Accessible.name: "Decline " + sheet.name + "'s request to pair"
            Accessible.description: "The code stops working and " + sheet.name + " has to wait before asking again"
            onClicked: {
                Device.declinePairing(sheet.ipAddress);
                NavigationService.back();
            }
        }
    }
}
