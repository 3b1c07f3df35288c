import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The remote file browser: one folder of the current share under a bar of navigation and
// actions. Keys as in a desktop file browser: the list is one Tab stop, the arrows (and Home,
// End, Page Up and Down) move in it, and Tab goes on to the buttons of the row it is on; Enter
// opens the row, Space selects a file, the Menu key (or Shift+F10) opens the row's menu,
// Backspace goes to the previous folder, Ctrl+A selects every file, Escape ends the
// selection, F5 reloads. A right click opens a row's menu, Ctrl+click selects, and a long
// press selects on a touch screen.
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

    // A row is shown unless it is a folder in selection mode.
    function shownAt(row) {
        return row >= 0 && row < tiles.count && (!paneState.selectionMode || paneState.entryAt(row).isFile);
    }

    // The next shown row from `row` in the direction `step` (+1 or -1), or `row` where there is
    // none.
    function nextShown(row, step) {
        for (let i = row + step; i >= 0 && i < tiles.count; i += step) {
            if (shownAt(i))
                return i;
        }
        return row;
    }

    function firstShown() {
        return shownAt(0) ? 0 : nextShown(0, 1);
    }

    // The menu of a row: what can be done with that entry, here and now.
    function rowActions(row) {
        const entry = paneState.entryAt(row);
        const tile = tiles.itemAtIndex(row);
        const selected = tile !== null && tile.selected;
        if (!entry.isFile)
            return [{
                    "objectName": "openEntry",
                    "text": "Open",
                    "icon": "folder"
                }, {
                    "objectName": "downloadEntry",
                    "text": "Download folder",
                    "icon": "download"
                }, {
                    "objectName": "copyName",
                    "text": "Copy name",
                    "icon": "copy"
                }];
        const actions = [{
                "objectName": "openEntry",
                "text": "Open",
                "icon": iconFor(HomeFunctions.fileTypeOf(entry.data, true))
            }, {
                "objectName": "downloadEntry",
                "text": "Download",
                "icon": "download"
            }, {
                "objectName": "openWithDevice",
                "text": "Open with another app",
                "icon": "launch"
            }, {
                "objectName": "selectEntry",
                "text": selected ? "Unselect" : "Select",
                "icon": selected ? "checkbox" : "selectAll"
            }, {
                "objectName": "copyName",
                "text": "Copy name",
                "icon": "copy"
            }];
        if (allowDelete)
            actions.push({
                    "objectName": "deleteOne",
                    "text": "Delete",
                    "icon": "trash",
                    "destructive": true
                });
        return actions;
    }

    function runAction(action, row) {
        const entry = paneState.entryAt(row);
        switch (action) {
        case "openEntry":
            if (entry.isFile)
                openFile(entry.data);
            else
                paneState.open(row);
            break;
        case "downloadEntry":
            if (entry.isFile)
                paneState.download(row);
            else
                IndexProvider.downloadFolder(entry.data);
            break;
        case "openWithDevice":
            openNetworkFile(HomeFunctions.fileUrl(entry.data), HomeFunctions.displayName(entry.data));
            break;
        case "selectEntry":
            paneState._trySelect(row);
            break;
        case "copyName":
            if (HomeFunctions.copyText(HomeFunctions.displayName(entry.data)))
                IndexProvider.showSuccess("Copied!");
            else
                IndexProvider.showError("Unable to copy!", 4);
            break;
        case "deleteOne":
            deleteOne(row);
            break;
        }
    }

    // The row's menu: at the pointer for a right click, under the row for the keyboard and
    // the row's "more" button.
    function openMenu(row, at) {
        const item = tiles.itemAtIndex(row);
        if (!item)
            return;
        tiles.currentIndex = row;
        rowMenu.row = row;
        rowMenu.actions = rowActions(row);
        if (at)
            rowMenu.openAt(item, at.x, at.y, false);
        else
            rowMenu.openBeside(item, true);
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
        if ((event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) && pane.shownAt(tiles.currentIndex)) {
            pane.openMenu(tiles.currentIndex, null);
            event.accepted = true;
        } else if (event.key === Qt.Key_Backspace && paneState.history.length > 0 && !paneState.selectionMode) {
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
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && pane.shownAt(tiles.currentIndex)) {
            pane.tap(tiles.currentIndex);
            event.accepted = true;
        } else if (event.key === Qt.Key_Space && pane.shownAt(tiles.currentIndex) && paneState.entryAt(tiles.currentIndex).isFile) {
            paneState._trySelect(tiles.currentIndex);
            event.accepted = true;
        }
    }

    FileSystemPaneState {
        id: paneState

        path: pane.path
        onListed: {
            tiles.positionViewAtBeginning();
            // A keyboard user who opened a folder goes on from its first row.
            tiles.currentIndex = tiles.activeFocus && tiles.count > 0 ? pane.firstShown() : -1;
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
                tooltip: "Previous folder"
                onClicked: paneState.previous()
            }

            AppIconButton {
                objectName: "homeButton"
                visible: !paneState.selectionMode && paneState.history.length > 0
                iconName: "home"
                tooltip: "Top folder"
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
        // The arrows skip the folders that selection mode hides.
        keyNavigationEnabled: false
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
        Keys.onPressed: event => {
            const page = Math.max(1, Math.floor(tiles.height / 64) - 1);
            let row = -1;
            switch (event.key) {
            case Qt.Key_Down:
                row = tiles.currentIndex < 0 ? pane.firstShown() : pane.nextShown(tiles.currentIndex, 1);
                break;
            case Qt.Key_Up:
                row = tiles.currentIndex < 0 ? pane.firstShown() : pane.nextShown(tiles.currentIndex, -1);
                break;
            case Qt.Key_Home:
                row = pane.firstShown();
                break;
            case Qt.Key_End:
                row = pane.shownAt(tiles.count - 1) ? tiles.count - 1 : pane.nextShown(tiles.count - 1, -1);
                break;
            case Qt.Key_PageDown:
            case Qt.Key_PageUp:
                row = Math.max(0, tiles.currentIndex);
                for (let i = 0; i < page; ++i)
                    row = pane.nextShown(row, event.key === Qt.Key_PageDown ? 1 : -1);
                break;
            default:
                return;
            }
            event.accepted = true;
            if (!pane.shownAt(row))
                return;
            tiles.currentIndex = row;
            tiles.positionViewAtIndex(row, ListView.Contain);
            // The row takes the focus from the button of the row that was left.
            if (tiles.currentItem)
                tiles.currentItem.forceActiveFocus(Qt.TabFocusReason);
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
            readonly property bool current: index === tiles.currentIndex
            // The row Tab comes to: the current one, or the first shown while there is none.
            readonly property bool tabStop: tiles.currentIndex >= 0 ? current : index === pane.firstShownRow
            // The buttons of the current row follow it in the Tab order; those of the other rows
            // are reached by moving to their row.
            readonly property bool buttonsInTabOrder: current
            readonly property string shownName: HomeFunctions.shownName(name)

            objectName: "tile"
            width: tiles.width
            height: shown ? 64 : 0
            visible: shown
            // Kept while it has the focus: Qt refuses to take it from the focused item.
            activeFocusOnTab: tabStop || activeFocus
            onActiveFocusChanged: {
                if (activeFocus)
                    tiles.currentIndex = index;
            }
            Accessible.role: Accessible.ListItem
            Accessible.name: HomeFunctions.shownName(name)
            Accessible.ignored: !shown
            Accessible.description: isFile ? fileType + " file" : "folder"
            Accessible.selectable: isFile
            Accessible.selected: selected
            Accessible.onPressAction: pane.tap(index)

            Rectangle {
                id: tileBackground

                anchors.fill: parent
                anchors.margins: 2
                radius: 8
                color: tile.selected ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.08) : (area.containsMouse || (tile.current && tiles.activeFocus) ? Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.05) : "transparent")
            }

            // Inside the row: the list clips what lies outside it.
            FocusRing {
                target: tileBackground
                targetRadius: 8
                gap: 0
                shown: tile.activeFocus
            }

            MouseArea {
                id: area

                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: mouse => {
                    tiles.currentIndex = tile.index;
                    tile.forceActiveFocus(Qt.MouseFocusReason);
                    if (mouse.button === Qt.RightButton)
                        pane.openMenu(tile.index, Qt.point(mouse.x, mouse.y));
                    else if (mouse.modifiers & Qt.ControlModifier)
                        paneState._trySelect(tile.index);
                    else
                        pane.tap(tile.index);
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
                text: tile.shownName
                baseSize: 17
                weight: 500
                maxLines: 2
                wrapMode: Text.WrapAnywhere
            }

            // In reading order: the Tab order of the current row's buttons is the order seen.
            Row {
                id: controls

                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                AppIconButton {
                    objectName: "downloadButton"
                    visible: tile.isFile
                    focusPolicy: tile.buttonsInTabOrder || activeFocus ? Qt.TabFocus : Qt.NoFocus
                    iconName: "download"
                    tooltip: "Download " + tile.shownName
                    onClicked: paneState.download(tile.index)
                }

                AppIconButton {
                    objectName: "moreButton"
                    visible: tile.isFile
                    focusPolicy: tile.buttonsInTabOrder || activeFocus ? Qt.TabFocus : Qt.NoFocus
                    iconName: "more"
                    tooltip: "More actions for " + tile.shownName
                    onClicked: pane.openMenu(tile.index, null)
                }

                // A whole folder, its sub-folders too, into the data folder.
                AppIconButton {
                    objectName: "downloadFolderButton"
                    visible: !tile.isFile
                    focusPolicy: tile.buttonsInTabOrder || activeFocus ? Qt.TabFocus : Qt.NoFocus
                    iconName: "download"
                    tooltip: "Download folder " + tile.shownName
                    onClicked: IndexProvider.downloadFolder(tile.entryPath)
                }

                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !tile.isFile
                    name: "forward"
                    color: AppTheme.foreground
                    Accessible.ignored: true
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

    // The first row Tab comes to while no row is current.
    readonly property int firstShownRow: (paneState.selectionMode, tiles.count, firstShown())

    AppMenu {
        id: rowMenu

        property int row: -1
        property var actions: []

        objectName: "fileMenu"

        Repeater {
            model: rowMenu.actions

            AppMenuItem {
                required property var modelData

                objectName: modelData.objectName
                text: modelData.text
                iconName: modelData.icon
                destructive: modelData.destructive === true
                onTriggered: pane.runAction(modelData.objectName, rowMenu.row)
            }
        }
    }
}
