#include "http/exchange.h"

#include "http/connection.h"
#include "http/log.h"
#include "http/response.h"

#include <limits>

namespace vantrel::http {

namespace {

// Suspends a body reader until its body ends; resumed from the onEnd callback.
struct BodyEndAwaiter
{
    const bool &ended;
    std::coroutine_handle<> &waiter;
    bool await_ready() const noexcept { return ended; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
    void await_resume() const noexcept { }
};

} // namespace

Exchange::Exchange(Connection *connection, RequestHead head)
    : m_connection(connection)
    , m_head(std::move(head))
{
    // RFC 9110 section 10.1.1: only HTTP/1.1 clients wait for the interim reply.
    m_expectsContinue = m_head.versionMinor >= 1 && m_head.hasBody()
        && m_head.header("expect").compare("100-continue", Qt::CaseInsensitive) == 0;
}

Exchange::~Exchange() = default;

QCoro::Task<std::optional<QByteArray>> Exchange::readBody(qsizetype limit)
{
    auto self = shared_from_this();
    if (m_head.contentLength && *m_head.contentLength > quint64(limit)) {
        qCWarning(lcHttp) << "body of" << *m_head.contentLength << "bytes over the limit of" << limit << "from"
                          << m_head.remoteAddress.toString();
        sendError(413);
        co_return std::nullopt;
    }
    QByteArray body;
    if (m_head.contentLength) body.reserve(qsizetype(*m_head.contentLength));
    bool over = false;
    bool ended = false;
    bool complete = false;
    std::coroutine_handle<> waiter;
    streamBody(
        [&](QByteArrayView piece) {
            if (body.size() + piece.size() > limit) {
                over = true;
                return false;
            }
            body.append(piece);
            return true;
        },
        [&](bool ok) {
            complete = ok;
            ended = true;
            if (waiter) std::exchange(waiter, {}).resume();
        });
    co_await BodyEndAwaiter {ended, waiter};
    if (complete) co_return body;
    if (over) {
        qCWarning(lcHttp) << "chunked body over the limit of" << limit << "from" << m_head.remoteAddress.toString();
        sendError(413);
    } else if (!m_aborted && !m_replyCommitted) {
        sendError(400);
    }
    co_return std::nullopt;
}

void Exchange::streamBody(BodyData onData, BodyEnd onEnd)
{
    auto self = shared_from_this();
    if (m_bodyRequested) {
        qCWarning(lcHttp) << "body requested twice for" << m_head.target;
        if (onEnd) onEnd(false);
        return;
    }
    m_bodyRequested = true;
    m_onData = std::move(onData);
    m_onEnd = std::move(onEnd);
    if (m_bodyEnded) {
        m_onData = nullptr;
        auto end = std::move(m_onEnd);
        if (end) end(m_bodyComplete && !m_bodyDiscarded);
        return;
    }
    if (m_expectsContinue) m_continueWanted = true;
    if (m_connection) m_connection->bodyRequested(this);
}

bool Exchange::deliverBody(QByteArrayView piece)
{
    if (m_bodyEnded || m_bodyFailed) return false;
    if (!m_onData) return true;
    auto self = shared_from_this();
    bool more = false;
    ++m_onDataDepth;
    try {
        more = m_onData(piece);
    } catch (...) {
        // Answered 500 once the reader has stopped; the rest of the body is not read.
        qCWarning(lcHttp) << "body reader threw for" << m_head.target << "from" << m_head.remoteAddress.toString();
        m_bodyFailed = true;
    }
    if (--m_onDataDepth == 0 && m_bodyEnded) m_onData = nullptr;
    return more && !m_bodyFailed;
}

void Exchange::endBody(bool complete)
{
    if (m_bodyEnded) return;
    m_bodyEnded = true;
    m_bodyComplete = complete;
    // The body reader goes with the body: handlers' readers often hold the exchange, and keeping
    // one would keep the exchange for ever. Unless the call that led here runs inside it; then it
    // goes once that call returns.
    if (m_onDataDepth == 0) m_onData = nullptr;
    auto end = std::move(m_onEnd);
    if (end) {
        auto self = shared_from_this();
        try {
            end(complete);
        } catch (...) {
            qCWarning(lcHttp) << "body end handler threw for" << m_head.target;
            sendError(500);
        }
    }
}

void Exchange::handlerReleased()
{
    if (m_replyCommitted || m_aborted || !m_connection) return;
    qCWarning(lcHttp) << "request" << m_head.target << "left without a reply by its handler";
    try {
        sendError(500);
    } catch (...) {
    }
}

void Exchange::emitFinished()
{
    try {
        Q_EMIT finished();
    } catch (...) {
        qCWarning(lcHttp) << "finished handler threw for" << m_head.target;
    }
}

void Exchange::setStatus(int status)
{
    if (!m_replyCommitted) m_status = status;
}

void Exchange::setHeader(const QByteArray &name, const QByteArray &value)
{
    if (m_replyCommitted) return;
    for (auto &field : m_headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            field.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

void Exchange::send(const QByteArray &body)
{
    commit(body, nullptr, body.size());
}

void Exchange::sendFile(std::unique_ptr<QIODevice> file, qint64 length)
{
    if (!file || (!file->isOpen() && !file->open(QIODevice::ReadOnly))) {
        qCWarning(lcHttp) << "file reply for" << m_head.target << "cannot be opened";
        sendError(500);
        return;
    }
    commit({}, std::move(file), qMax<qint64>(0, length));
}

void Exchange::sendStream(std::unique_ptr<QIODevice> source, std::optional<qint64> length)
{
    if (!source || !source->isOpen() || !source->isReadable()) {
        qCWarning(lcHttp) << "streamed reply for" << m_head.target << "has no open source";
        sendError(500);
        return;
    }
    if (m_replyCommitted) {
        qCWarning(lcHttp) << "second reply for" << m_head.target << "ignored";
        return;
    }
    m_streamed = true;
    m_openEnded = !length;
    // An HTTP/1.1 reader is sent chunks, whose last one tells a whole body from a cut one; an
    // HTTP/1.0 reader knows no chunks, and the close ends its body.
    m_chunkedReply = m_openEnded && m_head.versionMajor == 1 && m_head.versionMinor >= 1;
    if (m_openEnded && !m_chunkedReply) m_closeAfter = true;
    commit({}, std::move(source), length ? qMax<qint64>(0, *length) : std::numeric_limits<qint64>::max());
}

void Exchange::sendEmpty(int status)
{
    setStatus(status);
    send({});
}

void Exchange::sendError(int status)
{
    if (m_replyCommitted) return;
    m_headers.clear();
    m_status = status;
    m_closeAfter = true;
    send(response::errorBody(status));
}

void Exchange::commit(QByteArray body, std::unique_ptr<QIODevice> file, qint64 length)
{
    if (m_replyCommitted) {
        qCWarning(lcHttp) << "second reply for" << m_head.target << "ignored";
        return;
    }
    auto self = shared_from_this();
    m_replyCommitted = true;
    m_body = std::move(body);
    m_file = std::move(file);
    m_fileRemaining = m_file ? length : 0;
    if (m_connection)
        m_connection->replyReady();
    else
        m_file.reset();
}

void Exchange::detach()
{
    m_connection = nullptr;
    m_file.reset();
    auto self = shared_from_this();
    endBody(false);
    if (m_finished || m_aborted) return;
    m_aborted = true;
    try {
        Q_EMIT aborted();
    } catch (...) {
        qCWarning(lcHttp) << "abort handler threw for" << m_head.target;
    }
}

} // namespace vantrel::http
