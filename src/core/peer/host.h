#pragma once

#include "core/peer/listing.h"
#include "core/peer/peer_security.h"
#include "core/transfer/transfer_cancel.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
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
        // Nothing was paired, and nothing sent in clear that must not be: the peer offers
        // encryption, or was paired with it before, but no encrypted connection came up.
        // `failure` says so; logged, not shown.
        EncryptionFailed,
    };
    Kind kind = Absent;
    QVariantMap record;
    // For a Record: what the pairing pins (IndexProvider::pinPeer right after addToShareGroup),
    // the certificate the peer presented over TLS and offered in its reply; nothing when the
    // request went over plain HTTP or the reply offered nothing.
    std::optional<SecureOffer> pin = std::nullopt;
    // For EncryptionFailed: the message ("could not set up an encrypted connection to X; not
    // paired"), and whether the user may choose to pair without encryption (the same step again
    // with allowPlain). Never after a first step over TLS: its second step goes over TLS or not
    // at all.
    QString failure = QString();
    bool plainPossible = false;
};

// What a copied text came to at one peer of the group.
struct ClipboardDelivery
{
    QString ipAddress;
    QString name;
    // Empty when the peer took the text; otherwise why it did not, in words for the user.
    QString error;
    bool sent() const { return error.isEmpty(); }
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

    // The three pairing requests go over TLS first (to 5052, or the port a knock_desktop reply
    // offered) when this device offers encryption, and over plain HTTP to 5051 only when no TLS
    // session comes up within about 3 s; they carry this device's offer and are not checked
    // against a pin. A pairing over TLS is pinned when the reply offers the certificate
    // presented, and fails with a toast when it offers another. In clear a pairing stops with
    // EncryptionFailed when the peer's reply offers encryption or the peer was pinned before,
    // unless the user chose to pair without encryption (`allowPlain`: the request in clear then
    // carries no offer). A connect_desktop after a knock_desktop over TLS goes over TLS only, to
    // the certificate met then. Every other request goes to a pinned peer over TLS only, and
    // fails with identityChangedMessage() (shown where that request shows its failures) when the
    // peer presents another certificate.

    // QR join: knocks with the password read from the other device's code. A Record when this
    // device has joined and added the other one, at `ipAddress`, to its own group (and pinned it),
    // with the toast pairedText(); the record holds its name, address and deletion setting. An
    // address that is not on a local network (isLocalNetworkAddress) is refused with a toast,
    // and nothing is sent; so is a reply that names any address but `ipAddress`.
    static QCoro::Task<HandshakeResult> knock(QString ipAddress, QString password, bool allowPlain = false);
    // The two PC-pairing steps. A record always names the address contacted (the one of the
    // connection code, then `ipAddress`); a reply naming any other is Absent, with a toast
    // saying so. A record's "allowDelete", when present, is true only for JSON true.
    // PC pairing, first step: `code` is the typed connection code.
    static QCoro::Task<HandshakeResult> knockDesktop(QString code, bool allowPlain = false);
    // PC pairing, second step: `code` is the typed verification code. It travels as the first
    // step to the same address decided (and with the user's `allowPlain` of that step).
    static QCoro::Task<HandshakeResult> connectDesktop(QString code, QString ipAddress);

    // Tells one peer that this device leaves its group; a failure is shown and logged.
    static QCoro::Task<void> disconnectOne(QString ipAddress);
    // Tells every peer, one after the other, then empties the group.
    static QCoro::Task<void> disconnectAll();
    // Sends a copied text to every peer of the group, one after the other; one result a peer,
    // in the group's order (none without peers). Each failure is shown and logged as well.
    static QCoro::Task<QList<ClipboardDelivery>> sendClipboardData(QString text);

    // The listing of a peer's folder (`relativePath` below its root, "" for the root), read
    // straight into its status and entries; nothing when the request or the reading failed.
    // Cancelling `cancel` aborts the request at once; it then ends with nothing, shown nowhere.
    static QCoro::Task<std::optional<PeerListing>> requestListing(
        QString ipAddress, QString relativePath, CancelHandle cancel = {});
    // The Last-Modified date a peer gives its file at `url` (http, as peerFileUrl gives it for a
    // peer without a pin), asked with HEAD.
    struct FileDate
    {
        bool answered = false; // a reply of 200 to 299 came
        QByteArray lastModified; // as the reply wrote it; empty when it named none
        QString failure; // why no answer came: identityChangedMessage() for a changed identity
    };
    static QCoro::Task<FileDate> fileDate(QUrl url);
    // Creates `folder` inside `path` on the peer; the reply object ({"success"} or {"error"}),
    // or nothing when no reply object came.
    static QCoro::Task<std::optional<QJsonObject>> createFolder(QString ipAddress, QString folder, QString path);
    // Deletes the listed relative paths on the peer; the reply object, or nothing.
    static QCoro::Task<std::optional<QJsonObject>> deleteFiles(QString ipAddress, QJsonArray files);

    // Each request is one exchange on a fresh connection (http::Fetch), leaving from the address
    // this device announces (outgoingAddress), since the other side checks a request by the
    // address it sees. Every reply is read as it arrives and capped (see reply_limits.h): a reply
    // past its cap, and a listing of more than kMaxListingEntries entries, fails with a toast
    // saying so; a reply head that does not end within its cap is read no further and counts as
    // no reply, so the request ends at its time limit.

    // How long a pairing request waits for the connection, and how long any request (pairing,
    // listing, new folder, delete, clipboard, disconnect, a file's date) may take in all, are
    // the installed core's RequestLimits (limits.h).

    // A private IPv4 address of a local network (10/8, 172.16/12, 192.168/16), written in its
    // own dotted form. Loopback, link-local (no device offers one), public addresses and host
    // names are not.
    static bool isLocalNetworkAddress(const QString &text);
};

} // namespace vantrel
