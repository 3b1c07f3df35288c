#pragma once

#include "http/limits.h"
#include "http/request_reader.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vantrel::http {

class Connection;

// One request and its reply.
//
// Lifetime: handlers receive a std::shared_ptr<Exchange> and keep it (a coroutine simply takes it
// by value) for as long as they work on the request; the connection holds another until the
// reply is written. The object therefore outlives its connection: when the peer goes away first,
// aborted() is emitted once, isAborted() turns true, a pending body ends incomplete and replies
// are dropped, so a handler coroutine resumed later never touches freed memory.
//
// Every exchange must be finished with exactly one of send(), sendFile(), sendStream(), sendEmpty()
// or sendError(); later calls are ignored with a warning. Replies of pipelined requests go out in
// request order whatever order handlers finish in. If the handler never reads the body, it is
// discarded once the reply is written (or, if it is large, the connection closes after the reply
// instead), so a handler refuses a request before its body by replying at once. All calls on the
// event-loop thread; nothing throws, and what a handler's callback or slot throws is caught here:
// the request is answered 500 if it has no reply yet. So is a request whose handler let go of every
// copy of its exchange without a reply (a coroutine that ended by an exception, say): nothing
// could reply to it any more.
class Exchange : public QObject, public std::enable_shared_from_this<Exchange>
{
    Q_OBJECT

public:
    // A decoded body piece, valid during the call only. Return false to stop: the rest of the body
    // is not read and the connection closes after the reply.
    using BodyData = std::function<bool(QByteArrayView piece)>;
    // Called once when the body ends: complete is false if it was stopped, malformed, stalled or
    // the peer went away.
    using BodyEnd = std::function<void(bool complete)>;

    ~Exchange() override;

    const RequestHead &head() const { return m_head; }

    // Reads the whole body. Over limit bytes (by Content-Length up front, or while a chunked body
    // arrives) it answers 413 itself and closes the connection; a malformed body is answered 400.
    // Gives nothing in those cases and when the peer went away.
    QCoro::Task<std::optional<QByteArray>> readBody(qsizetype limit = kMaxWholeBody);

    // Delivers the body piece by piece as it arrives, without holding it; pieces are at most the
    // connection's read buffer (1 MiB). Sends the interim "100 Continue" if the client expects it.
    // onEnd may run before this returns (no body, or it ended already). Call at most once.
    void streamBody(BodyData onData, BodyEnd onEnd);

    // The reply. Status 200 and the content type "text/plain; charset=utf-8" unless set.
    // setHeader replaces a field of the same name; Content-Length and Connection are the layer's.
    void setStatus(int status);
    void setHeader(const QByteArray &name, const QByteArray &value);
    // The whole reply with its Content-Length.
    void send(const QByteArray &body);
    // Streams length bytes of file (opened for reading if it is not) with that Content-Length; the
    // file is read in pieces as the socket drains and released when the reply is written. A file
    // that ends early closes the connection, since the promised length cannot be kept.
    void sendFile(std::unique_ptr<QIODevice> file, qint64 length);
    // Streams a body that arrives over time from `source`, a sequential device open for reading
    // (a pipe another connection fills, say). It is read as the socket drains, as a file is, and
    // again on each of its readyRead, for as much as its bytesAvailable() tells; a read that gives
    // nothing means "nothing yet". So the reply holds what the source holds plus the socket's
    // high-water mark, however slow either side. With a length, that Content-Length is sent and
    // the body ends after length bytes; without one, it is sent in chunks (to an HTTP/1.0 client:
    // up to the close of the connection) and ends once the source has emitted
    // readChannelFinished and given its last byte. A source closed before its end (with a length,
    // before giving all of it) ends the connection at once, even while the socket is full, so
    // that the reader never takes a cut body for a whole one. A reply to HEAD sends the head with
    // that length and lets the source go unread. The source is released once the reply is written
    // or the connection goes.
    void sendStream(std::unique_ptr<QIODevice> source, std::optional<qint64> length);
    void sendEmpty(int status);
    // A plain-text error reply ("Not Found\n") that also closes the connection.
    void sendError(int status);
    // The connection closes once this reply is written.
    void closeAfterReply() { m_closeAfter = true; }

    int status() const { return m_status; } // the reply's status, as set so far
    bool isReplied() const { return m_replyCommitted; } // a send call was made
    bool isFinished() const { return m_finished; } // the whole reply was handed to the socket
    bool isAborted() const { return m_aborted; }

Q_SIGNALS:
    void finished();
    void aborted();

private:
    friend class Connection;
    Exchange(Connection *connection, RequestHead head);

    void commit(QByteArray body, std::unique_ptr<QIODevice> file, qint64 length);
    bool deliverBody(QByteArrayView piece);
    void endBody(bool complete);
    void detach();
    void emitFinished();
    void handlerReleased();

    Connection *m_connection;
    RequestHead m_head;

    BodyData m_onData;
    int m_onDataDepth = 0; // calls of m_onData running
    BodyEnd m_onEnd;
    bool m_bodyRequested = false;
    bool m_bodyEnded = false;
    bool m_bodyComplete = false;
    bool m_bodyDiscarded = false;
    bool m_bodyFailed = false; // the handler's body reader threw
    bool m_expectsContinue = false;
    bool m_continueWanted = false;
    bool m_continueSent = false;

    int m_status = 200;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    std::unique_ptr<QIODevice> m_file;
    qint64 m_fileRemaining = 0;
    // Where the next body byte is read from the file, while the kernel copies it to the socket
    // (the zero-copy path); the device's own position is left alone meanwhile.
    qint64 m_fileOffset = 0;
    bool m_zeroCopy = false;
    bool m_streamed = false; // m_file is a source that fills over time (sendStream)
    bool m_openEnded = false; // a streamed body without a length
    bool m_chunkedReply = false; // an open-ended body sent in chunks (else the close ends it)
    bool m_sourceEnded = false; // the streamed source emitted readChannelFinished
    bool m_replyCommitted = false;
    bool m_headWritten = false;
    bool m_closeAfter = false;
    bool m_finished = false;
    bool m_aborted = false;
};

using ExchangePtr = std::shared_ptr<Exchange>;

} // namespace vantrel::http
