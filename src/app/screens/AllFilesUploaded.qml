import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Every upload to the current share, whatever its folder.
TransferList {
    id: sheet

    // The provider's lists, unless a test gives its own.
    property var uploads: IndexProvider.uploads
    property var uploadsDone: IndexProvider.uploadsDone
    property var uploadProgress: IndexProvider.uploadProgress
    property var currentShare: IndexProvider.currentShare

    objectName: "allFilesUploaded"
    heading: "All Uploaded Files"
    records: uploads.filter(record => record.ipAddress === sheet.currentShare.ipAddress)
    row: Component {
        UploadRow {
            required property var modelData

            record: modelData
            uploadsDone: sheet.uploadsDone
            uploadProgress: sheet.uploadProgress
            showPath: true
        }
    }
}
