import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// One download: done once the done list holds it, running while the progress names it,
// waiting otherwise. A finished one opens on a tap (in the app) or with its launch button
// (in another application).
TransferRow {
    id: row

    required property var record
    property var downloadsDone: []
    property var downloadProgress: ({})

    function sameDownload(a, b) {
        if (a.id !== undefined && b.id !== undefined)
            return a.id === b.id;
        return String(a.data) === String(b.data);
    }

    function iconFor(type) {
        switch (type) {
        case "video":
        case "image":
        case "audio":
        case "document":
            return type;
        }
        return "note";
    }

    // A file of a folder download is named by where it goes ("photos/a.jpg" is "a.jpg").
    readonly property string name: HomeFunctions.displayName(String(record.target || record.data || ""))
    readonly property string fileType: HomeFunctions.getFileType(name.split(".").pop())
    // A record of the queue says how it stands itself; looking it up in the done list (one
    // pass per row on every progress step) is for records that do not.
    readonly property bool hasState: record.state !== undefined
    readonly property var doneRecord: {
        if (hasState)
            return record.state === "done" || record.state === "failed" || record.state === "cancelled" ? record : null;
        for (let i = 0; i < downloadsDone.length; ++i) {
            if (sameDownload(downloadsDone[i], record))
                return downloadsDone[i];
        }
        return null;
    }
    readonly property string error: doneRecord && doneRecord.error ? String(doneRecord.error) : ""
    readonly property bool running: {
        if (hasState)
            return record.state === "running";
        if (doneRecord || downloadProgress.name === undefined)
            return false;
        if (downloadProgress.id !== undefined && record.id !== undefined)
            return downloadProgress.id === record.id;
        return String(downloadProgress.name) === name;
    }
    // Where it was saved: a file of the same name that was already there makes the download
    // take another name, and that is the file to open and measure.
    readonly property string savedName: doneRecord && doneRecord.file ? HomeFunctions.displayName(String(doneRecord.file)) : name
    // Measured once the download is done (and again only if it names another file), not on
    // every progress notification: a saved file that was since deleted is logged once.
    property string sizeText: ""
    readonly property string sizeKey: transferState === "done" ? savedName : ""
    readonly property var transferId: record.id

    objectName: "downloadRow"
    noun: "download"
    transferState: doneRecord ? (doneRecord.state === "cancelled" ? "cancelled" : error !== "" ? "failed" : "done") : running ? "running" : "waiting"
    percent: running && downloadProgress.progress !== undefined ? downloadProgress.progress : 0
    title: name
    typeIcon: iconFor(fileType)
    subtitle: {
        const parts = [];
        if (sizeText !== "")
            parts.push(sizeText);
        if (error !== "")
            parts.push(error);
        else if (running && record.retryIn !== undefined)
            parts.push("retrying in " + record.retryIn + " s");
        else if (running && downloadProgress.rateText)
            parts.push(String(downloadProgress.rateText));
        parts.push("from " + String(record.from || ""));
        return parts.join(" · ");
    }
    canLaunch: transferState === "done"
    canCancel: transferId !== undefined && (transferState === "waiting" || transferState === "running")
    canRetry: transferId !== undefined && (transferState === "failed" || transferState === "cancelled")
    onClicked: {
        if (transferState === "done")
            FileOpener.openSavedFile(savedName, fileType, true);
    }
    onSizeKeyChanged: sizeText = sizeKey === "" ? "" : TransferViews.savedFileSize(sizeKey)
    Component.onCompleted: sizeText = sizeKey === "" ? "" : TransferViews.savedFileSize(sizeKey)
    onLaunchRequested: FileOpener.openSavedFile(savedName, fileType, false)
    onCancelRequested: IndexProvider.cancelDownload(transferId)
    onRetryRequested: IndexProvider.retryDownload(transferId)
}
