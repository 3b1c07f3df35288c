#pragma once

#include "http/limits.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>

class QSocketNotifier;
typedef struct ssl_st SSL;

namespace vantrel::http {

class TlsContext;
struct TlsWire;

// How much a connection may hold: large steps for transfers between peers, little for a
// connection from an address outside the share group, so that many of them pin little memory.
enum class TlsRoom { Bulk, Lean };

struct TlsStreamOptions
{
    // Connecting (for a client) and the handshake together.
    std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
    TlsRoom room = TlsRoom::Bulk;
    // A client's local address: the connection leaves from it, so the other side sees the
    // address we name ourselves by. Null, or one this machine does not have: the system's choice.
    QHostAddress from = QHostAddress();
};

// One TLS connection, encrypted on the event loop by OpenSSL working on the connection's own
// socket descriptor, non-blocking, driven by that descriptor's readiness: no thread and no second
// socket, so each encrypted byte crosses the kernel once.
//
// Why a QTcpSocket: the HTTP server's connections and our peer clients are written against
// QTcpSocket (readyRead, bytesWritten, bytesToWrite, read buffer size, errorOccurred,
// disconnected). A stream that is one runs under them unchanged, and none of them needs to know
// whether a connection is encrypted. Qt's own socket machinery is not used: the stream overrides
// the device functions (readData, writeData, bytesAvailable, bytesToWrite, close, the waits) and
// keeps the descriptor to itself, so socketDescriptor() is -1 and descriptor() names it instead.
// What a QTcpSocket has no virtual for (sending a file by the kernel, ending only our sending
// half) the stream offers as its own functions.
//
// Contract:
// - Thread: the event loop of the thread that made it, only.
// - Ownership: the stream owns its descriptor (closed on every path) and its TLS state; the
//   owner owns the stream (a QObject, parented or deleted by the owner). Deleting it drops the
//   connection silently.
// - Lifetime: serve() and connectTo() return at once; the handshake runs within the handshake
//   limit (connecting included). encrypted() tells it is done; a failure before that is an
//   errorOccurred (SocketTimeoutError once the limit passes). Failures are always reported from
//   the event loop, after the owner has connected to the signals, never from inside a call of
//   the owner's (close(), abort() and disconnectFromHost() emit disconnected at once, as
//   QTcpSocket's do).
// - Before encrypted(), what the owner writes waits in the stream; it goes out after the owner's
//   encrypted() slots return (so a client may compare peerDigest() with its pin and abort first).
// - Units: bytes of plain data. bytesToWrite() counts what was written and is not yet in the
//   kernel; it never exceeds writeBound(): write() takes at most the room left and returns how
//   much it took (possibly less than given, possibly 0). bytesWritten(n) reports plain bytes that
//   reached the kernel; summed, they make everything taken.
// - Reading holds at most the read buffer size (setReadBufferSize; 0 means kDefaultReadBuffer;
//   a lean stream caps it further); beyond it the peer waits in the kernel.
// - The end: close_notify from the peer, or the end of TCP at a record boundary, is
//   RemoteHostClosedError (then disconnected), as a plain socket reports a closed peer; a peer
//   that stops in the middle of a record is a NetworkError: its last bytes were cut. TLS errors
//   are SslInternalError. close() and abort() drop what waits; disconnectFromHost() sends it,
//   then close_notify, first.
// - Renegotiation is refused (TLS 1.2; 1.3 has none): the peer gets a no_renegotiation alert.
// - Kernel TLS: asked for (SSL_OP_ENABLE_KTLS); where the kernel takes over the records after the
//   handshake, sendFile() lets it copy files straight from disk. Elsewhere (noted once in the
//   log) the records are made here and written in large steps, and files go by read and write.
class TlsStream : public QTcpSocket
{
    Q_OBJECT

public:
    using Room = TlsRoom;
    using Options = TlsStreamOptions;

    // What a bulk stream holds at most for reading when its owner sets no read buffer size.
    static constexpr qint64 kDefaultReadBuffer = 1024 * 1024;

    // Server side: takes over an accepted, connected descriptor.
    static TlsStream *serve(
        qintptr descriptor, std::shared_ptr<TlsContext> context, Options options = {}, QObject *parent = nullptr);
    // Client side: connects to address:port without blocking, then runs the handshake.
    static TlsStream *connectTo(const QHostAddress &address, quint16 port, std::shared_ptr<TlsContext> context,
        Options options = {}, QObject *parent = nullptr);
    ~TlsStream() override;

    bool isEncrypted() const;
    // SHA-256 of the DER form of the certificate the peer presented; empty when it presented none
    // or before encrypted().
    const QByteArray &peerDigest() const { return m_peerDigest; }
    // The kernel makes the records of what we send (known after the handshake).
    bool usesKernelTls() const { return m_kernelTls; }
    // The most bytesToWrite() reaches: a slow reader makes the stream hold no more than this,
    // beside one box of records (512 KiB; lean 33 KiB) and OpenSSL's one record.
    qint64 writeBound() const;
    qintptr descriptor() const { return m_fd; }

    // Sends `size` bytes of the open file `file` from `offset` by the kernel, behind what was
    // written before. Only while canSendFile(). Returns the bytes sent; -1 with errno EAGAIN when
    // the socket is full (bytesWritten follows once it takes more), another errno after a failure
    // (reported by errorOccurred).
    bool canSendFile() const;
    qint64 sendFile(int file, qint64 offset, qint64 size);
    // bytesWritten, possibly of 0 bytes, once the socket takes more: for a sender by sendFile.
    void notifyWhenWritable();
    // Ends our sending half once everything written is out: close_notify, then the end of TCP.
    // Reading goes on until the peer closes too; later writes fail.
    void shutdownWrite();

    bool waitForEncrypted(int msecs = 30000);

    // The remote address of an accepted descriptor; null when unknown.
    static QHostAddress remoteAddressOf(qintptr descriptor);
    static void closeDescriptor(qintptr descriptor);

    // QTcpSocket
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void setReadBufferSize(qint64 size) override;
    void setSocketOption(QAbstractSocket::SocketOption option, const QVariant &value) override;
    QVariant socketOption(QAbstractSocket::SocketOption option) override;
    bool setSocketDescriptor(qintptr, SocketState = ConnectedState, OpenMode = ReadWrite) override;
    void connectToHost(const QString &, quint16, OpenMode = ReadWrite, NetworkLayerProtocol = AnyIPProtocol) override;
    void disconnectFromHost() override;
    void close() override;
    // Block the calling thread's event loop: for tests and tools only. waitForConnected waits for
    // the TCP connection, waitForEncrypted for the handshake too.
    bool waitForConnected(int msecs = 30000) override;
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;
    bool waitForDisconnected(int msecs = 30000) override;

Q_SIGNALS:
    void encrypted();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    enum class Phase { Connecting, Handshake, Open, Closed };
    TlsStream(std::shared_ptr<TlsContext> context, Options options, QObject *parent);
    bool setUp(int fd, bool client);
    void begin();
    void finishConnect();
    void stepHandshake();
    void established();
    void onReadable();
    void onWritable();
    void readIn();
    void endOfInput(int sslError);
    qint64 encrypt(const char *data, qint64 size);
    int sendBox();
    bool pushOut();
    void rearm();
    void announceRead();
    void announceWritten(bool evenNothing = false);
    void closeIfFlushed();
    void touch();
    void noticeSoon();
    void readSoon();
    void fail(QAbstractSocket::SocketError error, const QString &text);
    void failSoon(QAbstractSocket::SocketError error, const QString &text);
    void teardown();
    void releaseIdle();
    qint64 readRoom() const;
    qint64 pendingPlain() const { return m_outBytes; }
    template <class Done> bool waitUntil(Done done, int msecs);

    std::shared_ptr<TlsContext> m_context;
    Options m_options;
    Phase m_phase = Phase::Connecting;
    int m_fd = -1;
    SSL *m_ssl = nullptr;
    std::unique_ptr<TlsWire> m_wire;
    QSocketNotifier *m_readNotifier = nullptr; // children; gone with the descriptor
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_handshakeTimer;
    QTimer m_idleTimer; // gives a bulk stream's buffers back once it has been quiet for a while
    QByteArray m_peerDigest;
    bool m_kernelTls = false;

    QByteArray m_in; // plain bytes read, m_in[m_inPos..] not yet taken by the owner
    qsizetype m_inPos = 0;
    qint64 m_readBuffer = 0; // as set by the owner; 0: kDefaultReadBuffer
    std::deque<QByteArray> m_out; // plain bytes written and not yet encrypted, from m_outPos of the first
    qsizetype m_outPos = 0;
    qint64 m_outBytes = 0;
    qint64 m_unreported = 0; // plain bytes in the kernel, not yet announced by bytesWritten

    bool m_handshakeWantsWrite = false;
    bool m_readWantsWrite = false; // the last read stopped for room in the socket (an alert, a key update)
    bool m_writeWantsRead = false; // the last write stopped for the peer's bytes
    bool m_wantWritable = false; // records wait for room in the socket
    bool m_fileWaits = false; // a sender by sendFile waits for room
    bool m_shutdownWanted = false; // the owner is done writing
    bool m_notifySent = false; // close_notify is written
    bool m_finSent = false; // our half of TCP is shut
    bool m_closeWhenFlushed = false; // disconnectFromHost: close once everything is out
    bool m_active = false; // I/O since the idle timer last looked
    bool m_announcing = false;
    bool m_announceAgain = false;
    bool m_writtenAnnouncing = false;
    bool m_noticeQueued = false;
    bool m_readQueued = false;
    bool m_failing = false; // a failure is reported on the next turn of the event loop
    SocketError m_failError = UnknownSocketError;
    QString m_failText;
    quint64 m_readyReads = 0; // readyRead signals so far, for the waits
    quint64 m_writtenNotices = 0;
};

} // namespace vantrel::http
