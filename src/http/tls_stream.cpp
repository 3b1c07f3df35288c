// The TLS stream's own work once set up: the socket's events, records read in and made, kernel
// sends, signals to the owner and the end. Setting up and the handshake are tls_stream_setup.cpp;
// what the owner calls as on a QTcpSocket is tls_stream_device.cpp.

#include "http/tls_stream.h"

#include "http/log.h"
#include "http/tls_context.h"
#include "http/tls_wire.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef BIO_get_ktls_send
#define BIO_get_ktls_send(b) 0
#endif

namespace vantrel::http {

using wire::errnoText;
using wire::lastTlsError;
using wire::QuietBrokenPipe;
using wire::socketErrorOf;

namespace {

// A lean stream reads at most this far ahead of its owner: a stranger's requests are small.
constexpr qint64 kLeanReadBuffer = 64 * 1024;
// Plain bytes handed to one SSL_read or SSL_write (each makes or takes one record of 16 KiB).
constexpr int kStep = 256 * 1024;

} // namespace

// --- Events -----------------------------------------------------------------------------------

void TlsStream::onReadable()
{
    if (m_failing) return;
    touch();
    switch (m_phase) {
    case Phase::Handshake:
        stepHandshake();
        return;
    case Phase::Open: {
        QPointer<TlsStream> guard(this);
        if (std::exchange(m_writeWantsRead, false)) pushOut();
        readIn();
        if (guard) announceWritten();
        return;
    }
    default:
        return;
    }
}

void TlsStream::onWritable()
{
    if (m_failing) return;
    touch();
    switch (m_phase) {
    case Phase::Connecting:
        finishConnect();
        return;
    case Phase::Handshake:
        stepHandshake();
        return;
    case Phase::Open: {
        QPointer<TlsStream> guard(this);
        if (std::exchange(m_readWantsWrite, false)) {
            readIn();
            if (!guard || m_phase != Phase::Open || m_failing) return;
        }
        m_wantWritable = false;
        pushOut();
        const bool wake = std::exchange(m_fileWaits, false);
        rearm();
        announceWritten(wake);
        if (guard) closeIfFlushed();
        return;
    }
    default:
        return;
    }
}

// --- Reading ----------------------------------------------------------------------------------

qint64 TlsStream::readRoom() const
{
    qint64 cap = m_readBuffer > 0 ? m_readBuffer : kDefaultReadBuffer;
    if (m_options.room == Room::Lean) cap = std::min(cap, kLeanReadBuffer);
    return cap - (m_in.size() - m_inPos);
}

// Decrypts what the peer sent, up to the read room, and tells the owner.
void TlsStream::readIn()
{
    if (m_phase != Phase::Open || m_failing) return;
    bool got = false;
    int ended = SSL_ERROR_NONE;
    {
        const QuietBrokenPipe quiet(m_kernelTls);
        for (;;) {
            const qint64 room = readRoom();
            if (room <= 0) break;
            if (m_inPos > 0) {
                m_in.remove(0, m_inPos);
                m_inPos = 0;
            }
            const int want = int(std::min<qint64>(room, kStep));
            const qsizetype at = m_in.size();
            m_in.resize(at + want);
            ERR_clear_error();
            const int n = SSL_read(m_ssl, m_in.data() + at, want);
            m_in.resize(at + std::max(n, 0));
            if (n > 0) {
                got = true;
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) m_readWantsWrite = true;
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ended = error;
            break;
        }
    }
    // Whatever the reads wrote (alerts, key updates) goes out.
    if (ended == SSL_ERROR_NONE) pushOut();
    if (m_options.room == Room::Lean && ended == SSL_ERROR_NONE) {
        if (m_in.isEmpty()) m_in = QByteArray();
        // OpenSSL's buffers too, between the requests of a connection that is seldom used.
        if (m_out.empty() && !m_wire->boxPending()) SSL_free_buffers(m_ssl);
    }
    rearm();
    QPointer<TlsStream> guard(this);
    if (got) announceRead();
    if (guard && ended != SSL_ERROR_NONE && m_phase == Phase::Open && !m_failing) endOfInput(ended);
}

void TlsStream::endOfInput(int sslError)
{
    const bool peerEnded = sslError == SSL_ERROR_ZERO_RETURN
        || (m_wire->eof && (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_SSL));
    if (peerEnded && m_wire->eof && m_wire->midRecord()) {
        ERR_clear_error();
        fail(NetworkError, QStringLiteral("the peer closed the connection in the middle of a TLS record"));
        return;
    }
    if (peerEnded) {
        // close_notify, or the end of TCP between records: as a plain socket sees a closed peer.
        ERR_clear_error();
        QPointer<TlsStream> guard(this);
        Q_EMIT readChannelFinished();
        if (guard) fail(RemoteHostClosedError, QStringLiteral("The remote host closed the connection"));
        return;
    }
    if (sslError == SSL_ERROR_SYSCALL && m_wire->error != 0) {
        ERR_clear_error();
        fail(socketErrorOf(m_wire->error), errnoText(m_wire->error));
        return;
    }
    fail(SslInternalError, lastTlsError(QStringLiteral("TLS error")));
}

// --- Writing ----------------------------------------------------------------------------------

// Makes records of `size` plain bytes and sends them, until the socket is full; returns the
// bytes taken (their records are in the box or the kernel), -1 after a failure.
qint64 TlsStream::encrypt(const char *data, qint64 size)
{
    const QuietBrokenPipe quiet(m_kernelTls);
    qint64 done = 0;
    while (done < size) {
        ERR_clear_error();
        const int n = SSL_write(m_ssl, data + done, int(std::min<qint64>(size - done, kStep)));
        if (n > 0) {
            done += n;
            if (m_kernelTls) {
                m_unreported += n;
            } else {
                m_wire->marks.emplace_back(m_wire->boxIn, n);
                m_wire->plainInBox += n;
            }
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) {
            if (!m_kernelTls) {
                // The box is full: it goes out, and the record goes on where it stopped.
                const int sent = sendBox();
                if (sent < 0) return -1;
                if (sent > 0) continue;
            }
            m_wantWritable = true;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) {
            m_writeWantsRead = true;
            break;
        }
        failSoon(SslInternalError, lastTlsError(QStringLiteral("TLS error while sending")));
        return -1;
    }
    if (!m_kernelTls && sendBox() < 0) return -1;
    return done;
}

// Writes the box to the socket as far as it takes it; the bytes sent (0 when it took none), -1
// after a failure.
int TlsStream::sendBox()
{
    bool blocked = false;
    const ssize_t sent = m_wire->sendBox(blocked, m_unreported);
    if (sent < 0) {
        const int error = errno;
        failSoon(socketErrorOf(error), errnoText(error));
        return -1;
    }
    if (blocked) m_wantWritable = true;
    if (!m_wire->boxPending() && m_options.room == Room::Lean) m_wire->box.reset();
    return int(std::min<ssize_t>(sent, 1 << 30));
}

// Moves what waits towards the kernel: the box, then plain bytes as records, then the end of our
// sending half once asked for and everything else is out. False after a failure.
bool TlsStream::pushOut()
{
    if (m_phase != Phase::Open || m_failing) return false;
    if (!m_kernelTls && sendBox() < 0) return false;
    // A piece at a time: a record left half-sent is offered again with the same bytes.
    while (!m_out.empty()) {
        const QByteArray &piece = m_out.front();
        const qint64 done = encrypt(piece.constData() + m_outPos, piece.size() - m_outPos);
        if (done < 0) return false;
        m_outPos += done;
        m_outBytes -= done;
        if (m_outPos < piece.size()) break;
        m_out.pop_front();
        m_outPos = 0;
    }
    if (m_shutdownWanted && pendingPlain() == 0 && !m_notifySent) {
        const QuietBrokenPipe quiet(m_kernelTls);
        ERR_clear_error();
        const int result = SSL_shutdown(m_ssl);
        if (result < 0 && SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_WRITE)
            m_wantWritable = true;
        else
            m_notifySent = true;
        ERR_clear_error();
        if (!m_kernelTls && sendBox() < 0) return false;
    }
    if (m_notifySent && !m_finSent && !m_wire->boxPending()) {
        ::shutdown(m_fd, SHUT_WR);
        m_finSent = true;
    }
    return true;
}

bool TlsStream::canSendFile() const
{
    return m_kernelTls && m_phase == Phase::Open && !m_failing && !m_shutdownWanted && bytesToWrite() == 0;
}

qint64 TlsStream::sendFile(int file, qint64 offset, qint64 size)
{
    if (!canSendFile()) {
        errno = EINVAL;
        return -1;
    }
    touch();
    ossl_ssize_t sent;
    {
        const QuietBrokenPipe quiet(true);
        ERR_clear_error();
        sent = SSL_sendfile(m_ssl, file, off_t(offset), std::size_t(size), 0);
    }
    if (sent > 0) return qint64(sent);
    if (SSL_get_error(m_ssl, int(sent)) == SSL_ERROR_WANT_WRITE) {
        m_fileWaits = true;
        rearm();
        errno = EAGAIN;
        return -1;
    }
    failSoon(NetworkError, lastTlsError(QStringLiteral("sending a file failed")));
    errno = EPIPE;
    return -1;
}

void TlsStream::notifyWhenWritable()
{
    if (m_phase == Phase::Closed || m_failing) return;
    m_fileWaits = true;
    rearm();
}

void TlsStream::shutdownWrite()
{
    if (m_phase == Phase::Closed || m_failing || m_shutdownWanted) return;
    m_shutdownWanted = true;
    pushOut();
    rearm();
}

// --- Signals to the owner ---------------------------------------------------------------------

void TlsStream::announceRead()
{
    if (m_announcing) {
        m_announceAgain = true;
        return;
    }
    QPointer<TlsStream> guard(this);
    m_announcing = true;
    do {
        m_announceAgain = false;
        ++m_readyReads;
        Q_EMIT readyRead();
        if (!guard) return;
    } while (m_announceAgain && bytesAvailable() > 0);
    m_announcing = false;
}

void TlsStream::announceWritten(bool evenNothing)
{
    if (m_writtenAnnouncing) return; // the running announcement takes these bytes too
    QPointer<TlsStream> guard(this);
    m_writtenAnnouncing = true;
    while (m_unreported > 0 || evenNothing) {
        evenNothing = false;
        ++m_writtenNotices;
        Q_EMIT bytesWritten(std::exchange(m_unreported, 0));
        if (!guard) return;
    }
    m_writtenAnnouncing = false;
}

void TlsStream::noticeSoon()
{
    if (m_noticeQueued) return;
    m_noticeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_noticeQueued = false;
            announceWritten();
        },
        Qt::QueuedConnection);
}

void TlsStream::readSoon()
{
    if (m_readQueued) return;
    m_readQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!std::exchange(m_readQueued, false)) return;
            QPointer<TlsStream> guard(this);
            readIn();
            if (guard) announceWritten();
        },
        Qt::QueuedConnection);
}

// Which readiness the stream waits for now.
void TlsStream::rearm()
{
    if (!m_readNotifier) return;
    bool read = false;
    bool write = false;
    switch (m_phase) {
    case Phase::Connecting:
        write = true;
        break;
    case Phase::Handshake:
        read = !m_handshakeWantsWrite;
        write = m_handshakeWantsWrite;
        break;
    case Phase::Open:
        read = readRoom() > 0 || m_writeWantsRead;
        write = m_wantWritable || m_readWantsWrite || m_fileWaits;
        break;
    case Phase::Closed:
        break;
    }
    if (m_failing) read = write = false;
    if (m_readNotifier->isEnabled() != read) m_readNotifier->setEnabled(read);
    if (m_writeNotifier->isEnabled() != write) m_writeNotifier->setEnabled(write);
}

// --- Ending -----------------------------------------------------------------------------------

void TlsStream::fail(SocketError error, const QString &text)
{
    if (m_phase == Phase::Closed && !m_failing) return;
    m_failing = false;
    const SocketState before = state();
    teardown();
    setSocketError(error);
    setErrorString(text);
    setSocketState(UnconnectedState);
    QPointer<TlsStream> guard(this);
    Q_EMIT errorOccurred(error);
    if (!guard || before == UnconnectedState) return;
    Q_EMIT stateChanged(UnconnectedState);
    if (guard && (before == ConnectedState || before == ClosingState)) Q_EMIT disconnected();
}

// A failure found inside a call of the owner's (a write, a send): I/O stops at once, and the
// owner hears of it from the event loop, as of any other.
void TlsStream::failSoon(SocketError error, const QString &text)
{
    if (m_phase == Phase::Closed || m_failing) return;
    m_failing = true;
    m_failError = error;
    m_failText = text;
    rearm();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_failing) fail(m_failError, m_failText);
        },
        Qt::QueuedConnection);
}

// Drops the connection without a word: the descriptor, OpenSSL's state and what waits to be
// sent. What was read stays readable until close().
void TlsStream::teardown()
{
    m_phase = Phase::Closed;
    m_handshakeTimer.stop();
    m_idleTimer.stop();
    for (QSocketNotifier **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        (*notifier)->deleteLater(); // may be the one whose signal runs now
        *notifier = nullptr;
    }
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ERR_clear_error();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = m_wire->fd = -1;
    m_out.clear();
    m_outPos = 0;
    m_outBytes = 0;
    m_wire->dropBox();
    m_unreported = 0;
}

void TlsStream::closeIfFlushed()
{
    if (!m_closeWhenFlushed || !m_finSent || m_phase != Phase::Open) return;
    teardown();
    setSocketState(UnconnectedState);
    QPointer<TlsStream> guard(this);
    Q_EMIT stateChanged(UnconnectedState);
    if (guard) Q_EMIT disconnected();
}

void TlsStream::touch()
{
    m_active = true;
    if (m_options.room == Room::Bulk && m_phase == Phase::Open && !m_idleTimer.isActive()) m_idleTimer.start();
}

// A bulk stream that has been quiet since the last look gives back its buffers, OpenSSL's too, so
// the keep-alive connections between peers hold next to nothing between transfers.
void TlsStream::releaseIdle()
{
    if (std::exchange(m_active, false)) return;
    if (m_phase != Phase::Open || pendingPlain() > 0 || m_wire->boxPending() || m_in.size() > m_inPos) return;
    m_idleTimer.stop();
    m_wire->dropBox();
    m_in = QByteArray();
    m_inPos = 0;
    SSL_free_buffers(m_ssl);
}

} // namespace vantrel::http
