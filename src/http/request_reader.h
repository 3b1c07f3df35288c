#pragma once

#include "http/limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vantrel::http {

// The parsed head of one request. Plain value; copies are cheap enough (a few hundred bytes).
struct RequestHead
{
    QByteArray method;
    QByteArray target; // raw, undecoded, with any query
    int versionMajor = 1;
    int versionMinor = 1;
    QList<std::pair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QHostAddress remoteAddress;
    std::optional<quint64> contentLength;
    bool chunked = false;
    bool keepAlive = true; // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "keep-alive"
    // Set by the connection, not the parser: whether the request came over TLS, and the SHA-256
    // digest of the DER certificate the client presented in that handshake (empty when it
    // presented none, and always over plain TCP).
    bool encrypted = false;
    QByteArray peerCertificateDigest;

    // The first value of a header field, matched case-insensitively; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // Whether a body follows the head (a Content-Length above zero, or chunked).
    bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }
};

// The byte-feeding state machine of one connection, without a socket: offer it bytes, it parses
// request heads and hands decoded body bytes (chunked framing removed) to a sink. One reader
// parses any number of requests in sequence. A chunked body's trailer is bounded like a head
// (431). Not thread-safe; never throws.
class RequestReader
{
public:
    enum class Event {
        NeedMore, // everything offered was used; offer more bytes
        Head, // a head is complete: takeHead(), then setBodySink() before feeding on
        Waiting, // a head is pending and no body sink was chosen: nothing consumed
        Message, // the request (head and body) is complete; the next feed starts a new request
        Stopped, // the body sink returned false; the reader takes no more bytes
        Error, // the request is malformed; errorStatus() tells the reply; the reader takes no more bytes
    };

    // Body bytes, each piece valid only during the call; return false to stop reading.
    using BodySink = std::function<bool(QByteArrayView)>;

    explicit RequestReader(qsizetype maxHeadBytes = kMaxHeadBytes);
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // Offers size bytes at data. Sets consumed to the bytes taken; bytes not taken must be offered
    // again, followed by newer ones (an incomplete head is taken only once it is complete).
    Event feed(const char *data, qsizetype size, qsizetype &consumed);

    // The head after Event::Head; moves it out.
    RequestHead takeHead();

    // Chooses where the body of the pending request goes; an empty sink discards it.
    void setBodySink(BodySink sink);

    bool atHead() const { return m_state == State::Head; } // between requests or inside a head
    bool startedHead() const { return m_state == State::Head && m_headBytesSeen; }
    bool awaitingSink() const { return m_state == State::HeadDone; }
    bool inBody() const { return m_state == State::Body; }
    bool failed() const { return m_state == State::Failed || m_state == State::Stopped; }
    int errorStatus() const { return m_errorStatus; }
    const QByteArray &errorReason() const { return m_errorReason; }

    // Called by the parser's body reader; not for users.
    bool deliver(const char *data, std::size_t size);

private:
    enum class State { Head, HeadDone, Body, Stopped, Failed };
    struct Parser;

    void reset();
    Event feedUnguarded(const char *data, qsizetype size, qsizetype &consumed);
    Event fail(int status, const char *reason);

    qsizetype m_maxHeadBytes;
    std::unique_ptr<Parser> m_parser;
    State m_state = State::Head;
    bool m_headBytesSeen = false;
    RequestHead m_head;
    BodySink m_sink;
    bool m_sinkStopped = false;
    const char *m_feedBegin = nullptr; // the bytes being parsed, while Beast parses them
    const char *m_feedEnd = nullptr;
    int m_errorStatus = 0;
    QByteArray m_errorReason;
};

} // namespace vantrel::http
