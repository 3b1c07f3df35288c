import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Vantrel.Widgets

// A modal sheet over the current screen: the whole window, a tint of the page background,
// the child centred, and a back button in the top-left corner. The back button and Escape
// go back through the navigation service, which closes the sheet on top. On a small window
// the sheet can also be pulled down to close it, as phones do.
Popup {
    id: sheet

    property url source
    property var properties: ({})
    readonly property Item content: loader.item
    // What the sheet covers; drawn blurred behind it where the graphics stack can blur.
    property Item backdropSource: null
    // How far the sheet is pulled down from its place, while dragged and as it settles.
    property real dragOffset: 0
    // Pulled further than this, or flung down faster than this, the sheet closes on release.
    readonly property real closeDistance: height / 4
    readonly property real closeSpeed: 1000

    function settle(speed) {
        if (dragOffset > closeDistance || speed > closeSpeed)
            dismiss.start();
        else
            springBack.start();
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    focus: true
    closePolicy: Popup.NoAutoClose
    Component.onCompleted: loader.setSource(source, properties)

    background: Rectangle {
        color: Qt.rgba(AppTheme.background.r, AppTheme.background.g, AppTheme.background.b, 0.4)
    }

    enter: Transition {
        NumberAnimation {
            property: "y"
            from: sheet.height
            to: 0
            duration: 200
            easing.type: Easing.OutCubic
        }
    }

    // The sheet leaves downwards and then goes back like the back button, so the route stack
    // learns that it closed.
    SequentialAnimation {
        id: dismiss

        NumberAnimation {
            target: sheet
            property: "dragOffset"
            to: sheet.height
            duration: 120
            easing.type: Easing.InCubic
        }

        ScriptAction {
            script: NavigationService.back()
        }
    }

    NumberAnimation {
        id: springBack

        target: sheet
        property: "dragOffset"
        to: 0
        duration: 150
        easing.type: Easing.OutCubic
    }

    contentItem: FocusScope {
        focus: true
        Keys.onEscapePressed: NavigationService.back()
        transform: Translate {
            y: sheet.dragOffset
        }

        // First in the Tab order, as it is first to read; drawn above the content.
        AppIconButton {
            objectName: "sheetBack"
            x: 20
            y: 20
            z: 1
            iconName: "back"
            tooltip: "Back"
            onClicked: NavigationService.back()
        }

        // The backdrop: the screen below blurred and tinted. The software renderer cannot
        // blur, so there a tint dense enough that the screen below (a QR code, a heading)
        // cannot compete with the sheet's own text keeps it readable instead.
        Loader {
            id: blur

            anchors.fill: parent
            active: sheet.backdropSource !== null && parent.GraphicsInfo.api !== GraphicsInfo.Software
            sourceComponent: FastBlur {
                radius: 48
                source: ShaderEffectSource {
                    sourceItem: sheet.backdropSource
                    live: true
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(AppTheme.background.r, AppTheme.background.g, AppTheme.background.b, blur.active ? 0.4 : 0.92)
        }

        MouseArea {
            anchors.fill: parent

            // Only presses that no control inside the sheet takes reach here, and a press
            // becomes a drag only past the threshold, so taps and typing stay with the content.
            DragHandler {
                property real startOffset: 0
                property real speed: 0

                objectName: "sheetDrag"
                target: null
                enabled: Sizes.isSmall() && !dismiss.running
                xAxis.enabled: false
                onActiveTranslationChanged: {
                    if (active)
                        sheet.dragOffset = Math.max(0, startOffset + activeTranslation.y);
                }
                onCentroidChanged: {
                    if (active)
                        speed = centroid.velocity.y;
                }
                onActiveChanged: {
                    if (active) {
                        // Caught while springing back, the sheet goes on from where it is.
                        springBack.stop();
                        startOffset = sheet.dragOffset;
                        speed = 0;
                    } else {
                        sheet.settle(speed);
                    }
                }
            }
        }

        // Content taller than the window scrolls; shorter content sits in the middle.
        Flickable {
            id: scroller

            objectName: "sheetScroller"
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, loader.height + 2 * 70)
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: scroller.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
            }

            Loader {
                id: loader

                x: Math.round((scroller.width - width) / 2)
                // Clear of the back button when the content fills the window.
                y: Math.round(Math.max(70, (scroller.height - height) / 2))
                focus: true
            }
        }
    }
}
