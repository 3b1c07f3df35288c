import QtQuick
import QtQuick.Controls
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import VantrelTest

// The home screen: chips, indicators, clipboard history, and the file pane against a real
// server of ours and a scripted peer for the answers ours never gives.
TestCase {
    id: testCase

    property var sheets: []

    visible: true
    name: "Home"
    width: 1000
    height: 700
    when: windowShown

    Component {
        id: sheetComponent

        BottomSheet {
        }
    }

    Component {
        id: paneComponent

        FileSystemPane {
            width: 600
            height: 500
        }
    }

    Component {
        id: topComponent

        HomeTopPane {
            width: 1000
        }
    }

    Component {
        id: clipboardComponent

        ClipboardPane {
            width: 400
            height: 500
        }
    }

    Component {
        id: tabsComponent

        SmallTabView {
            width: 360
            height: 500
        }
    }

    Component {
        id: progressComponent

        ProgressWidget {
        }
    }

    Component {
        id: uploadComponent

        UploadWidget {
        }
    }

    Component {
        id: receivedComponent

        ReceivedWidget {
        }
    }

    Component {
        id: homeComponent

        HomeScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    Component {
        id: windowToastsComponent

        // As the root view has them: over the sheets, following the share state's messages.
        ToastOverlay {
            parent: testCase.Overlay.overlay
            anchors.fill: parent
            z: 1000
            successMessage: IndexProvider.successMessage
        }
    }

    Component {
        id: downloadRowComponent

        DownloadRow {
        }
    }

    Connections {
        function onOpenSheet(sheet, properties) {
            const view = sheetComponent.createObject(testCase, {
                    "source": "qrc:/Vantrel/Screens/" + sheet + ".qml",
                    "properties": properties
                });
            testCase.sheets.push(view);
            view.open();
        }

        function onCloseSheet() {
            const view = testCase.sheets.pop();
            if (view) {
                view.close();
                view.destroy();
            }
        }

        target: NavigationService
    }

    function initTestCase() {
        verify(HomeFake.startServer(), "our server listens");
    }

    // A pane of the previous test still lives until after its cleanup, and ending its share
    // makes it reload and fail: that late lost-connection sheet belongs to no test.
    function closeSheets() {
        while (sheets.length > 0) {
            const view = sheets.pop();
            view.close();
            view.destroy();
        }
    }

    function init() {
        closeSheets();
        HomeFake.startServer();
        HomeFake.script("directory");
        HomeFake.setRequestTimeLimitMs(15000);
        Sizes.width = 1000;
        Sizes.height = 700;
    }

    function cleanup() {
        for (let open = sheets.length; open > 0; --open)
            NavigationService.back();
        tryCompare(testCase.sheets, "length", 0);
        HomeFake.endShare();
    }

    function topSheet() {
        return sheets.length > 0 ? sheets[sheets.length - 1] : null;
    }

    function sheetContent(name) {
        const sheet = topSheet();
        verify(sheet, "a sheet is open");
        tryVerify(() => sheet.content !== null);
        compare(String(sheet.source).split("/").pop(), name + ".qml");
        return sheet.content;
    }

    // A pane on our server, its root listed.
    function openPane(allowDelete) {
        HomeFake.joinPeer("Desk B", HomeFake.server, allowDelete === undefined ? true : allowDelete);
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.server
            });
        tryCompare(pane.paneState, "loading", false, 5000);
        tryCompare(pane.list, "count", 6, 5000);
        return pane;
    }

    function tileNamed(pane, name) {
        const list = pane.list;
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain);
            const item = list.itemAtIndex(i);
            if (item && item.name === name)
                return item;
        }
        return null;
    }

    // What a file's menu offers, in order; the last one only where deletion is allowed.
    readonly property var fileMenu: ["Open", "Download", "Open with another app", "Select", "Copy name", "Delete"]

    // The row's menu, opened by its "more" button.
    function openMenuOf(pane, tile) {
        mouseClick(findChild(tile, "moreButton"));
        const menu = findChild(pane, "fileMenu");
        tryCompare(menu, "opened", true);
        // Laid out, as it is by the time a user's pointer reaches it.
        waitForItemPolished(menu.contentItem);
        return menu;
    }

    function closeMenu(pane) {
        const menu = findChild(pane, "fileMenu");
        menu.close();
        tryCompare(menu, "visible", false);
    }

    function menuEntry(menu, name) {
        for (let i = 0; i < menu.count; ++i) {
            if (menu.itemAt(i).objectName === name)
                return menu.itemAt(i);
        }
        return null;
    }

    function menuEntries(menu) {
        const texts = [];
        for (let i = 0; i < menu.count; ++i)
            texts.push(menu.itemAt(i).text);
        return texts;
    }

    function namesOf(pane) {
        const names = [];
        for (let i = 0; i < pane.list.count; ++i)
            names.push(pane.paneState.entryAt(i).data);
        return names;
    }

    // --- chips and indicators ---------------------------------------------------------

    function test_chipMenuPosition_data() {
        return [{
                "tag": "left of 80 %",
                "x": 500,
                "expected": 500
            }, {
                "tag": "at 80 %",
                "x": 800,
                "expected": 800
            }, {
                "tag": "beyond 80 %",
                "x": 801,
                "expected": 701
            }];
    }

    function test_chipMenuPosition(data) {
        const top = createTemporaryObject(topComponent, testCase);
        compare(top.menuX(data.x, 1000), data.expected);
    }

    function test_chipTapMakesCurrent() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const chips = findChild(top, "peerChips");
        tryCompare(chips, "count", 2);
        compare(IndexProvider.currentShareIndex, 1);
        mouseClick(chips.itemAtIndex(0));
        compare(IndexProvider.currentShareIndex, 0);
        // Tapping the current share's chip changes nothing, not even the restart flag.
        HomeFake.finishUploadInto("x");
        const before = HomeFake.connectedFlag();
        mouseClick(chips.itemAtIndex(0));
        compare(IndexProvider.currentShareIndex, 0);
        compare(HomeFake.connectedFlag(), before);
    }

    // The chips by keyboard: one Tab stop on the current share's chip, then the buttons beside
    // them; the arrows move along the chips, Enter makes one current, the Menu key opens its menu.
    function test_chipsByKeyboard() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const chips = findChild(top, "peerChips");
        tryCompare(chips, "count", 2);
        findChild(top, "deviceCard").forceActiveFocus(Qt.TabFocusReason);
        keyClick(Qt.Key_Tab);
        compare(testCase.Window.activeFocusItem, chips.itemAtIndex(1), "the current share's chip");
        keyClick(Qt.Key_Tab);
        compare(testCase.Window.activeFocusItem, findChild(top, "peerDetailsButton"));
        keyClick(Qt.Key_Tab);
        compare(testCase.Window.activeFocusItem, findChild(top, "addDeviceButton"));
        keyClick(Qt.Key_Backtab);
        keyClick(Qt.Key_Backtab);
        keyClick(Qt.Key_Left);
        compare(testCase.Window.activeFocusItem, chips.itemAtIndex(0));
        compare(IndexProvider.currentShareIndex, 1, "moving is not choosing");
        keyClick(Qt.Key_Return);
        compare(IndexProvider.currentShareIndex, 0);
        const menu = findChild(top, "chipMenu");
        keyClick(Qt.Key_Menu);
        tryCompare(menu, "opened", true);
        compare(menu.currentIndex, 0);
        keyClick(Qt.Key_Return); // its first entry: the peer's sheet
        const sheet = sheetContent("DisconnectDevice");
        compare(findChild(sheet, "disconnectDeviceHeading").text, "Disconnect loop?");
    }

    function test_chipLongPressOpensDisconnectSheet() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const chips = findChild(top, "peerChips");
        tryCompare(chips, "count", 2);
        const chip = chips.itemAtIndex(1);
        mousePress(chip);
        wait(1000);
        mouseRelease(chip);
        const sheet = sheetContent("DisconnectDevice");
        compare(findChild(sheet, "disconnectDeviceHeading").text, "Disconnect Desk B?");
    }

    // The same sheet within one press of the current share's button, by click or screen reader.
    function test_detailsButtonOpensTheSheet() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const button = findChild(top, "peerDetailsButton");
        tryCompare(button, "visible", true);
        compare(button.Accessible.name, "Security and disconnect: Desk B");
        button.Accessible.pressAction();
        const sheet = sheetContent("DisconnectDevice");
        compare(findChild(sheet, "disconnectDeviceHeading").text, "Disconnect Desk B?");
    }

    // What a chip says of the connection, and that it follows a new pairing at once.
    function test_chipSecurity_data() {
        const pinned = "ab".repeat(32);
        return [{
                "tag": "encrypted",
                "pins": [pinned],
                "encrypted": true
            }, {
                "tag": "paired in clear",
                "pins": [""],
                "encrypted": false
            }, {
                "tag": "no word of the pairing",
                "pins": [],
                "encrypted": false
            }, {
                "tag": "encrypted, then paired again in clear",
                "pins": [pinned, ""],
                "encrypted": false
            }, {
                "tag": "in clear, then paired again over TLS",
                "pins": ["", pinned],
                "encrypted": true
            }];
    }

    function test_chipSecurity(data) {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const chips = findChild(top, "peerChips");
        tryCompare(chips, "count", 2);
        for (const fingerprint of data.pins)
            verify(HomeFake.pin(HomeFake.server, fingerprint));
        const chip = chips.itemAtIndex(1);
        tryCompare(findChild(chip, "peerChipLock"), "name", data.encrypted ? "lock" : "lockOpen");
        const note = findChild(chip, "peerChipNotEncrypted");
        compare(note.visible, !data.encrypted);
        compare(note.text, "not encrypted");
        compare(chip.Accessible.name, "Desk B, current, " + (data.encrypted ? "encrypted" : "not encrypted"));
    }

    // The peer's sheet: the code to compare for an encrypted peer, a plain word for another;
    // the code fits a phone's window.
    function test_sheetSecurityCode_data() {
        return [{
                "tag": "encrypted",
                "fingerprint": "0123456789abcdef".repeat(4),
                "encrypted": true
            }, {
                "tag": "plain",
                "fingerprint": "",
                "encrypted": false
            }];
    }

    function test_sheetSecurityCode(data) {
        Sizes.width = 360;
        Sizes.height = 640;
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        verify(HomeFake.pin(HomeFake.server, data.fingerprint));
        const record = IndexProvider.shareGroup[1];
        compare(record.encrypted, data.encrypted);
        const top = createTemporaryObject(topComponent, testCase);
        top.openDisconnect(record);
        const sheet = sheetContent("DisconnectDevice");
        const code = findChild(sheet, "securityCode");
        const note = findChild(sheet, "securityNote");
        compare(code.visible, data.encrypted);
        compare(findChild(sheet, "securityCodeLabel").visible, data.encrypted);
        if (data.encrypted) {
            verify(/^[0-9]{4} [0-9]{4}$/.test(record.securityCode), record.securityCode);
            compare(code.text, record.securityCode);
            compare(code.Accessible.name, "Security code " + record.securityCode);
            verify(code.implicitWidth <= code.width, "the code fits: " + code.implicitWidth + " > " + code.width);
            verify(note.text.indexOf("Desk B") >= 0, note.text);
        } else {
            compare(note.text, "The connection to Desk B is not encrypted: others on this network can read what you share with it.");
        }
        verify(sheet.width <= 360);
    }

    function test_progressName_data() {
        return [{
                "tag": "24 characters, whole",
                "name": "abcdefghijklmnopqrst.mp4",
                "shown": "abcdefghijklmnopqrst.mp4"
            }, {
                "tag": "25 characters, cut",
                "name": "abcdefghijklmnopqrstu.mp4",
                "shown": "abcdefghijklmnopqr...mp4"
            }, {
                "tag": "long without a dot",
                "name": "abcdefghijklmnopqrstuvwxyz",
                "shown": "abcdefghijklmnopqr...abcdefghijklmnopqrstuvwxyz"
            }];
    }

    function test_progressName(data) {
        compare(data.name.length >= 24, true);
        compare(HomeFunctions.progressName(data.name), data.shown);
    }

    function test_downloadIndicatorForms_data() {
        const three = [{}, {}, {}];
        return [{
                "tag": "no progress yet: hidden",
                "width": 1000,
                "record": {},
                "downloads": three,
                "done": [],
                "uploads": [],
                "receivedDone": [],
                "visible": false
            }, {
                "tag": "wide: bar",
                "width": 1000,
                "record": {
                    "name": "a.mp4",
                    "progress": 40,
                    "from": "Desk B"
                },
                "downloads": three,
                "done": [{}],
                "uploads": [{}],
                "receivedDone": [],
                "visible": true,
                "compact": false,
                "text": "a.mp4 40%"
            }, {
                "tag": "small, nothing else: bar",
                "width": 400,
                "record": {
                    "name": "a.mp4",
                    "progress": 40
                },
                "downloads": three,
                "done": [{}],
                "uploads": [],
                "receivedDone": [],
                "visible": true,
                "compact": false,
                "text": "a.mp4 40%"
            }, {
                "tag": "small with an upload: circle of 2",
                "width": 400,
                "record": {
                    "name": "a.mp4",
                    "progress": 40
                },
                "downloads": three,
                "done": [{}],
                "uploads": [{}],
                "receivedDone": [],
                "visible": true,
                "compact": true,
                "count": "2",
                "finished": false
            }, {
                "tag": "small with a received file, all done: check",
                "width": 400,
                "record": {
                    "name": "a.mp4",
                    "progress": 100
                },
                "downloads": three,
                "done": three,
                "uploads": [],
                "receivedDone": [{}],
                "visible": true,
                "compact": true,
                "finished": true
            }];
    }

    function test_downloadIndicatorForms(data) {
        Sizes.width = data.width;
        const widget = createTemporaryObject(progressComponent, testCase, {
                "downloads": data.downloads,
                "downloadsDone": data.done,
                "uploads": data.uploads,
                "receivedDone": data.receivedDone,
                "progressRecord": data.record
            });
        compare(widget.visible, data.visible);
        if (!data.visible)
            return;
        compare(widget.compact, data.compact);
        if (data.compact) {
            const circle = findChild(widget, "progressCircle");
            compare(circle.finished, data.finished);
            if (!data.finished)
                compare(findChild(circle, "count").text, data.count);
            verify(findChild(circle, "check").visible === data.finished);
            compare(circle.tooltip, "Downloaded Files: " + data.done.length);
        } else {
            compare(findChild(widget, "progressName").text, data.text);
        }
    }

    function test_uploadAndReceivedIndicators() {
        const upload = createTemporaryObject(uploadComponent, testCase, {
                "uploads": [],
                "uploadsDone": []
            });
        verify(!upload.visible, "hidden without uploads");
        upload.uploads = [{}, {}, {}];
        upload.uploadsDone = [{}];
        verify(upload.visible);
        compare(findChild(upload, "count").text, "2");
        upload.uploadsDone = [{}, {}, {}];
        verify(upload.finished);
        verify(findChild(upload, "check").visible);
        const received = createTemporaryObject(receivedComponent, testCase, {
                "received": [],
                "receivedDone": [],
                "receiveProgress": {}
            });
        verify(!received.visible);
        received.received = [{}, {}];
        received.receivedDone = [{}];
        received.receiveProgress = {
            "progress": 50
        };
        compare(findChild(received, "count").text, "2");
        compare(received.tooltip, "Received Files: 2");
        compare(received.progress, 0.5);
        verify(!received.finished);
    }

    // --- clipboard ----------------------------------------------------------------------

    function test_clipboardNewestFirstAndCopy() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const pane = createTemporaryObject(clipboardComponent, testCase, {
                "path": HomeFake.server
            });
        const list = findChild(pane, "clipboardList");
        compare(list.count, 0, "a record without clipboard shows nothing");
        HomeFake.addClipboard(HomeFake.server, "first");
        HomeFake.addClipboard(HomeFake.server, "second text");
        tryCompare(list, "count", 2);
        const top = list.itemAtIndex(0);
        compare(findChild(top, "clipboardText").text, "second text");
        compare(findChild(top, "clipboardLength").text, "11 chars");
        compare(findChild(top, "clipboardDate").text, "just now");
        mouseClick(list.itemAtIndex(1));
        compare(HomeFake.clipboardText(), "first");
        compare(IndexProvider.successMessage, "Copied!");
        // By keyboard: Tab comes to the newest, Down moves to the next, Enter copies it.
        HomeFake.addClipboard(HomeFake.server, "third");
        tryCompare(list, "count", 3);
        HomeFunctions.copyText("");
        list.itemAtIndex(0).forceActiveFocus(Qt.TabFocusReason);
        compare(testCase.Window.activeFocusItem, list.itemAtIndex(0));
        keyClick(Qt.Key_Down);
        compare(testCase.Window.activeFocusItem, list.itemAtIndex(1));
        keyClick(Qt.Key_Return);
        compare(HomeFake.clipboardText(), "second text");
        compare(list.itemAtIndex(2).focusPolicy, Qt.NoFocus, "one entry at a time is a Tab stop");
    }

    // --- the file pane ------------------------------------------------------------------

    function test_paneListsRootOnce() {
        const pane = openPane();
        // Set-up and the new current share both asked for the root; it stands once.
        compare(pane.paneState.history, [""]);
        compare(namesOf(pane), ["docs", "photos", "movie.mp4", "notes", "readme.pdf", "song.mp3"]);
        compare(findChild(pane, "pathLine").text, "/");
        verify(findChild(pane, "previousButton").visible);
        verify(!HomeFake.connectedFlag(), "the restart flag was taken");
    }

    function test_paneWalksInAndBack() {
        const pane = openPane();
        mouseClick(tileNamed(pane, "docs"));
        tryCompare(findChild(pane, "pathLine"), "text", "/docs", 5000);
        compare(namesOf(pane), ["docs/a.txt", "docs/b.txt"]);
        compare(pane.paneState.history, ["", "docs"]);
        mouseClick(findChild(pane, "previousButton"));
        tryCompare(pane.list, "count", 6, 5000);
        compare(pane.paneState.history, [""]);
        mouseClick(findChild(pane, "homeButton"));
        tryCompare(pane.paneState, "loading", false);
        compare(pane.paneState.history, []);
        verify(!findChild(pane, "previousButton").visible, "no previous at a cleared history");
    }

    function test_fileTypesAndIcons_data() {
        return [{
                "tag": "video",
                "data": "movie.mp4",
                "type": "video"
            }, {
                "tag": "no dot: the whole name",
                "data": "notes",
                "type": "other"
            }, {
                "tag": "document",
                "data": "readme.pdf",
                "type": "document"
            }, {
                "tag": "audio",
                "data": "song.mp3",
                "type": "audio"
            }, {
                "tag": "windows path",
                "data": "docs\\report.pdf",
                "type": "document",
                "name": "report.pdf"
            }];
    }

    function test_fileTypesAndIcons(data) {
        compare(HomeFunctions.fileTypeOf(data.data, true), data.type);
        compare(HomeFunctions.displayName(data.data), data.name || data.data);
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.server
            });
        compare(pane.iconFor("other"), "note");
        compare(pane.iconFor(data.type), data.type === "other" ? "note" : data.type);
    }

    function test_windowsFolderLine() {
        compare(HomeFunctions.folderLine("docs\\sub"), "/docs/sub");
        compare(HomeFunctions.folderLine(""), "/");
    }

    function test_listingAnswers_data() {
        return [{
                "tag": "error is ignored",
                "mode": "error",
                "error": "",
                "lost": false
            }, {
                "tag": "accessDenied",
                "mode": "accessDenied",
                "error": "Access denied for folder ()",
                "lost": false
            }, {
                "tag": "not JSON",
                "mode": "notJson",
                "lost": true
            }, {
                "tag": "404",
                "mode": "404",
                "lost": true
            }, {
                "tag": "no answer within the time limit",
                "mode": "silent",
                "lost": true,
                "limitMs": 500
            }];
    }

    function test_listingAnswers(data) {
        if (data.limitMs)
            HomeFake.setRequestTimeLimitMs(data.limitMs);
        HomeFake.script(data.mode);
        HomeFake.joinPeer("Scripted", HomeFake.scripted, true);
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.scripted
            });
        tryCompare(pane.paneState, "requestCount", 2, 3000);
        tryCompare(pane.paneState, "loading", false, 5000);
        compare(pane.list.count, 0);
        compare(pane.paneState.history, []);
        if (data.lost) {
            const sheet = sheetContent("LostConnection");
            compare(findChild(sheet, "lostConnectionHeading").text, "Lost Connection to Scripted...");
        } else {
            wait(100);
            compare(sheets.length, 0, "no sheet");
            compare(IndexProvider.errorMessage, data.error);
        }
    }

    function test_fileUrlEncodesNames() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        compare(HomeFunctions.fileUrl("docs/report #1.pdf"), "http://" + HomeFake.server + ":5051/docs/report%20%231.pdf");
    }

    function test_olderAnswerIsDropped() {
        HomeFake.joinPeer("Scripted", HomeFake.scripted, true);
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.scripted
            });
        tryCompare(pane.list, "count", 2, 5000);
        pane.paneState.getPaths("slow");
        pane.paneState.getPaths("docs");
        tryCompare(pane.paneState, "loading", false, 10000);
        compare(pane.paneState.currentFolder, "docs", "the newest request decides");
        compare(pane.paneState.history, ["", "docs"]);
        verify(namesOf(pane).indexOf("slow.txt") < 0);
    }

    function test_selection() {
        const pane = openPane();
        const song = tileNamed(pane, "song.mp3");
        mouseClick(song, 10, 10, Qt.LeftButton, Qt.ControlModifier);
        verify(pane.paneState.selectionMode);
        compare(findChild(pane, "pathLine").text, "1 file selected");
        // Folders hide in selection mode.
        verify(!pane.list.itemAtIndex(0).visible);
        const selectAll = findChild(pane, "selectAllButton");
        compare(selectAll.tooltip, "Select all");
        mouseClick(tileNamed(pane, "notes"));
        compare(findChild(pane, "pathLine").text, "2 files selected");
        mouseClick(selectAll);
        compare(pane.paneState.selectedCount, 4);
        compare(selectAll.tooltip, "Un-select all");
        mouseClick(selectAll);
        verify(!pane.paneState.selectionMode);
        // A long press on a folder selects nothing.
        const docs = tileNamed(pane, "docs");
        mousePress(docs);
        wait(1000);
        mouseRelease(docs);
        verify(!pane.paneState.selectionMode);
    }

    function test_downloadSelectedKeepsIdentity() {
        const pane = openPane();
        const before = HomeFake.downloadCount();
        mouseClick(tileNamed(pane, "song.mp3"), 10, 10, Qt.LeftButton, Qt.ControlModifier);
        mouseClick(tileNamed(pane, "movie.mp4"), 10, 10);
        waitForRendering(pane);
        mouseClick(findChild(pane, "downloadFilesButton"));
        compare(HomeFake.downloadCount(), before + 2);
        compare(HomeFake.downloadData(before), "song.mp3");
        compare(HomeFake.downloadData(before + 1), "movie.mp4");
        verify(!pane.paneState.selectionMode);
        // The same entry again is the same record: a warning, not a second download.
        pane.paneState.download(5);
        compare(HomeFake.downloadCount(), before + 2);
        compare(IndexProvider.warningMessage, "Already downloaded song.mp3");
    }

    // A folder tile's own download button walks the folder on the peer and queues its files,
    // each to its place below the data folder; a file tile has none.
    function test_downloadFolderButton() {
        const pane = openPane();
        const before = HomeFake.downloadCount();
        verify(!findChild(tileNamed(pane, "song.mp3"), "downloadFolderButton").visible);
        const button = findChild(tileNamed(pane, "docs"), "downloadFolderButton");
        verify(button.visible);
        compare(button.Accessible.name, "Download folder docs");
        mouseClick(button);
        tryVerify(() => HomeFake.downloadCount() === before + 2, 5000);
        const queued = [HomeFake.downloadData(before), HomeFake.downloadData(before + 1)].sort();
        compare(queued, ["docs/a.txt", "docs/b.txt"]);
    }

    // A folder being read for download is a row above the tiles, with how far it got, until
    // its cancel button stops it: then nothing of it is queued.
    function test_folderWalkRowCancels() {
        HomeFake.script("directory");
        HomeFake.joinPeer("Far PC", HomeFake.scripted, true);
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.scripted
            });
        tryCompare(pane.list, "count", 2, 5000);
        const before = HomeFake.downloadCount();
        HomeFake.script("silent"); // the folder's listing never comes
        mouseClick(findChild(tileNamed(pane, "docs"), "downloadFolderButton"));
        const walks = findChild(pane, "folderWalks");
        tryVerify(() => findChild(walks, "folderWalkRow") !== null, 5000);
        const row = findChild(walks, "folderWalkRow");
        compare(row.title, "docs");
        compare(row.subtitle, "reading: 0 folders listed, 0 files found · from Far PC");
        compare(findChild(row, "spinner").visible, true);
        compare(findChild(row, "cancelButton").Accessible.name, "Cancel folder download of docs");
        tryCompare(walks, "height", row.height); // the tiles have moved down below it
        mouseClick(findChild(row, "cancelButton"));
        tryVerify(() => findChild(walks, "folderWalkRow") === null, 5000);
        const walk = IndexProvider.folderWalks[IndexProvider.folderWalks.length - 1];
        compare(walk.state, "cancelled");
        compare(HomeFake.downloadCount(), before);
    }

    // A peer's name and file names with format characters (one that reads the rest backwards,
    // zero-width ones) are drawn with those characters as escapes: a chip, a file tile and a
    // download row never draw "Trusted\u202etxt.exe\u202c PC" as "Trustedexe.txt PC".
    function test_namesThatReadBackwardsOrHide() {
        const name = "Trusted\u202etxt.exe\u202c PC";
        const shown = "Trusted\\u202etxt.exe\\u202c PC";
        const file = "report\u202egpj\u200b.exe";
        HomeFake.write("docs/" + file, "x");
        HomeFake.joinPeer(name, HomeFake.server, true);
        const top = createTemporaryObject(topComponent, testCase);
        const chips = findChild(top, "peerChips");
        tryCompare(chips, "count", 2);
        compare(findChild(chips.itemAtIndex(1), "peerChipName").text, shown);
        compare(chips.itemAtIndex(1).Accessible.name, shown + ", current, not encrypted");

        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.server
            });
        tryCompare(pane.list, "count", 6, 5000);
        mouseClick(tileNamed(pane, "docs"));
        tryCompare(findChild(pane, "pathLine"), "text", "/docs", 5000);
        tryVerify(() => tileNamed(pane, file) !== null, 5000);
        compare(findChild(tileNamed(pane, file), "tileName").text, "report\\u202egpj\\u200b.exe");

        const row = createTemporaryObject(downloadRowComponent, testCase, {
                "record": {
                    "id": 7,
                    "data": "docs/" + file,
                    "from": name,
                    "state": "waiting"
                }
            });
        compare(findChild(row, "title").text, "report\\u202egpj\\u200b.exe");
        compare(findChild(row, "subtitle").text, "from " + shown);
        compare(row.Accessible.name, "report\\u202egpj\\u200b.exe, waiting");
    }

    function test_barPerAllowDelete_data() {
        return [{
                "tag": "allowDelete",
                "allow": true
            }, {
                "tag": "no allowDelete",
                "allow": false
            }];
    }

    function test_barPerAllowDelete(data) {
        const pane = openPane(data.allow);
        verify(findChild(pane, "uploadButton").visible);
        verify(findChild(pane, "newFolderButton").visible);
        verify(!findChild(pane, "downloadFilesButton").visible);
        const song = tileNamed(pane, "song.mp3");
        verify(findChild(song, "moreButton").visible);
        verify(findChild(song, "downloadButton").visible);
        compare(menuEntries(openMenuOf(pane, song)), data.allow ? fileMenu : fileMenu.slice(0, -1));
        closeMenu(pane);
        mouseClick(song, 10, 10, Qt.LeftButton, Qt.ControlModifier);
        verify(!findChild(pane, "uploadButton").visible);
        verify(!findChild(pane, "newFolderButton").visible);
        verify(findChild(pane, "downloadFilesButton").visible);
        compare(findChild(pane, "deleteFilesButton").visible, data.allow);
    }

    function test_uploadFinishedRefresh_data() {
        return [{
                "tag": "into the root shown",
                "path": "",
                "reloads": true
            }, {
                "tag": "into another folder",
                "path": "docs",
                "reloads": false
            }];
    }

    function test_uploadFinishedRefresh(data) {
        const pane = openPane();
        const requests = pane.paneState.requestCount;
        HomeFake.write("late.txt", "late");
        HomeFake.finishUploadInto(data.path);
        tryVerify(() => HomeFake.updatedPath() === undefined || HomeFake.updatedPath() === null, 2000, "the pane took the path");
        tryCompare(pane.paneState, "loading", false);
        compare(pane.paneState.requestCount, requests + (data.reloads ? 1 : 0));
        compare(pane.list.count, data.reloads ? 7 : 6);
    }

    function test_reloadKeepsSelection() {
        const pane = openPane();
        mouseClick(tileNamed(pane, "song.mp3"), 10, 10, Qt.LeftButton, Qt.ControlModifier);
        HomeFake.finishUploadInto("");
        tryCompare(pane.paneState, "requestCount", pane.paneState.requestCount + 1, 2000);
        tryCompare(pane.paneState, "loading", false);
        compare(pane.paneState.selectedCount, 1, "selected stays as it was");
        verify(!tileNamed(pane, "song.mp3").selected, "the new tiles are new entries");
    }

    // A row's menu from its "more" button opens beside the row, below it or (for the last row)
    // above, and never over the row's own buttons; a right click opens it at the pointer and
    // selects nothing, Ctrl+click selects.
    function test_rowMenuPlacement_data() {
        return [{
                "tag": "first file",
                "name": "movie.mp4",
                "below": true
            }, {
                "tag": "last file",
                "name": "song.mp3",
                "below": false
            }];
    }

    function test_rowMenuPlacement(data) {
        const pane = openPane();
        const tile = tileNamed(pane, data.name);
        const menu = openMenuOf(pane, tile);
        const box = menu.contentItem.mapToItem(testCase, 0, 0);
        const menuTop = box.y - menu.topPadding;
        const menuBottom = menuTop + menu.height;
        const row = tile.mapToItem(testCase, 0, 0);
        if (data.below)
            verify(menuTop >= row.y + tile.height - 1, menuTop + " under " + (row.y + tile.height));
        else
            verify(menuBottom <= row.y + 1, menuBottom + " over " + row.y);
        for (const name of ["downloadButton", "moreButton"]) {
            const button = findChild(tile, name);
            const at = button.mapToItem(testCase, 0, 0);
            verify(at.y + button.height <= menuTop || at.y >= menuBottom, name + " stays in sight");
        }
        compare(menu.currentIndex, 0, "ready for the keyboard");
        closeMenu(pane);

        mouseClick(tile, 100, 20, Qt.RightButton);
        tryCompare(menu, "opened", true);
        verify(!pane.paneState.selectionMode, "a right click selects nothing");
        compare(menu.currentIndex, -1);
        closeMenu(pane);
        mouseClick(tile, 100, 20, Qt.LeftButton, Qt.ControlModifier);
        verify(tile.selected);
    }

    function test_keyboard() {
        const pane = openPane();
        pane.list.forceActiveFocus();
        pane.list.currentIndex = 0;
        keyClick(Qt.Key_Return);
        tryCompare(pane.paneState, "currentFolder", "docs", 5000);
        tryCompare(pane.paneState, "loading", false);
        keyClick(Qt.Key_Backspace);
        tryCompare(pane.list, "count", 6, 5000);
        compare(pane.paneState.history, [""]);
        keyClick(Qt.Key_A, Qt.ControlModifier);
        compare(pane.paneState.selectedCount, 4);
        keyClick(Qt.Key_A, Qt.ControlModifier);
        compare(pane.paneState.selectedCount, 4, "Ctrl+A selects; it does not toggle");
        keyClick(Qt.Key_Escape);
        verify(!pane.paneState.selectionMode);
        const requests = pane.paneState.requestCount;
        keyClick(Qt.Key_F5);
        compare(pane.paneState.requestCount, requests + 1);
    }

    // A share state's message while a sheet is open: drawn above the sheet's tint (its pixels
    // are the toast's own), and the screen below keeps its layout, its last row unclipped.
    function test_messageToastOverSheet() {
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const home = createTemporaryObject(homeComponent, testCase);
        const list = findChild(home, "tiles");
        tryCompare(list, "count", 6, 5000);
        const pane = findChild(home, "homeCenterPane");
        waitForRendering(home);
        const bottom = () => pane.mapToItem(home, 0, pane.height).y;
        const before = bottom();
        const overlay = createTemporaryObject(windowToastsComponent, testCase);
        NavigationService.showAppBottomSheet("AddDevice");
        tryCompare(topSheet(), "opened", true);
        IndexProvider.showSuccess("Added song.mp3 to the download queue");
        const toast = findChild(overlay, "successMessage");
        tryCompare(toast, "opacity", 1);
        compare(bottom(), before, "the screen's layout did not move");
        waitForRendering(overlay);
        const point = toast.mapToItem(testCase, toast.width / 2, 4);
        const pixel = grabImage(testCase).pixel(point.x, point.y);
        fuzzyCompare(pixel.r, toast.color.r, 0.02);
        fuzzyCompare(pixel.g, toast.color.g, 0.02);
        fuzzyCompare(pixel.b, toast.color.b, 0.02);
        // It goes with the message; the layout stays where it was.
        tryCompare(toast, "visible", false, 5000);
        compare(bottom(), before);
    }

    // --- the dialogs --------------------------------------------------------------------

    function test_deleteSubject_data() {
        return [{
                "tag": "one",
                "files": ["docs/a.txt"],
                "subject": "docs/a.txt"
            }, {
                "tag": "two",
                "files": ["a", "b"],
                "subject": "a and b"
            }, {
                "tag": "four",
                "files": ["docs\\a", "b", "c", "d"],
                "subject": "docs\\a and 3 other files"
            }];
    }

    function test_deleteSubject(data) {
        const files = data.files.map(f => ({
                    "isFile": true,
                    "data": f
                }));
        compare(HomeFunctions.deleteSubject(files), data.subject);
    }

    function test_deleteFromMenuReloads() {
        const pane = openPane();
        const song = tileNamed(pane, "song.mp3");
        const menu = openMenuOf(pane, song);
        mouseClick(menuEntry(menu, "deleteOne"));
        const dialog = sheetContent("DeleteFiles");
        compare(findChild(dialog, "deleteSubject").text, "song.mp3");
        mouseClick(findChild(dialog, "deletePermanentlyButton"));
        tryCompare(testCase.sheets, "length", 0, 5000);
        verify(!HomeFake.exists("song.mp3"));
        tryCompare(pane.list, "count", 5, 5000);
    }

    function test_closingMultiDeleteClearsSelection() {
        const pane = openPane();
        mouseClick(tileNamed(pane, "song.mp3"), 10, 10, Qt.LeftButton, Qt.ControlModifier);
        mouseClick(tileNamed(pane, "notes"));
        waitForRendering(pane);
        mouseClick(findChild(pane, "deleteFilesButton"));
        const dialog = sheetContent("DeleteFiles");
        compare(findChild(dialog, "deleteSubject").text, "song.mp3 and notes", "in the order picked");
        const requests = pane.paneState.requestCount;
        NavigationService.back();
        tryCompare(testCase.sheets, "length", 0);
        tryVerify(() => !pane.paneState.selectionMode, 2000, "closing ended the selection");
        tryCompare(pane.paneState, "requestCount", requests + 1);
        verify(HomeFake.exists("song.mp3"), "nothing was deleted");
    }

    function test_emptyDeleteClosesAtOnce() {
        NavigationService.showAppBottomSheet("DeleteFiles", {
                "files": [],
                "name": "x",
                "ipAddress": HomeFake.server
            });
        tryCompare(testCase.sheets, "length", 0);
    }

    function test_folderNameRefusals_data() {
        return ["<", ">", ":", "\"", "/", "\\", "|", "?", "*"].map(c => ({
                    "tag": c,
                    "name": "a" + c + "b"
                }));
    }

    function test_folderNameRefusals(data) {
        HomeFake.joinPeer("Scripted", HomeFake.scripted, true);
        HomeFake.script("created");
        const before = HomeFake.scriptedRequests;
        NavigationService.showAppBottomSheet("NewFolder", {
                "name": "Scripted",
                "path": "",
                "ipAddress": HomeFake.scripted
            });
        const dialog = sheetContent("NewFolder");
        const field = findChild(dialog, "folderNameField");
        field.text = data.name;
        field.accepted();
        tryCompare(dialog, "isLoading", false);
        compare(HomeFake.scriptedRequests, before, "no request");
        compare(sheets.length, 1, "the dialog stays");
    }

    function test_newFolderCreatesOnOurServer() {
        const pane = openPane();
        mouseClick(findChild(pane, "newFolderButton"));
        const dialog = sheetContent("NewFolder");
        compare(findChild(dialog, "newFolderPath").text, "/");
        compare(findChild(dialog, "newFolderPeer").text, "Desk B");
        const button = findChild(dialog, "createFolderButton");
        verify(button.disabled, "disabled on an empty name");
        const field = findChild(dialog, "folderNameField");
        tryVerify(() => field.activeFocus, 2000, "the field takes focus");
        keyClick("n");
        keyClick("e");
        keyClick("w");
        verify(!button.disabled);
        const requests = pane.paneState.requestCount;
        keyClick(Qt.Key_Return);
        verify(dialog.isLoading);
        verify(button.disabled, "disabled while the request runs");
        // A second Enter while the first request runs sends nothing.
        keyClick(Qt.Key_Return);
        tryCompare(testCase.sheets, "length", 0, 5000);
        verify(HomeFake.exists("new"));
        tryCompare(pane.paneState, "requestCount", requests + 1);
        tryCompare(pane.list, "count", 7, 5000);
    }

    function test_newFolderExists() {
        HomeFake.joinPeer("Scripted", HomeFake.scripted, true);
        HomeFake.script("exists");
        NavigationService.showAppBottomSheet("NewFolder", {
                "name": "Scripted",
                "path": "docs\\sub",
                "ipAddress": HomeFake.scripted
            });
        const dialog = sheetContent("NewFolder");
        compare(findChild(dialog, "newFolderPath").text, "/docs/sub");
        const field = findChild(dialog, "folderNameField");
        field.text = "x";
        mouseClick(findChild(dialog, "createFolderButton"));
        tryCompare(dialog, "isLoading", false, 5000);
        compare(sheets.length, 1, "the dialog stays with the typed text");
        compare(field.text, "x");
        const body = JSON.parse(HomeFake.lastScriptedBody);
        compare(body.folder, "x");
        compare(body.path, "docs\\sub");
    }

    function test_newFolderLostConnection() {
        HomeFake.joinPeer("Scripted", HomeFake.scripted, true);
        HomeFake.script("404");
        const errors = SettingsProvider.errors.length;
        NavigationService.showAppBottomSheet("NewFolder", {
                "name": "Scripted",
                "path": "",
                "ipAddress": HomeFake.scripted
            });
        const dialog = sheetContent("NewFolder");
        findChild(dialog, "folderNameField").text = "x";
        mouseClick(findChild(dialog, "createFolderButton"));
        tryCompare(testCase.sheets, "length", 2, 5000);
        sheetContent("LostConnection");
        tryCompare(SettingsProvider.errors, "length", errors + 1);
        const record = SettingsProvider.errors[SettingsProvider.errors.length - 1];
        compare(record.title, "lost connection error");
        compare(record.clue, "modals > NewFolder() > _createFolder()");
    }

    function test_smallTabs() {
        Sizes.width = 360;
        HomeFake.joinPeer("Desk B", HomeFake.server, true);
        const view = createTemporaryObject(tabsComponent, testCase, {
                "path": HomeFake.server
            });
        const pages = findChild(view, "tabPages");
        compare(view.selected, 0);
        mouseClick(findChild(view, "clipboardTab"));
        compare(view.selected, 1);
        tryCompare(pages, "currentIndex", 1);
        mouseClick(findChild(view, "filesTab"));
        tryCompare(pages, "currentIndex", 0);
        // A swipe to the other page selects its tab.
        pages.currentIndex = 1;
        compare(view.selected, 1);
    }

    // A Windows peer's folder keeps its backslash in the request and reads with "/" on screen.
    function test_windowsFolderRequest() {
        HomeFake.joinPeer("Windows PC", HomeFake.scripted, true);
        HomeFake.script("directory");
        const pane = createTemporaryObject(paneComponent, testCase, {
                "path": HomeFake.scripted
            });
        tryCompare(pane.list, "count", 2, 5000);
        pane.paneState.getPaths("docs\\sub");
        tryCompare(pane.paneState, "currentFolder", "docs\\sub", 5000);
        compare(decodeURIComponent(HomeFake.lastScriptedPath), "/docs\\sub");
        compare(findChild(pane, "pathLine").text, "/docs/sub");
    }
}
