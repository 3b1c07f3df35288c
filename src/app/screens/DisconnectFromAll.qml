import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The sheet behind this device's card: leave every share group at once. The landing screen
// comes at once; the peers are told meanwhile.
Column {
    width: Sizes.vw(90, 400)
    spacing: 20

    Heading1 {
        objectName: "disconnectAllHeading"
        width: parent.width
        text: "Disconnect from all share groups?"
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.Heading
    }

    AppButtonWithIcon {
        objectName: "disconnectAllButton"
        maxWidth: Math.min(280, parent.width)
        label: "Yes, Disconnect"
        iconName: "cancel"
        backgroundColor: AppTheme.destructive
        foregroundColor: "black"
        onClicked: {
            try {
                NavigationService.back();
                NavigationService.backTo("IndexScreen");
                HomeFunctions.disconnectAll();
            } catch (error) {
                HomeFunctions.newError(String(error), "disconnect from all sharegroups error", "home_top_pane > HomeTopPane() > build()");
            }
        }
    }
}
