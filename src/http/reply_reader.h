#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel::http {

// Reads one HTTP/1.1 reply as its bytes arrive, on Beast's response parser: the status line and
// fields within a cap, then the body (by its length, chunked, or to the end of the connection)
// within a cap of its own, kept or handed to a sink piece by piece. The one reply parser of our
// clients: whatever the other side sends, it holds at most the head cap and the body cap.
struct ReplyCaps
{
    qint64 head = 64 * 1024;
    qint64 body = -1; // none: a sink takes what comes
};

class ReplyReader
{
public:
    using Caps = ReplyCaps;
    // A decoded piece of the body, a view of the bytes fed; false refuses the rest.
    using Sink = std::function<bool(const char *data, std::size_t size)>;

    enum class State {
        Head, // more bytes wanted for the head
        Body, // the head is read; more bytes wanted for the body
        Done, // the reply is whole
        Failed, // see fault()
    };
    enum class Fault { None, HeadTooLarge, BodyTooLarge, Malformed, SinkRefused, CutShort };

    // `toHead`: the reply answers a HEAD request, so it has no body whatever its fields say.
    explicit ReplyReader(Caps caps = {}, bool toHead = false);
    ~ReplyReader();
    ReplyReader(const ReplyReader &) = delete;
    ReplyReader &operator=(const ReplyReader &) = delete;

    // Given before the body begins, the body goes to the sink instead of being kept.
    void setSink(Sink sink) { m_sink = std::move(sink); }

    // Takes bytes of the reply; returns how many it took. Once the reply is whole (or has
    // failed) it takes none: bytes beyond a reply are the caller's to judge.
    qsizetype feed(const char *data, qsizetype size);
    qsizetype feed(QByteArrayView bytes) { return feed(bytes.data(), bytes.size()); }
    // The connection ended: a body that runs to the end is whole now; anything else unfinished
    // is CutShort.
    void endOfInput();

    // For a body of known length: the caller may read that many bytes itself, past the parser
    // (into its own buffer, without a copy), and report them with tookDirectly. Nothing while
    // chunked, before the head, or with a cap the rest would pass.
    std::optional<quint64> directRest() const;
    void tookDirectly(quint64 bytes);

    State state() const { return m_state; }
    bool headDone() const { return m_state != State::Head && m_status != 0; }
    Fault fault() const { return m_fault; }
    const QString &faultText() const { return m_faultText; }

    // The head, once read.
    int status() const { return m_status; }
    const QList<QPair<QByteArray, QByteArray>> &fields() const { return m_fields; }
    // The first field of that name (case-insensitive); empty when there is none.
    QByteArray field(QByteArrayView name) const;
    bool hasField(QByteArrayView name) const;
    // The body's length as the head frames it; nothing when chunked or ended by the close.
    std::optional<quint64> contentLength() const { return m_contentLength; }
    bool chunked() const { return m_chunked; }
    // The other side keeps the connection open after this reply.
    bool keepAlive() const { return m_keepAlive; }

    // Body bytes decoded so far (kept, sunk or taken directly).
    quint64 bodyBytes() const { return m_bodyBytes; }
    // The body kept (without a sink).
    QByteArray takeBody() { return std::exchange(m_body, QByteArray()); }

    // Called by the parser's body; internal.
    bool deliver(const char *data, std::size_t size);

private:
    struct Parser;
    void onHead();
    void fail(Fault fault, const QString &text);

    Caps m_caps;
    bool m_toHead;
    std::unique_ptr<Parser> m_parser;
    Sink m_sink;
    State m_state = State::Head;
    Fault m_fault = Fault::None;
    QString m_faultText;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_fields;
    std::optional<quint64> m_contentLength;
    bool m_chunked = false;
    bool m_keepAlive = false;
    quint64 m_bodyBytes = 0;
    std::optional<quint64> m_direct; // bytes left of a body read past the parser
    QByteArray m_body;
};

} // namespace vantrel::http
