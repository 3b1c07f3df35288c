import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The upload dialog: where the files go, the drop-or-pick box, and the uploads to that folder
// of that peer, newest first, as they move.
Column {
    id: dialog

    property string name
    property string path
    property string ipAddress
    // The provider's lists, unless a test gives its own.
    property var uploads: IndexProvider.uploads
    property var uploadsDone: IndexProvider.uploadsDone
    property var uploadProgress: IndexProvider.uploadProgress
    property var currentShare: IndexProvider.currentShare
    readonly property var records: uploads.filter(record => record.path === dialog.path && record.ipAddress === dialog.currentShare.ipAddress).reverse()
    readonly property bool spaced: records.length > 5
    readonly property alias dropWidget: dropWidget
    readonly property alias rows: repeater
    readonly property string folderText: dialog.path === "" ? "/" : "/" + dialog.path.replace(/\\/g, "/")

    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
    }

    function queue(picked) {
        const failure = TransferViews.queueUpload(picked.path, dialog.ipAddress, dialog.name, dialog.path);
        if (failure === "")
            return;
        NavigationService.showAppToast("error processing file " + picked.name, true);
        HomeFunctions.newError(failure, "error processing file " + picked.name, "modals > FileUpload() > build()");
    }

    objectName: "fileUpload"
    width: Sizes.vw(90)
    spacing: 16

    Item {
        objectName: "spaceBefore"
        width: 1
        height: dialog.spaced ? Sizes.vh(20) : 0
        visible: dialog.spaced
    }

    // Four runs: the peer's name and the folder in the primary colour. Names come from peers,
    // so they are escaped before they join the styled text.
    Heading1 {
        objectName: "destination"
        width: parent.width
        textFormat: Text.StyledText
        text: "Upload files to device: <font color=\"" + AppTheme.primary + "\">" + dialog.escaped(HomeFunctions.shownName(dialog.name)) + "</font>, path: <font color=\"" + AppTheme.primary + "\">" + dialog.escaped(HomeFunctions.shownName(dialog.folderText)) + "</font>"
        baseSize: 22
        Accessible.role: Accessible.Heading
        Accessible.name: "Upload files to device: " + dialog.name + ", path: " + dialog.folderText
    }

    FileDropWidget {
        id: dropWidget

        anchors.horizontalCenter: parent.horizontalCenter
        onFile: picked => dialog.queue(picked)
        onFolder: picked => IndexProvider.uploadFolder(picked.path, dialog.ipAddress, dialog.name, dialog.path)
        onError: message => NavigationService.showAppToast(message, true)
    }

    AppButtonWithIcon {
        objectName: "pickFolderButton"
        anchors.horizontalCenter: parent.horizontalCenter
        label: "Select a folder"
        iconName: "folder"
        onClicked: dropWidget._pickFolder()
    }

    Repeater {
        id: repeater

        // Rows stay the same items while their records change.
        model: TransferRecordsModel {
            records: dialog.records
        }
        delegate: UploadRow {
            required property var modelData

            record: modelData
            uploadsDone: dialog.uploadsDone
            uploadProgress: dialog.uploadProgress
        }
    }

    Item {
        objectName: "spaceAfter"
        width: 1
        height: dialog.spaced ? Sizes.vh(20) : 0
        visible: dialog.spaced
    }
}
