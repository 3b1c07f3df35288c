import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtMultimedia
import Vantrel.Widgets
import Vantrel.Screens

// The built-in video player. `source` is a peer's URL, streamed with ranged requests so that
// it starts and seeks at once, or a saved file's file: URL. Starts playing without a press and
// loops until the screen closes. Keys: Space plays and pauses, Left and Right seek 5 s, F
// toggles full screen, Escape leaves full screen or else the screen.
Rectangle {
    id: screen

    property string source
    readonly property bool isFile: source.startsWith("file:")
    readonly property string displayName: FileOpener.displayName(source)
    // The controller of the video (the overlay's one field).
    readonly property alias controller: player
    readonly property bool fullScreen: Window.window !== null && Window.window.visibility === Window.FullScreen
    readonly property bool failed: player.error !== MediaPlayer.NoError
    // What the app knows of a failure beyond the backend's words (a peer's changed identity).
    readonly property string failureReason: failed ? FileOpener.loadFailure(source) : ""
    property bool handingOver: false
    property int windowedVisibility: Window.Windowed
    readonly property int seekStepMs: 5000

    function close() {
        if (fullScreen)
            toggleFullScreen();
        NavigationService.back();
    }

    function toggleFullScreen() {
        const window = Window.window;
        if (!window)
            return;
        if (fullScreen) {
            window.visibility = windowedVisibility;
        } else {
            windowedVisibility = window.visibility;
            window.visibility = Window.FullScreen;
        }
    }

    function seekBy(ms) {
        if (player.seekable)
            player.position = Math.max(0, Math.min(player.duration, player.position + ms));
    }

    function timeText(ms) {
        const total = Math.max(0, Math.floor(ms / 1000));
        const hours = Math.floor(total / 3600);
        const minutes = Math.floor(total / 60) % 60;
        const seconds = String(total % 60).padStart(2, "0");
        return hours > 0 ? hours + ":" + String(minutes).padStart(2, "0") + ":" + seconds : minutes + ":" + seconds;
    }

    // Another application plays it: a saved file at once, a remote one once it is fetched.
    function openWithOtherApp() {
        if (isFile) {
            FileOpener.openSavedFile(displayName, displayName.split(".").pop(), false);
            close();
            return;
        }
        handingOver = true;
        player.pause();
        FileOpener.openNetworkFile(source, displayName);
    }

    color: "black"
    focus: true
    Component.onCompleted: {
        forceActiveFocus();
        player.play();
    }
    Component.onDestruction: {
        if (fullScreen)
            toggleFullScreen();
        player.stop();
        player.source = "";
    }
    Keys.onPressed: event => {
        switch (event.key) {
        case Qt.Key_Space:
            overlay.toggle();
            break;
        case Qt.Key_Left:
            seekBy(-seekStepMs);
            break;
        case Qt.Key_Right:
            seekBy(seekStepMs);
            break;
        case Qt.Key_F:
            toggleFullScreen();
            break;
        case Qt.Key_Escape:
        case Qt.Key_Back:
            if (fullScreen)
                toggleFullScreen();
            else
                close();
            break;
        default:
            return;
        }
        event.accepted = true;
    }

    Connections {
        function onNetworkFileOpened(url, handedOver) {
            if (screen.handingOver && url === screen.source) {
                screen.handingOver = false;
                screen.close();
            }
        }

        target: FileOpener
    }

    MediaPlayer {
        id: player

        // Shown on the caption-offset button; no caption track is loaded.
        property int captionOffset: 0

        objectName: "videoPlayer"
        source: screen.source
        loops: MediaPlayer.Infinite
        videoOutput: videoOutput
        // A device without a sound output still shows the picture: an output that cannot
        // connect would stop the whole video.
        audioOutput: devices.audioOutputs.length > 0 ? sound : null
    }

    MediaDevices {
        id: devices
    }

    AudioOutput {
        id: sound

        device: devices.defaultAudioOutput
    }

    ViewerTopBar {
        id: topBar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !screen.fullScreen
        height: visible ? implicitHeight : 0
        title: screen.displayName
        onBackPressed: screen.close()
        onOpenOutsidePressed: screen.openWithOtherApp()
    }

    Item {
        id: stage

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: topBar.bottom
        anchors.bottom: parent.bottom
        clip: true

        VideoOutput {
            id: videoOutput

            // The frame's width over its height once known, 1 before.
            readonly property real aspect: sourceRect.width > 0 && sourceRect.height > 0 ? sourceRect.width / sourceRect.height : 1

            objectName: "videoOutput"
            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height * aspect)
            height: width / aspect
            fillMode: VideoOutput.Stretch
            Accessible.role: Accessible.Animation
            Accessible.name: "Video " + screen.displayName
        }

        ControlsOverlay {
            id: overlay

            anchors.fill: parent
            controller: player
            visible: !screen.failed
        }

        Item {
            id: seekRow

            readonly property real inset: Sizes.isSmall() ? 20 : 50

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: inset
            anchors.rightMargin: inset
            anchors.bottomMargin: 50
            height: 40
            visible: !screen.failed

            Slider {
                id: seekBar

                objectName: "seekBar"
                anchors.left: parent.left
                anchors.right: timeLabel.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                from: 0
                to: Math.max(1, player.duration)
                enabled: player.seekable
                focusPolicy: Qt.NoFocus
                Accessible.name: "Seek"
                // Follows the video except while the user holds it; a tap or a drag seeks once, on release.
                onPressedChanged: {
                    if (!pressed)
                        player.position = value;
                }
                onMoved: {
                    if (!pressed)
                        player.position = value;
                }

                Binding on value  {
                    when: !seekBar.pressed
                    value: player.position
                    restoreMode: Binding.RestoreNone
                }
            }

            Text {
                id: timeLabel

                objectName: "timeLabel"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: screen.timeText(player.position) + " / " + screen.timeText(player.duration)
                color: "white"
                style: Text.Outline
                styleColor: Qt.rgba(0, 0, 0, 0.6)
                font.pixelSize: 14
                Accessible.role: Accessible.StaticText
                Accessible.name: "Position " + text
            }
        }

        // A video this device cannot decode: say so, with the way out, not a black box.
        Column {
            id: failure

            objectName: "videoFailure"
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 480)
            spacing: 16
            visible: screen.failed

            Text {
                objectName: "videoFailureText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 18
                text: screen.failureReason.length > 0 ? screen.failureReason : "This video cannot be played here."
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: 14
                text: screen.failureReason.length > 0 ? "" : player.errorString
                visible: text.length > 0
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Button {
                objectName: "failureOpenWithOtherApp"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "open with other app"
                Accessible.name: text
                Accessible.onPressAction: screen.openWithOtherApp()
                Keys.onReturnPressed: screen.openWithOtherApp()
                Keys.onEnterPressed: screen.openWithOtherApp()
                onClicked: screen.openWithOtherApp()
            }
        }

        BusyIndicator {
            anchors.centerIn: parent
            running: screen.handingOver
            visible: running
            Accessible.name: "Preparing to open with another app"
        }
    }
}
