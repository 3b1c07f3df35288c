import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Vantrel.Widgets
import Vantrel.Screens

// The four settings and the way to the About screen. Every control shows the store's current
// value and hands a change straight to it; the screen's own rules live in its state.
Rectangle {
    id: screen

    property alias screenState: screenState
    property alias folderFileDialog: folderFileDialog
    property alias folderDialog: folderDialog
    readonly property color faint: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.4)

    // Opens the picker for one file; the folder that holds it is hidden once it is picked.
    function _selectFolderFile() {
        folderFileDialog.open();
    }

    color: AppTheme.background
    Accessible.role: Accessible.Pane
    Accessible.name: "Settings"

    SettingsScreenState {
        id: screenState
    }

    component Card: Rectangle {
        default property alias content: column.data
        property alias spacing: column.spacing

        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 32
        radius: 10
        color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.08)
        Accessible.role: Accessible.Grouping

        ColumnLayout {
            id: column

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 8
        }
    }

    component CardTitle: Heading1 {
        Layout.fillWidth: true
        baseSize: 20
        weight: 500
        maxLines: 1
        Accessible.role: Accessible.Heading
        Accessible.name: text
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
            text: "Settings"
            baseSize: 20
            weight: 500
            maxLines: 1
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Flickable {
        id: flick

        objectName: "settingsList"
        anchors.top: topBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: cards.implicitHeight + 40
        boundsBehavior: Flickable.DragAndOvershootBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
        }

        ColumnLayout {
            id: cards

            x: (flick.width - width) / 2
            y: 8
            width: Math.min(flick.width - 32, 900)
            spacing: 16

            Card {
                objectName: "nameCard"
                Accessible.name: "Device Name"

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    CardTitle {
                        text: "Device Name"
                    }

                    Heading1 {
                        text: "Use default"
                        baseSize: 20
                        weight: 300
                        maxLines: 1
                        Accessible.ignored: true

                        TapHandler {
                            onTapped: useDefaultBox.pressAction()
                        }
                    }

                    CheckBox {
                        id: useDefaultBox

                        // Clicks, taps and a screen reader's press all change the box the same way.
                        function pressAction() {
                            screenState.setUseDefault(!checked);
                        }

                        objectName: "useDefaultBox"
                        checked: SettingsProvider.useDefaultDeviceName
                        palette.highlight: AppTheme.primary
                        palette.text: AppTheme.primary
                        // Reached by Tab; Enter and Return change it as Space does.
                        focusPolicy: Qt.TabFocus
                        Accessible.name: "Use default"
                        Accessible.description: "show this device under the name the system gives it"
                        Accessible.onPressAction: pressAction()
                        Accessible.onToggleAction: pressAction()
                        Keys.onReturnPressed: pressAction()
                        Keys.onEnterPressed: pressAction()
                        // The box follows the store, not its own clicks.
                        nextCheckState: () => checked ? Qt.Checked : Qt.Unchecked
                        onClicked: pressAction()

                        // Finger-sized, in the theme's colours (the style's box is 14 px).
                        indicator: Rectangle {
                            implicitWidth: 24
                            implicitHeight: 24
                            x: useDefaultBox.leftPadding
                            y: (useDefaultBox.height - height) / 2
                            radius: 5
                            color: useDefaultBox.checked ? AppTheme.primary : "transparent"
                            border.width: useDefaultBox.checked ? 0 : 2
                            border.color: Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.6)

                            Icon {
                                anchors.centerIn: parent
                                width: 18
                                height: 18
                                name: "check"
                                color: AppTheme.background
                                visible: useDefaultBox.checked
                            }

                            FocusRing {
                                targetRadius: 5
                                shown: useDefaultBox.activeFocus
                            }
                        }
                    }
                }

                TextField {
                    id: nameField

                    objectName: "nameField"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 400
                    enabled: !SettingsProvider.useDefaultDeviceName
                    text: screenState.nameText
                    placeholderText: "enter username here"
                    placeholderTextColor: screen.faint
                    color: AppTheme.foreground
                    font.pixelSize: Math.round(20 * Sizes.vs(0.08, 0.9, 0.8))
                    font.weight: 500
                    selectByMouse: true
                    Accessible.name: "Device Name"
                    Accessible.description: "enter username here"
                    onTextChanged: screenState.nameText = text
                    onAccepted: screenState.submitName()

                    // A screen reader can type into it, not only read it.
                    EditableTextAccess {
                        target: nameField
                    }

                    background: Rectangle {
                        implicitHeight: 48
                        radius: 8
                        color: "transparent"
                        border.width: 1
                        border.color: nameField.activeFocus ? AppTheme.primary : Qt.rgba(AppTheme.foreground.r, AppTheme.foreground.g, AppTheme.foreground.b, 0.2)
                        opacity: nameField.enabled ? 1 : 0.5

                        FocusRing {
                            targetRadius: 8
                            shown: nameField.activeFocus
                        }
                    }
                }
            }

            Card {
                objectName: "permissionsCard"
                Accessible.name: "Permissions"

                CardTitle {
                    text: "Permissions"
                }

                AppListTile {
                    objectName: "allowDeletionTile"
                    Layout.fillWidth: true
                    iconName: "shield"
                    title: "Allow Deletion of files"
                    subtitle: "if enabled, devices connected to this device can delete files"
                    checked: SettingsProvider.allowDeletion
                    onToggled: value => SettingsProvider.setAllowDeletion(value)
                }

                AppListTile {
                    objectName: "allowRootAccessTile"
                    Layout.fillWidth: true
                    visible: screenState.showsRootAccess
                    iconName: "folderOff"
                    title: "Allow Root Storage Access"
                    subtitle: "if enabled, devices will access this device's file system from the root: drive C:/ "
                    checked: SettingsProvider.allowRootAccess
                    onToggled: value => SettingsProvider.setAllowRootAccess(value)
                }

                AppListTile {
                    objectName: "nearbyVisibleTile"
                    Layout.fillWidth: true
                    iconName: "nearby"
                    title: "Visible to nearby devices"
                    subtitle: "if enabled, devices on this network list this device; pairing by code or QR code works either way"
                    checked: SettingsProvider.nearbyVisible
                    onToggled: value => SettingsProvider.setNearbyVisible(value)
                }
            }

            Card {
                objectName: "hiddenFoldersCard"
                Accessible.name: "Hidden Folders"

                RowLayout {
                    Layout.fillWidth: true

                    CardTitle {
                        text: "Hidden Folders"
                    }

                    AppIconButton {
                        objectName: "addFolderButton"
                        visible: screenState.canPickFolder
                        iconName: "folder"
                        iconColor: AppTheme.primary
                        tooltip: "pick a folder to hide"
                        onClicked: folderDialog.open()
                    }

                    AppIconButton {
                        objectName: "addNewButton"
                        iconName: "plus"
                        iconColor: AppTheme.primary
                        tooltip: "add new"
                        onClicked: screen._selectFolderFile()
                    }
                }

                Repeater {
                    objectName: "hiddenFolderRows"
                    model: SettingsProvider.hiddenFolders

                    RowLayout {
                        required property string modelData

                        Layout.fillWidth: true
                        spacing: 8

                        Heading1 {
                            Layout.fillWidth: true
                            text: modelData
                            baseSize: 20
                            weight: 500
                            wrapMode: Text.WrapAnywhere
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }

                        AppIconButton {
                            objectName: "removeButton"
                            iconName: "minus"
                            iconColor: AppTheme.destructive
                            tooltip: "remove"
                            Accessible.name: "remove " + modelData
                            onClicked: SettingsProvider.removeHiddenFolder(modelData)
                        }
                    }
                }
            }

            Card {
                objectName: "identityCard"
                Accessible.name: "Device identity"

                CardTitle {
                    text: "Device identity"
                }

                // Selectable, so it can be copied and compared with what another device shows;
                // the groups of four let it wrap on a phone's width.
                TextEdit {
                    id: fingerprintText

                    objectName: "fingerprintText"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnPress: true
                    // A Tab stop, so that the keyboard can select and copy it too.
                    activeFocusOnTab: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: screenState.fingerprint !== "" ? screenState.fingerprint : "not available"
                    color: AppTheme.foreground
                    selectionColor: AppTheme.primary
                    selectedTextColor: AppTheme.background
                    font.family: "monospace"
                    font.pixelSize: Math.round(16 * Sizes.vs(0.08, 0.9, 0.8))
                    Accessible.role: Accessible.EditableText
                    Accessible.readOnly: true
                    Accessible.name: "Device identity"
                    Accessible.description: "the fingerprint of this device's certificate: " + text

                    FocusRing {
                        targetRadius: 4
                        shown: fingerprintText.activeFocus
                    }
                }

                Heading1 {
                    Layout.fillWidth: true
                    text: "the fingerprint other devices know this one by"
                    baseSize: 15
                    weight: 300
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Card {
                id: aboutCard

                objectName: "aboutCard"
                // A row that opens a screen is a button to the keyboard as well: a Tab stop that
                // Enter, Return and Space press.
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "About"
                Accessible.onPressAction: NavigationService.to("AboutScreen")
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                        NavigationService.to("AboutScreen");
                        event.accepted = true;
                    }
                }

                RowLayout {
                    Layout.fillWidth: true

                    CardTitle {
                        text: "About"
                        Accessible.ignored: true
                    }

                    Icon {
                        name: "forward"
                        color: AppTheme.foreground
                    }
                }

                TapHandler {
                    parent: aboutCard
                    onTapped: NavigationService.to("AboutScreen")
                }

                FocusRing {
                    parent: aboutCard
                    target: aboutCard
                    targetRadius: 10
                    shown: aboutCard.activeFocus
                }
            }
        }
    }

    FileDialog {
        id: folderFileDialog

        title: "Select a file from the folder you want to hide"
        fileMode: FileDialog.OpenFile
        parentWindow: screen.Window.window
        onAccepted: screenState.hideFolderOfFile(selectedFile)
    }

    FolderDialog {
        id: folderDialog

        title: "Select the folder you want to hide"
        parentWindow: screen.Window.window
        onAccepted: screenState.hideFolder(selectedFolder)
    }
}
