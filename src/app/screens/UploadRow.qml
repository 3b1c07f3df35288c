import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// One upload: done once the done list holds it, running while the progress names its file,
// waiting otherwise. An ended upload with an error failed (or was cancelled).
TransferRow {
    id: row

    required property var record
    property var uploadsDone: []
    property var uploadProgress: ({})
    // "All Uploaded Files" names the folder too; the dialog of one folder needs not.
    property bool showPath: false

    // Records are copies for display, so one upload is known by its number, or by its file
    // where no number is given.
    function sameUpload(a, b) {
        if (a.id !== undefined && b.id !== undefined)
            return a.id === b.id;
        return String(a.file) === String(b.file);
    }

    // A record of the queue says how it stands itself; looking it up in the done list (one
    // pass per row on every progress step) is for records that do not.
    readonly property bool hasState: record.state !== undefined
    readonly property var doneRecord: {
        if (hasState)
            return record.state === "done" || record.state === "failed" || record.state === "cancelled" ? record : null;
        for (let i = 0; i < uploadsDone.length; ++i) {
            if (sameUpload(uploadsDone[i], record))
                return uploadsDone[i];
        }
        return null;
    }
    readonly property string error: doneRecord && doneRecord.error ? String(doneRecord.error) : ""
    readonly property bool running: hasState ? record.state === "running" : !doneRecord && uploadProgress.file !== undefined && sameUpload(uploadProgress, record)
    readonly property var transferId: record.id

    objectName: "uploadRow"
    noun: "upload"
    transferState: doneRecord ? (doneRecord.state === "cancelled" ? "cancelled" : error !== "" ? "failed" : "done") : running ? "running" : "waiting"
    percent: running && uploadProgress.progress !== undefined ? uploadProgress.progress : 0
    title: HomeFunctions.displayName(String(record.file || ""))
    subtitle: {
        const parts = [];
        if (showPath && String(record.path || "") !== "")
            parts.push(String(record.path || ""));
        if (error !== "")
            parts.push(error);
        else if (running && record.retryIn !== undefined)
            parts.push("retrying in " + record.retryIn + " s");
        else if (running && uploadProgress.rateText)
            parts.push(String(uploadProgress.rateText));
        return parts.join(" · ");
    }
    canCancel: transferId !== undefined && (transferState === "waiting" || transferState === "running")
    canRetry: transferId !== undefined && (transferState === "failed" || transferState === "cancelled")
    onCancelRequested: IndexProvider.cancelUpload(transferId)
    onRetryRequested: IndexProvider.retryUpload(transferId)
}
