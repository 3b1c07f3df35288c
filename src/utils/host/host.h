#pragma once

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace vantrel {

// What a PC-pairing request came back with, in the order callers test it.
struct HandshakeResult
{
    enum Kind {
        Absent, // the request failed; a toast and an error-log record were already made
        False, // the other device answered false (its handler failed)
        Already, // {"status": "already"}: this device is in its group already
        Unreachable, // nothing answered at that address
        Record, // any other reply object, in `record`
    };
    Kind kind = Absent;
    QVariantMap record;
};

// The peer protocol on port 5051: this device's server and its requests to peers. The
// server side lives in server.cpp and handlers/, the client side in client.cpp.
class Host
{
public:
    static constexpr quint16 kPort = 5051;

    // Binds the server on `deviceData.ipAddress`, port 5051, and serves until the window
    // closes. A server already listening there is kept; a failed bind shows the toast
    // "unable to initialize connection".
    static QCoro::Task<void> hostFileSystem();

    // The listing of a folder from the full paths of its entries: folders first, then files,
    // each group in ascending order of its relative paths.
    static QJsonObject generateMap(const QStringList &paths);

    // QR join: knocks with the password read from the other device's code. True when this
    // device has joined and added the other one to its own group.
    static QCoro::Task<bool> knock(QString ipAddress, QString password);
    // PC pairing, first step: `code` is the typed connection code.
    static QCoro::Task<HandshakeResult> knockDesktop(QString code);
    // PC pairing, second step: `code` is the typed verification code.
    static QCoro::Task<HandshakeResult> connectDesktop(QString code, QString ipAddress);

    // Tells one peer that this device leaves its group; a failure is shown and logged.
    static QCoro::Task<void> disconnectOne(QString ipAddress);
    // Tells every peer, one after the other, then empties the group.
    static QCoro::Task<void> disconnectAll();
    // Sends a copied text to every peer of the group.
    static QCoro::Task<void> sendClipboardData(QString text);

    // The listing of a peer's folder (`relativePath` below its root, "" for the root), as the
    // decoded JSON object; nothing when the request or the decoding failed.
    static QCoro::Task<std::optional<QJsonObject>> requestListing(QString ipAddress, QString relativePath);
    // Creates `folder` inside `path` on the peer; the reply object ({"success"} or {"error"}),
    // or nothing when no reply object came.
    static QCoro::Task<std::optional<QJsonObject>> createFolder(QString ipAddress, QString folder, QString path);
    // Deletes the listed relative paths on the peer; the reply object, or nothing.
    static QCoro::Task<std::optional<QJsonObject>> deleteFiles(QString ipAddress, QJsonArray files);

    // How long a pairing request waits for the connection before it reports Unreachable.
    // Settable so tests need not wait the full time.
    static int connectTimeoutMs();
    static void setConnectTimeoutMs(int ms);
};

} // namespace vantrel
