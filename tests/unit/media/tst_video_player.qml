import QtQuick
import QtQuick.Controls
import QtMultimedia
import QtTest
import Vantrel.Widgets
import Vantrel.Screens
import MediaTest

// The player streams a video from our server: it starts by itself, advances, seeks with a
// range request, changes speed through its menu, loops, and says so when a file is no video.
TestCase {
    id: testCase

    visible: true
    name: "VideoPlayer"
    width: 640
    height: 480
    when: windowShown

    Component {
        id: playerComponent

        VideoPlayerScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    SignalSpy {
        id: pops

        target: NavigationService
        signalName: "popScreen"
    }

    // The player's state, for the message of a failed wait.
    function stateOf(player) {
        return JSON.stringify({
                "playback": player.playbackState,
                "media": player.mediaStatus,
                "error": player.errorString,
                "position": player.position,
                "duration": player.duration
            });
    }

    function open(source) {
        if (!MediaFixture.videoAvailable)
            skip("gst-launch-1.0 could not make the test video");
        return createTemporaryObject(playerComponent, testCase, {
                "source": source
            });
    }

    function frameCounter(screen) {
        const counter = {
            "frames": 0
        };
        const sink = findChild(screen, "videoOutput").videoSink;
        sink.videoFrameChanged.connect(() => counter.frames++);
        return counter;
    }

    function test_playsAndSeeksFromThePeer() {
        const before = MediaFixture.replyCount();
        const screen = open(MediaFixture.videoUrl);
        const player = screen.controller;
        const frames = frameCounter(screen);
        compare(player.loops, MediaPlayer.Infinite);
        tryVerify(() => player.playbackState === MediaPlayer.PlayingState, 10000, "starts without a press");
        tryVerify(() => player.position > 500, 20000, "the position advances: " + stateOf(player));
        verify(frames.frames > 0, "frames are decoded");
        compare(findChild(screen, "timeLabel").text.endsWith(" / 1:00"), true);
        compare(screen.displayName, "clip one.mov");
        const beforeSeek = MediaFixture.replyCount();
        tryVerify(() => player.seekable, 5000);
        player.position = 45000;
        tryVerify(() => player.position >= 44800 && player.position <= 46500, 5000, "lands near 45 s: " + player.position);
        const ranged = MediaFixture.repliesSince(before).filter(r => r.status === 206 && !r.range.startsWith("bytes=0-"));
        verify(ranged.length > 0, "the seek was served as a range: " + JSON.stringify(MediaFixture.repliesSince(before)));
        verify(MediaFixture.repliesSince(before).every(r => r.status === 200 || r.status === 206));
    }

    function test_keysAndTaps() {
        const screen = open(MediaFixture.videoUrl);
        const player = screen.controller;
        const layer = findChild(screen, "playLayer");
        tryVerify(() => player.playbackState === MediaPlayer.PlayingState && player.seekable, 10000);
        tryCompare(layer, "opacity", 0, 1000);
        verify(!layer.visible);

        // A tap pauses and dims the video; the layer is in at once and shows its play sign.
        mouseClick(findChild(screen, "videoTapArea"));
        tryCompare(player, "playbackState", MediaPlayer.PausedState, 3000);
        tryCompare(layer, "opacity", 1, 500);
        verify(layer.visible);
        compare(findChild(screen, "videoTapArea").Accessible.name, "Play");
        keyClick(Qt.Key_Space);
        tryCompare(player, "playbackState", MediaPlayer.PlayingState, 3000);
        compare(findChild(screen, "videoTapArea").Accessible.name, "Pause");
        const at = player.position;
        keyClick(Qt.Key_Right);
        tryVerify(() => player.position >= at + 4000, 5000, "Right seeks 5 s on: " + at + " to " + player.position);
        const later = player.position;
        keyClick(Qt.Key_Left);
        tryVerify(() => player.position <= later - 3000, 5000, "Left seeks 5 s back");

        // A tap on the seek bar seeks there.
        const bar = findChild(screen, "seekBar");
        mouseClick(bar, bar.leftPadding + bar.availableWidth * 0.75, bar.height / 2);
        tryVerify(() => Math.abs(player.position - player.duration * 0.75) < 3000, 5000, "the bar seeks to 3/4: " + stateOf(player));
        // Escape leaves the screen.
        const popped = pops.count;
        NavigationService.to("VideoPlayerScreen", {});
        keyClick(Qt.Key_Escape);
        tryCompare(pops, "count", popped + 1);
    }

    function test_menus() {
        const screen = open(MediaFixture.videoUrl);
        const player = screen.controller;
        const speedButton = findChild(screen, "speedButton");
        const speedMenu = findChild(screen, "speedMenu");
        const offsetButton = findChild(screen, "captionOffsetButton");
        const offsetMenu = findChild(screen, "captionOffsetMenu");
        compare(speedButton.text, "1.0x");
        compare(offsetButton.text, "0ms");
        verify(speedButton.Accessible.name.length > 0 && offsetButton.Accessible.name.length > 0);
        mouseClick(speedButton);
        tryCompare(speedMenu, "opened", true);
        const speeds = [];
        for (let i = 0; i < speedMenu.count; ++i) {
            speeds.push(speedMenu.itemAt(i).text);
            compare(speedMenu.itemAt(i).height, 48);
        }
        compare(speeds, ["0.25x", "0.5x", "1.0x", "1.5x", "2.0x", "3.0x", "5.0x", "10.0x"]);
        verify(speedMenu.itemAt(2).checked, "opens with the current speed marked");
        tryCompare(speedMenu.itemAt(4), "visible", true);
        mouseClick(speedMenu.itemAt(4));
        tryCompare(player, "playbackRate", 2.0);
        compare(speedButton.text, "2.0x");
        tryCompare(speedMenu, "opened", false);
        mouseClick(offsetButton);
        tryCompare(offsetMenu, "opened", true);
        const offsets = [];
        for (let i = 0; i < offsetMenu.count; ++i)
            offsets.push(offsetMenu.itemAt(i).text);
        compare(offsets, ["-10000ms", "-3000ms", "-1500ms", "-250ms", "0ms", "250ms", "1500ms", "3000ms", "10000ms"]);
        verify(offsetMenu.itemAt(4).checked);
        mouseClick(offsetMenu.itemAt(2));
        compare(player.captionOffset, -1500);
        compare(offsetButton.text, "-1500ms");
    }

    function test_loopsAtTheEnd() {
        const screen = open(MediaFixture.videoUrl);
        const player = screen.controller;
        tryVerify(() => player.playbackState === MediaPlayer.PlayingState && player.seekable && player.duration > 0, 10000);
        const seen = {
            "nearEnd": false,
            "wrapped": false
        };
        player.positionChanged.connect(() => {
                if (player.position > player.duration - 1200)
                    seen.nearEnd = true;
                else if (seen.nearEnd && player.position < 2000)
                    seen.wrapped = true;
            });
        player.position = player.duration - 1000;
        tryVerify(() => seen.wrapped, 10000, "starts again from the beginning");
        compare(player.playbackState, MediaPlayer.PlayingState);
    }

    function test_savedFilePlays() {
        const screen = open(MediaFixture.videoFileUrl);
        tryVerify(() => screen.controller.position > 300, 20000, stateOf(screen.controller));
        verify(screen.isFile);
        compare(screen.displayName, "clip one.mov");
    }

    function test_undecodableFileSaysSo() {
        const screen = open(MediaFixture.brokenVideoUrl);
        const failure = findChild(screen, "videoFailure");
        tryVerify(() => failure.visible, 10000, "a message instead of a black box");
        verify(findChild(screen, "failureOpenWithOtherApp").visible);
        verify(!findChild(screen, "playLayer").parent.visible);
    }

    function test_fullScreen() {
        const screen = open(MediaFixture.videoUrl);
        tryVerify(() => screen.controller.playbackState === MediaPlayer.PlayingState, 10000);
        const popped = pops.count;
        keyClick(Qt.Key_F);
        tryVerify(() => screen.fullScreen, 3000, "F enters full screen");
        keyClick(Qt.Key_Escape);
        tryVerify(() => !screen.fullScreen, 3000, "Escape leaves full screen first");
        compare(pops.count, popped, "and stays on the screen");
        keyClick(Qt.Key_F);
        tryVerify(() => screen.fullScreen, 3000);
        keyClick(Qt.Key_F);
        tryVerify(() => !screen.fullScreen, 3000);
    }

    // Every control a screen reader reaches has a name.
    function test_controlsAreNamed() {
        const screen = open(MediaFixture.videoUrl);
        const unnamed = [];
        let controls = 0;
        const found = [];
        function walk(item) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i];
                if (!child.visible)
                    continue;
                // Buttons of every kind, and the slider.
                if (child.clicked !== undefined && child.pressed !== undefined || child.moved !== undefined) {
                    ++controls;
                    found.push(child.objectName);
                    if (!child.Accessible.name)
                        unnamed.push(String(child));
                }
                walk(child);
            }
        }
        walk(screen);
        verify(controls >= 5, "back, open with other app, both menus, the seek bar: " + controls + " " + found);
        compare(unnamed, []);
    }

    function test_openWithOtherAppLeavesOnceHandedOver() {
        const screen = open(MediaFixture.videoUrl);
        tryVerify(() => screen.controller.playbackState === MediaPlayer.PlayingState, 10000);
        NavigationService.to("VideoPlayerScreen", {});
        const popped = pops.count;
        mouseClick(findChild(screen, "openWithOtherApp"));
        tryCompare(pops, "count", popped + 1, 30000);
        const opened = MediaFixture.opened();
        verify(opened.length > 0 && opened[opened.length - 1].endsWith("/cache/open-with/127.0.0.64/Media/clip one.mov"), JSON.stringify(opened));
    }

    // A pinned peer is reached through the relay: it plays and seeks with ranges as well.
    function test_playsAndSeeksFromAPinnedPeer() {
        const url = MediaFixture.pinnedVideoUrl;
        verify(url.startsWith("http://127.0.0.1:"), url);
        const screen = open(url);
        const player = screen.controller;
        compare(screen.displayName, "clip one.mov");
        tryVerify(() => player.position > 500, 20000, "the position advances: " + stateOf(player));
        tryVerify(() => player.seekable, 5000);
        player.position = 45000;
        tryVerify(() => player.position >= 44800 && player.position <= 46500, 5000, "lands near 45 s: " + player.position);
        const ranged = MediaFixture.pinnedRequests().filter(head => /\r\nRange: bytes=[1-9]/.test(head));
        verify(ranged.length > 0, "the seek reached the peer as a range: " + JSON.stringify(MediaFixture.pinnedRequests()));
    }

    function test_changedIdentitySaysSo() {
        const screen = open(MediaFixture.movedVideoUrl);
        const failure = findChild(screen, "videoFailure");
        tryVerify(() => failure.visible, 10000, "a message instead of a black box");
        compare(findChild(screen, "videoFailureText").text, "this device's identity changed; pair again");
        verify(findChild(screen, "failureOpenWithOtherApp").visible);
        compare(MediaFixture.movedRequests().length, 0);
    }
}
