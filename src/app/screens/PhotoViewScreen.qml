import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The built-in image viewer. `source` is a peer's URL (fetched, not saved) or a saved file's
// file: URL. The image starts fitted to the window; the wheel, a pinch and a double click zoom,
// a drag pans. An image that cannot be loaded closes the viewer.
Rectangle {
    id: screen

    property string source
    readonly property bool isFile: source.startsWith("file:")
    readonly property string displayName: FileOpener.displayName(source)
    // 1 is the image fitted to the window.
    property real zoom: 1
    readonly property real minZoom: 1
    readonly property real maxZoom: 8
    readonly property real fit: image.implicitWidth > 0 && image.implicitHeight > 0 ? Math.min(flick.width / image.implicitWidth, flick.height / image.implicitHeight) : 1
    property bool closing: false
    property bool handingOver: false

    function close() {
        if (closing)
            return;
        closing = true;
        NavigationService.back();
    }

    // Zooms to `value`, keeping the image point under `at` (view coordinates) where it was.
    function zoomTo(value, at) {
        const next = Math.max(minZoom, Math.min(maxZoom, value));
        if (next === zoom)
            return;
        const point = at || Qt.point(flick.width / 2, flick.height / 2);
        const ratio = next / zoom;
        const x = (flick.contentX + point.x - image.x) * ratio;
        const y = (flick.contentY + point.y - image.y) * ratio;
        zoom = next;
        flick.returnToBounds();
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, x + image.x - point.x));
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, y + image.y - point.y));
    }

    function openWithOtherApp() {
        if (isFile) {
            FileOpener.openSavedFile(displayName, "image", false);
            close();
            return;
        }
        handingOver = true;
        FileOpener.openNetworkFile(source, displayName);
    }

    color: AppTheme.background
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)
            close();
        else if (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal)
            zoomTo(zoom * 1.25);
        else if (event.key === Qt.Key_Minus)
            zoomTo(zoom / 1.25);
        else if (event.key === Qt.Key_0)
            zoomTo(1);
        else
            return;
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

    ViewerTopBar {
        id: topBar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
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

        Flickable {
            id: flick

            objectName: "photoFlick"
            anchors.fill: parent
            contentWidth: Math.max(width, image.width)
            contentHeight: Math.max(height, image.height)
            boundsBehavior: Flickable.StopAtBounds
            interactive: screen.zoom > screen.minZoom
            ScrollBar.horizontal: ScrollBar {
            }
            ScrollBar.vertical: ScrollBar {
            }

            Image {
                id: image

                objectName: "photo"
                source: screen.source
                asynchronous: true
                cache: false
                smooth: true
                mipmap: true
                width: implicitWidth * screen.fit * screen.zoom
                height: implicitHeight * screen.fit * screen.zoom
                x: Math.max(0, (flick.width - width) / 2)
                y: Math.max(0, (flick.height - height) / 2)
                Accessible.role: Accessible.Graphic
                Accessible.name: screen.displayName
                onStatusChanged: {
                    if (status !== Image.Error)
                        return;
                    // A peer whose identity changed is worth a word: the user must pair again.
                    const reason = FileOpener.loadFailure(screen.source);
                    if (reason.length > 0)
                        IndexProvider.showError(reason, 4);
                    screen.close();
                }
            }

            // A tap handler inside a Flickable misses double taps here; a mouse area sees them and
            // still leaves drags to the Flickable. Positions are in the content's coordinates.
            MouseArea {
                width: flick.contentWidth
                height: flick.contentHeight
                acceptedButtons: Qt.LeftButton
                onDoubleClicked: mouse => screen.zoomTo(screen.zoom > screen.minZoom ? screen.minZoom : 2.5, Qt.point(mouse.x - flick.contentX, mouse.y - flick.contentY))
            }

            WheelHandler {
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const steps = event.angleDelta.y / 120;
                    screen.zoomTo(screen.zoom * Math.pow(1.25, steps), Qt.point(point.position.x - flick.contentX, point.position.y - flick.contentY));
                    event.accepted = true;
                }
            }
        }

        // On the Flickable's parent: inside it the pinch would lose its grab to the flick.
        PinchHandler {
            id: pinch

            property real startZoom: 1

            target: null
            onActiveChanged: {
                if (active)
                    startZoom = screen.zoom;
            }
            onActiveScaleChanged: screen.zoomTo(startZoom * activeScale, centroid.position)
        }

        BusyIndicator {
            objectName: "photoLoading"
            anchors.centerIn: parent
            running: image.status === Image.Loading || screen.handingOver
            visible: running
            Accessible.name: "Loading image"
        }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        spacing: 8
        visible: image.status === Image.Ready

        // Over any picture, light or dark: white line icons on a dark round backing.
        Repeater {
            model: [
                {
                    "name": "zoomOut",
                    "icon": "minus",
                    "label": "Zoom out",
                    "factor": 1 / 1.5
                },
                {
                    "name": "zoomIn",
                    "icon": "plus",
                    "label": "Zoom in",
                    "factor": 1.5
                }
            ]

            AppIconButton {
                required property var modelData

                objectName: modelData.name
                width: 44
                height: 44
                iconName: modelData.icon
                iconColor: "white"
                tooltip: modelData.label
                enabled: modelData.factor > 1 ? screen.zoom < screen.maxZoom : screen.zoom > screen.minZoom
                opacity: enabled ? 1 : 0.45
                onClicked: screen.zoomTo(screen.zoom * modelData.factor)

                background: Rectangle {
                    radius: width / 2
                    color: parent.hovered || parent.pressed ? Qt.rgba(0.2, 0.2, 0.2, 0.75) : Qt.rgba(0, 0, 0, 0.55)
                    border.color: Qt.rgba(1, 1, 1, 0.35)
                    border.width: 1
                }
            }
        }
    }
}
