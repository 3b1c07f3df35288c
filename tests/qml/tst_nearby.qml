import QtQuick
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import Vantrel.Nearby
import VantrelTest

// The nearby devices on the landing screen and in AddDevice, against a list of our own: rows
// follow the list as devices appear, are renamed and leave, and choosing one opens the code
// panel, which knocks with that device's code at once.
TestCase {
    id: testCase

    visible: true
    name: "Nearby"
    width: 1000
    height: 700
    when: windowShown

    ListModel {
        id: devices
    }

    Component {
        id: listComponent

        NearbyList {
            width: 400
            model: devices
        }
    }

    Component {
        id: paneComponent

        IndexCenterPane {
            width: 1000
            height: 700
        }
    }

    Component {
        id: addDeviceComponent

        AddDevice {
        }
    }

    Component {
        id: panelComponent

        CTPEnterCode {
        }
    }

    SignalSpy {
        id: sheets

        target: NavigationService
        signalName: "openSheet"
    }

    function device(name, system, address, code) {
        return {
            "name": name,
            "system": system,
            "address": address,
            "connectionCode": code
        };
    }

    function init() {
        PairingFake.knockDesktopReply = "record";
        PairingFake.delayMs = 50;
        PairingFake.setOs("linux");
        devices.clear();
        devices.append(device("Ben's PC", "Windows", "192.168.1.20", "3232235796"));
        devices.append(device("studio", "Linux", "192.168.1.31", "3232235807"));
        sheets.clear();
    }

    function cleanup() {
        // The navigation service counts every sheet it was asked for.
        for (let i = 0; i < sheets.count; ++i)
            NavigationService.back();
    }

    // The rows as a screen reader reads them, in order.
    function rowNames(list) {
        // The list view lays its rows out on the next frame; now is when the user looks.
        findChild(list, "nearbyRows").forceLayout();
        const names = [];
        for (let i = 0; i < list.count; ++i)
            names.push(findChild(list, "nearbyRow" + i).Accessible.name);
        return names;
    }

    function test_rowsFollowTheList_data() {
        return [{
                "tag": "as first seen",
                "change": () => {},
                "rows": ["Ben's PC, Windows, 192.168.1.20", "studio, Linux, 192.168.1.31"]
            }, {
                "tag": "one appears",
                "change": () => devices.append(device("Mia's Mac", "macOS", "192.168.1.40", "3232235816")),
                "rows": ["Ben's PC, Windows, 192.168.1.20", "studio, Linux, 192.168.1.31", "Mia's Mac, macOS, 192.168.1.40"]
            }, {
                "tag": "one is renamed",
                "change": () => devices.setProperty(1, "name", "studio-2"),
                "rows": ["Ben's PC, Windows, 192.168.1.20", "studio-2, Linux, 192.168.1.31"]
            }, {
                "tag": "one moves to another address",
                "change": () => devices.set(0, device("Ben's PC", "Windows", "192.168.1.21", "3232235797")),
                "rows": ["Ben's PC, Windows, 192.168.1.21", "studio, Linux, 192.168.1.31"]
            }, {
                "tag": "one is gone",
                "change": () => devices.remove(0),
                "rows": ["studio, Linux, 192.168.1.31"]
            }, {
                "tag": "all are gone",
                "change": () => devices.clear(),
                "rows": []
            }];
    }

    function test_rowsFollowTheList(data) {
        const list = createTemporaryObject(listComponent, testCase);
        data.change();
        compare(rowNames(list), data.rows);
        compare(findChild(list, "nearbyEmpty").visible, data.rows.length === 0, "the quiet line only without devices");
        compare(list.Accessible.name, "Nearby devices");
        compare(list.Accessible.role, Accessible.List);
        for (let i = 0; i < list.count; ++i) {
            const row = findChild(list, "nearbyRow" + i);
            compare(row.Accessible.role, Accessible.ListItem);
            compare(findChild(row, "deviceName").text, devices.get(i).name);
            compare(findChild(row, "deviceDetails").text, devices.get(i).system + " \u00B7 " + devices.get(i).address);
        }
    }

    // Each system gets its own logo, as on this device's card.
    function test_systemIcons_data() {
        return [{
                "tag": "windows",
                "system": "Windows",
                "icon": "laptop"
            }, {
                "tag": "linux",
                "system": "Linux",
                "icon": "linux"
            }, {
                "tag": "macos",
                "system": "macOS",
                "icon": "apple"
            }, {
                "tag": "ios",
                "system": "iOS",
                "icon": "apple"
            }, {
                "tag": "android",
                "system": "Android",
                "icon": "android"
            }, {
                "tag": "unknown",
                "system": "",
                "icon": "linux"
            }];
    }

    function test_systemIcons(data) {
        devices.clear();
        devices.append(device("x", data.system, "192.168.1.9", "3232235785"));
        const list = createTemporaryObject(listComponent, testCase);
        compare(findChild(findChild(list, "nearbyRow0"), "systemIcon").name, data.icon);
    }

    // A click and Enter on the focused row each open the code panel with that device's code,
    // once (the accessibility suite presses it as a screen reader does).
    function test_chooseOpensTheCodePanel_data() {
        return [{
                "tag": "click",
                "how": "click"
            }, {
                "tag": "enter",
                "how": "enter"
            }];
    }

    function test_chooseOpensTheCodePanel(data) {
        const list = createTemporaryObject(listComponent, testCase);
        const row = findChild(list, "nearbyRow1");
        if (data.how === "click") {
            mouseClick(row);
        } else {
            row.forceActiveFocus();
            keyClick(Qt.Key_Return);
        }
        compare(sheets.count, 1);
        compare(sheets.signalArguments[0][0], "CTPEnterCode");
        compare(sheets.signalArguments[0][1].presetCode, "3232235807");
    }

    // However many devices announce themselves, the list keeps its height and scrolls, so
    // the pairing buttons under it stay in reach; its last row can be scrolled to.
    function test_longListScrollsInPlace() {
        for (let i = 0; i < 40; ++i)
            devices.append(device("device " + i, "Linux", "192.168.1." + (100 + i), String(3232235876 + i)));
        const list = createTemporaryObject(listComponent, testCase);
        const rows = findChild(list, "nearbyRows");
        compare(list.count, 42);
        verify(list.height < 360, "the list is " + list.height + " high");
        verify(rows.interactive);
        rows.positionViewAtEnd();
        const last = findChild(list, "nearbyRow41");
        verify(last, "the last row is made once scrolled to");
        compare(last.Accessible.name, "device 39, Linux, 192.168.1.139");
    }

    // A device whose address gives no connection code cannot be chosen.
    function test_rowWithoutCodeIsInert() {
        devices.append(device("odd", "Linux", "fe80::1", ""));
        const list = createTemporaryObject(listComponent, testCase);
        const row = findChild(list, "nearbyRow2");
        verify(!row.enabled);
        mouseClick(row);
        compare(sheets.count, 0);
    }

    // The panel opened for a chosen device knocks with its code at once and asks for the
    // verification code only.
    function test_presetCodeKnocksAtOnce() {
        const calls = PairingFake.knockDesktopCalls;
        const panel = createTemporaryObject(panelComponent, testCase, {
                "presetCode": "3232235807"
            });
        compare(findChild(panel, "codeField").text, "3232235807");
        compare(PairingFake.knockDesktopCalls, calls + 1);
        tryCompare(panel.panelState, "codeAccepted", true, 3000);
        compare(findChild(panel, "codeField").text, "", "the field waits for the verification code");
        compare(findChild(panel, "mainButton").label, "Connect");
    }

    // The landing pane lists the real nearby devices above "Connect two PCs"; so does AddDevice.
    function test_screensShowTheList() {
        const pane = createTemporaryObject(paneComponent, testCase);
        const list = findChild(pane, "nearbyList");
        verify(list.visible);
        const button = findChild(pane, "connectTwoPcsButton");
        verify(list.mapToItem(pane, 0, 0).y < button.mapToItem(pane, 0, 0).y, "the list comes before the button");
        compare(list.model, Nearby.devices);
        const sheet = createTemporaryObject(addDeviceComponent, testCase);
        verify(findChild(sheet, "nearbyList").visible);
    }
}
