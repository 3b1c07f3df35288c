import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The names of the files of one transfer list: "downloads", "uploads" or "received".
Column {
    id: sheet

    property string kind: "downloads"
    readonly property var records: kind === "uploads" ? IndexProvider.uploads : kind === "received" ? IndexProvider.received : IndexProvider.downloads
    readonly property var done: kind === "uploads" ? IndexProvider.uploadsDone : kind === "received" ? IndexProvider.receivedDone : IndexProvider.downloadsDone

    function nameOf(record) {
        if (record.fileName !== undefined)
            return String(record.fileName);
        if (record.file !== undefined)
            return HomeFunctions.displayName(String(record.file));
        return HomeFunctions.displayName(String(record.data || ""));
    }

    width: Sizes.vw(90, 600)
    spacing: 12

    Heading1 {
        width: parent.width
        text: sheet.kind === "uploads" ? "Uploaded Files" : sheet.kind === "received" ? "Received Files" : "Downloaded Files"
        baseSize: 30
        weight: 700
        Accessible.role: Accessible.Heading
    }

    ListView {
        objectName: "transferNames"
        width: parent.width
        height: Math.min(contentHeight, Sizes.vh(70))
        clip: true
        model: sheet.records
        Accessible.role: Accessible.List
        Accessible.name: "Files"
        ScrollBar.vertical: ScrollBar {
        }

        delegate: Heading1 {
            required property var modelData
            required property int index

            width: ListView.view.width
            padding: 6
            text: sheet.nameOf(modelData) + (index < sheet.done.length ? "  ✓" : "")
            baseSize: 18
            maxLines: 2
            Accessible.role: Accessible.ListItem
        }
    }
}
