import QtQuick
import QtQuick.Controls
import QtMultimedia
import Vantrel.Widgets
import Vantrel.Screens

// Over the video: a tap pauses a playing video and plays a paused one, and while it is paused
// a dim layer with a large play sign covers it. Top left the caption-offset menu, top right
// the playback-speed menu. Keeps no state of its own: everything is the controller's.
Item {
    id: overlay

    // The screen's player; it carries the caption offset (milliseconds) beside the speed.
    property MediaPlayer controller
    readonly property bool playing: controller !== null && controller.playbackState === MediaPlayer.PlayingState
    readonly property var captionOffsets: [-10000, -3000, -1500, -250, 0, 250, 1500, 3000, 10000]
    readonly property var speeds: [0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 10.0]

    // 0.25x, 1.0x, 10.0x: always a digit after the point.
    function speedLabel(speed) {
        return (Number.isInteger(speed) ? speed.toFixed(1) : String(speed)) + "x";
    }

    function offsetLabel(ms) {
        return Math.round(ms) + "ms";
    }

    function toggle() {
        if (!controller)
            return;
        if (playing)
            controller.pause();
        else
            controller.play();
    }

    Item {
        id: tapArea

        objectName: "videoTapArea"
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: overlay.playing ? "Pause" : "Play"
        Accessible.onPressAction: overlay.toggle()

        TapHandler {
            onTapped: overlay.toggle()
        }
    }

    Rectangle {
        id: playLayer

        objectName: "playLayer"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.26)
        opacity: overlay.playing ? 0 : 1
        visible: opacity > 0

        // In quickly when paused, out slowly when playing again.
        Behavior on opacity  {
            NumberAnimation {
                duration: overlay.playing ? 200 : 50
            }
        }

        Canvas {
            anchors.centerIn: parent
            width: 100
            height: 100
            Accessible.role: Accessible.Graphic
            Accessible.name: "Play"
            onPaint: {
                const c = getContext("2d");
                c.reset();
                c.fillStyle = "white";
                c.beginPath();
                c.moveTo(30, 18);
                c.lineTo(84, 50);
                c.lineTo(30, 82);
                c.closePath();
                c.fill();
            }
        }
    }

    ToolButton {
        id: offsetButton

        objectName: "captionOffsetButton"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 8
        text: overlay.offsetLabel(overlay.controller ? overlay.controller.captionOffset : 0)
        palette.buttonText: "white"
        // Reached by Tab, but a click leaves the keys (Space, arrows) with the player.
        focusPolicy: Qt.TabFocus
        Accessible.name: "Caption Offset: " + text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        ToolTip.visible: hovered
        ToolTip.text: "Caption Offset"
        ToolTip.delay: 500
        onClicked: offsetMenu.popup(offsetButton, 0, offsetButton.height)

        FocusRing {
            targetRadius: 4
            shown: offsetButton.visualFocus
        }

        Menu {
            id: offsetMenu

            objectName: "captionOffsetMenu"

            Repeater {
                model: overlay.captionOffsets

                MenuItem {
                    required property int modelData

                    objectName: "offset " + text
                    height: 48
                    text: overlay.offsetLabel(modelData)
                    checkable: true
                    Accessible.onPressAction: {
                        if (enabled)
                            clicked();
                    }
                    checked: overlay.controller !== null && overlay.controller.captionOffset === modelData
                    onTriggered: overlay.controller.captionOffset = modelData
                }
            }
        }
    }

    ToolButton {
        id: speedButton

        objectName: "speedButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        text: overlay.speedLabel(overlay.controller ? overlay.controller.playbackRate : 1)
        palette.buttonText: "white"
        focusPolicy: Qt.TabFocus
        Accessible.name: "Playback speed: " + text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        ToolTip.visible: hovered
        ToolTip.text: "Playback speed"
        ToolTip.delay: 500
        onClicked: speedMenu.popup(speedButton, speedButton.width - speedMenu.width, speedButton.height)

        FocusRing {
            targetRadius: 4
            shown: speedButton.visualFocus
        }

        Menu {
            id: speedMenu

            objectName: "speedMenu"

            Repeater {
                model: overlay.speeds

                MenuItem {
                    required property real modelData

                    objectName: "speed " + text
                    height: 48
                    text: overlay.speedLabel(modelData)
                    checkable: true
                    Accessible.onPressAction: {
                        if (enabled)
                            clicked();
                    }
                    checked: overlay.controller !== null && Math.abs(overlay.controller.playbackRate - modelData) < 0.001
                    onTriggered: overlay.controller.playbackRate = modelData
                }
            }
        }
    }
}
