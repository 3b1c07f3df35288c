import QtQuick
import QtQuick.Controls
import QtTest
import Vantrel.Widgets
import Vantrel.Screens

// The shell's shared rules: the toasts, the small-window limit, the text scale, the sheets and
// the lift over an on-screen keyboard.
TestCase {
    id: testCase

    // The sheets open here, as in the root view: one per sheet route, closed when the route
    // stack goes back from it.
    property var sheets: []

    // A TestCase is hidden by default; the views under test must take input.
    visible: true
    name: "Shell"
    width: 400
    height: 400
    when: windowShown

    Component {
        id: toastComponent

        Toast {
            showMs: 60000
        }
    }

    Component {
        id: headingComponent

        Heading1 {
            text: "Vantrel"
            baseSize: 40
        }
    }

    Component {
        id: verificationComponent

        VerificationCode {
            name: "<b>x</b>"
            code: "1234"
        }
    }

    Component {
        id: sheetComponent

        BottomSheet {
        }
    }

    Component {
        id: toastOverlayComponent

        ToastOverlay {
            width: 400
            height: 700
        }
    }

    Component {
        id: indexComponent

        IndexScreen {
            width: 400
            height: 700
        }
    }

    Connections {
        function onOpenSheet(sheet, properties) {
            const view = sheetComponent.createObject(testCase, {
                    "source": Qt.resolvedUrl(sheet + ".qml"),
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

    function cleanup() {
        for (let open = sheets.length; open > 0; --open)
            NavigationService.back();
        Sizes.width = 1000;
        Sizes.height = 600;
        Sizes.keyboardHeight = Qt.binding(() => Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0);
    }

    // A sheet route on a window `width` wide, its sheet fully in.
    function openSheet(width) {
        Sizes.width = width;
        NavigationService.showAppBottomSheet("SheetProbe");
        compare(sheets.length, 1);
        const sheet = sheets[0];
        tryCompare(sheet, "opened", true);
        return sheet;
    }

    // Presses clear of the content and the back button and moves down by `distance` (up when
    // negative), `step` units every `delay` ms; the press stays held. The points are the
    // window's, as the sheet moves under them.
    function pull(distance, step, delay) {
        const x = testCase.width / 2;
        const y = testCase.height / 2 - 120 + (distance < 0 ? -distance : 0);
        mousePress(testCase, x, y);
        const steps = Math.abs(distance) / step;
        for (let i = 1; i <= steps; ++i)
            mouseMove(testCase, x, y + Math.sign(distance) * step * i, delay);
        return Qt.point(x, y + distance);
    }

    function test_sheetDrag_data() {
        return [{
                "tag": "small window, pulled most of the way",
                "width": 400,
                "distance": 300,
                "held": 300,
                "closes": true
            }, {
                "tag": "small window, pulled a little",
                "width": 400,
                "distance": 60,
                "held": 60,
                "closes": false
            }, {
                "tag": "small window, flicked",
                "width": 400,
                "distance": 90,
                "flick": true,
                "held": 90,
                "closes": true
            }, {
                "tag": "small window, pushed up",
                "width": 400,
                "distance": -60,
                "held": 0,
                "closes": false
            }, {
                "tag": "large window",
                "width": 1000,
                "distance": 300,
                "held": 0,
                "closes": false
            }];
    }

    function test_sheetDrag(data) {
        const sheet = openSheet(data.width);
        const routes = NavigationService.sheetCount;
        // A hand's pace is about 500 units a second, a flick many times faster.
        const end = data.flick ? pull(data.distance, 30, 0) : pull(data.distance, 10, 20);
        compare(sheet.dragOffset, data.held);
        mouseRelease(testCase, end.x, end.y);
        if (data.closes) {
            tryCompare(testCase.sheets, "length", 0);
            compare(NavigationService.sheetCount, routes - 1);
        } else {
            tryCompare(sheet, "dragOffset", 0);
            compare(testCase.sheets.length, 1);
            compare(NavigationService.sheetCount, routes);
        }
    }

    // Each kind of toast has its mark in the theme's colour for it, and its text reads on it
    // in both looks: the pill is the page's colour, never a light tint on a dark page.
    function test_toastKinds_data() {
        const rows = [];
        for (const dark of [false, true]) {
            const look = dark ? "dark" : "light";
            rows.push({
                    "tag": "error, " + look,
                    "dark": dark,
                    "kind": "error",
                    "mark": () => AppTheme.destructive
                }, {
                    "tag": "good news, " + look,
                    "dark": dark,
                    "kind": "success",
                    "mark": () => AppTheme.success
                }, {
                    "tag": "notice, " + look,
                    "dark": dark,
                    "kind": "info",
                    "mark": () => AppTheme.primary
                });
        }
        return rows;
    }

    function luma(c) {
        return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    }

    function test_toastKinds(data) {
        AppTheme.dark = data.dark;
        const toast = createTemporaryObject(toastComponent, testCase, {
                "kind": data.kind,
                "text": "Folder Created"
            });
        compare(findChild(toast, "toastMark").color, data.mark());
        compare(toast.color.a, 1, "opaque: nothing below shows through");
        const text = findChild(toast, "toastText").color;
        verify(Math.abs(luma(text) - luma(toast.color)) > 0.6, "the text reads on the pill");
        verify(Math.abs(luma(toast.color) - luma(AppTheme.background)) < 0.15, "the pill is of the page's colours");
        AppTheme.dark = undefined;
    }

    function test_toastMessage_data() {
        return [{
                "tag": "text with no flag is an error",
                "message": "cannot initialize connection",
                "text": "cannot initialize connection",
                "kind": "error"
            }, {
                "tag": "good news",
                "message": "Folder Created",
                "isError": false,
                "text": "Folder Created",
                "kind": "success"
            }, {
                "tag": "a number shows an empty toast",
                "message": 5,
                "text": "",
                "kind": "error"
            }];
    }

    // What the overlay makes of a passing message: one toast, that goes by itself.
    function test_toastMessage(data) {
        const overlay = createTemporaryObject(toastOverlayComponent, testCase);
        const column = findChild(overlay, "toasts");
        const before = column.children.length;
        overlay.show(data.message, data.isError);
        compare(column.children.length, before + 1);
        const toast = column.children[before];
        compare(toast.text, data.text);
        compare(toast.kind, data.kind);
        verify(toast.width <= 560);
    }

    function test_isSmall_data() {
        return [{
                "tag": "600 wide is small",
                "width": 600,
                "small": true
            }, {
                "tag": "601 wide is not",
                "width": 601,
                "small": false
            }];
    }

    function test_isSmall(data) {
        Sizes.width = data.width;
        compare(Sizes.isSmall(), data.small);
    }

    // The content keeps its clicks on a window where the sheet can be dragged.
    function test_sheetContentTakesClicks() {
        const sheet = openSheet(400);
        const button = findChild(sheet.content, "probeButton");
        mouseClick(button);
        compare(sheet.content.clicks, 1);
        compare(sheet.dragOffset, 0);
        compare(sheets.length, 1);
    }

    function test_keyboardLift_data() {
        return [{
                "tag": "toasts",
                "component": toastOverlayComponent,
                "child": "toasts",
                "bottom": 700 - 24
            }, {
                "tag": "landing pane",
                "component": indexComponent,
                "child": "centerPane",
                "bottom": 700
            }];
    }

    // The toasts and the landing pane stay above an on-screen keyboard and drop back when it
    // goes.
    function test_keyboardLift(data) {
        const view = createTemporaryObject(data.component, testCase);
        const item = findChild(view, data.child);
        const bottom = () => item.mapToItem(view, 0, item.height).y;
        compare(bottom(), data.bottom);
        Sizes.keyboardHeight = 300;
        compare(bottom(), data.bottom - 300);
        Sizes.keyboardHeight = 0;
        compare(bottom(), data.bottom);
    }

    function test_sizeBounds() {
        Sizes.width = 1000;
        compare(Sizes.vw(80, 700), 700);
        compare(Sizes.vw(10, undefined, 200), 200);
        compare(Sizes.vw(50), 500);
    }

    function test_headingScale_data() {
        return [{
                "tag": "desktop 1920x1080",
                "width": 1920,
                "height": 1080,
                "pixels": 36
            }, {
                "tag": "phone 400x800",
                "width": 400,
                "height": 800,
                "pixels": 32
            }];
    }

    // The text follows the window: the same heading changes size with it.
    function test_headingScale(data) {
        const heading = createTemporaryObject(headingComponent, testCase);
        Sizes.width = data.width;
        Sizes.height = data.height;
        compare(heading.font.pixelSize, data.pixels);
    }

    // A peer's name is shown as typed: markup in it is text, not formatting.
    function test_peerNameIsPlainText() {
        const sheet = createTemporaryObject(verificationComponent, testCase);
        const heading = sheet.children[0];
        compare(heading.text, "<b>x</b> is trying to connect, use the verification code below...");
        compare(heading.textFormat, Text.PlainText);
        const markup = createTemporaryObject(headingComponent, testCase, {"text": "<b>x</b>"});
        const letter = createTemporaryObject(headingComponent, testCase, {"text": "x"});
        verify(markup.contentWidth > 4 * letter.contentWidth, markup.contentWidth + " vs " + letter.contentWidth);
    }
}
