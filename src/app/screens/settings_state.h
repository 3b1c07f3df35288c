#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace vantrel {

// The settings screen's rules: the name field's text and what submitting it does, the
// "Use default" box, and which folder a pick from the file or folder picker hides. Every
// change goes to the SettingsProvider of the installed context; toasts go through the
// context as well. The system is read once, when the screen is made.
class SettingsScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY nameTextChanged)
    Q_PROPERTY(bool showsRootAccess READ showsRootAccess CONSTANT)
    Q_PROPERTY(bool canPickFolder READ canPickFolder CONSTANT)
    Q_PROPERTY(QString fingerprint READ fingerprint CONSTANT)

public:
    // The shortest and longest accepted name, in UTF-16 code units as typed.
    static constexpr int kMinNameLength = 3;
    static constexpr int kMaxNameLength = 12;

    explicit SettingsScreenState(QObject *parent = nullptr);

    QString nameText() const { return m_nameText; }
    void setNameText(const QString &text);
    // The root-access switch has a meaning on Windows only (the drive instead of the user's folder).
    bool showsRootAccess() const { return m_showsRootAccess; }
    // Desktops also offer picking the folder itself; a phone's picker only hands out files.
    bool canPickFolder() const { return m_canPickFolder; }
    // This device's identity as peers will know it (see DeviceIdentity::fingerprint); "" when
    // start-up could make none. It does not change while the app runs.
    QString fingerprint() const { return m_fingerprint; }

    // Enter in the name field: checks the text and stores it, with one toast either way. A name
    // the box cannot store is not taken: the field shows the kept name again (the provider's
    // toast says why).
    Q_INVOKABLE void submitName();
    // The "Use default" box changed to `value` (anything but true counts as false).
    Q_INVOKABLE void setUseDefault(const QVariant &value);

    // The folder that holds `filePath`, with "/" as separator: everything before the last "/".
    static QString folderOfFile(const QString &filePath);
    // A picked folder's path with "/" as separator and no trailing "/".
    static QString normalizedFolder(const QString &folderPath);

    // A file picked in the folder to hide; false (and a toast) when that folder is the root or
    // the settings box cannot store it.
    Q_INVOKABLE bool hideFolderOfFile(const QUrl &file);
    // The folder itself picked; the same rules as a file inside it.
    Q_INVOKABLE bool hideFolder(const QUrl &folder);

Q_SIGNALS:
    void nameTextChanged();

private:
    bool hide(const QString &folder);

    QString m_nameText;
    QString m_fingerprint;
    bool m_showsRootAccess = false;
    bool m_canPickFolder = false;
};

} // namespace vantrel
