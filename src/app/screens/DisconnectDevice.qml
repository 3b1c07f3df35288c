import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The sheet of a long-pressed peer chip: whether the connection to that peer is encrypted
// (with the code both users can compare), and leaving that one peer.
Column {
    id: sheet

    property var peer: ({})
    property bool busy: false
    readonly property bool encrypted: peer.encrypted === true
    readonly property string securityCode: encrypted && peer.securityCode ? peer.securityCode : ""

    width: Sizes.vw(90, 400)
    spacing: 20

    Heading1 {
        objectName: "disconnectDeviceHeading"
        width: parent.width
        text: "Disconnect " + HomeFunctions.shownName(sheet.peer.name || "") + "?"
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.Heading
    }

    Row {
        objectName: "peerSecurity"
        width: parent.width
        spacing: 12

        Icon {
            width: 28
            height: 28
            name: sheet.encrypted ? "lock" : "lockOpen"
            color: sheet.encrypted ? AppTheme.foreground : AppTheme.destructive
        }

        Column {
            width: parent.width - 40
            spacing: 4

            Heading1 {
                objectName: "securityCodeLabel"
                visible: sheet.securityCode !== ""
                width: parent.width
                text: "Security code"
                baseSize: 16
                weight: 600
                // The code below says its label itself: a screen reader reads it once.
                Accessible.ignored: true
            }

            Heading1 {
                objectName: "securityCode"
                visible: sheet.securityCode !== ""
                width: parent.width
                text: sheet.securityCode
                baseSize: 32
                weight: 700
                font.family: "monospace"
                // Not the sheet's heading, whatever its size: read with its label.
                Accessible.role: Accessible.StaticText
                Accessible.name: "Security code " + sheet.securityCode
            }

            Heading1 {
                objectName: "securityNote"
                width: parent.width
                text: sheet.encrypted ? (sheet.securityCode !== "" ? "The connection is encrypted. Compare this code with the one " + HomeFunctions.shownName(sheet.peer.name || "the other device") + " shows: when both show the same code, no one sits between your devices." : "The connection is encrypted.") : "The connection to " + HomeFunctions.shownName(sheet.peer.name || "this device") + " is not encrypted: others on this network can read what you share with it."
                baseSize: 15
                weight: 400
            }
        }
    }

    AppButtonWithIcon {
        objectName: "disconnectDeviceButton"
        maxWidth: Math.min(280, parent.width)
        label: "Yes Disconnect"
        iconName: "cancel"
        backgroundColor: "#FF7066"
        foregroundColor: "black"
        loading: sheet.busy
        disabled: sheet.busy
        onClicked: {
            sheet.busy = true;
            HomeFunctions.removeFromShareGroup(sheet.peer.ipAddress, empty => {
                    if (empty)
                        NavigationService.backTo("IndexScreen");
                    else
                        NavigationService.back();
                    if (sheet)
                        sheet.busy = false;
                });
        }
    }
}
