import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// Where an upload from the file pane would go: the peer and its folder.
Column {
    property string name
    property string path
    property string ipAddress

    width: Sizes.vw(90, 600)
    spacing: 16

    Heading1 {
        width: parent.width
        text: "Upload to " + parent.name
        baseSize: 30
        weight: 700
        Accessible.role: Accessible.Heading
    }

    Heading1 {
        objectName: "uploadPath"
        width: parent.width
        text: HomeFunctions.folderLine(parent.path)
        baseSize: 20
        color: AppTheme.primary
    }
}
