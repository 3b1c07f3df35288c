import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// Makes a folder in the folder the file pane shows on a peer.
Column {
    id: dialog

    property string name
    property string path
    property string ipAddress
    property var whenDone
    readonly property alias isLoading: folderState.isLoading

    objectName: "newFolderDialog"
    width: Sizes.vw(90, 600)
    spacing: 20
    // However the dialog goes, the pane hears of it.
    Component.onDestruction: {
        if (typeof whenDone === "function")
            whenDone(false);
    }

    NewFolderState {
        id: folderState

        ipAddress: dialog.ipAddress
        path: dialog.path
        whenDone: dialog.whenDone === undefined ? null : dialog.whenDone
        onCreated: NavigationService.back()
    }

    Flow {
        width: parent.width

        Heading1 {
            text: "Create a new folder in device: "
            baseSize: 20
        }

        Heading1 {
            objectName: "newFolderPeer"
            text: HomeFunctions.shownName(dialog.name)
            baseSize: 20
            color: AppTheme.primary
        }

        Heading1 {
            text: ", path: "
            baseSize: 20
        }

        Heading1 {
            objectName: "newFolderPath"
            text: HomeFunctions.shownName(HomeFunctions.folderLine(dialog.path))
            baseSize: 20
            color: AppTheme.primary
        }
    }

    Heading1 {
        width: parent.width
        text: "Enter Folder Name Below"
        baseSize: 40
        weight: 800
        Accessible.role: Accessible.Heading
    }

    TextField {
        id: field

        objectName: "folderNameField"
        width: Math.min(400, parent.width)
        focus: true
        color: AppTheme.foreground
        font.pixelSize: 18
        leftPadding: 14
        rightPadding: 14
        topPadding: 10
        bottomPadding: 10
        placeholderText: "folder name"
        placeholderTextColor: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
        Accessible.name: placeholderText
        Accessible.role: Accessible.EditableText
        Component.onCompleted: forceActiveFocus()
        // A submit while the request runs is ignored.
        onAccepted: folderState._createFolder(text)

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
        objectName: "createFolderButton"
        maxWidth: Math.min(280, parent.width)
        label: "Create Folder"
        iconName: "newFolder"
        loading: folderState.isLoading
        disabled: folderState.isLoading || field.text.length === 0
        onClicked: folderState._createFolder(field.text)
    }
}
