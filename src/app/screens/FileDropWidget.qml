import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Vantrel.Widgets
import Vantrel.Screens

// The drop-or-pick box of the upload dialog: a click or tap opens the system's file picker, and files
// dropped from the desktop anywhere on the window are taken while the box exists (that is,
// while the upload dialog is open). Each file is handed over by its path through `file`, and
// each folder through `folder` (its whole tree goes), in the order picked or dropped.
AppButton {
    id: box

    // What the box says: desktops are clicked, phones are tapped.
    readonly property string prompt: "drag files here or " + (Device.isDesktop ? "click" : "tap") + " to select files"
    // The picker: the system's file dialog, or a stand-in with open(), selectedFiles and the
    // accepted and rejected signals.
    property var picker: fileDialog

    // `picked` holds "name", "path" (absolute, on this device) and "size" (bytes).
    signal file(var picked)
    // `picked` holds "name" and "path" of a folder.
    signal folder(var picked)
    signal error(string message)

    function _pickFiles() {
        try {
            if (!box.picker)
                throw new Error("no file picker");
            box.picker.open();
        } catch (e) {
            box.error("unable to load file picker");
        }
    }

    // One path after the other, in the given order.
    function _take(urls) {
        for (let i = 0; i < urls.length; ++i) {
            const facts = TransferViews.fileFacts(urls[i]);
            if (facts.path === "")
                continue;
            if (facts.isFolder) {
                box.folder({
                        "name": facts.name,
                        "path": facts.path
                    });
                continue;
            }
            box.file({
                    "name": facts.name,
                    "path": facts.path,
                    "size": facts.size
                });
        }
    }

    objectName: "fileDropWidget"
    width: Math.min(400, Sizes.vw(90))
    height: Sizes.vh(30)
    hoverEnabled: true
    focusRadius: 16
    Accessible.name: prompt
    onClicked: box._pickFiles()

    background: Rectangle {
        radius: 16
        border.width: 2
        border.color: drop.containsDrag || box.hovered ? AppTheme.primary : Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.5)
        color: drop.containsDrag ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.08) : "transparent"
    }

    contentItem: Column {
        spacing: 12
        topPadding: Math.max(0, (box.height - implicitHeight) / 2)

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(64, box.height / 3)
            height: width
            name: "plus"
            color: AppTheme.primary
        }

        Heading1 {
            width: box.width - 24
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            text: box.prompt
            baseSize: 18
            Accessible.ignored: true
        }
    }

    // Drops anywhere on the window: the area lies over everything, sheets included, and
    // takes only drags that carry files, so taps and clicks pass through to the controls.
    DropArea {
        id: drop

        objectName: "fileDropArea"
        parent: box.Overlay.overlay ? box.Overlay.overlay : box
        anchors.fill: parent
        z: 1000000
        onEntered: drag => {
            if (drag.hasUrls)
                drag.accept(Qt.CopyAction);
            else
                drag.accepted = false;
        }
        onDropped: dropEvent => {
            if (!dropEvent.hasUrls)
                return;
            dropEvent.accept(Qt.CopyAction);
            box._take(dropEvent.urls);
        }
    }

    // Folders come from a picker of their own: a file picker cannot choose one.
    function _pickFolder() {
        try {
            folderDialog.open();
        } catch (e) {
            box.error("unable to load file picker");
        }
    }

    FolderDialog {
        id: folderDialog

        title: "Select a folder"
        parentWindow: box.Window.window
        onAccepted: box._take([selectedFolder])
    }

    FileDialog {
        id: fileDialog

        title: "Select files"
        fileMode: FileDialog.OpenFiles
        parentWindow: box.Window.window
        onAccepted: box._take(selectedFiles)
    }

    // A stand-in picker reports the same way.
    Connections {
        function onAccepted() {
            box._take(box.picker.selectedFiles);
        }

        target: box.picker === fileDialog ? null : box.picker
        ignoreUnknownSignals: true
    }
}
