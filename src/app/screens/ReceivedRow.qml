import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// One file a peer sent here: where it went and who sent it.
TransferRow {
    required property var record

    objectName: "receivedRow"
    transferState: "done"
    title: String(record.fileName || "")
    subtitle: String(record.path || "") + " · from " + String(record.deviceName || "")
    // Received files only ever show as arrived, in a softer shade of success.
    stateColor: Qt.rgba(AppTheme.success.r, AppTheme.success.g, AppTheme.success.b, 0.8)
}
