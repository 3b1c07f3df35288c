import QtQuick
import Vantrel.Widgets

// A titled card; the children fill the space under the title.
Rectangle {
    id: sect

    property string title
    default property alias content: body.data

    radius: 10
    Accessible.role: Accessible.Grouping
    Accessible.name: title
    color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.08)

    Heading1 {
        id: heading

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        text: sect.title
        baseSize: 20
        weight: 500
        maxLines: 1
    }

    Item {
        id: body

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: heading.bottom
        anchors.bottom: parent.bottom
        anchors.margins: 10
    }
}
