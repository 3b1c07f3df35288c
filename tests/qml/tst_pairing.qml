import QtQuick
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import VantrelTest

// The PC pairing panels: the code panel's enabling rules and steps, its question whether to pair
// without encryption, the code sheet's Decline, the connection code, and the pairing button of
// each system.
TestCase {
    id: testCase

    // A TestCase is hidden by default; the views under test must take input.
    visible: true
    name: "Pairing"
    width: 1000
    height: 600
    when: windowShown

    Component {
        id: panelComponent

        CTPEnterCode {
        }
    }

    Component {
        id: connectComponent

        ConnectTwoPcs {
        }
    }

    Component {
        id: codeSheetComponent

        VerificationCode {
            name: "Desk B"
            ipAddress: "192.168.1.20"
        }
    }

    Component {
        id: paneComponent

        IndexCenterPane {
            width: 1000
            height: 500
        }
    }

    function init() {
        PairingFake.knockDesktopReply = "record";
        PairingFake.delayMs = 300;
        PairingFake.setOs("linux");
    }

    function typeCode(panel, text) {
        const field = findChild(panel, "codeField");
        field.forceActiveFocus();
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i]);
    }

    function test_mainButtonRules() {
        const panel = createTemporaryObject(panelComponent, testCase);
        const button = findChild(panel, "mainButton");
        compare(button.label, "Next");
        verify(!button.enabled, "disabled on an empty field");
        typeCode(panel, "3232235781");
        compare(panel.panelState.code, "3232235781");
        verify(button.enabled);
        const calls = PairingFake.knockDesktopCalls;
        mouseClick(button);
        tryCompare(panel.panelState, "isKnocking", true);
        verify(!button.enabled, "disabled while the knock runs");
        verify(button.loading);
        tryVerify(() => findChild(panel, "heading").opacity < 1, 250, "the heading dims");
        // Enter in the field still submits while the first request runs.
        findChild(panel, "codeField").forceActiveFocus();
        keyClick(Qt.Key_Return);
        compare(PairingFake.knockDesktopCalls, calls + 2);
        tryCompare(panel.panelState, "isKnocking", false, 3000);
    }

    function test_acceptedCodeMovesToVerification() {
        const panel = createTemporaryObject(panelComponent, testCase);
        typeCode(panel, "3232235781");
        keyClick(Qt.Key_Return);
        tryCompare(panel.panelState, "codeAccepted", true, 3000);
        const button = findChild(panel, "mainButton");
        compare(button.label, "Connect");
        compare(findChild(panel, "headingText").text, "Enter Verification code for ");
        compare(findChild(panel, "peerName").text, "Desk B");
        compare(findChild(panel, "codeField").text, "", "the field is cleared for the second code");
        verify(!button.enabled);
    }

    // The codes as people type them: the connection code in the two groups it is shown in, or
    // with the dashes and dots it was written down with; the verification code with a gap. The
    // digits alone go out, and the field keeps what was typed.
    function test_codesTypedWithSeparators_data() {
        return [{
                "tag": "connection code as shown",
                "typed": "32322 35781",
                "sent": "3232235781"
            }, {
                "tag": "connection code with dashes",
                "typed": "3232-235-781",
                "sent": "3232235781"
            }, {
                "tag": "connection code with dots and spaces",
                "typed": " 3232.235 781 ",
                "sent": "3232235781"
            }, {
                "tag": "verification code with a gap",
                "typed": "47 11",
                "sent": "4711",
                "secondStep": true
            }];
    }

    function test_codesTypedWithSeparators(data) {
        PairingFake.delayMs = 0;
        const panel = createTemporaryObject(panelComponent, testCase);
        const toasts = [];
        const spy = (text, isError) => toasts.push(text);
        NavigationService.toast.connect(spy);
        if (data.secondStep) {
            typeCode(panel, "3232235781");
            keyClick(Qt.Key_Return);
            tryCompare(panel.panelState, "codeAccepted", true, 3000);
        }
        typeCode(panel, data.typed);
        compare(findChild(panel, "codeField").text, data.typed);
        keyClick(Qt.Key_Return);
        if (data.secondStep) {
            tryCompare(PairingFake, "lastConnectCode", data.sent, 3000);
        } else {
            tryCompare(panel.panelState, "codeAccepted", true, 3000);
            compare(PairingFake.lastKnockCode, data.sent);
        }
        NavigationService.toast.disconnect(spy);
        verify(toasts.every(text => text.indexOf("Invalid code") < 0), toasts.join("; "));
    }

    function test_unansweredCodeStaysOnFirstStep() {
        PairingFake.knockDesktopReply = "unreachable";
        PairingFake.delayMs = 0;
        const panel = createTemporaryObject(panelComponent, testCase);
        typeCode(panel, "3232235781");
        keyClick(Qt.Key_Return);
        tryCompare(panel.panelState, "isKnocking", false);
        verify(!panel.panelState.codeAccepted);
        compare(findChild(panel, "codeField").text, "3232235781");
        compare(findChild(panel, "mainButton").label, "Next");
    }

    // A step that could not be encrypted asks before anything else; the answer with the focus,
    // and Enter, is no. A yes repeats the step in clear.
    function test_plainQuestion_data() {
        return [{
                "tag": "Enter keeps it unpaired",
                "answer": "enter",
                "calls": 1,
                "accepted": false
            }, {
                "tag": "pair without encryption",
                "answer": "pairPlainButton",
                "calls": 2,
                "accepted": true
            }, {
                "tag": "don't pair",
                "answer": "dontPairButton",
                "calls": 1,
                "accepted": false
            }];
    }

    function test_plainQuestion(data) {
        PairingFake.knockDesktopReply = "plainRefused";
        PairingFake.delayMs = 0;
        const calls = PairingFake.knockDesktopCalls;
        const panel = createTemporaryObject(panelComponent, testCase);
        const question = findChild(panel, "plainQuestion");
        verify(!question.visible);
        typeCode(panel, "3232235781");
        keyClick(Qt.Key_Return);
        tryVerify(() => question.visible, 2000, "the panel asks");
        compare(PairingFake.knockDesktopCalls, calls + 1);
        verify(!PairingFake.lastAllowPlain);
        verify(findChild(panel, "plainQuestionText").text.startsWith("could not set up an encrypted connection to 192.168.1.20; not paired"));
        verify(!findChild(panel, "codeField").visible, "nothing else to type meanwhile");
        verify(findChild(panel, "dontPairButton").activeFocus, "no is the default");
        compare(findChild(panel, "pairPlainButton").Accessible.name, "Pair without encryption");
        if (data.answer === "enter")
            keyClick(Qt.Key_Return);
        else
            mouseClick(findChild(panel, data.answer));
        verify(!question.visible);
        tryCompare(panel.panelState, "isKnocking", false);
        compare(PairingFake.knockDesktopCalls, calls + data.calls);
        compare(panel.panelState.codeAccepted, data.accepted);
        if (data.accepted)
            verify(PairingFake.lastAllowPlain);
        else
            compare(panel.panelState.code, "3232235781");
    }

    // The code sheet's Decline drops the code shown for that PC, by mouse or keyboard, and says
    // to a screen reader whose request it refuses.
    function test_declineButton_data() {
        return [{
                "tag": "click",
                "key": 0
            }, {
                "tag": "Return",
                "key": Qt.Key_Return
            }, {
                "tag": "Space",
                "key": Qt.Key_Space
            }];
    }

    function test_declineButton(data) {
        PairingFake.forgetCodes();
        const code = PairingFake.showCode("192.168.1.20");
        const sheet = createTemporaryObject(codeSheetComponent, testCase, {
                "code": code
            });
        compare(findChild(sheet, "verificationCode").text, code);
        const decline = findChild(sheet, "declineButton");
        verify(decline.visible);
        compare(decline.Accessible.role, Accessible.Button);
        compare(decline.Accessible.name, "Decline Desk B's request to pair");
        verify(PairingFake.hasCode("192.168.1.20"));
        if (data.key === 0) {
            mouseClick(decline);
        } else {
            decline.forceActiveFocus();
            verify(decline.activeFocus);
            keyClick(data.key);
        }
        verify(!PairingFake.hasCode("192.168.1.20"), "the code no longer works");
        PairingFake.forgetCodes();
    }

    function test_connectionCodeGrouping() {
        PairingFake.setIpAddress("192.168.1.5");
        const sheet = createTemporaryObject(connectComponent, testCase);
        compare(findChild(sheet, "connectionCode").text, "32322 35781");
    }

    // A landing pane without an address shows the notice until the device was once on a
    // network; from then on a fresh pane (after "Refresh") keeps the code's place.
    function test_noticeUntilOnNetwork() {
        let pane = createTemporaryObject(paneComponent, testCase);
        if (!IndexProvider.isWifi) {
            verify(findChild(pane, "noNetwork").visible);
            verify(!findChild(pane, "qrCode").visible);
            PairingFake.setIsWifi();
            pane.destroy();
            pane = createTemporaryObject(paneComponent, testCase);
        }
        verify(findChild(pane, "qrCode").visible);
        verify(!findChild(pane, "noNetwork").visible);
    }

    // Under a sheet the landing's code steps out, as even a dense tint leaves its pattern
    // readable; it is back once the sheet closes.
    function test_codeHidesUnderASheet() {
        PairingFake.setIsWifi();
        const pane = createTemporaryObject(paneComponent, testCase);
        const code = findChild(pane, "qrCode");
        verify(code.visible);
        NavigationService.showAppBottomSheet("ConnectTwoPcs");
        verify(!code.visible);
        NavigationService.back();
        verify(code.visible);
    }

    // The window crossing the small width moves the QR box under the text and back; the box
    // keeps its size each way (swapping its anchors once stretched it to the window's width).
    function test_qrBoxKeepsItsSizeAcrossWidths() {
        const pane = createTemporaryObject(paneComponent, testCase);
        const box = findChild(pane, "qrBox");
        const widths = [400, 1000, 360, 1000];
        for (const width of widths) {
            Sizes.width = width;
            pane.width = width;
            compare(box.width, 280, "at " + width);
            compare(box.height, 280, "at " + width);
        }
        Sizes.width = 1000;
    }

    function test_pairingButtonBySystem_data() {
        return [{
                "tag": "windows",
                "os": "windows",
                "pcs": true,
                "scan": false
            }, {
                "tag": "linux",
                "os": "linux",
                "pcs": true,
                "scan": false
            }, {
                "tag": "macos",
                "os": "macos",
                "pcs": true,
                "scan": false
            }, {
                "tag": "android",
                "os": "android",
                "pcs": false,
                "scan": true
            }, {
                "tag": "ios",
                "os": "ios",
                "pcs": false,
                "scan": true
            }];
    }

    function test_pairingButtonBySystem(data) {
        PairingFake.setOs(data.os);
        const pane = createTemporaryObject(paneComponent, testCase);
        compare(findChild(pane, "connectTwoPcsButton").visible, data.pcs);
        compare(findChild(pane, "scanButton").visible, data.scan);
    }
}
