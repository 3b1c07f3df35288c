#include "http/request_reader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <limits>

namespace vantrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A Beast body that stores nothing: each decoded piece goes straight to the reader's sink as a
// view of the caller's bytes, so streaming costs no copy at this layer.
struct SinkBody
{
    using value_type = RequestReader *;

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields> &, value_type &owner)
            : m_owner(owner)
        {
        }
        void init(const boost::optional<std::uint64_t> &, beast::error_code &ec) { ec = {}; }
        template <class ConstBufferSequence> std::size_t put(const ConstBufferSequence &buffers, beast::error_code &ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                if (!m_owner || !m_owner->deliver(static_cast<const char *>(b.data()), b.size())) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
                    return taken;
                }
                taken += b.size();
            }
            return taken;
        }
        void finish(beast::error_code &ec) { ec = {}; }

    private:
        value_type &m_owner;
    };
};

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

} // namespace

struct RequestReader::Parser
{
    bhttp::request_parser<SinkBody> p;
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
    const std::size_t n = p.put(boost::asio::const_buffer(data, std::size_t(size)), ec);
    consumed = qsizetype(n);
    if (m_sinkStopped) {
        m_state = State::Stopped;
        return Event::Stopped;
    }
    if (ec == bhttp::error::need_more) return Event::NeedMore;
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
