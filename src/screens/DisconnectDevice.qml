import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The sheet of a long-pressed peer chip: leave that one peer.
Column {
    id: sheet

    property var peer: ({})
    property bool busy: false

    width: Sizes.vw(90, 400)
    spacing: 20

    Heading1 {
        objectName: "disconnectDeviceHeading"
        width: parent.width
        text: "Disconnect " + (sheet.peer.name || "") + "?"
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.Heading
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
