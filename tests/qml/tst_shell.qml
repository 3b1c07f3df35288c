import QtQuick
import QtTest
import Vantrel.Widgets

// The shell's shared rules: toast colours, the small-window limit and the text scale.
TestCase {
    id: testCase

    // A TestCase is hidden by default; the views under test must take input.
    visible: true
    name: "Shell"
    width: 400
    height: 400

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

    function cleanup() {
        Sizes.width = 1000;
        Sizes.height = 600;
    }

    function test_toastColour_data() {
        return [{
                "tag": "default is an error",
                "properties": {},
                "red": 1,
                "green": 0
            }, {
                "tag": "error",
                "properties": {
                    "isError": true
                },
                "red": 1,
                "green": 0
            }, {
                "tag": "good news",
                "properties": {
                    "isError": false
                },
                "red": 0,
                "green": 0.8
            }];
    }

    function test_toastColour(data) {
        const toast = createTemporaryObject(toastComponent, testCase, data.properties);
        compare(toast.width, 300);
        compare(toast.height, 40);
        compare(toast.radius, 10);
        fuzzyCompare(toast.color.r, data.red, 0.01);
        fuzzyCompare(toast.color.g, data.green, 0.01);
        fuzzyCompare(toast.color.a, 0.4, 0.01);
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
}
