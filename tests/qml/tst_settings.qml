import QtQuick
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import VantrelTest

// The settings screen against the real settings box of a started core: every rule is checked
// on screen and in what a fresh start reads back from the box file.
TestCase {
    id: testCase

    // A TestCase is hidden by default; the views under test must take input.
    visible: true
    name: "Settings"
    width: 400
    height: 700
    when: windowShown

    Component {
        id: settingsComponent

        SettingsScreen {
            width: 400
            height: 700
        }
    }

    Component {
        id: aboutComponent

        AboutScreen {
            width: 400
            height: 700
        }
    }

    Component {
        id: logsComponent

        LogsScreen {
            width: 400
            height: 700
        }
    }

    SignalSpy {
        id: pushes

        target: NavigationService
        signalName: "pushScreen"
    }

    SignalSpy {
        id: toasts

        target: NavigationService
        signalName: "toast"
    }

    function init() {
        PairingFake.setOs("linux");
        SettingsFake.systemName = "test-desk";
        SettingsFake.reset();
        SettingsFake.rootPath = SettingsFake.homeFolder;
        toasts.clear();
        pushes.clear();
    }

    function cleanup() {
        while (NavigationService.currentScreen !== "/" && NavigationService.currentScreen !== "")
            NavigationService.back();
        PairingFake.setOs("linux");
    }

    function makeScreen() {
        const screen = createTemporaryObject(settingsComponent, testCase);
        verify(screen);
        return screen;
    }

    function lastToast() {
        verify(toasts.count > 0, "a toast was shown");
        return toasts.signalArguments[toasts.count - 1];
    }

    function restarted() {
        const state = SettingsFake.restarted();
        verify(state.error === undefined, state.error);
        return state;
    }

    function test_nameRules_data() {
        const refused = "Username must be within 3 to 12 characters";
        return [{
                "tag": "two characters",
                "text": "ab",
                "toast": refused
            }, {
                "tag": "three characters",
                "text": "abc",
                "toast": "Username changed!"
            }, {
                "tag": "twelve characters",
                "text": "abcdefghijkl",
                "toast": "Username changed!"
            }, {
                "tag": "thirteen characters",
                "text": "abcdefghijklm",
                "toast": refused
            }, {
                "tag": "three spaces",
                "text": "   ",
                "toast": "Username changed!"
            }, {
                "tag": "empty",
                "text": "",
                "toast": "Invalid Username"
            }, {
                "tag": "one letter and a character outside the basic plane make three",
                "text": "a😀",
                "toast": "Username changed!"
            }, {
                "tag": "eleven letters and a character outside the basic plane make thirteen",
                "text": "abcdefghijk😀",
                "toast": refused
            }, {
                "tag": "ten letters and a character outside the basic plane make twelve",
                "text": "abcdefghij😀",
                "toast": "Username changed!"
            }];
    }

    function test_nameRules(data) {
        SettingsProvider.setUseDefaultDeviceName(false);
        const screen = makeScreen();
        const field = findChild(screen, "nameField");
        compare(field.text, "test-desk", "the field starts with the name in effect");
        verify(field.enabled);
        field.forceActiveFocus();
        field.selectAll();
        field.remove(0, field.length);
        field.insert(0, data.text);
        compare(screen.screenState.nameText, data.text);
        keyClick(Qt.Key_Return);
        compare(toasts.count, 1, "one toast per submission");
        const accepted = data.toast === "Username changed!";
        compare(lastToast()[0], data.toast);
        compare(lastToast()[1], !accepted, "good news is green, refusals red");
        const expected = accepted ? data.text : "test-desk";
        compare(SettingsProvider.deviceName, expected);
        compare(field.text, data.text, "the field keeps what was typed");
        const state = restarted();
        compare(state.storedDeviceName, accepted ? data.text : undefined, "only an accepted name is stored");
        compare(state.deviceName, expected);
        compare(state.useDefaultDeviceName, false);
    }

    function test_useDefault() {
        const systemName = "a-system-name-far-longer-than-twelve";
        SettingsFake.systemName = systemName;
        SettingsProvider.setUseDefaultDeviceName(false);
        SettingsProvider.setDeviceName("custom");
        const screen = makeScreen();
        const box = findChild(screen, "useDefaultBox");
        const field = findChild(screen, "nameField");
        verify(!box.checked);
        verify(field.enabled);
        compare(field.text, "custom");
        mouseClick(box);
        verify(box.checked);
        verify(!field.enabled, "the field is disabled while the default is used");
        compare(field.text, systemName, "the system's name is taken whatever its length");
        compare(SettingsProvider.deviceName, systemName);
        compare(toasts.count, 0, "no length rule applies to the system's name");
        let state = restarted();
        compare(state.useDefaultDeviceName, true);
        compare(state.storedDeviceName, systemName);
        mouseClick(box);
        verify(!box.checked);
        verify(field.enabled);
        compare(field.text, systemName, "unticking leaves the name");
        compare(SettingsProvider.deviceName, systemName);
        state = restarted();
        compare(state.useDefaultDeviceName, false);
        compare(state.deviceName, systemName);

        // A missing value counts as unticked.
        SettingsProvider.setUseDefaultDeviceName(true);
        screen.screenState.setUseDefault(undefined);
        compare(SettingsProvider.useDefaultDeviceName, false);
        verify(field.enabled);
    }

    function test_permissions_data() {
        return [{
                "tag": "linux",
                "os": "linux",
                "rootRow": false
            }, {
                "tag": "macos",
                "os": "macos",
                "rootRow": false
            }, {
                "tag": "android",
                "os": "android",
                "rootRow": false
            }, {
                "tag": "ios",
                "os": "ios",
                "rootRow": false
            }, {
                "tag": "windows",
                "os": "windows",
                "rootRow": true
            }];
    }

    function test_permissions(data) {
        PairingFake.setOs(data.os);
        const screen = makeScreen();
        const deletion = findChild(screen, "allowDeletionTile");
        const root = findChild(screen, "allowRootAccessTile");
        compare(root.visible, data.rootRow);
        compare(root.subtitle, "if enabled, devices will access this device's file system from the root: drive C:/ ");
        const deletionSwitch = findChild(deletion, "tileSwitch");
        compare(deletionSwitch.Accessible.name, "Allow Deletion of files");
        verify(!deletionSwitch.checked);
        mouseClick(deletionSwitch);
        verify(SettingsProvider.allowDeletion);
        verify(deletionSwitch.checked);
        compare(restarted().allowDeletion, true);
        mouseClick(deletionSwitch);
        verify(!SettingsProvider.allowDeletion);
        compare(restarted().allowDeletion, false);
        if (data.rootRow) {
            mouseClick(findChild(root, "tileSwitch"));
            verify(SettingsProvider.allowRootAccess);
            compare(SettingsFake.rootPath, "C:", "peers see the whole drive");
            compare(restarted().allowRootAccess, true);
            SettingsProvider.setAllowRootAccess(false);
        }
    }

    // Visibility to nearby devices is on until the owner turns it off, on every system, and
    // the choice survives a restart.
    function test_nearbyVisible() {
        const screen = makeScreen();
        const tile = findChild(screen, "nearbyVisibleTile");
        verify(tile.visible);
        const toggle = findChild(tile, "tileSwitch");
        compare(toggle.Accessible.name, "Visible to nearby devices");
        verify(toggle.checked);
        verify(SettingsProvider.nearbyVisible);
        mouseClick(toggle);
        verify(!SettingsProvider.nearbyVisible);
        compare(restarted().nearbyVisible, false);
        mouseClick(toggle);
        verify(SettingsProvider.nearbyVisible);
        compare(restarted().nearbyVisible, true);
    }

    // What the pickers hand back: a picked file or folder as its URL.
    function fileUrl(path) {
        verify(SettingsFake.makePath(path), "made " + path);
        return "file://" + path;
    }

    function folderUrl(path) {
        verify(SettingsFake.makePath(path.endsWith("/") ? path : path + "/"), "made " + path);
        return "file://" + path;
    }

    function test_hideByFile_data() {
        const home = SettingsFake.homeFolder;
        return [{
                "tag": "a file in a folder hides that folder",
                "file": home + "/docs/report.pdf",
                "hidden": [home + "/docs"]
            }, {
                "tag": "a file named like an earlier folder hides the folder that holds it",
                "file": home + "/docs/x/doc",
                "hidden": [home + "/docs/x"]
            }, {
                "tag": "a file directly in the root is refused",
                "file": home + "/notes.txt",
                "hidden": [],
                "toast": "stop playing 🙄"
            }];
    }

    function test_hideByFile(data) {
        const screen = makeScreen();
        const dialog = screen.folderFileDialog;
        compare(dialog.title, "Select a file from the folder you want to hide");
        dialog.selectedFile = fileUrl(data.file);
        dialog.accepted();
        compare(SettingsProvider.hiddenFolders, data.hidden);
        if (data.toast) {
            compare(toasts.count, 1);
            compare(lastToast()[0], data.toast);
            compare(lastToast()[1], true);
        } else {
            compare(toasts.count, 0);
        }
        compare(restarted().hiddenFolders, data.hidden);
        const rows = findChild(screen, "hiddenFolderRows");
        compare(rows.count, data.hidden.length, "one row per hidden folder");
    }

    // With root access on a desktop the root is the whole file system (""), so a file at its top
    // names the root as well.
    function test_fileAtTheTopOfTheFileSystem() {
        SettingsFake.rootPath = "";
        const screen = makeScreen();
        verify(!screen.screenState.hideFolderOfFile("file:///notes.txt"));
        compare(lastToast()[0], "stop playing 🙄");
        compare(SettingsProvider.hiddenFolders, []);
        verify(screen.screenState.hideFolderOfFile("file:///srv/notes.txt"));
        compare(SettingsProvider.hiddenFolders, ["/srv"]);
    }

    function test_hideByFolder_data() {
        const home = SettingsFake.homeFolder;
        return [{
                "tag": "a folder that holds only folders",
                "folder": home + "/photos",
                "hidden": [home + "/photos"]
            }, {
                "tag": "a trailing separator is dropped",
                "folder": home + "/photos/",
                "hidden": [home + "/photos"]
            }, {
                "tag": "the root itself is refused",
                "folder": home,
                "hidden": [],
                "toast": "stop playing 🙄"
            }, {
                "tag": "the root with a trailing separator is refused",
                "folder": home + "/",
                "hidden": [],
                "toast": "stop playing 🙄"
            }];
    }

    function test_hideByFolder(data) {
        const screen = makeScreen();
        verify(findChild(screen, "addFolderButton").visible, "desktops offer the folder itself");
        // Qt's own folder dialog takes a selection only while it is open: hand the folder to
        // what its accept calls.
        screen.screenState.hideFolder(folderUrl(data.folder));
        compare(SettingsProvider.hiddenFolders, data.hidden);
        compare(toasts.count, data.toast ? 1 : 0);
        if (data.toast)
            compare(lastToast()[0], data.toast);
        compare(restarted().hiddenFolders, data.hidden);
    }

    function test_hiddenFolderList() {
        const home = SettingsFake.homeFolder;
        const screen = makeScreen();
        const dialog = screen.folderFileDialog;
        for (const file of ["/a/1.txt", "/b/2.txt", "/a/3.txt"]) {
            dialog.selectedFile = fileUrl(home + file);
            dialog.accepted();
        }
        compare(SettingsProvider.hiddenFolders, [home + "/a", home + "/b"], "in the order added, once each");
        // A cancelled picker changes nothing.
        dialog.selectedFile = fileUrl(home + "/c/4.txt");
        dialog.rejected();
        compare(SettingsProvider.hiddenFolders, [home + "/a", home + "/b"]);
        waitForRendering(screen);
        const remove = findChild(screen, "removeButton");
        compare(remove.Accessible.name, "remove " + home + "/a");
        mouseClick(remove);
        compare(SettingsProvider.hiddenFolders, [home + "/b"]);
        const state = restarted();
        compare(state.hiddenFolders, [home + "/b"]);
    }

    function test_phonesPickFilesOnly() {
        PairingFake.setOs("android");
        const screen = makeScreen();
        verify(!findChild(screen, "addFolderButton").visible);
        verify(findChild(screen, "addNewButton").visible);
    }

    function test_addButtonsOpenThePickers_data() {
        return [{
                "tag": "a file from the folder",
                "button": "addNewButton",
                "name": "add new",
                "dialog": "folderFileDialog",
                "title": "Select a file from the folder you want to hide"
            }, {
                "tag": "the folder itself",
                "button": "addFolderButton",
                "name": "pick a folder to hide",
                "dialog": "folderDialog",
                "title": "Select the folder you want to hide"
            }];
    }

    function test_addButtonsOpenThePickers(data) {
        const screen = makeScreen();
        const button = findChild(screen, data.button);
        compare(button.Accessible.name, data.name);
        const dialog = screen[data.dialog];
        compare(dialog.title, data.title);
        mouseClick(button);
        tryCompare(dialog, "visible", true);
        dialog.reject();
        compare(SettingsProvider.hiddenFolders, [], "a cancelled picker changes nothing");
    }

    function test_aboutRow() {
        const screen = makeScreen();
        const card = findChild(screen, "aboutCard");
        compare(card.Accessible.name, "About");
        const flick = findChild(screen, "settingsList");
        // Scrolled once the rows have their final heights.
        waitForRendering(screen);
        flick.contentY = Math.max(0, flick.contentHeight - flick.height);
        waitForRendering(screen);
        mouseClick(card);
        compare(NavigationService.currentScreen, "AboutScreen");
    }

    function test_clearedLogIsStored() {
        SettingsFake.addError("boom", "host error", "host > Host.hostFileSystem");
        compare(restarted().errors.length, 1);
        SettingsProvider.clearErrors();
        const state = restarted();
        compare(state.errors, []);
        verify(state.keys.indexOf("errors") >= 0, "the box keeps the key, holding an empty list");
    }

    function test_about() {
        const screen = createTemporaryObject(aboutComponent, testCase);
        const version = findChild(screen, "versionText");
        compare(version.text, "version 0.4.1");
        compare(version.Accessible.name, "version 0.4.1");
        const link = findChild(screen, "makerLink");
        compare(link.Accessible.role, Accessible.Link);
        compare(link.color, AppTheme.primary);
    }

    function logsOpened() {
        let opened = 0;
        for (let i = 0; i < pushes.count; ++i)
            if (pushes.signalArguments[i][0] === "LogsScreen")
                ++opened;
        return opened;
    }

    // Holds the version down past the long-press time (or not), then moves `moves` times.
    function gesture(area, hold, moves) {
        const x = area.width / 2, y = area.height / 2;
        mousePress(area, x, y);
        if (hold)
            wait(area.pressAndHoldInterval + 200);
        for (let i = 1; i <= moves; ++i)
            mouseMove(area, x + i * 3, y, 10, Qt.LeftButton);
        mouseRelease(area, x + moves * 3, y);
    }

    function test_aboutGesture() {
        const screen = createTemporaryObject(aboutComponent, testCase);
        const area = findChild(screen, "versionArea");
        gesture(area, false, 5);
        compare(logsOpened(), 0, "a move without the long press opens nothing");
        gesture(area, true, 0);
        compare(logsOpened(), 0, "a long press without a move opens nothing");
        gesture(area, true, 6);
        compare(logsOpened(), 1, "one gesture opens the log once, however far it moves");
        compare(NavigationService.currentScreen, "LogsScreen");
        gesture(area, true, 3);
        compare(logsOpened(), 2, "the next gesture opens it again");
    }

    function titles(list) {
        const shown = [];
        for (let i = 0; i < list.count; ++i)
            shown.push(findChild(list.itemAtIndex(i), "recordTitle").text);
        return shown;
    }

    function test_logOrderAndClearing() {
        SettingsFake.addError("first failure", "A", "host > Host.disconnectOne()");
        SettingsFake.addError("second failure", "B", "host > Host.disconnectOne()");
        SettingsFake.addError("third failure", "C", "host > Host.disconnectOne()");
        const screen = createTemporaryObject(logsComponent, testCase);
        const list = findChild(screen, "logList");
        compare(list.count, 3);
        compare(titles(list), ["C", "B", "A"], "newest first");
        const first = list.itemAtIndex(0);
        compare(findChild(first, "recordMessage").text, "third failure");
        compare(findChild(first, "recordClue").text, "host > Host.disconnectOne()");
        compare(first.Accessible.name, "C");

        // Logging does not notify: the record shows at the store's next change.
        SettingsFake.addError("fourth failure", "D", "host > Host.disconnectOne()");
        compare(list.count, 3);
        SettingsProvider.setAllowDeletion(false);
        compare(titles(list), ["D", "C", "B", "A"]);
        const bin = findChild(screen, "clearButton");
        verify(bin.Accessible.name.length > 0);
        mouseClick(bin);
        compare(list.count, 0, "empty at once");
        let state = restarted();
        compare(state.errors, []);
        verify(state.keys.indexOf("errors") >= 0, "the box keeps the key, holding an empty list");
        mouseClick(bin);
        compare(list.count, 0, "the bin still works on an empty log");
        compare(restarted().errors, []);
    }

    function test_longMessageWraps() {
        const words = [];
        for (let i = 0; i < 200; ++i)
            words.push("word" + i);
        SettingsFake.addError(words.join(" "), "long one", "functions > downloadUrl()");
        SettingsFake.addError("x".repeat(600), "one long word", "functions > downloadUrl()");
        const screen = createTemporaryObject(logsComponent, testCase);
        const list = findChild(screen, "logList");
        compare(list.count, 2);
        for (let i = 0; i < 2; ++i) {
            const row = list.itemAtIndex(i);
            const message = findChild(row, "recordMessage");
            verify(message.lineCount > 3, "the message wraps");
            verify(!message.truncated, "and is shown whole");
            verify(message.width <= list.width);
            verify(row.height >= message.height, "the row grows with it");
        }
    }
}
