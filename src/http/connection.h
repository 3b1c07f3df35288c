#pragma once

#include "http/exchange.h"
#include "http/request_reader.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <memory>

namespace vantrel::http {

class Server;
class TlsStream;

// How a connection reached us: over TLS (the socket is a TlsStream), and the SHA-256 of the
// certificate the client presented, empty when none.
struct ConnectionSecurity
{
    bool encrypted = false;
    QByteArray peerDigest;
};

// One accepted TCP connection: feeds the socket's bytes to a RequestReader, hands each request to
// the server's handler as an Exchange and writes the replies back in request order. Internal to
// the layer; owned by its Server (as a QObject child), deletes itself once the socket is gone.
// Owns the socket. An encrypted connection's socket is a TlsStream: every request head then
// carries the client's certificate digest, and everything else is as for a plain one, but for the
// few steps below the socket's device functions (a file body by the kernel's copy, the end of our
// sending half), which go to the stream.
class Connection : public QObject
{
    Q_OBJECT

public:
    using Security = ConnectionSecurity;
    // priority: admitted as one of the addresses the server always keeps room for.
    Connection(QTcpSocket *socket, Server *server, const QHostAddress &address, bool priority, Security security = {});
    ~Connection() override;

    // Drops the connection at once; open exchanges report aborted.
    void abortNow();
    bool isAlive() const { return !m_dead && !m_closing; }
    const QHostAddress &address() const { return m_address; }
    bool isPriority() const { return m_priority; }

    // From Exchange: its handler asked for the body, or committed a reply.
    void bodyRequested(Exchange *exchange);
    void replyReady();

private:
    // Entry points from the event loop and from exchanges: whatever a step throws (a handler's
    // callback, a file device) ends this connection only.
    template <class Step> void guarded(const char *what, Step step);
    void pump();
    void pumpUnguarded();
    void serviceUnguarded();
    void onBytesWritten();
    void send(const QByteArray &bytes);
    bool sendHeld();
    qint64 unsentBytes() const;
    void stamp(RequestHead &head) const;
    void pumpOnce();
    bool readMore();
    void onHead();
    void answerTimeout();
    void watchSource(Exchange &exchange);
    void onMessageEnd();
    void service();
    bool writeFront(Exchange &exchange);
    bool writeFileBody(Exchange &exchange);
    bool sendFileByKernel(Exchange &exchange);
    void setBulk(bool bulk);
    void awaitWritable();
    void sendWritten();
    void finishGracefully();
    void lingerIfFlushed();
    void dropAll();
    void updateTimers();
    bool isHead(const Exchange &exchange) const { return exchange.head().method == "HEAD"; }

    QTcpSocket *m_socket;
    TlsStream *m_tls; // m_socket when it is a TLS stream
    Security m_security;
    Server *m_server;
    QHostAddress m_address;
    bool m_priority = false;
    RequestReader m_reader;
    QByteArray m_in; // bytes read from the socket, m_in[m_inPos..] not yet taken by the reader
    qsizetype m_inPos = 0;
    std::deque<ExchangePtr> m_queue; // parsed requests whose replies are not yet written, in order
    ExchangePtr m_bodyOwner; // the last parsed request, while its body has not ended
    QByteArray m_piece; // reused buffer for file pieces
    // Reply bytes the socket has not taken yet (a TLS stream takes a bounded amount), in order
    // ahead of anything written after them.
    QByteArray m_held;
    qsizetype m_heldPos = 0;
    // Tells when the kernel takes more of a file body sent by sendfile, which bypasses the socket's
    // own buffer (and so its bytesWritten signal). Enabled only while such a body waits, when the
    // socket's write notifier is idle, since its buffer is empty.
    std::unique_ptr<QSocketNotifier> m_writable;
    bool m_wakePending = false; // a look at the socket's room is queued after a flush
    bool m_bulk = false; // the socket is corked, without TCP_NODELAY, for a file body
    QTimer m_headTimer;
    QTimer m_stallTimer;
    QTimer m_closeTimer;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_servicing = false;
    bool m_serviceAgain = false;
    bool m_inputClosed = false; // no further request is read
    bool m_outputPaused = false; // no request is read until the peer takes more of its replies
    bool m_closing = false; // replies are done; the socket is flushing and closing
    bool m_lingering = false; // our sending half is shut; waiting for the peer to close
    bool m_dead = false;
};

} // namespace vantrel::http
