#include "http/reply_reader.h"

#include "http/sink_body.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <exception>
#include <limits>

namespace vantrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Bytes held for the parser between two feeds: a part of the head (within its cap) or of a chunk
// header. A reply whose framing needs more than this at once is not one a peer of ours writes.
constexpr qsizetype kMaxPendingBeyondHead = 64 * 1024;

QString kindText(const beast::error_code &ec)
{
    return QString::fromStdString(ec.message());
}

} // namespace

struct ReplyReader::Parser
{
    bhttp::response_parser<SinkBody<ReplyReader>> parser;
    QByteArray pending; // bytes fed that the parser has not taken yet
};

ReplyReader::ReplyReader(Caps caps, bool toHead)
    : m_caps(caps)
    , m_toHead(toHead)
    , m_parser(std::make_unique<Parser>())
{
    auto &parser = m_parser->parser;
    parser.header_limit(std::uint32_t(std::clamp<qint64>(caps.head, 1, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(caps.body >= 0 && !toHead ? std::uint64_t(caps.body) : std::numeric_limits<std::uint64_t>::max());
    parser.eager(false); // stop after the head, so it is looked at before any body byte
    parser.skip(toHead);
    parser.get().body() = this;
}

ReplyReader::~ReplyReader() = default;

QByteArray ReplyReader::field(QByteArrayView name) const
{
    for (const auto &[key, value] : m_fields)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

bool ReplyReader::hasField(QByteArrayView name) const
{
    return std::any_of(m_fields.begin(), m_fields.end(),
        [name](const auto &field) { return QByteArrayView(field.first).compare(name, Qt::CaseInsensitive) == 0; });
}

void ReplyReader::fail(Fault fault, const QString &text)
{
    if (m_state == State::Failed || m_state == State::Done) return;
    m_state = State::Failed;
    m_fault = fault;
    m_faultText = text;
    m_parser->pending.clear();
    m_body.clear();
}

bool ReplyReader::deliver(const char *data, std::size_t size)
{
    if (m_caps.body >= 0 && m_bodyBytes + size > quint64(m_caps.body)) {
        fail(Fault::BodyTooLarge, QStringLiteral("the reply's body is larger than its cap"));
        return false;
    }
    m_bodyBytes += size;
    if (m_sink) {
        if (!m_sink(data, size)) {
            fail(Fault::SinkRefused, QStringLiteral("the reply's body was refused as it came"));
            return false;
        }
        return true;
    }
    m_body.append(data, qsizetype(size));
    return true;
}

void ReplyReader::onHead()
{
    const auto &parser = m_parser->parser;
    const auto &message = parser.get();
    m_status = int(message.result_int());
    for (const auto &field : message) {
        m_fields.append({QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
            QByteArray(field.value().data(), qsizetype(field.value().size()))});
    }
    if (const auto length = parser.content_length()) m_contentLength = quint64(*length);
    m_chunked = parser.chunked();
    m_keepAlive = parser.keep_alive();
    m_state = State::Body;
}

qsizetype ReplyReader::feed(const char *data, qsizetype size)
{
    if (m_state == State::Done || m_state == State::Failed || size <= 0) return 0;
    if (m_direct) {
        const qsizetype take = qsizetype(std::min<quint64>(*m_direct, quint64(size)));
        if (!deliver(data, std::size_t(take))) return take;
        *m_direct -= quint64(take);
        if (*m_direct == 0) m_state = State::Done;
        return take;
    }
    auto &parser = m_parser->parser;
    QByteArray &pending = m_parser->pending;
    // Bytes go to the parser straight from the caller's buffer when nothing waits before them.
    const bool fromPending = !pending.isEmpty();
    if (fromPending) pending.append(data, size);
    const char *at = fromPending ? pending.constData() : data;
    qsizetype left = fromPending ? pending.size() : size;
    try {
        while (left > 0 && m_state != State::Done && m_state != State::Failed) {
            beast::error_code ec;
            const std::size_t n = parser.put(boost::asio::const_buffer(at, std::size_t(left)), ec);
            at += n;
            left -= qsizetype(n);
            if (m_state == State::Failed) break; // the body refused or overflowed
            if (ec == bhttp::error::need_more) break;
            if (ec == bhttp::error::header_limit) {
                fail(Fault::HeadTooLarge, QStringLiteral("the reply's head is larger than its cap"));
                break;
            }
            if (ec == bhttp::error::body_limit) {
                fail(Fault::BodyTooLarge, QStringLiteral("the reply's body is larger than its cap"));
                break;
            }
            if (ec) {
                fail(Fault::Malformed, QStringLiteral("malformed reply (%1)").arg(kindText(ec)));
                break;
            }
            if (parser.is_header_done() && m_state == State::Head) {
                onHead();
                parser.eager(true);
            }
            if (parser.is_done()) {
                m_keepAlive = parser.keep_alive();
                m_state = State::Done;
            }
        }
    } catch (const std::exception &e) {
        // Beast's field store throws on a trailer field beyond its limits.
        fail(Fault::Malformed, QStringLiteral("malformed reply (%1)").arg(QString::fromUtf8(e.what())));
    }
    if (m_state == State::Failed) return size;
    // What the parser did not take: kept for the next feed, or (after a whole reply) not ours.
    if (m_state == State::Done) {
        pending.clear();
        return size - left;
    }
    if (fromPending)
        pending.remove(0, pending.size() - left);
    else
        pending = QByteArray(at, left);
    const qint64 room = m_state == State::Head ? m_caps.head : kMaxPendingBeyondHead;
    if (pending.size() > room + 1)
        fail(m_state == State::Head ? Fault::HeadTooLarge : Fault::Malformed,
            m_state == State::Head ? QStringLiteral("the reply's head is larger than its cap")
                                   : QStringLiteral("malformed reply (a chunk's framing too long)"));
    return size;
}

void ReplyReader::endOfInput()
{
    if (m_state == State::Done || m_state == State::Failed) return;
    if (m_direct) {
        fail(Fault::CutShort,
            QStringLiteral("the body ended after %1 of %2 bytes").arg(m_bodyBytes).arg(m_bodyBytes + *m_direct));
        return;
    }
    if (m_state == State::Head) {
        fail(Fault::CutShort, QStringLiteral("the connection closed before a reply"));
        return;
    }
    auto &parser = m_parser->parser;
    beast::error_code ec;
    try {
        parser.put_eof(ec);
    } catch (const std::exception &) {
        ec = bhttp::error::partial_message;
    }
    if (m_state == State::Failed) return;
    if (!ec && parser.is_done()) {
        m_keepAlive = false;
        m_state = State::Done;
        return;
    }
    if (m_contentLength)
        fail(Fault::CutShort, QStringLiteral("the body ended after %1 of %2 bytes").arg(m_bodyBytes).arg(*m_contentLength));
    else
        fail(Fault::CutShort, QStringLiteral("the reply was cut short"));
}

std::optional<quint64> ReplyReader::directRest() const
{
    if (m_direct) return *m_direct;
    if (m_state != State::Body || m_chunked || !m_parser->pending.isEmpty() || m_toHead) return std::nullopt;
    const auto rest = m_parser->parser.content_length_remaining();
    if (!rest || *rest == 0) return std::nullopt;
    return quint64(*rest);
}

void ReplyReader::tookDirectly(quint64 bytes)
{
    if (!m_direct) {
        const std::optional<quint64> rest = directRest();
        if (!rest) return;
        m_direct = rest;
    }
    bytes = std::min(bytes, *m_direct);
    m_bodyBytes += bytes;
    *m_direct -= bytes;
    if (*m_direct == 0) m_state = State::Done;
}

} // namespace vantrel::http
