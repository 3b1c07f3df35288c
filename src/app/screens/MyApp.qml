import QtQuick
import QtQuick.Controls
import Vantrel.Widgets
import Vantrel.Screens

// The root view: one page stack of screens, the sheets above it and the toasts above all.
// Every route change comes through the navigation service, from the screens and from code
// outside them alike.
ApplicationWindow {
    id: window

    property bool showSplash: Device.isWindows
    property var sheets: []
    readonly property string makerName: AppInfo.makerName
    readonly property url makerUrl: AppInfo.makerUrl

    function urlOf(name) {
        return Qt.resolvedUrl(name + ".qml");
    }

    function openSheet(name, properties) {
        // Only the top sheet shows: the ones below would crowd its text.
        if (sheets.length > 0)
            sheets[sheets.length - 1].covered = true;
        const sheet = sheetComponent.createObject(window, {
                "source": urlOf(name),
                "properties": properties || {},
                "stackDepth": stack.depth
            });
        sheets.push(sheet);
        sheet.open();
    }

    function closeTopSheet() {
        const sheet = sheets.pop();
        if (sheet) {
            sheet.close();
            sheet.destroy();
        }
        if (sheets.length > 0)
            sheets[sheets.length - 1].covered = false;
    }

    function closeAllSheets() {
        while (sheets.length > 0)
            closeTopSheet();
    }

    // Called once the event loop has ended, before the window is destroyed: the sheets and
    // screens go while the window they belong to is whole (Qt 6.4 can crash taking down a page
    // stack whose items held focus after the window's own parts are gone).
    function releaseScreens() {
        closeAllSheets();
        stack.clear(StackView.Immediate);
        // The stack itself holds the focus the screens had: it lets go too.
        stack.focus = false;
    }

    title: "Vantrel"
    // The app speaks US English only, whatever the system's language.
    locale: Qt.locale("en_US")
    width: 1000
    height: 600
    // Only Windows keeps the window large; elsewhere it may be made as small as a phone, and
    // every screen scrolls what does not fit.
    minimumWidth: Device.isWindows ? 900 : 0
    minimumHeight: Device.isWindows ? 600 : 0
    visible: true
    color: AppTheme.background
    palette.window: AppTheme.background
    palette.windowText: AppTheme.foreground
    palette.base: AppTheme.background
    palette.text: AppTheme.foreground
    palette.buttonText: AppTheme.foreground
    palette.highlight: AppTheme.primary
    palette.placeholderText: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
    Component.onCompleted: {
        if (showSplash)
            stack.push(splash);
        else
            NavigationService.backTo("IndexScreen");
    }

    Behavior on color  {
        ColorAnimation {
            duration: 200
        }
    }

    Binding {
        target: Sizes
        property: "width"
        value: window.width
    }

    Binding {
        target: Sizes
        property: "height"
        value: window.height
    }

    Connections {
        function onPushScreen(screen, args) {
            stack.push(window.urlOf(screen), args);
        }

        function onPopScreen() {
            if (stack.depth > 1)
                stack.pop();
        }

        function onReplaceAll(screen, args) {
            window.closeAllSheets();
            stack.replace(null, window.urlOf(screen), args);
        }

        function onOpenSheet(sheet, properties) {
            window.openSheet(sheet, properties);
        }

        function onCloseSheet() {
            window.closeTopSheet();
        }

        // A toast often names a peer or its file: shown as names are.
        function onToast(text, isError) {
            toasts.show(typeof text === "string" ? HomeFunctions.shownName(text) : text, isError);
        }

        function onPlainToast(text) {
            toasts.showPlain(HomeFunctions.shownName(String(text)));
        }

        target: NavigationService
    }

    StackView {
        id: stack

        objectName: "pageStack"
        anchors.fill: parent
        focus: true
        // Each screen takes the keys as it comes, so that Tab starts from it and Escape reaches
        // the stack below.
        onCurrentItemChanged: {
            if (currentItem)
                currentItem.forceActiveFocus();
        }
        // Escape goes back from every screen above the first, as the back button does; what a
        // screen does with Escape itself (a selection that ends, a video that leaves full
        // screen) comes first, and a sheet takes its own.
        Keys.onEscapePressed: event => {
            if (stack.depth > 1)
                NavigationService.back();
            else
                event.accepted = false;
        }
    }

    Component {
        id: sheetComponent

        BottomSheet {
            // A screen pushed from a sheet shows above it; the sheet returns when it closes.
            property int stackDepth: 0
            property bool covered: false

            visible: stack.depth <= stackDepth
            opacity: covered ? 0 : 1
            backdropSource: stack
        }
    }

    Timer {
        interval: 5000
        running: window.showSplash
        onTriggered: {
            window.showSplash = false;
            NavigationService.backTo("IndexScreen");
        }
    }

    Component {
        id: splash

        Rectangle {
            color: AppTheme.background

            Column {
                anchors.centerIn: parent
                spacing: 12

                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: 200
                    fillMode: Image.PreserveAspectFit
                    source: "qrc:/assets/images/logo_with_text.png"
                    visible: status === Image.Ready
                }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter

                    Heading1 {
                        text: "developed by "
                        baseSize: 20
                        weight: 500
                        color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)
                    }

                    Heading1 {
                        text: window.makerName
                        baseSize: 20
                        weight: 500
                        color: AppTheme.primary
                        Accessible.role: Accessible.Link
                        Accessible.onPressAction: Qt.openUrlExternally(window.makerUrl)

                        TapHandler {
                            onTapped: Qt.openUrlExternally(window.makerUrl)
                        }
                    }
                }
            }
        }
    }

    ToastOverlay {
        id: toasts

        objectName: "toastOverlay"
        parent: Overlay.overlay
        anchors.fill: parent
        z: 1000
        // The messages name peers and their files: shown as names are.
        successMessage: HomeFunctions.shownName(IndexProvider.successMessage)
        warningMessage: HomeFunctions.shownName(IndexProvider.warningMessage)
        errorMessage: HomeFunctions.shownName(IndexProvider.errorMessage)
    }
}
