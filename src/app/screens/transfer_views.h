#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariant>
#include <QVariantMap>

namespace vantrel::qml {

// The file facts and the queue calls of the upload dialog and the transfer lists. A file is
// only ever looked at through the file system (path, kind, size): its content is read by the
// upload itself, from its path, so dropping a file of many gigabytes costs no memory here.
class TransferViews : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // What the dialog needs of a picked or dropped file, given as a local URL or a path:
    // "path" (absolute), "name" (its last piece), "exists", "isFolder" and "size" (bytes).
    Q_INVOKABLE QVariantMap fileFacts(const QVariant &urlOrPath) const;

    // Queues the file at `filePath` for upload into the peer's folder `folder`; "" when it is
    // queued, else why not.
    Q_INVOKABLE QString queueUpload(
        const QString &filePath, const QString &ipAddress, const QString &deviceName, const QString &folder) const;

    // The size of a saved download in the data folder, as the download list writes it
    // ("1.50KB"); a file that is not there shows as "0B".
    Q_INVOKABLE QString savedFileSize(const QString &name) const;
};

} // namespace vantrel::qml
