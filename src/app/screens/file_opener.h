#pragma once

#include "core/functions.h"
#include "app/state/open_file.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

namespace vantrel::qml {

// The open-file functions for the screens: file tiles, the download list and the viewers call
// these. A remote file is named by its listing entry's "data" (or its URL once a viewer has
// it), a saved file by its name in the data folder. Every call returns at once; what follows is
// shown through the index provider's messages and the toasts.
class FileOpener : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A remote file of the current share in the built-in player or viewer; `type` is
    // fileType(path). Other types show "Unable to open File in app, try another app".
    Q_INVOKABLE void openFileInApp(const QString &path, const QString &type) { vantrel::openFileInApp(path, type); }
    // A saved download, in the app or (inApp false) with another application.
    Q_INVOKABLE void openSavedFile(const QString &name, const QString &type, bool inApp = true)
    {
        vantrel::openSavedFile(name, type, inApp);
    }
    // A remote file fetched into this user's own folder of copies and handed to another application;
    // networkFileOpened(url, handedOver) follows when that is done (or failed).
    Q_INVOKABLE void openNetworkFile(const QString &url, const QString &name)
    {
        QPointer<FileOpener> self(this);
        vantrel::openNetworkFile(url, name).then([self, url](bool handedOver) {
            if (self) Q_EMIT self->networkFileOpened(url, handedOver);
        });
    }
    // A file of this device with another application, if it exists.
    Q_INVOKABLE void openFile(const QString &path) { vantrel::openFile(path); }

    // The URL of a listing entry of the current share ("" without a share).
    Q_INVOKABLE QString remoteUrl(const QString &path) const { return vantrel::currentShareFileUrl(path); }
    // "video", "image", "audio", "document" or "other", from the extension of a name or path.
    Q_INVOKABLE QString fileType(const QString &name) const
    {
        const QString last = vantrel::displayNameOf(name);
        return last.contains(u'.') ? vantrel::getFileType(last.section(u'.', -1)) : QStringLiteral("other");
    }
    // Why the viewer's source did not load, when the app knows: "this device's identity changed;
    // pair again" for a pinned peer that presented another certificate; "" otherwise.
    Q_INVOKABLE QString loadFailure(const QString &source) const { return vantrel::loadFailureOf(source); }
    // The last piece of a URL or path, as the viewers' titles show it.
    Q_INVOKABLE QString displayName(const QString &source) const { return vantrel::displayNameOf(source); }

Q_SIGNALS:
    void networkFileOpened(const QString &url, bool handedOver);
};

} // namespace vantrel::qml
