import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Deletes files of the folder the file pane shows on a peer, after asking.
Column {
    id: dialog

    property string name
    property string ipAddress
    property var files: []
    property var whenDone
    readonly property alias isLoading: deleteState.isLoading

    objectName: "deleteFilesDialog"
    width: Sizes.vw(90, 600)
    spacing: 20
    Component.onCompleted: {
        if (files.length === 0)
            Qt.callLater(NavigationService.back);
    }
    Component.onDestruction: {
        if (typeof whenDone === "function")
            whenDone(false);
    }

    DeleteFilesState {
        id: deleteState

        ipAddress: dialog.ipAddress
        files: dialog.files
        whenDone: dialog.whenDone === undefined ? null : dialog.whenDone
        onDeleted: NavigationService.back()
    }

    Flow {
        objectName: "deleteQuestion"
        width: parent.width
        Accessible.role: Accessible.Heading
        Accessible.name: "Are you sure you want to delete: " + subject.text + " from: " + dialog.name

        // Wider than a phone's sheet: wraps within it rather than running past its edge.
        Heading1 {
            width: Math.min(implicitWidth, dialog.width)
            text: "Are you sure you want to delete: "
            baseSize: 30
            weight: 800
        }

        Heading1 {
            id: subject

            objectName: "deleteSubject"
            width: Math.min(implicitWidth, dialog.width)
            text: HomeFunctions.shownName(HomeFunctions.deleteSubject(dialog.files))
            baseSize: 30
            weight: 800
            color: AppTheme.primary
            wrapMode: Text.WrapAnywhere
        }

        Heading1 {
            text: " from: "
            baseSize: 30
            weight: 800
        }

        Heading1 {
            width: Math.min(implicitWidth, dialog.width)
            text: HomeFunctions.shownName(dialog.name)
            baseSize: 30
            weight: 800
            color: AppTheme.primary
        }
    }

    Heading1 {
        width: parent.width
        text: "This process can't be undone!"
        baseSize: 20
        weight: 500
        color: AppTheme.destructive
        opacity: 0.8
    }

    AppButtonWithIcon {
        objectName: "deletePermanentlyButton"
        maxWidth: Math.min(Sizes.vw(40, 300, 280), dialog.width)
        label: "Delete Permanently"
        iconName: "cancel"
        backgroundColor: AppTheme.destructive
        foregroundColor: "black"
        loading: deleteState.isLoading
        disabled: deleteState.isLoading
        onClicked: deleteState.deleteFiles()
    }
}
