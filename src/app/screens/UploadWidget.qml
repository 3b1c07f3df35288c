import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The files sent from here: how many are still to go, or a check once all have gone.
TransferCircle {
    id: widget

    property var uploads: IndexProvider.uploads
    property var uploadsDone: IndexProvider.uploadsDone
    property var uploadProgress: IndexProvider.uploadProgress

    objectName: "uploadWidget"
    visible: widget.uploads.length > 0
    count: widget.uploads.length - widget.uploadsDone.length
    finished: widget.uploads.length === widget.uploadsDone.length
    progress: widget.uploadProgress.progress === undefined ? 1 : widget.uploadProgress.progress / 100
    badgeIcon: "upload"
    accentOpacity: finished ? 1 : 0.8
    numberColor: AppTheme.foreground
    // The provider keeps the newest ended uploads; the older ones still count.
    readonly property int unlisted: Math.max(0, IndexProvider.uploadsEnded - IndexProvider.uploadsDone.length)
    label: "Uploaded Files: " + (widget.uploadsDone.length + unlisted) + " of " + (widget.uploads.length + unlisted)
    onClicked: NavigationService.showAppBottomSheet("AllFilesUploaded")
}
