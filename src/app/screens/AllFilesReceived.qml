import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Every file that peers have sent here.
TransferList {
    id: sheet

    property var receivedDone: IndexProvider.receivedDone

    objectName: "allFilesReceived"
    heading: "All Received Files"
    records: receivedDone
    row: Component {
        ReceivedRow {
            required property var modelData

            record: modelData
        }
    }
}
