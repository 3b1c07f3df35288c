import QtQuick
import QtQuick.Controls
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import MediaTest

// The viewer shows a picture from our server or from a file, fitted at first, zooms by wheel
// and double click, pans by drag, and closes itself when there is no picture to show.
TestCase {
    id: testCase

    visible: true
    name: "PhotoView"
    width: 640
    height: 540
    when: windowShown

    Component {
        id: viewerComponent

        PhotoViewScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    SignalSpy {
        id: pops

        target: NavigationService
        signalName: "popScreen"
    }

    function open(source) {
        // As the pane does it: the screen is on the route stack, so its "back" pops it.
        NavigationService.to("PhotoViewScreen", {
                "source": source
            });
        return createTemporaryObject(viewerComponent, testCase, {
                "source": source
            });
    }

    function test_remoteImageFitsAndZooms() {
        const popped = pops.count;
        const viewer = open(MediaFixture.imageUrl);
        const image = findChild(viewer, "photo");
        const flick = findChild(viewer, "photoFlick");
        tryCompare(image, "status", Image.Ready, 10000);
        compare(viewer.displayName, "photo.png");
        // 1600 x 1200 in the area under the bar: fitted, whole and centred.
        verify(Math.abs(image.width - flick.width) < 1 || Math.abs(image.height - flick.height) < 1);
        verify(image.width <= flick.width + 0.5 && image.height <= flick.height + 0.5);
        verify(!flick.interactive, "nothing to pan at fit");
        mouseWheel(flick, flick.width / 2, flick.height / 2, 0, 240);
        verify(viewer.zoom > 1.4, "the wheel zooms in: " + viewer.zoom);
        verify(image.width > flick.width);
        verify(flick.interactive);
        // A drag pans.
        const x = flick.contentX;
        mouseDrag(flick, flick.width / 2, flick.height / 2, -120, 0);
        tryVerify(() => flick.contentX > x + 50, 2000, "panned from " + x + " to " + flick.contentX);

        // A press while the flick still glides only stops it.
        tryCompare(flick, "moving", false, 5000);
        mouseDoubleClickSequence(flick, flick.width / 2, flick.height / 2);
        tryCompare(viewer, "zoom", 1);
        mouseDoubleClickSequence(flick, 100, 100);
        tryVerify(() => viewer.zoom > 2);
        mouseWheel(flick, 10, 10, 0, -2400);
        compare(viewer.zoom, 1, "never smaller than fitted");
        compare(pops.count, popped);
    }

    function test_savedImageOpens() {
        const viewer = open(MediaFixture.imageFileUrl);
        tryCompare(findChild(viewer, "photo"), "status", Image.Ready, 5000);
        verify(viewer.isFile);
        for (const name of ["viewerBack", "openWithOtherApp", "zoomIn", "zoomOut", "photo"])
            verify(findChild(viewer, name).Accessible.name.length > 0, name + " has an accessible name");
        // The buttons zoom by a click and by a screen reader's press alike, within the bounds.
        const zoomIn = findChild(viewer, "zoomIn");
        const zoomOut = findChild(viewer, "zoomOut");
        verify(!zoomOut.enabled, "nothing to zoom out of at fit");
        mouseClick(zoomIn);
        compare(viewer.zoom, 1.5);
        zoomIn.Accessible.pressAction();
        compare(viewer.zoom, 2.25);
        verify(zoomOut.enabled);
        mouseClick(zoomOut);
        compare(viewer.zoom, 1.5);
    }

    function test_spinnerWhileLoading() {
        const viewer = open(MediaFixture.imageUrl);
        const image = findChild(viewer, "photo");
        const spinner = findChild(viewer, "photoLoading");
        if (image.status === Image.Loading)
            verify(spinner.running);
        tryCompare(image, "status", Image.Ready, 10000);
        verify(!spinner.running);
    }

    function test_noPictureCloses_data() {
        return [{
                "tag": "404",
                "source": MediaFixture.missingImageUrl
            }, {
                "tag": "not an image",
                "source": MediaFixture.notAnImageUrl
            }, {
                "tag": "refused",
                "source": "http://127.0.0.65:5051/photo.png"
            }];
    }

    function test_noPictureCloses(data) {
        const popped = pops.count;
        const viewer = open(data.source);
        tryCompare(pops, "count", popped + 1, 10000);
        compare(findChild(viewer, "photo").status, Image.Error);
    }

    function test_pinnedPeerImageShows() {
        const viewer = open(MediaFixture.pinnedImageUrl);
        tryCompare(findChild(viewer, "photo"), "status", Image.Ready, 10000);
        compare(viewer.displayName, "photo.png");
    }

    // The viewer closes as for any picture it cannot load, and the user learns why.
    function test_changedIdentityCloses() {
        const popped = pops.count;
        const viewer = open(MediaFixture.movedImageUrl);
        tryCompare(pops, "count", popped + 1, 10000);
        compare(IndexProvider.errorMessage, "this device's identity changed; pair again");
        compare(MediaFixture.movedRequests().length, 0);
    }
}
