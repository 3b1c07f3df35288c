import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The remote file browser: one folder of the current share under a bar of navigation and
// actions. Keys as in a desktop file browser: Enter opens the focused tile, Backspace goes to
// the previous folder, Ctrl+A selects every file, Escape ends the selection, F5 reloads.
FocusScope {
    id: pane

    // The address of the peer whose files are shown.
    property string path
    readonly property alias paneState: paneState
    readonly property var share: IndexProvider.currentShare
    readonly property bool allowDelete: share.allowDelete === true
    readonly property alias list: tiles

    function iconFor(fileType) {
        switch (fileType) {
        case "video":
        case "image":
        case "audio":
        case "document":
        case "folder":
            return fileType;
        }
        return "note";
    }

    // Videos and images open in the built-in player and viewer; other types say so.
    function openFile(data) {
        FileOpener.openFileInApp(data, FileOpener.fileType(data));
    }

    // Fetched whole into this user's own folder of copies, then handed to the system's application.
    function openNetworkFile(url, name) {
        FileOpener.openNetworkFile(url, name);
    }

    function tap(row) {
        if (paneState.selectionMode) {
            paneState._trySelect(row);
            return;
        }
        const entry = paneState.entryAt(row);
        if (entry.isFile)
            openFile(entry.data);
        else
            paneState.open(row);
    }

    function deleteSelected() {
        NavigationService.showAppBottomSheet("DeleteFiles", {
                "files": paneState.selectedEntries(),
                "name": share.name,
                "ipAddress": share.ipAddress,
                "whenDone": function (deleted) {
                    // Closing the dialog without deleting still ends the selection.
                    paneState.cancelSelection();
                    paneState.reload();
                }
            });
    }

    function deleteOne(row) {
        NavigationService.showAppBottomSheet("DeleteFiles", {
                "files": [paneState.entryAt(row)],
                "name": share.name,
                "ipAddress": share.ipAddress,
                "whenDone": function (deleted) {
                    if (deleted)
                        paneState.reload();
                }
            });
    }

    function newFolder() {
        NavigationService.showAppBottomSheet("NewFolder", {
                "name": share.name,
                "path": paneState.currentFolder,
                "ipAddress": share.ipAddress,
                "whenDone": function (created) {
                    if (created)
                        paneState.reload();
                }
            });
    }

    function upload() {
        NavigationService.showAppBottomSheet("FileUpload", {
                "name": share.name,
                "path": paneState.currentFolder,
                "ipAddress": share.ipAddress
            });
    }

    objectName: "fileSystemPane"
    Accessible.role: Accessible.Pane
    Accessible.name: "File System"
    Component.onCompleted: paneState.mounted = true
    Component.onDestruction: paneState.mounted = false

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Backspace && paneState.history.length > 0 && !paneState.selectionMode) {
            paneState.previous();
            event.accepted = true;
        } else if (event.key === Qt.Key_A && (event.modifiers & Qt.ControlModifier)) {
            if (!paneState.allSelected || paneState.fileCount === 0)
                paneState.selectAll();
            event.accepted = true;
        } else if (event.key === Qt.Key_Escape && paneState.selectionMode) {
            paneState.cancelSelection();
            event.accepted = true;
        } else if (event.key === Qt.Key_F5) {
            paneState.reload();
            event.accepted = true;
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && tiles.currentIndex >= 0) {
            pane.tap(tiles.currentIndex);
            event.accepted = true;
        }
    }

    FileSystemPaneState {
        id: paneState

        path: pane.path
        onListed: {
            tiles.positionViewAtBeginning();
            tiles.currentIndex = -1;
            pathFlick.contentX = Math.max(0, pathFlick.contentWidth - pathFlick.width);
        }
    }

    Rectangle {
        id: bar

        objectName: "fileBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 48
        color: "transparent"
        Accessible.role: Accessible.ToolBar
        Accessible.name: "File actions"

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.12)
        }

        Row {
            id: leftButtons

            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            AppIconButton {
                objectName: "previousButton"
                visible: !paneState.selectionMode && paneState.history.length > 0
                iconName: "back"
                tooltip: "previous"
                onClicked: paneState.previous()
            }

            AppIconButton {
                objectName: "homeButton"
                visible: !paneState.selectionMode && paneState.history.length > 0
                iconName: "home"
                tooltip: "home | root"
                onClicked: paneState.home()
            }

            AppIconButton {
                objectName: "cancelSelectionButton"
                visible: paneState.selectionMode
                iconName: "close"
                tooltip: "Cancel selection"
                onClicked: paneState.cancelSelection()
            }

            AppIconButton {
                objectName: "selectAllButton"
                visible: paneState.selectionMode
                iconName: paneState.allSelected ? "checkbox" : "selectAll"
                iconColor: paneState.allSelected ? AppTheme.primary : AppTheme.foreground
                tooltip: (paneState.allSelected ? "Un-select" : "Select") + " all"
                onClicked: paneState.selectAll()
            }
        }

        Rectangle {
            anchors.left: leftButtons.right
            anchors.leftMargin: 6
            anchors.right: rightButtons.left
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            height: 32
            radius: 8
            color: Qt.rgba(0, 0, 0, AppTheme.dark ? 0.6 : 0.75)

            Flickable {
                id: pathFlick

                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                contentWidth: pathText.implicitWidth
                contentHeight: height
                clip: true
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds

                Heading1 {
                    id: pathText

                    objectName: "pathLine"
                    height: pathFlick.height
                    verticalAlignment: Text.AlignVCenter
                    text: paneState.pathLine
                    baseSize: 16
                    weight: 500
                    color: "#ECECEC"
                    wrapMode: Text.NoWrap
                    maxLines: 1
                    elide: Text.ElideNone
                }
            }
        }

        Row {
            id: rightButtons

            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            AppIconButton {
                objectName: "downloadFilesButton"
                visible: paneState.selectionMode
                iconName: "download"
                tooltip: "Download Files"
                onClicked: paneState.downloadSelected()
            }

            AppIconButton {
                objectName: "deleteFilesButton"
                visible: paneState.selectionMode && pane.allowDelete
                iconName: "trash"
                iconColor: AppTheme.destructive
                tooltip: "Delete Files"
                onClicked: pane.deleteSelected()
            }

            AppIconButton {
                objectName: "uploadButton"
                visible: !paneState.selectionMode
                iconName: "upload"
                tooltip: "upload file"
                onClicked: pane.upload()
            }

            AppIconButton {
                objectName: "newFolderButton"
                visible: !paneState.selectionMode
                iconName: "newFolder"
                tooltip: "new folder"
                onClicked: pane.newFolder()
            }
        }
    }

    // The folders being read for download, each a row with how far it got and a button that
    // stops it; once a walk has ended the message strips say how it went.
    Column {
        id: walks

        objectName: "folderWalks"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom

        Repeater {
            // Rows stay the same items while their counts change.
            model: TransferRecordsModel {
                records: IndexProvider.folderWalks.filter(walk => walk.state === "running")
            }
            delegate: TransferRow {
                required property var modelData

                objectName: "folderWalkRow"
                width: walks.width
                noun: "folder download"
                title: String(modelData.name)
                transferState: "running"
                indeterminate: true
                subtitle: "reading: " + modelData.folders + " folders listed, " + modelData.files + " files found · from " + String(modelData.from || "")
                canCancel: true
                onCancelRequested: IndexProvider.cancelFolderWalk(modelData.id)
            }
        }
    }

    ListView {
        id: tiles

        objectName: "tiles"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: walks.bottom
        anchors.bottom: parent.bottom
        anchors.topMargin: 4
        clip: true
        focus: true
        model: paneState
        currentIndex: -1
        keyNavigationEnabled: true
        // Tiles are made only for what is in view (and a little more), so a folder of many
        // thousand entries opens and scrolls at once.
        // Pooled delegates are not reused: with Qt 6.4 a pooled tile crashed the window's
        // teardown after a folder change.
        cacheBuffer: 400
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: "Files in " + paneState.pathLine
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AsNeeded
        }
        highlightMoveDuration: 0
        highlight: Rectangle {
            color: "transparent"
            radius: 8
            border.width: tiles.activeFocus ? 2 : 0
            border.color: AppTheme.primary
        }

        delegate: Item {
            id: tile

            required property int index
            required property string name
            required property string entryPath
            required property bool isFile
            required property string fileType
            required property bool selected
            // In selection mode only files show.
            readonly property bool shown: isFile || !paneState.selectionMode

            objectName: "tile"
            width: tiles.width
            height: shown ? 64 : 0
            visible: shown
            Accessible.role: Accessible.ListItem
            Accessible.name: HomeFunctions.shownName(name)
            Accessible.description: isFile ? fileType + " file" : "folder"
            Accessible.selectable: isFile
            Accessible.selected: selected
            Accessible.onPressAction: pane.tap(index)

            Rectangle {
                anchors.fill: parent
                anchors.margins: 2
                radius: 8
                color: tile.selected ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.08) : (area.containsMouse ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.04) : "transparent")
            }

            MouseArea {
                id: area

                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: mouse => {
                    tiles.currentIndex = tile.index;
                    tiles.forceActiveFocus();
                    if (mouse.button === Qt.LeftButton)
                        pane.tap(tile.index);
                }
                onReleased: mouse => {
                    if (mouse.button === Qt.RightButton)
                        paneState._trySelect(tile.index);
                }
                onPressAndHold: mouse => {
                    if (mouse.button === Qt.LeftButton)
                        paneState._trySelect(tile.index);
                }
            }

            Rectangle {
                id: iconBox

                anchors.left: parent.left
                anchors.leftMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                width: 50
                height: 50
                radius: 10
                color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.08)

                Icon {
                    anchors.centerIn: parent
                    name: pane.iconFor(tile.fileType)
                    color: AppTheme.foreground
                }
            }

            Heading1 {
                anchors.left: iconBox.right
                anchors.leftMargin: 12
                anchors.right: controls.left
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                objectName: "tileName"
                // A peer's file name: it must neither read backwards nor hide.
                text: HomeFunctions.shownName(tile.name)
                baseSize: 17
                weight: 500
                maxLines: 2
                wrapMode: Text.WrapAnywhere
            }

            Row {
                id: controls

                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                width: 100
                layoutDirection: Qt.RightToLeft
                spacing: 4

                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !tile.isFile
                    name: "forward"
                    color: AppTheme.foreground
                    Accessible.ignored: true
                }

                // A whole folder, its sub-folders too, into the data folder.
                AppIconButton {
                    objectName: "downloadFolderButton"
                    visible: !tile.isFile
                    iconName: "download"
                    tooltip: "Download folder"
                    onClicked: IndexProvider.downloadFolder(tile.entryPath)
                }

                AppIconButton {
                    objectName: "moreButton"
                    visible: tile.isFile && pane.allowDelete
                    iconName: "more"
                    tooltip: "more"
                    onClicked: {
                        const point = mapToItem(pane, width / 2, height / 2);
                        fileMenu.row = tile.index;
                        fileMenu.x = point.x - 130;
                        fileMenu.y = point.y;
                        fileMenu.open();
                    }
                }

                AppIconButton {
                    objectName: "openWithButton"
                    visible: tile.isFile && !pane.allowDelete
                    iconName: "launch"
                    tooltip: "open with other app"
                    onClicked: pane.openNetworkFile(HomeFunctions.fileUrl(tile.entryPath), tile.name)
                }

                AppIconButton {
                    objectName: "downloadButton"
                    visible: tile.isFile
                    iconName: "download"
                    tooltip: "Download"
                    onClicked: paneState.download(tile.index)
                }
            }
        }

        Heading1 {
            anchors.centerIn: parent
            visible: tiles.count === 0 && !paneState.loading
            text: "empty folder"
            baseSize: 16
            color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
        }
    }

    Menu {
        id: fileMenu

        property int row: -1

        objectName: "fileMenu"
        width: 130

        MenuItem {
            objectName: "openWithDevice"
            text: "Open with device"
            icon.name: "launch"
            Accessible.name: text
            onTriggered: {
                const entry = paneState.entryAt(fileMenu.row);
                pane.openNetworkFile(HomeFunctions.fileUrl(entry.data), HomeFunctions.displayName(entry.data));
            }
        }

        MenuItem {
            objectName: "deleteOne"
            text: "Delete"
            Accessible.name: text
            onTriggered: pane.deleteOne(fileMenu.row)
        }
    }
}
