#include "http/request_reader.h"
#include "http/sink_body.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <cctype>
#include <limits>
#include <string_view>

namespace vantrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && qstrnicmp(a.data(), a.size(), b.data(), b.size()) == 0;
}

// Beast refuses any major version but 1 as malformed; a well-formed request line of another
// version deserves 505 rather than 400 (RFC 9110 section 15.6.6).
bool isOtherVersion(QByteArrayView bytes)
{
    // Beast may stop as soon as the version digit arrives, before the line ends.
    qsizetype end = 0;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
        ++end;
    const QByteArrayView line = bytes.first(end);
    const qsizetype at = line.indexOf(QByteArrayView(" HTTP/"));
    if (at < 0 || at + 6 >= line.size()) return false;
    const char major = line[at + 6];
    return major >= '0' && major <= '9' && major != '1';
}

// Whether the framing bytes the parser holds back (a chunk line it waits to see whole) start the
// last chunk, so that what follows is the trailer.
bool isLastChunkLine(QByteArrayView pending)
{
    qsizetype at = 0;
    while (at < pending.size() && (pending[at] == '\r' || pending[at] == '\n'))
        ++at;
    qsizetype digits = 0;
    while (at < pending.size() && pending[at] == '0') {
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= pending.size()) return false;
    const char next = pending[at];
    return !std::isxdigit(static_cast<unsigned char>(next));
}

} // namespace

struct RequestReader::Parser
{
    bhttp::request_parser<SinkBody<RequestReader>> p;
    // Called by Beast for every chunk line; for the last chunk (size zero) it runs once the whole
    // trailer is in the offered bytes, before Beast stores its fields. A trailer over the head cap
    // is refused there: Beast bounds heads but not trailers, and throws on a field over 64 KiB.
    std::function<void(std::uint64_t, std::string_view, beast::error_code &)> onChunkHeader;
};

QByteArray RequestHead::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

bool RequestHead::hasHeader(QByteArrayView name) const
{
    for (const auto &kv : headers) {
        if (equalsIgnoringCase(kv.first, name)) return true;
    }
    return false;
}

RequestReader::RequestReader(qsizetype maxHeadBytes)
    : m_maxHeadBytes(maxHeadBytes)
{
    reset();
}

RequestReader::~RequestReader() = default;

void RequestReader::reset()
{
    m_parser = std::make_unique<Parser>();
    auto &p = m_parser->p;
    // Beast's defaults (8 KiB head, 1 MiB body) are not ours: the head cap is ours, and bodies are
    // streamed, so the whole-body cap is applied by whoever reads a body in whole. Not
    // body_limit(boost::none): Beast 1.74 compares a Content-Length against that empty optional
    // and refuses every such body.
    p.header_limit(static_cast<std::uint32_t>(m_maxHeadBytes));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(false);
    p.get().body() = nullptr;
    m_parser->onChunkHeader = [this](std::uint64_t size, std::string_view extensions, beast::error_code &ec) {
        // A chunk line is bounded like a head too, whether or not it arrived in one piece.
        if (qsizetype(extensions.size()) > m_maxHeadBytes) {
            ec = bhttp::error::bad_chunk_extension;
            return;
        }
        if (size != 0 || !m_feedBegin) return;
        // The extensions are a view of the offered bytes; the trailer starts after their line.
        const char *from = extensions.data() + extensions.size();
        if (from < m_feedBegin || from > m_feedEnd) return;
        const QByteArrayView rest(from, m_feedEnd - from);
        const qsizetype end = rest.indexOf(QByteArrayView("\r\n\r\n"));
        if (end < 0 || end > m_maxHeadBytes) ec = bhttp::error::header_limit;
    };
    p.on_chunk_header(m_parser->onChunkHeader);
    m_state = State::Head;
    m_headBytesSeen = false;
    m_sink = nullptr;
    m_sinkStopped = false;
}

RequestReader::Event RequestReader::fail(int status, const char *reason)
{
    m_state = State::Failed;
    m_errorStatus = status;
    m_errorReason = reason;
    return Event::Error;
}

RequestReader::Event RequestReader::feed(const char *data, qsizetype size, qsizetype &consumed)
{
    consumed = 0;
    // Beast reports what it refuses through error codes, but its field storage throws on lengths
    // it cannot hold and any allocation may fail: one request must never end the process.
    try {
        return feedUnguarded(data, size, consumed);
    } catch (...) {
        m_feedBegin = m_feedEnd = nullptr;
        return fail(400, "request refused by the parser");
    }
}

RequestReader::Event RequestReader::feedUnguarded(const char *data, qsizetype size, qsizetype &consumed)
{
    auto &p = m_parser->p;
    beast::error_code ec;
    switch (m_state) {
    case State::Failed:
        return Event::Error;
    case State::Stopped:
        return Event::Stopped;
    case State::HeadDone:
        return Event::Waiting;
    case State::Head: {
        if (size <= 0) return Event::NeedMore;
        m_headBytesSeen = true;
        const std::size_t n = p.put(boost::asio::const_buffer(data, std::size_t(size)), ec);
        consumed = qsizetype(n);
        if (ec == bhttp::error::need_more) return Event::NeedMore;
        if (ec == bhttp::error::header_limit) return fail(431, "request head too large");
        if (ec == bhttp::error::bad_version && isOtherVersion(QByteArrayView(data, size)))
            return fail(505, "HTTP version not supported");
        if (ec) return fail(400, "malformed request head");
        if (!p.is_header_done()) return Event::NeedMore;
        const auto &msg = p.get();
        m_head = RequestHead {};
        m_head.method = QByteArray(msg.method_string().data(), qsizetype(msg.method_string().size()));
        m_head.target = QByteArray(msg.target().data(), qsizetype(msg.target().size()));
        m_head.versionMajor = int(msg.version() / 10);
        m_head.versionMinor = int(msg.version() % 10);
        for (const auto &field : msg) {
            m_head.headers.append({QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
                QByteArray(field.value().data(), qsizetype(field.value().size()))});
        }
        if (auto length = p.content_length()) m_head.contentLength = quint64(*length);
        m_head.chunked = p.chunked();
        m_head.keepAlive = p.keep_alive();
        if (m_head.versionMajor != 1) return fail(505, "HTTP version not supported");
        m_state = State::HeadDone;
        return Event::Head;
    }
    case State::Body:
        break;
    }

    if (p.is_done()) {
        reset();
        return Event::Message;
    }
    if (size <= 0) return Event::NeedMore;
    m_feedBegin = data;
    m_feedEnd = data + size;
    const std::size_t n = p.put(boost::asio::const_buffer(data, std::size_t(size)), ec);
    m_feedBegin = m_feedEnd = nullptr;
    consumed = qsizetype(n);
    if (m_sinkStopped) {
        m_state = State::Stopped;
        return Event::Stopped;
    }
    if (ec == bhttp::error::need_more) {
        // Body bytes are taken as they come; only a chunk line or the trailer is held back whole,
        // and neither may grow beyond a head's size.
        const QByteArrayView pending(data + consumed, size - consumed);
        if (pending.size() > m_maxHeadBytes)
            return isLastChunkLine(pending) ? fail(431, "request trailer too large") : fail(400, "chunk line too long");
        return Event::NeedMore;
    }
    if (ec == bhttp::error::header_limit) return fail(431, "request trailer too large");
    if (ec) return fail(400, "malformed request body");
    if (p.is_done()) {
        reset();
        return Event::Message;
    }
    return Event::NeedMore;
}

RequestHead RequestReader::takeHead()
{
    return std::move(m_head);
}

void RequestReader::setBodySink(BodySink sink)
{
    if (m_state != State::HeadDone) return;
    m_sink = std::move(sink);
    m_parser->p.get().body() = this;
    m_parser->p.eager(true);
    m_state = State::Body;
}

bool RequestReader::deliver(const char *data, std::size_t size)
{
    if (m_sinkStopped) return false;
    if (!m_sink || size == 0) return true;
    if (!m_sink(QByteArrayView(data, qsizetype(size)))) {
        m_sinkStopped = true;
        return false;
    }
    return true;
}

} // namespace vantrel::http
