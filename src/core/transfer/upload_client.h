#pragma once

#include "core/peer/reply_limits.h"
#include "core/transfer/transfer_cancel.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace vantrel {

// The reply of a peer to a request of ours: its status and its whole body.
struct PeerReply
{
    int status = 0;
    QByteArray body;
    // Its Content-Range field, kept for a question about a file (UploadClient::findFile).
    QByteArray contentRange = {};
};

// What a streamed upload ended with: the peer's reply, or the description of the failure
// (file unreadable, connection refused or lost, no byte moving for the idle limit).
struct UploadOutcome
{
    std::optional<PeerReply> reply;
    QString error;
    // Stopped through the form's cancel handle: the connection was closed mid-request (the
    // receiving side drops a cut upload), `error` is "cancelled" and there is no reply.
    bool cancelled = false;
    // Failed on the network (refused, reset, unreachable, cut short, no byte moving for the
    // idle limit, not a byte of reply within its limit): worth sending again. A peer's reply of
    // any kind, an unreadable file, another identity, a malformed or oversized reply, and a peer
    // below the floor rate or dripping its reply are not.
    bool retryable = false;
    // Every byte of the request had been handed to the network before it failed: the peer may
    // have stored the file, and only its reply was lost.
    bool requestSent = false;
};

// Sends one file as a multipart form over a connection of its own, opened by http::Dialer (to a
// pinned peer over TLS, checked against the pin before a byte is sent). A general HTTP client
// buffers and re-frames the body and fell far behind curl; here the request head, the text
// fields and the part framing are written once, and the file follows in 1 MiB pieces as the
// socket drains (where the kernel makes the TLS records, by the kernel's copy from disk), so
// memory stays flat whatever the file's size. The reply is read by http::ReplyReader, its head
// capped at kMaxReplyHeadBytes and its body at kMaxReplyBytes.
//
// A peer must not hold an upload (and every upload queued behind it) by moving a byte now and
// then: besides the idle limit, the request must go out at no less than a floor rate, and the
// reply must come whole within a time limit.
class UploadClient
{
public:
    // Reply bodies of the peer protocol are small JSON objects.
    static constexpr qint64 kMaxReplyBytes = kMaxUploadReplyBytes;

    // The floor rate of the request and the time limit of its reply: the installed core's
    // UploadPace (limits.h), taken when an upload starts.

    struct Form
    {
        QString host;
        // Used for a peer spoken to over plain HTTP; a peer whose record holds a pin gets the form
        // over TLS on its pinned port, and only when it presents the pinned certificate (else
        // the upload fails with identityChangedMessage()).
        quint16 port = 0;
        QByteArray target; // the request path, already percent-encoded
        QList<QPair<QByteArray, QByteArray>> fields; // text parts in the order sent
        QString filePath; // the local file that becomes the part "file"
        QString fileName; // its "filename" parameter
    };

    // What a peer holds at a path, asked before an upload whose reply was lost is sent again.
    struct Presence
    {
        enum Kind {
            Absent, // no file there: a folder, a status object, a refusal or no such path
            Present, // a file of `size` bytes
            Unknown, // the question failed; `error` says why, `retryable` when on the network
        };
        Kind kind = Unknown;
        qint64 size = -1;
        QString error = {};
        bool retryable = false;
        bool cancelled = false;
    };
    // Asks for the first byte of the file at `target` (a listing path of the peer, already
    // percent-encoded) on the same connection an upload to `host` takes, pinned or plain. A file
    // answers 206, or 416 when it is empty, with its size in Content-Range; only that is Present.
    static QCoro::Task<Presence> findFile(QString host, quint16 port, QByteArray target, CancelHandle cancel = {});

    // onProgress(sent, total) follows the bytes the socket has handed to the network; total is
    // the whole request. Fails when no byte moves for transferIdleLimitMs(), when the request
    // runs below the pace's floor, or when the reply is not whole within its limit.
    // Cancelling `cancel` closes the connection at once; one cancelled beforehand sends nothing.
    static QCoro::Task<UploadOutcome> send(
        Form form, std::function<void(qint64, qint64)> onProgress, CancelHandle cancel = {});
};

} // namespace vantrel
