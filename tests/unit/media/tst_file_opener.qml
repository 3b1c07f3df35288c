import QtQuick
import QtTest
import Vantrel.Screens
import MediaTest

// What the file tiles and the download list call: the type of a name, the URL of a listing
// entry, and the screen a file opens in.
TestCase {
    name: "FileOpener"

    SignalSpy {
        id: pushes

        target: NavigationService
        signalName: "pushScreen"
    }

    function test_types() {
        compare(FileOpener.fileType("Videos/clip.MP4"), "video");
        compare(FileOpener.fileType("photo.jpeg"), "image");
        compare(FileOpener.fileType("song.mp3"), "audio");
        compare(FileOpener.fileType("README"), "other");
        compare(FileOpener.displayName("http://127.0.0.1:5051/A%20B/c%20d.png"), "c d.png");
    }

    function test_openInApp() {
        pushes.clear();
        const url = FileOpener.remoteUrl("Media/clip one.mov");
        compare(url, "http://127.0.0.1:5051/Media/clip%20one.mov");
        FileOpener.openFileInApp("Media/clip one.mov", FileOpener.fileType("clip one.mov"));
        compare(pushes.count, 1);
        compare(pushes.signalArguments[0][0], "VideoPlayerScreen");
        compare(pushes.signalArguments[0][1].source, url);
        FileOpener.openFileInApp("Media/song.mp3", "audio");
        compare(pushes.count, 1);
        compare(IndexProvider.errorMessage, "Unable to open File in app, try another app");
    }
}
