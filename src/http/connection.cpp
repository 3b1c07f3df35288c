// A connection of the HTTP server: requests read and handed to the server as exchanges, the
// timers that bound them and the connection's end. Writing the replies is
// connection_replies.cpp.

#include "http/connection.h"

#include "http/log.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tls_stream.h"

#include <QPointer>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#if defined(Q_OS_LINUX) || defined(Q_OS_ANDROID)
#define VANTREL_ZERO_COPY 1
#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#endif
#include <QFileDevice>
#include <algorithm>
#include <limits>

namespace vantrel::http {

namespace {
// How long a closing connection keeps reading what the peer still sends after our last reply.
constexpr std::chrono::milliseconds kLingerTime {2000};
} // namespace

Connection::Connection(
    QTcpSocket *socket, Server *server, const QHostAddress &address, bool priority, Security security)
    : QObject(server)
    , m_socket(socket)
    , m_tls(qobject_cast<TlsStream *>(socket))
    , m_security(std::move(security))
    , m_server(server)
    , m_address(address)
    , m_priority(priority)
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadBuffer);
    // Small replies of a keep-alive exchange must not wait for Nagle and the peer's delayed ACK.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    m_headTimer.setSingleShot(true);
    m_stallTimer.setSingleShot(true);
    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, &Connection::abortNow);
    connect(&m_headTimer, &QTimer::timeout, this, [this] {
        if (m_outputPaused)
            qCInfo(lcHttp) << "replies left unread by" << m_address.toString();
        else if (m_reader.startedHead())
            qCWarning(lcHttp) << "no complete request head in time from" << m_address.toString();
        guarded("closing", [this] {
            if (m_server->answersHeadTimeout() && !m_outputPaused && m_queue.empty())
                answerTimeout();
            else
                finishGracefully();
        });
    });
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcHttp) << "request body stalled from" << m_address.toString();
        abortNow();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &Connection::pump);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        dropAll();
        deleteLater();
    });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            qCInfo(lcHttp) << "connection from" << m_address.toString() << "lost:" << m_socket->errorString();
        abortNow();
    });
    updateTimers();
    if (m_socket->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &Connection::pump, Qt::QueuedConnection);
}

Connection::~Connection()
{
    dropAll();
}

template <class Step> void Connection::guarded(const char *what, Step step)
{
    QPointer<Connection> guard(this);
    try {
        step();
    } catch (...) {
        if (!guard) return;
        qCWarning(lcHttp) << "connection from" << m_address.toString() << "dropped: internal error while" << what;
        m_pumping = m_servicing = false;
        try {
            abortNow();
        } catch (...) {
        }
    }
}

void Connection::abortNow()
{
    if (m_dead) return;
    dropAll();
    m_socket->abort();
    deleteLater();
}

void Connection::dropAll()
{
    if (m_dead) return;
    m_dead = true;
    m_server->connectionEnded(this);
    m_headTimer.stop();
    m_stallTimer.stop();
    m_closeTimer.stop();
    // The descriptor closes with the socket: nothing may watch it any more.
    if (m_writable) m_writable->setEnabled(false);
    auto queue = std::move(m_queue);
    auto owner = std::move(m_bodyOwner);
    for (auto &exchange : queue)
        exchange->detach();
    if (owner) owner->detach();
}

void Connection::pump()
{
    guarded("reading a request", [this] { pumpUnguarded(); });
}

void Connection::pumpUnguarded()
{
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    QPointer<Connection> guard(this);
    m_pumping = true;
    do {
        m_pumpAgain = false;
        pumpOnce();
        if (!guard) return;
    } while (m_pumpAgain && !m_dead);
    m_pumping = false;
    sendWritten();
    updateTimers();
}

// Replies written by the handlers of what one read brought go out together, now rather than on
// the next turn of the event loop: a keep-alive client waits for each reply before its next
// request.
void Connection::sendWritten()
{
    if (m_dead) return;
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent == 0) return;
    m_socket->flush();
    // Qt emits no bytesWritten for a flush made while it emits one (we may be in its slot), yet
    // this flush may have made the room that a paused reply or request waits for: look again on
    // the next turn.
    if (m_socket->bytesToWrite() < unsent && !m_wakePending) {
        m_wakePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_wakePending = false;
                onBytesWritten();
            },
            Qt::QueuedConnection);
    }
}

void Connection::stamp(RequestHead &head) const
{
    // The socket of an encrypted connection is local: the peer's address is the one admitted.
    head.remoteAddress = m_security.encrypted ? m_address : m_socket->peerAddress();
    head.encrypted = m_security.encrypted;
    head.peerCertificateDigest = m_security.peerDigest;
}

bool Connection::readMore()
{
    if (m_socket->bytesAvailable() <= 0) return false;
    // A plain socket's readAll usually hands over Qt's buffer without a copy; a TLS stream's
    // bytes come in one piece of the size it holds.
    const QByteArray more = m_tls ? m_socket->read(m_socket->bytesAvailable()) : m_socket->readAll();
    if (m_inPos >= m_in.size()) {
        m_in = more;
    } else {
        m_in.remove(0, m_inPos);
        m_in += more;
    }
    m_inPos = 0;
    return !m_in.isEmpty();
}

void Connection::pumpOnce()
{
    QPointer<Connection> guard(this);
    for (;;) {
        if (m_dead || m_closing || m_inputClosed || m_reader.awaitingSink()) return;
        if (m_reader.atHead() && m_queue.size() >= std::size_t(kMaxQueuedExchanges)) return;
        // A peer that sends requests but does not read the replies would otherwise have them pile
        // up in the socket's buffer, without bound; its requests wait in the kernel meanwhile.
        if (m_reader.atHead() && unsentBytes() > kMaxUnsentReplyBytes) {
            m_outputPaused = true;
            return;
        }
        qsizetype consumed = 0;
        const auto event = m_reader.feed(m_in.constData() + m_inPos, m_in.size() - m_inPos, consumed);
        m_inPos += consumed;
        if (m_inPos >= m_in.size()) {
            m_in.clear();
            m_inPos = 0;
        }
        if (consumed > 0 && m_bodyOwner && m_stallTimer.isActive()) m_stallTimer.start();
        switch (event) {
        case RequestReader::Event::NeedMore:
            if (!readMore()) return;
            break;
        case RequestReader::Event::Waiting:
            return;
        case RequestReader::Event::Head:
            onHead();
            if (!guard) return;
            break;
        case RequestReader::Event::Message:
            onMessageEnd();
            if (!guard) return;
            break;
        case RequestReader::Event::Stopped: {
            // The handler wants no more of this body: no further request can be found in the stream.
            m_inputClosed = true;
            auto owner = std::move(m_bodyOwner);
            if (owner) {
                owner->m_closeAfter = true;
                owner->endBody(false);
                if (!guard) return;
                if (owner->m_bodyFailed) owner->sendError(500);
            }
            if (guard) service();
            return;
        }
        case RequestReader::Event::Error: {
            m_inputClosed = true;
            qCWarning(lcHttp) << m_reader.errorStatus() << m_reader.errorReason().constData() << "from"
                              << m_address.toString();
            auto owner = std::move(m_bodyOwner);
            if (owner) {
                // The reader's status before the body ends: a handler reading it would answer 400.
                owner->sendError(m_reader.errorStatus());
                if (!guard) return;
                owner->endBody(false);
            } else {
                RequestHead head;
                stamp(head);
                head.keepAlive = false;
                auto exchange = ExchangePtr(new Exchange(this, std::move(head)));
                m_queue.push_back(exchange);
                exchange->sendError(m_reader.errorStatus());
            }
            return;
        }
        }
    }
}

// 408 for a connection that sent no complete head in time, then the close (RFC 9110 section
// 15.5.9): the client learns why rather than finding the connection gone.
void Connection::answerTimeout()
{
    m_inputClosed = true;
    RequestHead head;
    stamp(head);
    head.keepAlive = false;
    auto exchange = ExchangePtr(new Exchange(this, std::move(head)));
    m_queue.push_back(exchange);
    exchange->sendError(408);
}

void Connection::onHead()
{
    RequestHead head = m_reader.takeHead();
    stamp(head);
    // The idle time before the next head counts from this request's reply, however many requests
    // one read brought.
    m_headTimer.stop();
    auto exchange = ExchangePtr(new Exchange(this, std::move(head)));
    m_queue.push_back(exchange);
    m_bodyOwner = exchange;
    // Nothing to read: let the next pipelined head be parsed while this handler works.
    if (!exchange->head().hasBody()) m_reader.setBodySink({});
    QPointer<Connection> guard(this);
    const auto &handler = m_server->handler();
    if (!handler) {
        exchange->sendError(404);
        return;
    }
    // The handler's copies share their own count, so the exchange learns when the last of them
    // goes; the connection's copy keeps it alive meanwhile.
    ExchangePtr handle(exchange.get(), [owner = exchange](Exchange *released) mutable {
        released->handlerReleased();
        owner.reset();
    });
    try {
        handler(std::move(handle));
    } catch (...) {
        qCWarning(lcHttp) << "handler threw for" << exchange->head().target;
        if (guard) exchange->sendError(500);
    }
}

void Connection::onMessageEnd()
{
    auto owner = std::move(m_bodyOwner);
    if (!owner) return;
    if (!owner->head().keepAlive) m_inputClosed = true;
    owner->endBody(true);
}

void Connection::bodyRequested(Exchange *exchange)
{
    if (m_dead || exchange != m_bodyOwner.get() || !m_reader.awaitingSink()) return;
    m_reader.setBodySink([exchange](QByteArrayView piece) { return exchange->deliverBody(piece); });
    if (exchange->m_continueWanted) service();
    pump();
}

void Connection::replyReady()
{
    service();
}

void Connection::onBytesWritten()
{
    // The peer takes its replies: the wait for it to read them starts again.
    if (m_outputPaused && m_headTimer.isActive()) m_headTimer.start(m_server->headTimeout());
    service();
}

// Writes bytes behind whatever is held; what the socket does not take is held (sharing the
// bytes, not copying them) and goes first once it takes more.
void Connection::send(const QByteArray &bytes)
{
    const bool holding = m_heldPos < m_held.size();
    const qint64 taken = holding ? 0 : std::max<qint64>(m_socket->write(bytes), 0);
    if (taken == bytes.size()) return;
    if (!holding) {
        m_held = bytes;
        m_heldPos = taken;
        return;
    }
    m_held.remove(0, m_heldPos);
    m_heldPos = 0;
    m_held += bytes;
}

// True once nothing is held.
bool Connection::sendHeld()
{
    while (m_heldPos < m_held.size()) {
        const qint64 taken = m_socket->write(m_held.constData() + m_heldPos, m_held.size() - m_heldPos);
        if (taken <= 0) return false;
        m_heldPos += taken;
    }
    m_held = QByteArray();
    m_heldPos = 0;
    return true;
}

// Reply bytes not yet handed to the kernel: in the socket's buffer, or committed behind an earlier
// reply still in the making.
qint64 Connection::unsentBytes() const
{
    qint64 bytes = m_socket->bytesToWrite() + (m_held.size() - m_heldPos);
    for (const auto &exchange : m_queue) {
        if (exchange->m_replyCommitted && !exchange->m_headWritten) bytes += exchange->m_body.size();
    }
    return bytes;
}

void Connection::service()
{
    guarded("writing a reply", [this] { serviceUnguarded(); });
}

void Connection::finishGracefully()
{
    if (m_dead || m_closing) return;
    m_closing = true;
    m_inputClosed = true;
    m_headTimer.stop();
    m_stallTimer.stop();
    auto queue = std::move(m_queue);
    auto owner = std::move(m_bodyOwner);
    for (auto &exchange : queue)
        exchange->detach();
    if (owner) owner->detach();
    // A peer that never reads its last reply would keep the socket flushing for ever; the time
    // restarts whenever it takes some bytes.
    m_closeTimer.start(m_server->headTimeout());
    lingerIfFlushed();
}

// Closing while the peer still sends (a refused upload, a malformed request) would answer its
// next segment with a reset, and a reset can destroy our reply before the peer reads it. So the
// sending half is shut once the reply is out, and what the peer still sends is read and dropped
// until it closes or kLingerTime passes (the lingering close of RFC 9112 section 9.6).
void Connection::lingerIfFlushed()
{
    if (m_dead || !m_closing || m_lingering || m_socket->bytesToWrite() > 0 || m_heldPos < m_held.size()) return;
    m_lingering = true;
    if (m_tls) {
        // close_notify, then the end of the stream.
        m_tls->shutdownWrite();
        m_closeTimer.start(kLingerTime);
        m_socket->readAll();
        return;
    }
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(m_socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
#endif
    m_closeTimer.start(kLingerTime);
    m_socket->readAll();
}

void Connection::updateTimers()
{
    if (m_dead || m_closing) {
        m_headTimer.stop();
        m_stallTimer.stop();
        return;
    }
    // While the peer leaves its replies unread, the time it takes to read on counts as idle time.
    const bool idle = !m_inputClosed && m_reader.atHead() && m_queue.empty() && !m_bodyOwner;
    if (!idle)
        m_headTimer.stop();
    else if (!m_headTimer.isActive())
        m_headTimer.start(m_server->headTimeout());
    const bool readingBody = !m_inputClosed && m_reader.inBody();
    if (!readingBody)
        m_stallTimer.stop();
    else if (!m_stallTimer.isActive())
        m_stallTimer.start(m_server->bodyStallTimeout());
}

} // namespace vantrel::http
