import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The downloads: a bar with the file arriving and where from, or on a small screen that has
// other indicators to show, a circle like theirs. It appears with the first progress report
// and then stays.
Item {
    id: widget

    // The provider's lists, unless a test gives its own.
    property var downloads: IndexProvider.downloads
    property var downloadsDone: IndexProvider.downloadsDone
    property var receivedDone: IndexProvider.receivedDone
    property var uploads: IndexProvider.uploads
    property var progressRecord: IndexProvider.downloadProgress
    readonly property bool hasProgress: progressRecord.progress !== undefined
    // The ended downloads, counting those the provider no longer lists (it keeps the newest).
    readonly property int endedCount: widget.downloadsDone.length + Math.max(0, IndexProvider.downloadsEnded - IndexProvider.downloadsDone.length)
    readonly property bool finished: widget.downloads.length === widget.downloadsDone.length
    readonly property bool compact: Sizes.isSmall() && (widget.receivedDone.length > 0 || widget.uploads.length > 0)
    readonly property real progress: hasProgress ? progressRecord.progress / 100 : 1
    // Speed and time left once the transfer has measured them, "" before.
    readonly property string rateText: progressRecord.rateText ? String(progressRecord.rateText) : ""
    readonly property string fromText: "from: " + HomeFunctions.shownName(progressRecord.from || "")
    readonly property string displayName: HomeFunctions.progressName(HomeFunctions.shownName(progressRecord.name === undefined ? "" : String(progressRecord.name)))
    property real maxWidth: 300

    function openList() {
        NavigationService.showAppBottomSheet("AllFilesDownloaded");
    }

    objectName: "progressWidget"
    visible: hasProgress
    implicitWidth: compact ? 40 : bar.width
    implicitHeight: 40

    TransferCircle {
        objectName: "progressCircle"
        visible: widget.compact
        count: widget.downloads.length - widget.downloadsDone.length
        finished: widget.finished
        progress: widget.progress
        badgeIcon: "download"
        tooltip: "Downloaded Files: " + widget.endedCount
        onClicked: widget.openList()
    }

    AppButton {
        id: bar

        objectName: "progressBar"
        visible: !widget.compact
        width: Math.min(widget.maxWidth, Sizes.isSmall() ? 160 : 300)
        height: 40
        focusRadius: 8
        Accessible.name: widget.displayName + " " + (widget.hasProgress ? widget.progressRecord.progress : 0) + "%, " + (widget.rateText !== "" ? widget.rateText + ", " : "") + widget.fromText
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: "Downloaded Files: " + widget.endedCount
        ToolTip.delay: 500
        onClicked: widget.openList()

        background: Rectangle {
            radius: 8
            clip: true
            color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.12)

            Rectangle {
                width: parent.width * widget.progress
                height: parent.height
                radius: 8
                color: Qt.rgba(AppTheme.success.r, AppTheme.success.g, AppTheme.success.b, 0.55)
            }
        }

        contentItem: Column {
            leftPadding: 8
            rightPadding: 8
            topPadding: 2

            Heading1 {
                objectName: "progressName"
                width: bar.width - 16
                text: widget.displayName + " " + (widget.hasProgress ? widget.progressRecord.progress : 0) + "%"
                baseSize: 20
                weight: 500
                maxLines: 1
                wrapMode: Text.NoWrap
            }

            // The rate first, so that a narrow bar cuts the sender's name rather than it.
            Heading1 {
                objectName: "progressDetail"
                width: bar.width - 16
                text: (widget.rateText !== "" ? widget.rateText + " · " : "") + widget.fromText
                baseSize: 15
                maxLines: 1
                wrapMode: Text.NoWrap
            }
        }
    }
}
