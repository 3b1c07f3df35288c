import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// The current share's files and clipboard history over a faint copy of its wallpaper: side
// by side on a wide window, as two tabs on a small one.
Item {
    id: pane

    readonly property string address: IndexProvider.currentShare.ipAddress || ""

    Image {
        objectName: "wallpaper"
        anchors.fill: parent
        opacity: 0.1
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        // A peer that has none, or sends something that is no picture, leaves it empty. Read
        // from the share itself, so a pairing that pins the peer changes the address too.
        source: HomeFunctions.wallpaperUrl(IndexProvider.currentShare.ipAddress || "")
        visible: status === Image.Ready
        sourceSize.width: 1280
        Accessible.ignored: true
    }

    Loader {
        anchors.fill: parent
        sourceComponent: Sizes.isSmall() ? small : wide
    }

    Component {
        id: small

        SmallTabView {
            path: pane.address
        }
    }

    Component {
        id: wide

        Row {
            spacing: 10

            HomeSect {
                objectName: "filesSection"
                width: (parent.width - 10) * 0.6
                height: parent.height
                title: "File System"

                FileSystemPane {
                    anchors.fill: parent
                    path: pane.address
                }
            }

            HomeSect {
                objectName: "clipboardSection"
                width: (parent.width - 10) * 0.4
                height: parent.height
                title: "Clipboard"

                ClipboardPane {
                    anchors.fill: parent
                    path: pane.address
                }
            }
        }
    }
}
