import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Every download, from any peer; the finished ones open from here.
TransferList {
    id: sheet

    property var downloads: IndexProvider.downloads
    property var downloadsDone: IndexProvider.downloadsDone
    property var downloadProgress: IndexProvider.downloadProgress

    objectName: "allFilesDownloaded"
    heading: "All Downloaded Files"
    records: downloads
    row: Component {
        DownloadRow {
            required property var modelData

            record: modelData
            downloadsDone: sheet.downloadsDone
            downloadProgress: sheet.downloadProgress
        }
    }
}
