import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantrel.Widgets
import Vantrel.Screens

// The logo, the version and who makes the app, and the way to the error log: its button,
// Ctrl+L, or (as on a phone) holding the version down and then moving the pointer, once per
// gesture.
Rectangle {
    id: screen

    readonly property color faint: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)

    function openLogs() {
        NavigationService.to("LogsScreen");
    }

    color: AppTheme.background
    Accessible.role: Accessible.Pane
    Accessible.name: "About"

    // Only while the screen is in front: not from the log it opened, nor while it slides away.
    Shortcut {
        sequence: "Ctrl+L"
        enabled: screen.StackView.status === StackView.Active
        onActivated: screen.openLogs()
    }

    Rectangle {
        id: topBar

        anchors.left: parent.left
        anchors.right: parent.right
        height: 72
        z: 1
        color: AppTheme.background

        AppIconButton {
            id: backButton

            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            iconName: "back"
            tooltip: "Back"
            onClicked: NavigationService.back()
        }

        Heading1 {
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "About"
            baseSize: 20
            weight: 500
            maxLines: 1
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Flickable {
        id: flick

        anchors.top: topBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        // The credit line sits at the bottom of a tall window and under the logo on a short one.
        contentHeight: Math.max(height, content.implicitHeight)
        boundsBehavior: Flickable.DragAndOvershootBounds
        clip: true
        // The version's gesture is a press and a move: the list must not take that move.
        interactive: !versionArea.pressed && contentHeight > height

        ColumnLayout {
            id: content

            width: flick.width
            height: flick.contentHeight
            spacing: 12

            Image {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(350, flick.width - 32)
                Layout.preferredHeight: status === Image.Ready ? Layout.preferredWidth * sourceSize.height / Math.max(1, sourceSize.width) : 0
                fillMode: Image.PreserveAspectFit
                source: "qrc:/assets/images/logo_with_text.png"
                visible: status === Image.Ready
                Accessible.role: Accessible.Graphic
                Accessible.name: "Vantrel logo"
            }

            Heading1 {
                id: version

                objectName: "versionText"
                Layout.alignment: Qt.AlignHCenter
                text: "version " + AppInfo.version
                baseSize: 20
                weight: 500
                maxLines: 1
                color: screen.faint
                Accessible.role: Accessible.StaticText
                Accessible.name: text

                MouseArea {
                    id: versionArea

                    // Set by the long press, spent by the first move after it.
                    property bool held: false
                    property bool opened: false

                    objectName: "versionArea"
                    anchors.fill: parent
                    anchors.margins: -8
                    preventStealing: true
                    onPressed: {
                        held = false;
                        opened = false;
                    }
                    onPressAndHold: held = true
                    onPositionChanged: {
                        if (held && !opened) {
                            opened = true;
                            screen.openLogs();
                        }
                    }
                    onReleased: held = false
                    onCanceled: held = false
                }
            }

            AppButtonWithIcon {
                objectName: "logsButton"
                Layout.alignment: Qt.AlignHCenter
                label: "Error logs"
                iconName: "document"
                backgroundColor: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.1)
                foregroundColor: AppTheme.foreground
                Accessible.description: "Ctrl+L"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Error logs (Ctrl+L)"
                ToolTip.delay: 500
                onClicked: screen.openLogs()
            }

            Item {
                Layout.fillHeight: true
                Layout.minimumHeight: 20
            }

            Flow {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: flick.width - 32

                Heading1 {
                    text: "developed by "
                    baseSize: 20
                    weight: 500
                    color: screen.faint
                    Accessible.ignored: true
                }

                Heading1 {
                    id: makerLink

                    function open() {
                        Qt.openUrlExternally(AppInfo.makerUrl);
                    }

                    objectName: "makerLink"
                    text: AppInfo.makerName
                    baseSize: 20
                    weight: 500
                    color: AppTheme.primary
                    font.underline: linkHover.hovered || activeFocus
                    // A link is a Tab stop that Enter and Return follow.
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Link
                    Accessible.name: "developed by " + AppInfo.makerName
                    Accessible.onPressAction: open()
                    Keys.onReturnPressed: open()
                    Keys.onEnterPressed: open()

                    FocusRing {
                        targetRadius: 4
                    }

                    HoverHandler {
                        id: linkHover

                        cursorShape: Qt.PointingHandCursor
                    }

                    TapHandler {
                        onTapped: makerLink.open()
                    }
                }
            }

            Item {
                Layout.preferredHeight: 20
            }
        }
    }
}
