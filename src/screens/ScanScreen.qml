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
            text: "Scan Qr COde"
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
}
