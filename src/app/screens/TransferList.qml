import QtQuick
import Vantrel.Widgets
import Vantrel.Screens

// A transfer list sheet: its heading and a row per record, newest first. A long list keeps a
// fifth of the screen free above the heading and below the last row, so neither edge sits
// under the sheet's back button or the screen's edge.
Column {
    id: list

    property string heading
    // Oldest first, as the provider keeps them.
    property var records: []
    property Component row
    // Past this many rows the list takes its margins.
    readonly property int spacedAbove: 5
    readonly property bool spaced: records.length > spacedAbove
    readonly property var newestFirst: records.slice().reverse()
    readonly property alias rows: repeater

    width: Sizes.vw(90)
    spacing: 8

    Item {
        objectName: "spaceBefore"
        width: 1
        height: list.spaced ? Sizes.vh(20) : 0
        visible: list.spaced
    }

    Heading1 {
        objectName: "heading"
        width: parent.width
        text: list.heading
        baseSize: 30
        weight: Font.Bold
        Accessible.role: Accessible.Heading
    }

    Repeater {
        id: repeater

        // Rows stay the same items while their records change.
        model: TransferRecordsModel {
            records: list.newestFirst
        }
        delegate: list.row
    }

    Item {
        objectName: "spaceAfter"
        width: 1
        height: list.spaced ? Sizes.vh(20) : 0
        visible: list.spaced
    }
}
