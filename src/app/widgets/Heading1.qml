import QtQuick
import Vantrel.Widgets

// Every text of the app: a base size scaled to 80 % on phones and up to 90 % on large screens.
// Always plain text: many texts come from peers (names, paths, clipboard texts), and a name
// like "<b>x</b>" or "<img src=...>" must show as typed, never be read as markup.
Text {
    property real baseSize: 20
    property int weight: Font.Normal
    property int maxLines: 0

    color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.8)
    font.pixelSize: Math.round(baseSize * Sizes.vs(0.08, 0.9, 0.8))
    font.weight: weight
    wrapMode: Text.Wrap
    maximumLineCount: maxLines > 0 ? maxLines : 200000
    elide: Text.ElideRight
    textFormat: Text.PlainText
    // Large texts are the headings of their screen or sheet.
    Accessible.role: baseSize >= 30 ? Accessible.Heading : Accessible.StaticText
    Accessible.name: text
}
