// The replies of a Connection: each exchange's head and body written in order, a file body
// through the kernel where it can be, a source watched for more, and the socket's bulk mode.
// Reading requests and the connection's life are connection.cpp.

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

void Connection::serviceUnguarded()
{
    if (m_closing) {
        if (!m_lingering) m_closeTimer.start(m_server->headTimeout());
        sendHeld();
        lingerIfFlushed();
        return;
    }
    if (m_servicing) {
        m_serviceAgain = true;
        return;
    }
    QPointer<Connection> guard(this);
    m_servicing = true;
    bool popped = false;
    do {
        m_serviceAgain = false;
        // The tail of a reply already out of the queue.
        sendHeld();
        while (!m_dead && !m_closing && !m_queue.empty()) {
            auto exchange = m_queue.front();
            if (!writeFront(*exchange)) break;
            m_queue.pop_front();
            popped = true;
            exchange->m_finished = true;
            exchange->m_file.reset();
            const bool close = exchange->m_closeAfter;
            if (exchange == m_bodyOwner && m_reader.awaitingSink() && !close) {
                exchange->m_bodyDiscarded = true;
                m_reader.setBodySink({});
            }
            exchange->emitFinished();
            if (!guard) return;
            if (close) {
                finishGracefully();
                break;
            }
        }
    } while (m_serviceAgain && !m_dead && !m_closing);
    m_servicing = false;
    if (!m_pumping) sendWritten();
    if (m_outputPaused && !m_dead && unsentBytes() <= kMaxUnsentReplyBytes) {
        m_outputPaused = false;
        popped = true;
    }
    if (popped && !m_dead && !m_closing)
        pump();
    else
        updateTimers();
}

// Writes what the front exchange has ready; true once its whole reply is in the socket.
bool Connection::writeFront(Exchange &exchange)
{
    if (!sendHeld()) return false;
    if (exchange.m_continueWanted && !exchange.m_continueSent && !exchange.m_replyCommitted) {
        exchange.m_continueSent = true;
        send(response::kContinue);
    }
    if (!exchange.m_replyCommitted) return false;
    if (!exchange.m_headWritten) {
        const bool bodyPending = &exchange == m_bodyOwner.get() && !exchange.m_bodyEnded;
        // A client that waits for "100 Continue" it never got does not send its body, and one that
        // sends anyway cannot be told apart from the next request: close rather than guess.
        const bool unsentBody = bodyPending && exchange.m_expectsContinue && !exchange.m_continueSent;
        // A body nobody asked for is read and dropped to keep the connection, unless it is large:
        // a refused upload must not cost us its transfer.
        const bool largeUnreadBody = bodyPending && !exchange.m_bodyRequested
            && (exchange.head().chunked || exchange.head().contentLength.value_or(0) > quint64(kMaxDrainedBody));
        const bool close = exchange.m_closeAfter || !exchange.head().keepAlive || unsentBody || largeUnreadBody
            || std::any_of(exchange.m_headers.cbegin(), exchange.m_headers.cend(), [](const auto &field) {
                   return field.first.compare("connection", Qt::CaseInsensitive) == 0
                       && field.second.compare("close", Qt::CaseInsensitive) == 0;
               });
        exchange.m_closeAfter = close;
        const bool head = isHead(exchange);
        const quint64 length = exchange.m_file ? quint64(exchange.m_fileRemaining) : quint64(exchange.m_body.size());
        const bool noBody = exchange.m_status == 204 || exchange.m_status == 304 || exchange.m_status < 200;
        QList<std::pair<QByteArray, QByteArray>> chunkedHeaders;
        if (exchange.m_chunkedReply && !noBody) {
            chunkedHeaders = exchange.m_headers;
            chunkedHeaders.append({QByteArrayLiteral("Transfer-Encoding"), QByteArrayLiteral("chunked")});
        }
        QByteArray out
            = response::head(exchange.m_status, chunkedHeaders.isEmpty() ? exchange.m_headers : chunkedHeaders,
                noBody || exchange.m_openEnded ? std::nullopt : std::optional<quint64>(length), close);
        if (!head && !noBody && !exchange.m_file) out += exchange.m_body;
        exchange.m_body = {};
        if (head || noBody) exchange.m_file.reset();
        // A streamed body goes out as it comes: corked, its last piece could wait for more.
        const bool bulk = exchange.m_file && !exchange.m_streamed && exchange.m_fileRemaining >= kZeroCopyMinimum;
        if (bulk) {
            // Full segments for a bulk body: the head leaves together with its first bytes.
            setBulk(true);
#ifdef VANTREL_ZERO_COPY
            // Under TLS only where the kernel makes the records; elsewhere the file is read in
            // pieces and encrypted here.
            const auto *device = qobject_cast<QFileDevice *>(exchange.m_file.get());
            const qint64 end = device ? device->pos() + exchange.m_fileRemaining : 0;
            exchange.m_zeroCopy = (!m_tls || m_tls->usesKernelTls()) && device && device->handle() >= 0 && end >= 0
                && end <= qint64(std::numeric_limits<off_t>::max());
            if (exchange.m_zeroCopy) exchange.m_fileOffset = device->pos();
#endif
        }
        send(out);
        exchange.m_headWritten = true;
        // The kernel sends the body behind whatever the socket's buffer still holds, so that
        // goes first.
        if (exchange.m_zeroCopy) m_socket->flush();
        if (exchange.m_file && exchange.m_streamed) watchSource(exchange);
    }
    if (exchange.m_file) return writeFileBody(exchange);
    return true;
}

// A streamed body is written on as its source fills, and ends (or is cut) as its source does.
void Connection::watchSource(Exchange &exchange)
{
    QIODevice *source = exchange.m_file.get();
    Exchange *owner = &exchange; // the source goes with its exchange, and these with the source
    connect(source, &QIODevice::readyRead, this, &Connection::service);
    connect(source, &QIODevice::readChannelFinished, this, [this, owner] {
        owner->m_sourceEnded = true;
        service();
    });
    // Emitted while the source is still open: it is found closed on the next turn.
    connect(source, &QIODevice::aboutToClose, this, &Connection::service, Qt::QueuedConnection);
}

// Hands on what the socket takes of the front exchange's file body; true once all of it is out.
bool Connection::writeFileBody(Exchange &exchange)
{
    if (m_heldPos < m_held.size()) return false; // sendHeld brings us back
    if (exchange.m_zeroCopy) {
        if (m_socket->bytesToWrite() > 0 && (m_socket->flush(), m_socket->bytesToWrite() > 0))
            return false; // bytesWritten brings us back
        if (!sendFileByKernel(exchange)) return false;
    }
    if (exchange.m_fileRemaining > 0) {
        // Also while the socket is full: a source closed for a reader that stopped reading must
        // not wait for that reader.
        if (exchange.m_streamed && !exchange.m_file->isOpen()) {
            qCInfo(lcHttp) << "the source of" << exchange.head().target << "closed before its end";
            abortNow();
            return false;
        }
        while (exchange.m_fileRemaining > 0 && m_socket->bytesToWrite() < kWriteHighWater) {
            qint64 want = qMin(exchange.m_fileRemaining, kFilePiece);
            // A streamed source gives what it holds: the piece buffer grows no larger than that.
            if (exchange.m_streamed) want = qMin(want, exchange.m_file->bytesAvailable());
            if (m_piece.size() < want) m_piece.resize(want);
            const qint64 got = want > 0 ? exchange.m_file->read(m_piece.data(), want) : 0;
            if (got == 0 && exchange.m_streamed) {
                if (!exchange.m_sourceEnded) return false; // its readyRead brings us back
                if (exchange.m_openEnded) {
                    exchange.m_fileRemaining = 0;
                    if (exchange.m_chunkedReply) send(QByteArrayLiteral("0\r\n\r\n"));
                    break;
                }
            }
            if (got <= 0) {
                qCWarning(lcHttp) << "file for" << exchange.head().target << "ended" << exchange.m_fileRemaining
                                  << "bytes early";
                abortNow();
                return false;
            }
            if (exchange.m_chunkedReply) {
                QByteArray chunk = QByteArray::number(got, 16) + "\r\n";
                chunk.append(m_piece.constData(), got);
                chunk += "\r\n";
                send(chunk);
                exchange.m_fileRemaining -= got;
                if (m_heldPos < m_held.size()) break; // bytesWritten brings us back
                continue;
            }
            const qint64 taken = std::max<qint64>(m_socket->write(m_piece.constData(), got), 0);
            if (taken < got) {
                m_held = QByteArray(m_piece.constData() + taken, got - taken);
                m_heldPos = 0;
            }
            exchange.m_fileRemaining -= got;
            if (taken < got) break;
        }
        if (exchange.m_fileRemaining > 0) return false;
    }
    if (m_writable) m_writable->setEnabled(false);
    if (m_bulk) setBulk(false);
    return true;
}

// Lets the kernel copy the file body straight to the socket, in steps of at most kZeroCopyStep
// per turn of the event loop. False while the socket is full (the step resumes once it is
// writable) and after a failure that ended the connection; true once the body is out, or when
// the file cannot be sent this way: then it continues on the read and write path from where it
// stands.
bool Connection::sendFileByKernel(Exchange &exchange)
{
#ifdef VANTREL_ZERO_COPY
    const int out = int(m_socket->socketDescriptor());
    const int in = static_cast<QFileDevice *>(exchange.m_file.get())->handle();
    // Under kernel TLS the stream hands the file to the kernel, which encrypts it on the way.
    qint64 budget = kZeroCopyStep;
    while (exchange.m_fileRemaining > 0) {
        if (budget <= 0) {
            // The socket still takes more, so the notifier fires on the next turn, after
            // whatever else waits in the event loop.
            awaitWritable();
            return false;
        }
        off_t offset = off_t(exchange.m_fileOffset);
        const qint64 step = qMin(exchange.m_fileRemaining, budget);
        const ssize_t sent = m_tls ? ssize_t(m_tls->sendFile(in, exchange.m_fileOffset, step))
                                   : ::sendfile(out, in, &offset, std::size_t(step));
        if (sent > 0) {
            exchange.m_fileOffset += sent;
            exchange.m_fileRemaining -= sent;
            budget -= sent;
            continue;
        }
        const int error = sent < 0 ? errno : 0;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            awaitWritable();
            return false;
        }
        if (error == EINVAL || error == ENOSYS) {
            // A file system that cannot map its files for the kernel's copy.
            exchange.m_zeroCopy = false;
            if (m_writable) m_writable->setEnabled(false);
            if (exchange.m_file->seek(exchange.m_fileOffset)) return true;
        }
        // Never pad or cut silently: the length was promised in the head.
        if (error == 0)
            qCWarning(lcHttp) << "file for" << exchange.head().target << "ended" << exchange.m_fileRemaining
                              << "bytes early";
        else if (error != EPIPE && error != ECONNRESET)
            qCWarning(lcHttp) << "sending the file for" << exchange.head().target << "failed:" << std::strerror(error);
        abortNow();
        return false;
    }
    return true;
#else
    exchange.m_zeroCopy = false;
    return true;
#endif
}

// Watches the socket for room until the body is out (it stays enabled between steps rather than
// being added to and removed from the event loop's poll on each one).
void Connection::awaitWritable()
{
    if (m_tls) {
        // The stream watches its own descriptor.
        m_tls->notifyWhenWritable();
        return;
    }
    if (!m_writable) {
        m_writable = std::make_unique<QSocketNotifier>(m_socket->socketDescriptor(), QSocketNotifier::Write);
        connect(m_writable.get(), &QSocketNotifier::activated, this, &Connection::onBytesWritten);
    }
    m_writable->setEnabled(true);
}

// Small replies of a keep-alive exchange go out at once (no Nagle wait for the peer's delayed
// ACK); a bulk file body is sent in full segments instead, and on Linux corked, so its head and
// first bytes share one. Leaving bulk mode pushes out the last partial segment.
void Connection::setBulk(bool bulk)
{
    if (m_bulk == bulk) return;
    m_bulk = bulk;
#if defined(Q_OS_LINUX) || defined(Q_OS_ANDROID)
    const int fd = int(m_tls ? m_tls->descriptor() : m_socket->socketDescriptor());
    const int off = 0;
    const int on = 1;
    if (bulk) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    } else {
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
#else
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, bulk ? 0 : 1);
#endif
}
} // namespace vantrel::http
