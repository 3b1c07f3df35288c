import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The first sheet of a PC-to-PC pairing: this PC's connection code, or the way to type the
// other PC's.
Column {
    // Without an address yet there is no code to show.
    readonly property string code: Device.connectionCode()

    width: Sizes.vw(80, 800)
    spacing: 16

    // The owner is here to pair: a pause of pairing after wrong codes ends now.
    Component.onCompleted: if (AppContext) AppContext.unlockPairing()

    Heading1 {
        width: parent.width
        text: "Enter the code below on the other Desktop..."
        baseSize: 30
        weight: 600
    }

    Heading1 {
        objectName: "connectionCode"
        width: parent.width
        text: parent.code.length > 0 ? parent.code : "no wifi connection..."
        baseSize: 40
        weight: 800
        color: parent.code.length > 0 ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.8) : "#922424"
    }

    Heading1 {
        width: parent.width
        text: "or..."
        baseSize: 30
        weight: 600
    }

    AppButtonWithIcon {
        objectName: "enterCodeButton"
        maxWidth: Math.min(280, parent.width)
        label: "Enter Code"
        iconName: "pin"
        onClicked: NavigationService.showAppBottomSheet("CTPEnterCode")
    }
}
