import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The files peers sent here: their count, the progress of the one arriving, a check colour
// once all have arrived.
TransferCircle {
    id: widget

    // The provider's lists, unless a test gives its own.
    property var received: IndexProvider.received
    property var receivedDone: IndexProvider.receivedDone
    property var receiveProgress: IndexProvider.receiveProgress

    objectName: "receivedWidget"
    visible: widget.received.length > 0
    count: widget.received.length
    finished: widget.received.length === widget.receivedDone.length
    progress: widget.receiveProgress.progress === undefined ? 1 : widget.receiveProgress.progress / 100
    badgeIcon: "roundedDown"
    accentOpacity: finished ? 1 : 0.8
    tooltip: "Received Files: " + widget.received.length
    onClicked: NavigationService.showAppBottomSheet("AllFilesReceived")
}
