import QtQuick
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import VantrelTest

// The upload dialog, its drop-or-pick box and the three transfer lists: the row states from
// records built here, the filters and margins of the lists, and uploads queued through
// desktop drops and the picker into a server of ours.
TestCase {
    id: testCase

    readonly property string peerA: TransferHome.server
    readonly property string peerB: "127.0.0.163"
    // Nothing listens here: uploads queued only to be looked at fail at once instead of
    // sending their bytes.
    readonly property string nowhere: "127.0.0.164"

    visible: true
    name: "Transfers"
    width: 1000
    height: 700
    when: windowShown

    Component {
        id: sheetComponent

        BottomSheet {
        }
    }

    Component {
        id: uploadRowComponent

        UploadRow {
        }
    }

    Component {
        id: downloadRowComponent

        DownloadRow {
        }
    }

    Component {
        id: receivedRowComponent

        ReceivedRow {
        }
    }

    Component {
        id: dialogComponent

        FileUpload {
        }
    }

    Component {
        id: uploadedComponent

        AllFilesUploaded {
        }
    }

    Component {
        id: receivedComponent

        AllFilesReceived {
        }
    }

    Component {
        id: downloadedComponent

        AllFilesDownloaded {
        }
    }

    Component {
        id: progressComponent

        ProgressWidget {
        }
    }

    // A picker that only records what it was asked; the test answers for the user.
    Component {
        id: fakePickerComponent

        QtObject {
            property int opened: 0
            property var selectedFiles: []

            signal accepted
            signal rejected

            function open() {
                opened += 1;
            }
        }
    }

    Component {
        id: brokenPickerComponent

        QtObject {
            function open() {
                throw new Error("no dialog service");
            }
        }
    }

    SignalSpy {
        id: toastSpy

        target: NavigationService
        signalName: "toast"
    }

    SignalSpy {
        id: screenSpy

        target: NavigationService
        signalName: "pushScreen"
    }

    function initTestCase() {
        verify(TransferHome.startServer(), "our server listens");
    }

    function init() {
        Sizes.width = 1000;
        Sizes.height = 700;
        TransferHome.joinPeer("Desk A", peerA, true);
        toastSpy.clear();
        screenSpy.clear();
    }

    function cleanup() {
        TransferHome.endShare();
    }

    // The toasts of the test itself: uploads queued towards nowhere by earlier tests report
    // their failure whenever the queue reaches them.
    function ownToasts() {
        return toastSpy.signalArguments.filter(args => !String(args[0]).startsWith("Error uploading file"));
    }

    function colorIs(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected);
    }

    function faded(color, alpha) {
        return Qt.rgba(color.r, color.g, color.b, alpha);
    }

    function visibleLeading(row) {
        for (const name of ["checkCircle", "cancelIcon", "percent", "spinner", "typeIcon"]) {
            const item = findChild(row, name);
            // The type icon sits in its box; the box is what shows or hides.
            const shown = name === "typeIcon" ? item.parent.visible : item.visible;
            if (shown)
                return name;
        }
        return "";
    }

    function titlesOf(sheet) {
        const titles = [];
        for (let i = 0; i < sheet.rows.count; ++i)
            titles.push(sheet.rows.itemAt(i).title);
        return titles;
    }

    // --- rows -------------------------------------------------------------------------
    function test_uploadRowStates_data() {
        const file = "/home/u/My Files\\report.pdf";
        return [{
                "tag": "done",
                "record": {
                    "id": 1,
                    "file": file,
                    "path": "docs"
                },
                "done": [{
                        "id": 1,
                        "file": file,
                        "state": "done"
                    }],
                "progress": {},
                "state": "done",
                "leading": "checkCircle",
                "color": AppTheme.success,
                "opacity": 1,
                "subtitle": "",
                "allSubtitle": "docs",
                "buttons": ""
            }, {
                "tag": "done with an error",
                "record": {
                    "id": 2,
                    "file": file,
                    "path": "docs"
                },
                "done": [{
                        "id": 2,
                        "file": file,
                        "state": "failed",
                        "error": "Error uploading file: report.pdf"
                    }],
                "progress": {},
                "state": "failed",
                "leading": "cancelIcon",
                "color": AppTheme.destructive,
                "opacity": 1,
                "subtitle": "Error uploading file: report.pdf",
                "allSubtitle": "docs · Error uploading file: report.pdf",
                "buttons": "retry"
            }, {
                "tag": "cancelled",
                "record": {
                    "id": 3,
                    "file": file,
                    "path": ""
                },
                "done": [{
                        "id": 3,
                        "file": file,
                        "state": "cancelled",
                        "error": "cancelled"
                    }],
                "progress": {},
                "state": "cancelled",
                "leading": "cancelIcon",
                "color": AppTheme.destructive,
                "opacity": 1,
                "subtitle": "cancelled",
                "allSubtitle": "cancelled",
                "buttons": "retry"
            }, {
                "tag": "running, rate known",
                "record": {
                    "id": 4,
                    "file": file,
                    "path": "docs"
                },
                "done": [],
                "progress": {
                    "id": 4,
                    "file": file,
                    "progress": 42,
                    "rateText": "12.4 MB/s, 1 min 20 s left"
                },
                "state": "running",
                "leading": "percent",
                "color": faded(AppTheme.primary, 0.8),
                "opacity": 1,
                "subtitle": "12.4 MB/s, 1 min 20 s left",
                "allSubtitle": "docs · 12.4 MB/s, 1 min 20 s left",
                "buttons": "cancel"
            }, {
                "tag": "running, pausing before it is sent again",
                "record": {
                    "id": 8,
                    "file": file,
                    "path": "docs",
                    "state": "running",
                    "retryIn": 4
                },
                "done": [],
                "progress": {
                    "id": 8,
                    "file": file,
                    "progress": 42,
                    "rateText": "12.4 MB/s, 1 min 20 s left",
                    "retryIn": 4
                },
                "state": "running",
                "leading": "percent",
                "color": faded(AppTheme.primary, 0.8),
                "opacity": 1,
                "subtitle": "retrying in 4 s",
                "allSubtitle": "docs · retrying in 4 s",
                "buttons": "cancel"
            }, {
                "tag": "waiting behind another file",
                "record": {
                    "id": 5,
                    "file": file,
                    "path": "docs"
                },
                "done": [],
                "progress": {
                    "id": 9,
                    "file": "/home/u/other.bin",
                    "progress": 10
                },
                "state": "waiting",
                "leading": "spinner",
                "color": faded(AppTheme.foreground, 0.8),
                "opacity": 0.8,
                "subtitle": "",
                "allSubtitle": "docs",
                "buttons": "cancel"
            }, {
                "tag": "same file queued again, first one done",
                "record": {
                    "id": 7,
                    "file": file,
                    "path": "docs"
                },
                "done": [{
                        "id": 6,
                        "file": file,
                        "state": "done"
                    }],
                "progress": {},
                "state": "waiting",
                "leading": "spinner",
                "color": faded(AppTheme.foreground, 0.8),
                "opacity": 0.8,
                "subtitle": "",
                "allSubtitle": "docs",
                "buttons": "cancel"
            }, {
                "tag": "unnumbered, done by file",
                "record": {
                    "file": file,
                    "path": "docs"
                },
                "done": [{
                        "file": file
                    }],
                "progress": {},
                "state": "done",
                "leading": "checkCircle",
                "color": AppTheme.success,
                "opacity": 1,
                "subtitle": "",
                "allSubtitle": "docs",
                "buttons": ""
            }];
    }

    function test_uploadRowStates(data) {
        for (const showPath of [false, true]) {
            const row = createTemporaryObject(uploadRowComponent, testCase, {
                    "record": data.record,
                    "uploadsDone": data.done,
                    "uploadProgress": data.progress,
                    "showPath": showPath
                });
            compare(row.transferState, data.state);
            compare(row.title, "report.pdf");
            compare(visibleLeading(row), data.leading);
            colorIs(row.stateColor, data.color, "colour");
            compare(row.opacity, data.opacity);
            compare(row.subtitle, showPath ? data.allSubtitle : data.subtitle);
            compare(findChild(row, "cancelButton").visible, data.buttons === "cancel");
            compare(findChild(row, "retryButton").visible, data.buttons === "retry");
            compare(findChild(row, "launchButton").visible, false);
            compare(row.Accessible.name, "report.pdf, " + (data.state === "running" ? "running 42%" : data.state));
            if (data.state === "running")
                compare(findChild(row, "percent").text, "42%");
            if (data.buttons === "cancel")
                compare(findChild(row, "cancelButton").Accessible.name, "Cancel upload of report.pdf");
            if (data.buttons === "retry")
                compare(findChild(row, "retryButton").Accessible.name, "Retry upload of report.pdf");
        }
    }

    function test_downloadRowStates_data() {
        return [{
                "tag": "done: size of the saved file, type icon, launch",
                "record": {
                    "id": 11,
                    "data": "films\\size-1536.mp4",
                    "from": "Desk A"
                },
                "done": [{
                        "id": 11,
                        "data": "films\\size-1536.mp4",
                        "state": "done"
                    }],
                "progress": {},
                "state": "done",
                "leading": "typeIcon",
                "icon": "video",
                "color": AppTheme.success,
                "opacity": 1,
                "subtitle": "1.50KB · from Desk A",
                "buttons": "launch"
            }, {
                "tag": "failed",
                "record": {
                    "id": 12,
                    "data": "notes.txt",
                    "from": "Desk A"
                },
                "done": [{
                        "id": 12,
                        "data": "notes.txt",
                        "state": "failed",
                        "error": "the peer went away"
                    }],
                "progress": {},
                "state": "failed",
                "leading": "cancelIcon",
                "color": AppTheme.destructive,
                "opacity": 1,
                "subtitle": "the peer went away · from Desk A",
                "buttons": "retry"
            }, {
                "tag": "running",
                "record": {
                    "id": 13,
                    "data": "big/movie.mkv",
                    "from": "Desk B"
                },
                "done": [],
                "progress": {
                    "id": 13,
                    "name": "movie.mkv",
                    "progress": 7,
                    "rateText": "3.1 MB/s, 20 s left"
                },
                "state": "running",
                "leading": "percent",
                "color": faded(AppTheme.primary, 0.8),
                "opacity": 1,
                "subtitle": "3.1 MB/s, 20 s left · from Desk B",
                "buttons": "cancel"
            }, {
                "tag": "running, matched by name where unnumbered",
                "record": {
                    "data": "big/movie.mkv",
                    "from": "Desk B"
                },
                "done": [],
                "progress": {
                    "name": "movie.mkv",
                    "progress": 7
                },
                "state": "running",
                "leading": "percent",
                "color": faded(AppTheme.primary, 0.8),
                "opacity": 1,
                "subtitle": "from Desk B",
                "buttons": ""
            }, {
                "tag": "waiting",
                "record": {
                    "id": 14,
                    "data": "song.mp3",
                    "from": "Desk B"
                },
                "done": [],
                "progress": {
                    "id": 13,
                    "name": "movie.mkv",
                    "progress": 7
                },
                "state": "waiting",
                "leading": "spinner",
                "color": faded(AppTheme.foreground, 0.8),
                "opacity": 0.8,
                "subtitle": "from Desk B",
                "buttons": "cancel"
            }];
    }

    function test_downloadRowStates(data) {
        TransferFake.saveDownload("size-1536.mp4", 1536);
        const row = createTemporaryObject(downloadRowComponent, testCase, {
                "record": data.record,
                "downloadsDone": data.done,
                "downloadProgress": data.progress
            });
        compare(row.transferState, data.state);
        compare(visibleLeading(row), data.leading);
        if (data.icon)
            compare(findChild(row, "typeIcon").name, data.icon);
        colorIs(row.stateColor, data.color, "colour");
        compare(row.opacity, data.opacity);
        compare(row.subtitle, data.subtitle);
        compare(findChild(row, "launchButton").visible, data.buttons === "launch");
        compare(findChild(row, "cancelButton").visible, data.buttons === "cancel");
        compare(findChild(row, "retryButton").visible, data.buttons === "retry");
        if (data.buttons === "cancel")
            compare(findChild(row, "cancelButton").Accessible.name, "Cancel download of " + row.title);
    }

    function test_receivedRow() {
        const row = createTemporaryObject(receivedRowComponent, testCase, {
                "record": {
                    "fileName": "photo.jpg",
                    "path": "Pictures",
                    "deviceName": "Phone"
                }
            });
        compare(row.title, "photo.jpg");
        compare(row.subtitle, "Pictures · from Phone");
        compare(visibleLeading(row), "checkCircle");
        colorIs(row.stateColor, faded(AppTheme.success, 0.8), "colour");
        compare(row.Accessible.name, "photo.jpg, done");
    }

    // A tap opens a finished download in the app where the app can show it, else says it
    // cannot; the launch button hands it to another application. Unfinished rows do nothing.
    function test_doneDownloadOpens_data() {
        return [{
                "tag": "video in the player",
                "name": "clip.mp4",
                "screen": "VideoPlayerScreen"
            }, {
                "tag": "image in the viewer",
                "name": "shot.png",
                "screen": "PhotoViewScreen"
            }, {
                "tag": "document: another app, please",
                "name": "paper.pdf",
                "toast": "Unable to open File in app, try another app"
            }];
    }

    function test_doneDownloadOpens(data) {
        TransferFake.saveDownload(data.name, 10);
        const record = {
            "id": 21,
            "data": data.name,
            "from": "Desk A"
        };
        const row = createTemporaryObject(downloadRowComponent, testCase, {
                "record": record,
                "downloadsDone": [record]
            });
        mouseClick(row, 100, row.height / 2);
        if (data.screen) {
            compare(screenSpy.count, 1);
            compare(screenSpy.signalArguments[0][0], data.screen);
            NavigationService.back();
        } else {
            compare(screenSpy.count, 0);
            compare(ownToasts().length, 1);
            compare(ownToasts()[0][0], data.toast);
        }
        const before = TransferFake.openedOutside().length;
        mouseClick(findChild(row, "launchButton"));
        tryCompare(TransferFake.openedOutside(), "length", before + 1);
        verify(TransferFake.openedOutside()[before].endsWith("/" + data.name));
        screenSpy.clear();
        toastSpy.clear();
        row.downloadsDone = [];
        mouseClick(row, 100, row.height / 2);
        compare(screenSpy.count, 0);
        compare(ownToasts().length, 0);
        compare(row.subtitle, "from Desk A");
        // Finishing while shown: the size appears.
        row.downloadsDone = [record];
        compare(row.subtitle, "10B · from Desk A");
    }

    // The bar form of the download indicator tells the speed and the time left once known.
    function test_progressBarRate() {
        const widget = createTemporaryObject(progressComponent, testCase, {
                "downloads": [{}],
                "downloadsDone": [],
                "uploads": [],
                "receivedDone": [],
                "progressRecord": {
                    "name": "a.mp4",
                    "progress": 40,
                    "from": "Desk B",
                    "rateText": ""
                }
            });
        compare(findChild(widget, "progressDetail").text, "from: Desk B");
        widget.progressRecord = {
            "name": "a.mp4",
            "progress": 41,
            "from": "Desk B",
            "rateText": "12.4 MB/s, 1 min 20 s left"
        };
        compare(findChild(widget, "progressDetail").text, "12.4 MB/s, 1 min 20 s left · from: Desk B");
        compare(findChild(widget, "progressBar").Accessible.name, "a.mp4 41%, 12.4 MB/s, 1 min 20 s left, from: Desk B");
    }

    // --- the dialog and the lists -------------------------------------------------------
    function test_destinationLine_data() {
        return [{
                "tag": "root",
                "name": "Desk A",
                "path": "",
                "line": "Upload files to device: Desk A, path: /"
            }, {
                "tag": "Windows folder",
                "name": "Desk A",
                "path": "Users\\me\\Docs",
                "line": "Upload files to device: Desk A, path: /Users/me/Docs"
            }, {
                "tag": "a name that looks like markup stays text",
                "name": "<b>Desk</b> & co",
                "path": "a",
                "line": "Upload files to device: <b>Desk</b> & co, path: /a"
            }];
    }

    function test_destinationLine(data) {
        const dialog = createTemporaryObject(dialogComponent, testCase, {
                "name": data.name,
                "path": data.path,
                "ipAddress": peerA
            });
        const line = findChild(dialog, "destination");
        compare(line.Accessible.name, data.line);
        compare(line.Accessible.role, Accessible.Heading);
        verify(line.text.indexOf("<b>Desk") < 0, "the peer's name is not read as markup");
        verify(line.text.indexOf(String(AppTheme.primary)) > 0, "name and folder in the primary colour");
    }

    // The dialog lists this folder of this peer; "All Uploaded Files" every folder of this peer.
    function test_folderAndPeerFilters() {
        const uploads = [{
                "id": 31,
                "file": "/x/one.txt",
                "path": "docs",
                "ipAddress": peerA
            }, {
                "id": 32,
                "file": "/x/two.txt",
                "path": "",
                "ipAddress": peerA
            }, {
                "id": 33,
                "file": "/x/three.txt",
                "path": "docs",
                "ipAddress": peerB
            }, {
                "id": 34,
                "file": "/x/four.txt",
                "path": "docs",
                "ipAddress": peerA
            }];
        const dialog = createTemporaryObject(dialogComponent, testCase, {
                "name": "Desk A",
                "path": "docs",
                "ipAddress": peerA,
                "uploads": uploads,
                "uploadsDone": [],
                "uploadProgress": {}
            });
        compare(titlesOf(dialog), ["four.txt", "one.txt"]);
        const all = createTemporaryObject(uploadedComponent, testCase, {
                "uploads": uploads,
                "uploadsDone": [],
                "uploadProgress": {}
            });
        compare(titlesOf(all), ["four.txt", "two.txt", "one.txt"]);
        compare(findChild(all, "heading").text, "All Uploaded Files");
        compare(findChild(all, "heading").Accessible.role, Accessible.Heading);
    }

    function test_listsNewestFirst() {
        const received = createTemporaryObject(receivedComponent, testCase, {
                "receivedDone": [{
                        "fileName": "old.txt",
                        "path": "",
                        "deviceName": "P"
                    }, {
                        "fileName": "new.txt",
                        "path": "",
                        "deviceName": "P"
                    }]
            });
        compare(findChild(received, "heading").text, "All Received Files");
        compare(titlesOf(received), ["new.txt", "old.txt"]);
        const downloaded = createTemporaryObject(downloadedComponent, testCase, {
                "downloads": [{
                        "data": "a/old.bin",
                        "from": "Desk A"
                    }, {
                        "data": "new.bin",
                        "from": "Desk B"
                    }],
                "downloadsDone": [],
                "downloadProgress": {}
            });
        compare(findChild(downloaded, "heading").text, "All Downloaded Files");
        compare(titlesOf(downloaded), ["new.bin", "old.bin"]);
    }

    // More than five rows: a fifth of the screen height before the first line and after the
    // last row; five rows or fewer: none.
    function test_spacingRule_data() {
        const rows = [];
        for (const count of [5, 6]) {
            for (const sheet of ["dialog", "uploaded", "received", "downloaded"])
                rows.push({
                        "tag": sheet + " with " + count,
                        "sheet": sheet,
                        "count": count
                    });
        }
        return rows;
    }

    function test_spacingRule(data) {
        const records = [];
        for (let i = 0; i < data.count; ++i)
            records.push({
                    "id": 40 + i,
                    "file": "/x/f" + i,
                    "data": "f" + i,
                    "fileName": "f" + i,
                    "path": "docs",
                    "ipAddress": peerA,
                    "deviceName": "P",
                    "from": "P"
                });
        let sheet;
        if (data.sheet === "dialog")
            sheet = createTemporaryObject(dialogComponent, testCase, {
                    "path": "docs",
                    "ipAddress": peerA,
                    "uploads": records,
                    "uploadsDone": []
                });
        else if (data.sheet === "uploaded")
            sheet = createTemporaryObject(uploadedComponent, testCase, {
                    "uploads": records,
                    "uploadsDone": []
                });
        else if (data.sheet === "received")
            sheet = createTemporaryObject(receivedComponent, testCase, {
                    "receivedDone": records
                });
        else
            sheet = createTemporaryObject(downloadedComponent, testCase, {
                    "downloads": records,
                    "downloadsDone": []
                });
        compare(sheet.rows.count, data.count);
        const space = data.count > 5 ? 700 * 0.2 : 0;
        compare(findChild(sheet, "spaceBefore").height, space);
        compare(findChild(sheet, "spaceAfter").height, space);
        // The space stands before the first line.
        compare(sheet.children[0].objectName, "spaceBefore");
    }

    // --- queuing files ----------------------------------------------------------------
    function openDialog(path, ipAddress) {
        return createTemporaryObject(dialogComponent, testCase, {
                "name": "Desk A",
                "path": path,
                "ipAddress": ipAddress === undefined ? nowhere : ipAddress
            });
    }

    function queuedSince(before) {
        return IndexProvider.uploads.slice(before);
    }

    // Through the sheet the app opens it in: a modal popup lies over the window, and drops
    // still reach the dialog.
    function test_threeDropsQueueInOrder() {
        const sheet = createTemporaryObject(sheetComponent, testCase, {
                "source": "qrc:/Vantrel/Screens/FileUpload.qml",
                "properties": {
                    "name": "Desk A",
                    "path": "docs",
                    "ipAddress": nowhere
                }
            });
        sheet.open();
        tryVerify(() => sheet.content !== null && sheet.opened);
        const paths = [TransferFake.makeFile("drop/c.txt", 3), TransferFake.makeFile("drop/a.txt", 1), TransferFake.makeFile("drop/b.txt", 2)];
        const before = IndexProvider.uploads.length;
        verify(TransferFake.drop(testCase.Window.window, paths, 500, 650), "the window takes the drop");
        const queued = queuedSince(before);
        compare(queued.length, 3);
        for (let i = 0; i < 3; ++i) {
            compare(queued[i].file, paths[i]);
            compare(queued[i].path, "docs");
            compare(queued[i].ipAddress, nowhere);
            compare(queued[i].deviceName, "Desk A");
        }
        compare(ownToasts().length, 0);
    }

    // A dropped file is queued by its path: a file of 1 GiB is never read into memory.
    function test_bigDropIsNotRead() {
        const dialog = openDialog("");
        const big = TransferFake.makeSparseFile("huge.bin", 1024);
        const peakBefore = TransferFake.peakRssMiB();
        const before = IndexProvider.uploads.length;
        verify(TransferFake.drop(testCase.Window.window, [big], 500, 100));
        compare(queuedSince(before).length, 1);
        verify(TransferFake.peakRssMiB() - peakBefore < 128, "peak memory grew by " + (TransferFake.peakRssMiB() - peakBefore) + " MiB");
    }

    function test_droppedFolderGoesWhole() {
        const dialog = openDialog("docs");
        const first = TransferFake.makeFile("mixed/first.txt", 1);
        const folder = TransferFake.makeFolder("mixed/Holiday photos");
        const last = TransferFake.makeFile("mixed/last.txt", 1);
        const before = IndexProvider.uploads.length;
        verify(TransferFake.drop(testCase.Window.window, [first, folder, last], 500, 100));
        const queued = queuedSince(before);
        compare(queued.length, 2);
        compare(queued[0].file, first);
        compare(queued[1].file, last);
        compare(ownToasts().length, 0);
        // The folder goes as a tree of its own: made on the peer, then its files queued.
        tryVerify(() => (IndexProvider.successMessage + IndexProvider.errorMessage).indexOf("Holiday photos") >= 0, 5000);
    }

    // A file gone between the drop and the queue: an error toast and an entry in the error
    // log name it, and the file beside it still goes.
    function test_unqueueableFileReported() {
        const dialog = openDialog("docs");
        const ghost = TransferFake.makeFile("ghost/ghost.txt", 1);
        const real = TransferFake.makeFile("ghost/real.txt", 1);
        const before = IndexProvider.uploads.length;
        const errorsBefore = SettingsProvider.errors.length;
        dialog.queue({
                "name": "ghost.txt",
                "path": ghost + ".moved"
            });
        dialog.queue({
                "name": "real.txt",
                "path": real
            });
        compare(queuedSince(before).length, 1);
        compare(queuedSince(before)[0].file, real);
        compare(ownToasts().length, 1);
        compare(ownToasts()[0][0], "error processing file ghost.txt");
        tryCompare(SettingsProvider.errors, "length", errorsBefore + 1);
        const logged = SettingsProvider.errors[SettingsProvider.errors.length - 1];
        compare(logged.title, "error processing file ghost.txt");
        compare(logged.clue, "modals > FileUpload() > build()");
    }

    // Drops are taken only while the dialog is open.
    function test_noDropWithoutDialog() {
        const dialog = openDialog("docs");
        dialog.destroy();
        wait(0);
        const before = IndexProvider.uploads.length;
        verify(!TransferFake.drop(testCase.Window.window, [TransferFake.makeFile("late.txt", 1)], 500, 100));
        compare(IndexProvider.uploads.length, before);
    }

    function test_picker() {
        const dialog = openDialog("docs");
        const picker = createTemporaryObject(fakePickerComponent, testCase);
        dialog.dropWidget.picker = picker;
        const before = IndexProvider.uploads.length;
        mouseClick(dialog.dropWidget);
        compare(picker.opened, 1);
        picker.rejected();
        compare(IndexProvider.uploads.length, before, "a cancelled picker queues nothing");
        dialog.dropWidget.Accessible.onPressAction();
        compare(picker.opened, 2, "the screen reader's press opens it too");
        const one = TransferFake.makeFile("picked/one.txt", 1);
        const two = TransferFake.makeFile("picked/two.txt", 1);
        const folder = TransferFake.makeFolder("picked/sub");
        picker.selectedFiles = ["file://" + one, "file://" + folder, "file://" + two];
        picker.accepted();
        const queued = queuedSince(before);
        compare(queued.length, 2);
        compare(queued[0].file, one);
        compare(queued[1].file, two);
        compare(ownToasts().length, 0, "the picked folder goes as a tree, not refused");
        toastSpy.clear();
        dialog.dropWidget.picker = createTemporaryObject(brokenPickerComponent, testCase);
        mouseClick(dialog.dropWidget);
        compare(ownToasts().length, 1);
        compare(ownToasts()[0][0], "unable to load file picker");
    }

    function test_dropBoxSize_data() {
        return [{
                "tag": "phone",
                "width": 360,
                "height": 640,
                "boxWidth": 324
            }, {
                "tag": "desktop",
                "width": 1920,
                "height": 1080,
                "boxWidth": 400
            }];
    }

    function test_dropBoxSize(data) {
        Sizes.width = data.width;
        Sizes.height = data.height;
        const dialog = openDialog("");
        compare(dialog.dropWidget.width, data.boxWidth);
        compare(dialog.dropWidget.height, data.height * 0.3);
        // The suite's device is a Linux desktop: it is clicked, not tapped.
        compare(dialog.dropWidget.Accessible.name, "drag files here or click to select files");
    }

    // From the dialog's drop to our server: both rows end done in "All Uploaded Files", and
    // the files are there.
    function test_dropsFinishInAllUploaded() {
        TransferFake.startQueues();
        const dialog = openDialog("", peerA);
        const names = ["sent-one.txt", "sent-two.txt"];
        const paths = names.map(name => TransferFake.makeFile("send/" + name, 2048));
        verify(TransferFake.drop(testCase.Window.window, paths, 500, 100));
        const all = createTemporaryObject(uploadedComponent, testCase);
        tryVerify(() => {
                const titles = titlesOf(all);
                return titles.indexOf(names[0]) >= 0 && titles.indexOf(names[1]) >= 0;
            }, 5000);
        for (let i = 0; i < all.rows.count; ++i) {
            const row = all.rows.itemAt(i);
            if (names.indexOf(row.title) >= 0)
                tryCompare(row, "transferState", "done", 10000, row.title);
        }
        verify(TransferHome.exists(names[0]));
        verify(TransferHome.exists(names[1]));
        compare(titlesOf(dialog).slice(0, 2), [names[1], names[0]], "newest first in the dialog");
    }

    // Cancel on a waiting row and retry of the cancelled one, through the rows' buttons.
    function test_cancelAndRetryButtons() {
        TransferFake.startQueues();
        const probe = IndexProvider.uploads.length;
        TransferViews.queueUpload(TransferFake.makeFile("cancel/probe.txt", 1), nowhere, "Nowhere", "");
        if (IndexProvider.uploads[probe].id === undefined)
            skip("the queue does not number its transfers yet");
        TransferHome.joinPeer("Silent", TransferHome.scripted, true);
        TransferHome.script("silent");
        const dialog = createTemporaryObject(dialogComponent, testCase, {
                "name": "Silent",
                "path": "",
                "ipAddress": TransferHome.scripted
            });
        const before = IndexProvider.uploads.length;
        const stuck = TransferFake.makeFile("cancel/stuck.txt", 10);
        const behind = TransferFake.makeFile("cancel/behind.txt", 10);
        verify(TransferFake.drop(testCase.Window.window, [stuck, behind], 500, 100));
        compare(queuedSince(before).length, 2);
        // Newest first: the row of the file waiting behind the stuck one comes first. The new
        // row is laid out on the next frame, as a user would see it before clicking.
        waitForItemPolished(dialog);
        const row = dialog.rows.itemAt(0);
        compare(row.title, "behind.txt");
        const cancel = findChild(row, "cancelButton");
        verify(cancel.visible);
        mouseClick(cancel);
        tryCompare(row, "transferState", "cancelled", 5000);
        const retry = findChild(row, "retryButton");
        verify(retry.visible);
        mouseClick(retry);
        tryVerify(() => row.transferState === "waiting" || row.transferState === "running", 5000);
        // The stuck one goes too, so nothing is left running for the next suite.
        IndexProvider.cancelUpload(queuedSince(before)[0].id);
        IndexProvider.cancelUpload(queuedSince(before)[1].id);
        TransferHome.script("directory");
    }
}
