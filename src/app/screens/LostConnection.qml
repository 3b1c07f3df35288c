import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Shown when the current share stops answering: it offers to drop that peer; it does not
// try the peer again.
Column {
    id: sheet

    property bool busy: false

    objectName: "lostConnection"
    width: Sizes.vw(90, 400)
    spacing: 20

    Heading1 {
        objectName: "lostConnectionHeading"
        width: parent.width
        text: "Lost Connection to " + HomeFunctions.shownName(IndexProvider.currentShare.name || "") + "..."
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.Heading
    }

    AppButtonWithIcon {
        objectName: "lostConnectionDisconnect"
        maxWidth: Math.min(280, parent.width)
        label: "Disconnect"
        iconName: "cancel"
        backgroundColor: "#FF7066"
        foregroundColor: Qt.rgba(0, 0, 0, 0.87)
        loading: sheet.busy
        disabled: sheet.busy
        onClicked: {
            sheet.busy = true;
            HomeFunctions.removeFromShareGroup(IndexProvider.currentShare.ipAddress || "", empty => {
                    NavigationService.back();
                    if (empty)
                        NavigationService.backTo("IndexScreen");
                });
        }
    }
}
