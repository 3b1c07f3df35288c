import QtQuick
import QtMultimedia
import Vantrel.Widgets
import Vantrel.Screens

// The camera scanner for another device's QR code.
Rectangle {
    id: screen

    property bool fromIndexScreen: false

    color: AppTheme.background

    ScanScreenState {
        id: scanState

        fromIndexScreen: screen.fromIndexScreen
    }

    Rectangle {
        id: bar

        anchors.left: parent.left
        anchors.right: parent.right
        height: 60
        color: AppTheme.background

        AppIconButton {
            id: backButton

            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            iconName: "back"
            tooltip: "Back"
            onClicked: NavigationService.back()
        }

        Heading1 {
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "Scan QR Code"
            baseSize: 20
            weight: 500
        }
    }

    QrScanner {
        id: scanner

        videoSink: viewLoader.item ? viewLoader.item.videoSink : null
        Component.onCompleted: scanState._onQRViewCreated(scanner)
    }

    Loader {
        id: viewLoader

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        active: scanner.hasCamera
        sourceComponent: cameraView
    }

    Heading1 {
        anchors.centerIn: viewLoader
        visible: !scanner.hasCamera
        text: "no camera on this device"
        baseSize: 20
        weight: 500
    }

    Component {
        id: cameraView

        VideoOutput {
            id: output

            fillMode: VideoOutput.PreserveAspectCrop

            MediaDevices {
                id: devices
            }

            CaptureSession {
                videoOutput: output

                camera: Camera {
                    // The back camera where there is one.
                    cameraDevice: {
                        const inputs = devices.videoInputs;
                        for (let i = 0; i < inputs.length; ++i) {
                            if (inputs[i].position === CameraDevice.BackFace)
                                return inputs[i];
                        }
                        return devices.defaultVideoInput;
                    }
                    active: !scanner.paused
                }
            }
        }
    }

    // A join that could not be encrypted although it should be: asked once, no by default. The
    // camera waits meanwhile.
    Rectangle {
        objectName: "plainQuestion"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: questionColumn.implicitHeight + 40
        color: AppTheme.background
        visible: scanState.plainQuestion.length > 0
        onVisibleChanged: {
            if (visible)
                keepEncrypted.forceActiveFocus();
        }

        Column {
            id: questionColumn

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 20
            spacing: 16

            Heading1 {
                width: parent.width
                text: scanState.plainQuestion
                baseSize: 20
                weight: 600
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Flow {
                width: parent.width
                spacing: 16

                AppButtonWithIcon {
                    id: keepEncrypted

                    objectName: "dontJoinButton"
                    maxWidth: 280
                    label: "Don't join"
                    iconName: "lock"
                    focusPolicy: Qt.StrongFocus
                    onClicked: scanState.answerPlain(false)
                }

                AppButtonWithIcon {
                    objectName: "joinPlainButton"
                    maxWidth: 340
                    label: "Join without encryption"
                    iconName: "lockOpen"
                    backgroundColor: AppTheme.destructive
                    foregroundColor: "black"
                    focusPolicy: Qt.StrongFocus
                    onClicked: scanState.answerPlain(true)
                }
            }
        }
    }
}
