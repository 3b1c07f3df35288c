#pragma once

// The one fake HTTP peer of the C++ suites: it listens on a loopback address, on plain ports and
// TLS ports (through our own TlsStream, with any identity), and answers each request as the test
// scripts it, step by step: bytes, a byte at a time, a pause, a body fed under back-pressure
// (plain or in chunks, up to a cap), a close, a drop, or silence. It records every request and
// connection it saw, so a test can say what the client sent, over what, from where.
//
// Everything it sends is bounded: a feed stops at its cap and a drip at its bytes, so every test
// ends by itself.

#include "http/tls_context.h"
#include "http/tls_stream.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

namespace vantrel::test {

// One request as the fake read it.
struct FakeRequest
{
    QByteArray method;
    QByteArray path;
    QByteArray body;
    QByteArray head = {}; // the request line and header fields, as sent (without the blank line)
    bool secure = false; // came over TLS
    QByteArray clientDigest = {}; // SHA-256 of the certificate the client presented over TLS
    bool reused = false; // not the first request on its connection
};

class FakePeer
{
public:
    // One step of an answer. Steps run in order; when the last one neither closes nor holds,
    // the connection stays open for the next request.
    struct Step
    {
        enum class Kind { Write, Drip, Pause, Feed, Close, Drop, Hold };
        Kind kind = Kind::Write;
        QByteArray bytes = {};
        int ms = 0;
        // Feed: the pieces of a body, asked for one at a time with the most it may give; an
        // empty piece ends the body.
        std::function<QByteArray(qint64)> source = {};
        bool chunked = false; // Feed: each piece framed as a chunk, the last chunk after the end
        qint64 cap = -1; // Feed: body bytes at most (-1: none); there it closes or goes quiet
        bool quietAtCap = false;
        qint64 window = 256 * 1024; // Feed: queued ahead of the kernel at most

        static Step write(QByteArray bytes) { return {Kind::Write, std::move(bytes)}; }
        // The bytes go out one at a time, `ms` apart.
        static Step drip(QByteArray bytes, int ms) { return {Kind::Drip, std::move(bytes), ms}; }
        static Step pause(int ms) { return {Kind::Pause, {}, ms}; }
        // `piece` again and again, up to `cap` bytes, then the connection closes.
        static Step flood(QByteArray piece, qint64 cap, bool chunked = false)
        {
            Step step {Kind::Feed};
            step.source = [piece = std::move(piece)](qint64) { return piece; };
            step.cap = cap;
            step.chunked = chunked;
            return step;
        }
        static Step feed(std::function<QByteArray(qint64)> source, bool chunked = false, qint64 cap = -1,
            bool quietAtCap = false, qint64 window = 256 * 1024)
        {
            Step step {Kind::Feed};
            step.source = std::move(source);
            step.chunked = chunked;
            step.cap = cap;
            step.quietAtCap = quietAtCap;
            step.window = window;
            return step;
        }
        // Ends the connection once what was written has gone out.
        static Step close() { return {Kind::Close}; }
        // Ends it at once, dropping what waits.
        static Step drop() { return {Kind::Drop}; }
        // Keeps the connection open and answers nothing more on it; what comes is read and dropped.
        static Step hold() { return {Kind::Hold}; }
    };
    using Answer = QList<Step>;
    using Script = std::function<Answer(const FakeRequest &)>;

    // Bytes then the end of the connection: the usual one-request answer.
    static Answer closing(const QByteArray &bytes) { return {Step::write(bytes), Step::close()}; }
    // One answer of the simple kind: the bytes (one at a time, `dripMs` apart, when > 0), then
    // the filler again and again up to kFloodCap, and the end of the connection; with `close`
    // false it stays open and silent instead (after a filler, the cap still ends it).
    static constexpr qint64 kFloodCap = 64 << 20;
    static Answer once(const QByteArray &bytes, bool close = true, int dripMs = 0, const QByteArray &filler = {})
    {
        Answer answer {dripMs > 0 ? Step::drip(bytes, dripMs) : Step::write(bytes)};
        if (!filler.isEmpty()) return answer << Step::flood(filler, kFloodCap);
        return answer << (close ? Step::close() : Step::hold());
    }
    static QByteArray reply(int status, const QByteArray &body, const QByteArray &extra = {})
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n" + extra + "\r\n" + body;
    }

    explicit FakePeer(const QString &address, Script script = {})
        : m_address(address)
        , m_script(std::move(script))
    {
    }
    // Listens on address:port in plain HTTP; port 0 takes any.
    FakePeer(const QString &address, quint16 port, Script script)
        : FakePeer(address, std::move(script))
    {
        listen(port);
    }
    ~FakePeer()
    {
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets)) {
            if (!socket) continue;
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            delete socket.data();
        }
    }
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    bool listen(quint16 port) { return add(port, nullptr); }
    // TLS on `port` with this certificate and key; the client's certificate is taken and noted.
    bool listenSecure(quint16 port, const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        const auto context = http::TlsContext::make(configuration, http::TlsContext::Side::Server);
        return context && add(port, context);
    }
    bool isListening() const { return m_ok; } // every listen asked for succeeded
    quint16 port(int index = 0) const { return m_servers.at(index)->serverPort(); }

    void setScript(Script script) { m_script = std::move(script); }
    // What every connection is sent as soon as it is accepted, before any request.
    void setGreeting(Answer greeting) { m_greeting = std::move(greeting); }
    // Reads requests at most `bytes` every `ms`, the rest left waiting in the kernel: a client
    // that sends faster meets a full window.
    void setReadPace(qint64 bytes, int ms)
    {
        m_paceBytes = bytes;
        m_paceMs = ms;
    }

    QList<FakeRequest> requests;
    int connections = 0; // accepted
    int handshakes = 0; // TLS handshakes begun
    int secureConnections = 0; // TLS handshakes completed
    qint64 secureBytes = 0; // of requests over TLS, decrypted
    QStringList sources; // the address each connection came from
    QByteArray clientDigest; // of the last certificate a client presented over TLS
    qint64 fed = 0; // bytes fed or dripped (written to connections)
    int closedByClient = 0; // connections the client ended

    int secureCount() const
    {
        return int(std::count_if(requests.begin(), requests.end(), [](const FakeRequest &r) { return r.secure; }));
    }
    int plainCount() const { return int(requests.size()) - secureCount(); }
    // Connections still open.
    int open() const
    {
        int n = 0;
        for (const QPointer<QTcpSocket> &socket : m_sockets)
            n += socket && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return n;
    }
    void closeAll()
    {
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets))
            if (socket) socket->disconnectFromHost();
    }

private:
    class Listener : public QTcpServer
    {
    public:
        Listener(FakePeer *peer, std::shared_ptr<http::TlsContext> context)
            : m_peer(peer)
            , m_context(std::move(context))
        {
        }

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            if (!m_context) {
                auto *socket = new QTcpSocket;
                socket->setSocketDescriptor(descriptor);
                m_peer->accept(socket, false);
                return;
            }
            ++m_peer->handshakes;
            auto *stream = http::TlsStream::serve(descriptor, m_context);
            m_peer->accept(stream, true);
        }

    private:
        FakePeer *m_peer;
        std::shared_ptr<http::TlsContext> m_context;
    };

    struct Connection
    {
        QTcpSocket *socket = nullptr;
        bool secure = false;
        bool ready = true; // TLS: after the handshake
        QByteArray in;
        int served = 0;
        std::deque<Step> steps;
        bool busy = false; // a step waits for a timer or for room
        bool held = false;
        bool closing = false;
        QByteArray out; // taken by us, not yet by the socket
        qint64 fedHere = 0;
    };

    bool add(quint16 port, std::shared_ptr<http::TlsContext> context)
    {
        auto server = std::make_unique<Listener>(this, std::move(context));
        const bool ok = server->listen(QHostAddress(m_address), port);
        m_ok = m_ok && ok;
        m_servers.push_back(std::move(server));
        return ok;
    }

    void accept(QTcpSocket *socket, bool secure)
    {
        ++connections;
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->secure = secure;
        connection->ready = !secure;
        m_sockets << socket;
        sources << socket->peerAddress().toString();
        if (m_paceBytes > 0) {
            socket->setReadBufferSize(m_paceBytes);
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [this, connection] { take(connection); });
            timer->start(m_paceMs);
        } else {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, connection] { take(connection); });
        }
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, connection] { pump(connection); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, connection] {
            if (!connection->closing) ++closedByClient;
            connection->closing = true;
            connection->socket->deleteLater();
        });
        if (secure) {
            auto *stream = static_cast<http::TlsStream *>(socket);
            QObject::connect(stream, &http::TlsStream::encrypted, stream, [this, connection, stream] {
                ++secureConnections;
                clientDigest = stream->peerDigest();
                connection->ready = true;
                begin(connection, m_greeting);
                take(connection);
            });
        } else {
            begin(connection, m_greeting);
        }
    }

    void take(const std::shared_ptr<Connection> &c)
    {
        if (c->closing || !c->ready) return;
        const QByteArray bytes = m_paceBytes > 0 ? c->socket->read(m_paceBytes) : c->socket->readAll();
        if (c->held) return;
        if (c->secure) secureBytes += bytes.size();
        c->in += bytes;
        serve(c);
    }

    // Answers the requests read in full, one at a time.
    void serve(const std::shared_ptr<Connection> &c)
    {
        while (!c->held && !c->closing && !c->busy && c->steps.empty()) {
            const qsizetype end = c->in.indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray head = c->in.left(end);
            qint64 length = 0;
            for (const QByteArray &line : head.split('\n'))
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            if (c->in.size() < end + 4 + length) return;
            const QList<QByteArray> start = head.left(head.indexOf("\r\n")).trimmed().split(' ');
            FakeRequest request {start.value(0), start.value(1), c->in.mid(end + 4, length), head, c->secure};
            if (c->secure) request.clientDigest = static_cast<http::TlsStream *>(c->socket)->peerDigest();
            request.reused = c->served++ > 0;
            c->in.remove(0, end + 4 + length);
            requests << request;
            begin(c, m_script ? m_script(request) : closing(reply(200, "{}")));
        }
    }

    void begin(const std::shared_ptr<Connection> &c, const Answer &answer)
    {
        for (const Step &step : answer)
            c->steps.push_back(step);
        run(c);
    }

    void run(const std::shared_ptr<Connection> &c)
    {
        while (!c->steps.empty() && !c->busy && !c->closing) {
            Step &step = c->steps.front();
            switch (step.kind) {
            case Step::Kind::Write:
                c->out += step.bytes;
                c->steps.pop_front();
                pump(c);
                break;
            case Step::Kind::Drip:
            case Step::Kind::Pause: {
                c->busy = true;
                QTimer::singleShot(step.ms, c->socket, [this, c] {
                    Step &now = c->steps.front();
                    if (now.kind == Step::Kind::Drip && !now.bytes.isEmpty()) {
                        c->out += now.bytes.left(1);
                        now.bytes.remove(0, 1);
                        ++fed;
                        pump(c);
                    }
                    if (now.kind == Step::Kind::Pause || now.bytes.isEmpty()) c->steps.pop_front();
                    c->busy = false;
                    run(c);
                });
                return;
            }
            case Step::Kind::Feed:
                c->busy = true;
                c->fedHere = 0;
                pump(c);
                return;
            case Step::Kind::Close:
                c->steps.clear();
                c->closing = true;
                pump(c);
                return;
            case Step::Kind::Drop:
                c->steps.clear();
                c->closing = true;
                c->socket->abort();
                return;
            case Step::Kind::Hold:
                c->steps.clear();
                c->held = true;
                return;
            }
        }
        if (c->steps.empty() && !c->busy) serve(c);
    }

    // Hands queued bytes to the socket as it takes them, feeds a body while there is room, and
    // ends a closing connection once all is out.
    void pump(const std::shared_ptr<Connection> &c)
    {
        QTcpSocket *socket = c->socket;
        if (socket->state() != QAbstractSocket::ConnectedState) return;
        const auto flush = [&] {
            while (!c->out.isEmpty()) {
                const qint64 taken = socket->write(c->out);
                if (taken <= 0) break;
                c->out.remove(0, taken);
            }
        };
        flush();
        if (c->busy && !c->steps.empty() && c->steps.front().kind == Step::Kind::Feed) {
            Step &feed = c->steps.front();
            while (c->out.isEmpty() && socket->bytesToWrite() < feed.window) {
                qint64 most = 256 * 1024;
                if (feed.cap >= 0) most = std::min(most, feed.cap - c->fedHere);
                if (most <= 0) {
                    c->steps.clear();
                    c->busy = false;
                    if (feed.quietAtCap) {
                        c->held = true;
                        return;
                    }
                    c->closing = true;
                    break;
                }
                QByteArray piece = feed.source(most).left(most);
                if (piece.isEmpty()) {
                    if (feed.chunked) c->out += "0\r\n\r\n";
                    c->steps.pop_front();
                    c->busy = false;
                    flush();
                    run(c);
                    return;
                }
                c->fedHere += piece.size();
                fed += piece.size();
                c->out += feed.chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
                flush();
            }
        }
        if (c->closing && c->out.isEmpty()) socket->disconnectFromHost();
    }

    QString m_address;
    Script m_script;
    Answer m_greeting;
    std::vector<std::unique_ptr<Listener>> m_servers;
    QList<QPointer<QTcpSocket>> m_sockets;
    qint64 m_paceBytes = 0;
    int m_paceMs = 0;
    bool m_ok = true;
};

} // namespace vantrel::test
