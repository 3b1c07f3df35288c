// The server layer against real sockets on 127.0.0.x: raw requests, fed whole and split at every
// byte, limits and time-outs, streaming in both directions, faults in handlers, the attacks a
// stranger can make on memory and connections, and curl as a foreign client.

#include "http/server.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <boost/beast/http.hpp>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

using namespace vantrel::http;
using namespace std::chrono_literals;

namespace {

namespace bhttp = boost::beast::http;

struct Reply
{
    int status = 0;
    QByteArray body;
    std::map<QByteArray, QByteArray> headers; // names lower case
    QByteArray header(const QByteArray &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

// Complete replies at the start of bytes; an incomplete tail is left out.
QList<Reply> parseReplies(const QByteArray &bytes)
{
    QList<Reply> out;
    std::size_t pos = 0;
    while (pos < std::size_t(bytes.size())) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(std::numeric_limits<std::uint64_t>::max()); // boost::none fails in Beast 1.74
        p.eager(true);
        boost::beast::error_code ec;
        const auto n = p.put(boost::asio::buffer(bytes.constData() + pos, bytes.size() - pos), ec);
        if (ec || !p.is_done()) break;
        pos += n;
        Reply r;
        r.status = p.get().result_int();
        r.body = QByteArray::fromStdString(p.get().body());
        for (const auto &f : p.get())
            r.headers[QByteArray(f.name_string().data(), f.name_string().size()).toLower()]
                = QByteArray(f.value().data(), f.value().size());
        out.append(r);
    }
    return out;
}

// A raw client on the same event loop as the server: every wait spins that loop, bounded in time.
class Client
{
public:
    explicit Client(quint16 port, qint64 readBuffer = 0, const QHostAddress &from = {})
    {
        if (readBuffer > 0) socket.setReadBufferSize(readBuffer);
        if (!from.isNull()) socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        // A connection the server refuses may be closed before it is seen connected.
        waitFor(
            [this] {
                return socket.state() == QAbstractSocket::ConnectedState
                    || socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    template <class Done> bool waitFor(Done done, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) {
            QTest::qWait(1);
            received += socket.readAll();
        }
        return done();
    }
    QList<Reply> replies(int count, int ms = 5000)
    {
        QList<Reply> got;
        waitFor(
            [&] {
                got = parseReplies(received);
                return got.size() >= count || socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        received += socket.readAll();
        return parseReplies(received);
    }
    bool closed(int ms = 5000)
    {
        return waitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    QTcpSocket socket;
    QByteArray received;
};

// The resident memory of this process (server and clients together), in bytes; 0 where unknown.
qint64 residentBytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

QByteArray sha(QByteArrayView data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Echoes method, target and the whole body, reading at most 64 bytes of it.
QCoro::Task<> echo(ExchangePtr exchange)
{
    auto body = co_await exchange->readBody(64);
    if (!body) co_return;
    exchange->send(exchange->head().method + ' ' + exchange->head().target + ' ' + *body);
}

// A file of pattern bytes generated on demand, recording how far and in what pieces it was read.
class PatternDevice : public QIODevice
{
public:
    explicit PatternDevice(qint64 size)
        : m_size(size)
    {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return m_size; }
    bool isSequential() const override { return false; }
    qint64 largestRead = 0;

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = qMin(max, m_size - pos());
        largestRead = qMax(largestRead, n);
        for (qint64 i = 0; i < n; ++i)
            data[i] = char((pos() + i) * 7 % 251);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
};

QByteArray pattern(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(i * 7 % 251);
    return out;
}

// A file of pattern bytes on disk, as file replies usually send them.
QString patternFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    constexpr qint64 kChunk = 251 * 4096; // a whole number of pattern periods
    const QByteArray chunk = pattern(kChunk);
    for (qint64 left = size; left > 0; left -= kChunk)
        file.write(chunk.constData(), qMin(left, kChunk));
    return path;
}

// A file that counts the bytes read through it: the bytes the kernel copies by itself are not.
class CountingFile : public QFile
{
public:
    CountingFile(const QString &path, std::shared_ptr<qint64> read)
        : QFile(path)
        , m_read(std::move(read))
    {
    }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = QFile::readData(data, max);
        if (n > 0) *m_read += n;
        return n;
    }

private:
    std::shared_ptr<qint64> m_read;
};

// Reads a reply's head and counts its body as it comes, hashing it, until the connection closes
// or the body is complete; bounded in time.
struct DrainedReply
{
    QByteArray head;
    QByteArray body; // kept only up to keepBytes
    qint64 bodyBytes = 0;
    QByteArray hash;
};
DrainedReply drain(QTcpSocket &socket, qint64 expected, qint64 keepBytes = 0, int ms = 30000)
{
    DrainedReply out;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray pending;
    QDeadlineTimer deadline(ms);
    socket.setReadBufferSize(0);
    while (out.bodyBytes < expected && !deadline.hasExpired()) {
        if (socket.state() == QAbstractSocket::UnconnectedState && socket.bytesAvailable() == 0) break;
        QTest::qWait(1);
        QByteArray got = socket.readAll();
        if (!out.head.endsWith("\r\n\r\n")) {
            pending += got;
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end < 0) continue;
            out.head = pending.left(end + 4);
            got = pending.mid(end + 4);
        }
        hash.addData(got);
        out.bodyBytes += got.size();
        if (out.body.size() < keepBytes) out.body += got.left(keepBytes - out.body.size());
    }
    out.hash = hash.result().toHex();
    return out;
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<Server>();
        QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
        m_server->setHandler([](ExchangePtr exchange) { echo(std::move(exchange)); });
    }
    void cleanup() { m_server.reset(); }

    void rawRequests_data();
    void rawRequests();
    void keepAliveAndPipelining();
    void busyKeepAliveOutlivesHeadTimeout();
    void headTooLarge();
    void wholeBodyTooLarge_data();
    void wholeBodyTooLarge();
    void refusedBeforeBody_data();
    void refusedBeforeBody();
    void handlerFaults_data();
    void handlerFaults();
    void unreadPipelinedReplies();
    void connectionsPerAddress();
    void strangerBudgetLeavesRoomForPriority();
    void defaultPerAddressCap();
    void openFileLimit();
    void timeouts();
    void streamedUpload();
    void expectContinue();
    void fileReplyWithBackPressure();
    void fileOnDisk_data();
    void fileOnDisk();
    void fileOnDiskToAPeerThatStopsReading();
    void fileShrinksWhileSent();
    void disconnectMidReply();
    void secondListenFails();
    void curlClient();

private:
    std::unique_ptr<Server> m_server;
};

void TestHttpServer::rawRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("closes");

    QTest::newRow("get with query") << QByteArray("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n") << 200
                                    << QByteArray("GET /a%20b?x=1 ") << false;
    QTest::newRow("content-length body") << QByteArray("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello")
                                         << 200 << QByteArray("POST /p hello") << false;
    QTest::newRow("chunked body, extension, trailer")
        << QByteArray("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
                      "0\r\nT: v\r\n\r\n")
        << 200 << QByteArray("POST /c hello world") << false;
    QTest::newRow("http/1.0 closes") << QByteArray("GET /old HTTP/1.0\r\n\r\n") << 200 << QByteArray("GET /old ")
                                     << true;
    QTest::newRow("http/1.0 keep-alive") << QByteArray("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << 200
                                         << QByteArray("GET /k ") << false;
    QTest::newRow("connection close") << QByteArray("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n") << 200
                                      << QByteArray("GET /c ") << true;
    QTest::newRow("no request line") << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray("Bad Request\n") << true;
    QTest::newRow("field without colon") << QByteArray("GET / HTTP/1.1\r\nNoColon\r\n\r\n") << 400
                                         << QByteArray("Bad Request\n") << true;
    QTest::newRow("bad content-length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n") << 400
                                        << QByteArray("Bad Request\n") << true;
    QTest::newRow("bad chunk size") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << 400
                                    << QByteArray("Bad Request\n") << true;
    QTest::newRow("body over the reader's limit") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n") << 413
                                                  << QByteArray("Payload Too Large\n") << true;
    QTest::newRow("http/2 on the wire") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505
                                        << QByteArray("HTTP Version Not Supported\n") << true;

    // Trailers are bounded like heads: a field over 64 KiB once made the parser throw and the
    // process abort.
    const QByteArray chunkedHello = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
    QTest::newRow("trailer field over 64 KiB") << chunkedHello + "X-Long: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n"
                                               << 431 << QByteArray("Request Header Fields Too Large\n") << true;
    QByteArray manyFields;
    for (int i = 0; manyFields.size() <= 17 * 1024; ++i)
        manyFields += "X-" + QByteArray::number(i) + ": 0123456789abcdef0123456789\r\n";
    QTest::newRow("trailer of many fields over the head cap")
        << chunkedHello + manyFields + "\r\n"
        << 431 << QByteArray("Request Header Fields Too Large\n") << true;
    QTest::newRow("trailer under the head cap") << chunkedHello + "X-Fits: " + QByteArray(15 * 1024, 'b') + "\r\n\r\n"
                                                << 200 << QByteArray("POST /c hello") << false;
    QTest::newRow("chunk line over the head cap") << "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x="
            + QByteArray(17 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n"
                                                  << 400 << QByteArray("Bad Request\n") << true;
}

void TestHttpServer::rawRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, closes);

    // split 0 sends the request whole; every other value cuts it there into two writes, with the
    // event loop run in between so that the server reads the pieces separately. Requests of many
    // KiB are cut at every byte of their first and last 300 (where their framing is) and every
    // 1021 bytes between, which keeps the number of connections reasonable.
    QList<qsizetype> splits;
    for (qsizetype split = 0; split < request.size(); ++split) {
        if (request.size() <= 4096 || split < 300 || split >= request.size() - 300 || split % 1021 == 0)
            splits.append(split);
    }
    for (const qsizetype split : splits) {
        Client client(m_server->port());
        QVERIFY(client.socket.state() == QAbstractSocket::ConnectedState);
        if (split == 0) {
            client.send(request);
        } else {
            client.send(request.left(split));
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
            client.send(request.mid(split));
        }
        const auto replies = client.replies(1);
        QVERIFY2(replies.size() == 1, qPrintable(QString("split at %1").arg(split)));
        QCOMPARE(replies[0].status, status);
        QCOMPARE(replies[0].body, body);
        if (status == 200) QCOMPARE(replies[0].header("content-type"), QByteArray("text/plain; charset=utf-8"));
        if (closes) {
            QVERIFY2(client.closed(), qPrintable(QString("split at %1").arg(split)));
        } else {
            // The connection serves a further request.
            client.received.clear();
            client.send("GET /again HTTP/1.1\r\n\r\n");
            const auto again = client.replies(1);
            QCOMPARE(again.size(), 1);
            QCOMPARE(again[0].body, QByteArray("GET /again "));
        }
    }
}

void TestHttpServer::keepAliveAndPipelining()
{
    // The first reply is the slowest; the later handlers run meanwhile, but replies keep their order.
    QStringList calls;
    qsizetype callsWhenSlowReplied = 0;
    m_server->setHandler([&](ExchangePtr exchange) {
        calls << QString::fromLatin1(exchange->head().target);
        if (exchange->head().target == "/slow") {
            QTimer::singleShot(100ms, exchange.get(), [exchange, &calls, &callsWhenSlowReplied] {
                callsWhenSlowReplied = calls.size();
                exchange->send("slow");
            });
        } else {
            echo(exchange);
        }
    });
    Client client(m_server->port());
    client.send("GET /first HTTP/1.1\r\n\r\n");
    QCOMPARE(client.replies(1).size(), 1);
    client.send("GET /slow HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyGET /c HTTP/1.1\r\n\r\n");
    const auto replies = client.replies(4);
    QCOMPARE(replies.size(), 4);
    QCOMPARE(replies[0].body, QByteArray("GET /first "));
    QCOMPARE(replies[1].body, QByteArray("slow"));
    QCOMPARE(replies[2].body, QByteArray("POST /b xy"));
    QCOMPARE(replies[3].body, QByteArray("GET /c "));
    QCOMPARE(callsWhenSlowReplied, 4);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void TestHttpServer::busyKeepAliveOutlivesHeadTimeout()
{
    // One request every 0.4 head time-outs, over three time-outs, on one connection: the idle time
    // starts again with every reply, however quickly each request was served.
    m_server->setHeadTimeout(500ms);
    Client client(m_server->port());
    for (int i = 0; i < 8; ++i) {
        client.received.clear();
        client.send("GET /" + QByteArray::number(i) + " HTTP/1.1\r\n\r\n");
        const auto replies = client.replies(1);
        QVERIFY2(replies.size() == 1, qPrintable(QString("request %1").arg(i)));
        QCOMPARE(replies[0].body, "GET /" + QByteArray::number(i) + " ");
        QTest::qWait(200);
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    }
    // Left idle, it is closed all the same.
    QVERIFY(client.closed(5000));
}

void TestHttpServer::headTooLarge()
{
    Client client(m_server->port());
    client.send("GET / HTTP/1.1\r\nX-Big: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n");
    const auto replies = client.replies(1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 431);
    QVERIFY(client.closed());

    // Just under the cap is served.
    Client fits(m_server->port());
    fits.send("GET / HTTP/1.1\r\nX-Big: " + QByteArray(15 * 1024, 'a') + "\r\n\r\n");
    QCOMPARE(fits.replies(1).value(0).status, 200);
}

void TestHttpServer::wholeBodyTooLarge_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::newRow("default cap") << kMaxWholeBody;
    QTest::newRow("control body cap") << kMaxControlBody;
}

void TestHttpServer::wholeBodyTooLarge()
{
    QFETCH(qsizetype, limit);
    m_server->setHandler([limit](ExchangePtr exchange) {
        [](ExchangePtr exchange, qsizetype limit) -> QCoro::Task<> {
            auto body = co_await exchange->readBody(limit);
            if (body) exchange->send(QByteArray::number(body->size()));
        }(std::move(exchange), limit);
    });

    // Announced by Content-Length: refused before a byte of body is sent.
    Client announced(m_server->port());
    announced.send("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(limit + 1) + "\r\n\r\n");
    QCOMPARE(announced.replies(1).value(0).status, 413);
    QVERIFY(announced.closed());

    // Exactly the cap is read.
    Client fits(m_server->port());
    fits.send("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(limit) + "\r\n\r\n" + QByteArray(limit, 'f'));
    QCOMPARE(fits.replies(1, 20000).value(0).body, QByteArray::number(limit));

    // A chunked body finds out while it arrives, without the rest being read: the client is cut
    // off long before it has sent four times the cap.
    Client chunked(m_server->port());
    chunked.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const QByteArray chunk = "4000\r\n" + QByteArray(0x4000, 'c') + "\r\n";
    qint64 sent = 0;
    QDeadlineTimer deadline(20000);
    while (chunked.socket.state() == QAbstractSocket::ConnectedState && sent < 4 * qint64(limit) + (1 << 20)
        && !deadline.hasExpired()) {
        if (chunked.socket.bytesToWrite() < 256 * 1024) {
            chunked.send(chunk);
            sent += chunk.size();
        }
        QTest::qWait(0);
        chunked.received += chunked.socket.readAll();
        if (!parseReplies(chunked.received).isEmpty()) break;
    }
    QCOMPARE(chunked.replies(1).value(0).status, 413);
    QVERIFY(chunked.closed());
}

void TestHttpServer::refusedBeforeBody_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("plainReply"); // a reply that does not ask to close, else sendError(403)
    QTest::addColumn<bool>("keepsConnection");
    // What a handler does to a stranger's upload to a guarded path: 403 before reading anything.
    const QByteArray announced = "POST /up HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n";
    const QByteArray chunked = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("403, 4 GiB announced") << announced << false << false;
    QTest::newRow("403, chunked without end") << chunked << false << false;
    QTest::newRow("plain reply, 4 GiB announced") << announced << true << false;
    QTest::newRow("plain reply, chunked without end") << chunked << true << false;
    // A small unread body is cheaper to skip than a new connection.
    QTest::newRow("plain reply, small body")
        << QByteArray("POST /up HTTP/1.1\r\nContent-Length: 1000\r\n\r\n") << true << true;
}

void TestHttpServer::refusedBeforeBody()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, plainReply);
    QFETCH(bool, keepsConnection);
    m_server->setHandler([plainReply](ExchangePtr exchange) {
        if (exchange->head().method != "POST") {
            echo(exchange);
        } else if (plainReply) {
            exchange->setStatus(404);
            exchange->send("no");
        } else {
            exchange->sendError(403);
        }
    });
    const qint64 before = residentBytes();
    Client client(m_server->port());
    if (keepsConnection) {
        client.send(head + QByteArray(1000, 'u') + "GET /next HTTP/1.1\r\n\r\n");
        const auto both = client.replies(2);
        QCOMPARE(both.size(), 2);
        QCOMPARE(both[0].status, 404);
        QCOMPARE(both[1].body, QByteArray("GET /next "));
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        return;
    }

    // The client sends body bytes as fast as the server takes them; the server answers, then
    // closes within its lingering close, long before the body could have arrived, holding little.
    client.send(head);
    const QByteArray piece
        = head.contains("chunked") ? "10000\r\n" + QByteArray(0x10000, 'u') + "\r\n" : QByteArray(0x10000, 'u');
    QDeadlineTimer deadline(10000);
    while (client.socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (client.socket.bytesToWrite() < 1024 * 1024) client.send(piece);
        QTest::qWait(0);
        client.received += client.socket.readAll();
    }
    const auto replies = client.replies(1);
    QCOMPARE(replies.value(0).status, plainReply ? 404 : 403);
    QCOMPARE(replies[0].header("connection"), QByteArray("close"));
    QVERIFY(!deadline.hasExpired());
    if (before > 0)
        QVERIFY2(residentBytes() - before < 64 * 1024 * 1024, qPrintable(QString::number(residentBytes() - before)));
}

void TestHttpServer::handlerFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("status");
    QTest::newRow("handler throws") << "handler" << 500;
    QTest::newRow("body reader throws") << "data" << 500;
    QTest::newRow("body end throws") << "end" << 500;
    QTest::newRow("coroutine throws after the body") << "coroutine" << 500;
    QTest::newRow("handler drops the request") << "drop" << 500;
    QTest::newRow("finished slot throws") << "finished" << 200;
}

void TestHttpServer::handlerFaults()
{
    // A defect in one request's handler ends that request (and its connection), never the process.
    QFETCH(QString, fault);
    QFETCH(int, status);
    m_server->setHandler([fault](ExchangePtr exchange) {
        if (exchange->head().method == "GET") {
            echo(exchange);
        } else if (fault == "handler") {
            throw std::runtime_error("handler");
        } else if (fault == "data") {
            exchange->streamBody([](QByteArrayView) -> bool { throw std::runtime_error("data"); }, [exchange](bool) {});
        } else if (fault == "end") {
            exchange->streamBody([](QByteArrayView) { return true; }, [](bool) { throw std::runtime_error("end"); });
        } else if (fault == "coroutine") {
            [](ExchangePtr exchange) -> QCoro::Task<> {
                auto body = co_await exchange->readBody(64);
                if (body) throw std::runtime_error("coroutine");
            }(exchange);
        } else if (fault == "drop") {
            // Neither replies nor keeps the exchange.
        } else if (fault == "finished") {
            QObject::connect(exchange.get(), &Exchange::finished, [] { throw std::runtime_error("finished"); });
            exchange->send("sent");
        }
    });
    Client client(m_server->port());
    client.send("POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    const auto replies = client.replies(1);
    QCOMPARE(replies.value(0).status, status);
    if (status == 500) QVERIFY(client.closed());

    Client after(m_server->port());
    after.send("GET /after HTTP/1.1\r\n\r\n");
    QCOMPARE(after.replies(1).value(0).body, QByteArray("GET /after "));
}

void TestHttpServer::unreadPipelinedReplies()
{
    // A client sends 16 MB of small pipelined requests, each answered with 2 KiB, and reads
    // nothing: were every reply made at once, they would take 1.7 GB.
    if (residentBytes() == 0) QSKIP("resident memory is not known on this system");
    constexpr int kReplySize = 2048;
    int handled = 0;
    m_server->setHandler([&](ExchangePtr exchange) {
        ++handled;
        exchange->send(QByteArray(kReplySize, 'r'));
    });
    const QByteArray request = "GET /p HTTP/1.1\r\n\r\n";
    const QByteArray requests = request.repeated(16 * 1024 * 1024 / request.size());
    const qint64 before = residentBytes();

    Client client(m_server->port(), 4096);
    client.send(requests);
    // Until the server stops taking requests: the client's unsent bytes no longer shrink.
    qint64 unsent = -1;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QTest::qWait(300);
        const qint64 now = client.socket.bytesToWrite();
        if (now == unsent) break;
        unsent = now;
    }
    const qint64 growth = residentBytes() - before;
    qInfo() << "requests handled while the client read nothing:" << handled << "memory growth:" << growth / 1024
            << "KiB";
    QVERIFY2(growth < 128 * 1024 * 1024, qPrintable(QString::number(growth)));
    QVERIFY(unsent > 0);
    QVERIFY(handled < requests.size() / request.size() / 4);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);

    // Once the client reads, replies flow again, well beyond what was held back.
    client.socket.setReadBufferSize(256 * 1024);
    const qint64 wanted = qint64(handled) * kReplySize + 32 * 1024 * 1024;
    qint64 got = 0;
    deadline.setRemainingTime(30000);
    while (got < wanted && !deadline.hasExpired()) {
        QTest::qWait(0);
        got += client.socket.readAll().size();
    }
    QVERIFY2(got >= wanted, qPrintable(QString("%1 of %2").arg(got).arg(wanted)));
}

// Connects from one loopback address and waits until the server has admitted or refused it.
std::unique_ptr<Client> connectFrom(Server &server, const char *from)
{
    const qint64 seen = server.connectionCount() + server.refusedConnectionCount();
    auto client = std::make_unique<Client>(server.port(), 0, QHostAddress(QString::fromLatin1(from)));
    QDeadlineTimer deadline(5000);
    while (server.connectionCount() + server.refusedConnectionCount() == seen && !deadline.hasExpired())
        QTest::qWait(1);
    return client;
}

bool serves(Client &client, const QByteArray &target = "/c")
{
    client.received.clear();
    client.send("GET " + target + " HTTP/1.1\r\n\r\n");
    return client.replies(1, 3000).value(0).body == "GET " + target + " ";
}

void TestHttpServer::connectionsPerAddress()
{
    m_server->setConnectionLimits({.perAddress = 3, .strangers = 100, .perPriorityAddress = 10, .total = 200});
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(connectFrom(*m_server, "127.0.0.2"));
    QCOMPARE(m_server->connectionCount(QHostAddress("127.0.0.2")), 3);
    QCOMPARE(m_server->refusedConnectionCount(), 0);

    // The fourth from the same address is closed at once, without a reply.
    auto refused = connectFrom(*m_server, "127.0.0.2");
    QCOMPARE(m_server->refusedConnectionCount(), 1);
    QVERIFY(refused->closed());
    QVERIFY(refused->received.isEmpty());

    // Another address is served, and so are the three held.
    auto other = connectFrom(*m_server, "127.0.0.3");
    QVERIFY(serves(*other));
    for (auto &client : held)
        QVERIFY(serves(*client));

    // A closed connection makes room again.
    held.front()->socket.abort();
    QTRY_COMPARE(m_server->connectionCount(QHostAddress("127.0.0.2")), 2);
    auto again = connectFrom(*m_server, "127.0.0.2");
    QVERIFY(serves(*again));
    QCOMPARE(m_server->refusedConnectionCount(), 1);
}

void TestHttpServer::strangerBudgetLeavesRoomForPriority()
{
    m_server->setConnectionLimits({.perAddress = 2, .strangers = 4, .perPriorityAddress = 5, .total = 8});
    int asked = 0;
    m_server->setPriorityCheck([&](const QHostAddress &address) {
        ++asked;
        return address == QHostAddress("127.0.0.9");
    });
    std::vector<std::unique_ptr<Client>> strangers;
    for (const char *from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
        strangers.push_back(connectFrom(*m_server, from));
    QCOMPARE(m_server->connectionCount(), 4);

    // The strangers' budget is used up: a fresh stranger address is refused...
    auto refused = connectFrom(*m_server, "127.0.0.4");
    QVERIFY(refused->closed());
    QCOMPARE(m_server->refusedConnectionCount(), 1);

    // ...while the preferred address gets its own room, beyond a stranger's per-address cap.
    std::vector<std::unique_ptr<Client>> members;
    for (int i = 0; i < 4; ++i) {
        members.push_back(connectFrom(*m_server, "127.0.0.9"));
        QVERIFY(serves(*members.back()));
    }
    QCOMPARE(m_server->refusedConnectionCount(), 1);
    // The hard ceiling holds for everyone.
    auto overCeiling = connectFrom(*m_server, "127.0.0.9");
    QVERIFY(overCeiling->closed());
    QCOMPARE(m_server->refusedConnectionCount(), 2);
    QCOMPARE(asked, 10);
    for (auto &client : strangers)
        QVERIFY(serves(*client));
}

void TestHttpServer::defaultPerAddressCap()
{
    QCOMPARE(m_server->connectionLimits().perAddress, 32);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 32; ++i)
        held.push_back(connectFrom(*m_server, "127.0.0.2"));
    QCOMPARE(m_server->connectionCount(QHostAddress("127.0.0.2")), 32);
    auto refused = connectFrom(*m_server, "127.0.0.2");
    QVERIFY(refused->closed());
    QCOMPARE(m_server->refusedConnectionCount(), 1);
    QVERIFY(serves(*held.back()));
    auto other = connectFrom(*m_server, "127.0.0.3");
    QVERIFY(serves(*other));
}

void TestHttpServer::openFileLimit()
{
    QVERIFY(raiseOpenFileLimit());
#ifdef Q_OS_LINUX
    rlimit limit {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(limit.rlim_cur, limit.rlim_max);
#endif
}

void TestHttpServer::timeouts()
{
    m_server->setHeadTimeout(150ms);
    m_server->setBodyStallTimeout(150ms);
    bool bodyComplete = true;
    bool bodyEnded = false;
    m_server->setHandler([&](ExchangePtr exchange) {
        if (exchange->head().target == "/upload") {
            exchange->streamBody([](QByteArrayView) { return true; },
                [&, exchange](bool complete) {
                    bodyEnded = true;
                    bodyComplete = complete;
                });
        } else {
            echo(exchange);
        }
    });

    Client partialHead(m_server->port());
    partialHead.send("GET / HTTP/1.1\r\nHost:");
    Client idleAfterReply(m_server->port());
    idleAfterReply.send("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(idleAfterReply.replies(1).size(), 1);
    Client stalledBody(m_server->port());
    stalledBody.send("POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(partialHead.closed(3000));
    QVERIFY(idleAfterReply.closed(3000));
    QVERIFY(stalledBody.closed(3000));
    QVERIFY(elapsed.elapsed() >= 100);
    QVERIFY(bodyEnded);
    QVERIFY(!bodyComplete);
}

void TestHttpServer::streamedUpload()
{
    // Several MiB in uneven writes, plain and chunked: every byte arrives once, in order, in
    // pieces no larger than the connection's read buffer.
    qsizetype largest = 0;
    int pieces = 0;
    m_server->setHandler([&](ExchangePtr exchange) {
        auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
        exchange->streamBody(
            [&, hash](QByteArrayView piece) {
                largest = qMax(largest, piece.size());
                ++pieces;
                hash->addData(piece);
                return true;
            },
            [exchange, hash](bool complete) { exchange->send(complete ? hash->result().toHex() : "incomplete"); });
    });
    const QByteArray data = pattern(6 * 1024 * 1024 + 123);

    Client plain(m_server->port());
    plain.send("POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(data.size()) + "\r\n\r\n");
    for (qsizetype at = 0; at < data.size(); at += 300000)
        plain.send(data.mid(at, 300000));
    const auto reply = plain.replies(1, 20000);
    QCOMPARE(reply.value(0).body, sha(data));
    QVERIFY(largest <= kReadBuffer);
    QVERIFY(pieces > 1);

    Client chunked(m_server->port());
    chunked.send("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (qsizetype at = 0; at < data.size(); at += 700001) {
        const QByteArray chunk = data.mid(at, 700001);
        chunked.send(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
    }
    chunked.send("0\r\n\r\n");
    QCOMPARE(chunked.replies(1, 20000).value(0).body, sha(data));
}

void TestHttpServer::expectContinue()
{
    Client client(m_server->port());
    client.send("POST /e HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto replies = client.replies(1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 100);
    client.send("body");
    replies = client.replies(2);
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies[1].status, 200);
    QCOMPARE(replies[1].body, QByteArray("POST /e body"));

    // Refused before the body is read: no 100, and the connection closes since the client's body
    // may or may not follow.
    Client refused(m_server->port());
    refused.send("POST /e HTTP/1.1\r\nContent-Length: 65\r\nExpect: 100-continue\r\n\r\n");
    replies = refused.replies(1);
    QCOMPARE(replies.value(0).status, 413);
    QVERIFY(refused.closed());
}

void TestHttpServer::fileReplyWithBackPressure()
{
    constexpr qint64 kSize = 64 * 1024 * 1024;
    QPointer<PatternDevice> file;
    m_server->setHandler([&](ExchangePtr exchange) {
        if (exchange->head().target == "/big") {
            auto device = std::make_unique<PatternDevice>(kSize);
            file = device.get();
            exchange->sendFile(std::move(device), kSize);
        } else {
            echo(exchange);
        }
    });
    // A client that reads slowly: the server reads the file only as far as the socket drains.
    Client big(m_server->port(), 64 * 1024);
    big.send("GET /big HTTP/1.1\r\n\r\n");
    QTest::qWait(200);
    QVERIFY(file);
    QVERIFY2(file->pos() < 24 * 1024 * 1024, qPrintable(QString::number(file->pos())));
    QVERIFY(file->largestRead <= kFilePiece);

    // Meanwhile another connection is answered.
    Client other(m_server->port());
    other.send("GET /small HTTP/1.1\r\n\r\n");
    QCOMPARE(other.replies(1).value(0).body, QByteArray("GET /small "));

    // Drain the big reply, hashing as it comes so the test holds little more than the reply.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray head;
    qint64 bodyBytes = 0;
    QDeadlineTimer deadline(30000);
    big.socket.setReadBufferSize(0);
    while (bodyBytes < kSize && !deadline.hasExpired()) {
        QTest::qWait(1);
        QByteArray got = big.socket.readAll();
        if (head.isEmpty() || !head.endsWith("\r\n\r\n")) {
            const qsizetype end = (head + got).indexOf("\r\n\r\n");
            if (end < 0) {
                head += got;
                continue;
            }
            const QByteArray all = head + got;
            head = all.left(end + 4);
            got = all.mid(end + 4);
        }
        hash.addData(got);
        bodyBytes += got.size();
    }
    QVERIFY(head.startsWith("HTTP/1.1 200 "));
    QVERIFY(head.contains("Content-Length: " + QByteArray::number(kSize) + "\r\n"));
    QCOMPARE(bodyBytes, kSize);
    QCOMPARE(hash.result().toHex(), sha(pattern(kSize)));
}

void TestHttpServer::fileOnDisk_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("first"); // -1: the whole file, 200
    QTest::addColumn<qint64>("length");
    constexpr qint64 kMiB = 1024 * 1024;
    // Larger than the socket buffers of loopback, so the kernel takes the body in many partial
    // writes while the client reads slowly.
    QTest::newRow("whole file") << 24 * kMiB << qint64(-1) << 24 * kMiB;
    QTest::newRow("range inside") << 24 * kMiB << 5 * kMiB + 3 << 7 * kMiB + 5;
    QTest::newRow("range to the end") << 24 * kMiB << 20 * kMiB + 1 << 4 * kMiB - 1;
    QTest::newRow("one byte at the end") << 24 * kMiB << 24 * kMiB - 1 << qint64(1);
    QTest::newRow("small file") << qint64(10 * 1024) << qint64(-1) << qint64(10 * 1024);
    QTest::newRow("at the bulk size") << kZeroCopyMinimum << qint64(-1) << kZeroCopyMinimum;
    QTest::newRow("empty file") << qint64(0) << qint64(-1) << qint64(0);
}

// File replies from disk: exact bytes for whole files and ranges, in order between pipelined
// replies, with a client that reads slowly. The reply before is large, so most of it still sits
// in the socket's own buffer when the file's head is written behind it.
void TestHttpServer::fileOnDisk()
{
    QFETCH(qint64, size);
    QFETCH(qint64, first);
    QFETCH(qint64, length);
    QTemporaryDir dir;
    const QString path = patternFile(dir, "file.bin", size);
    QVERIFY(!path.isEmpty());
    auto readByUs = std::make_shared<qint64>(0);
    const QByteArray before(8 * 1024 * 1024, 'b');
    m_server->setHandler([&](ExchangePtr exchange) {
        if (exchange->head().target == "/before") {
            exchange->send(before);
            return;
        }
        if (exchange->head().target != "/file") {
            echo(exchange);
            return;
        }
        auto file = std::make_unique<CountingFile>(path, readByUs);
        if (!file->open(QIODevice::ReadOnly) || (first >= 0 && !file->seek(first))) {
            exchange->sendError(500);
            return;
        }
        exchange->setStatus(first >= 0 ? 206 : 200);
        exchange->sendFile(std::move(file), length);
    });
    Client client(m_server->port(), 64 * 1024);
    client.send("GET /before HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    const QList<Reply> replies = client.replies(3, 30000);
    QCOMPARE(replies.size(), 3);
    QVERIFY(replies[0].body == before);
    QCOMPARE(replies[1].status, first >= 0 ? 206 : 200);
    QCOMPARE(replies[1].header("content-length"), QByteArray::number(length));
    QCOMPARE(replies[1].body.size(), length);
    const QByteArray whole = pattern(size);
    QVERIFY(replies[1].body == whole.mid(qMax<qint64>(first, 0), length));
    QCOMPARE(replies[2].body, QByteArray("GET /after "));
#ifdef Q_OS_LINUX
    // A bulk body goes from the page cache to the socket without passing through us.
    if (length >= kZeroCopyMinimum)
        QCOMPARE(*readByUs, 0);
    else
        QCOMPARE(*readByUs, length);
#endif
}

void TestHttpServer::fileOnDiskToAPeerThatStopsReading()
{
    constexpr qint64 kSize = 512 * 1024 * 1024;
    QTemporaryDir dir;
    {
        // Sparse: the test holds no such file on disk, while its pages read as zeros.
        QFile file(dir.filePath("big.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(kSize));
    }
    m_server->setHandler([&](ExchangePtr exchange) {
        if (exchange->head().target != "/big") {
            echo(exchange);
            return;
        }
        exchange->sendFile(std::make_unique<QFile>(dir.filePath("big.bin")), kSize);
    });
    const qint64 before = residentBytes();
    Client stalled(m_server->port(), 64 * 1024);
    stalled.send("GET /big HTTP/1.1\r\n\r\n");
    // The client takes its first 64 KiB and no more; the server is left with a full socket.
    QTest::qWait(500);

    // Meanwhile the server answers others, and holds no more than the socket's buffers.
    Client other(m_server->port());
    other.send("GET /meanwhile HTTP/1.1\r\n\r\n");
    QCOMPARE(other.replies(1).value(0).body, QByteArray("GET /meanwhile "));
    if (before > 0)
        QVERIFY2(residentBytes() - before < 32 * 1024 * 1024, qPrintable(QString::number(residentBytes() - before)));

    // Once it reads again, the rest comes: the whole length, all of it the file's zeros.
    const DrainedReply reply = drain(stalled.socket, kSize);
    QVERIFY(reply.head.startsWith("HTTP/1.1 200 "));
    QCOMPARE(reply.bodyBytes, kSize);
    QCryptographicHash zeros(QCryptographicHash::Sha256);
    const QByteArray block(1024 * 1024, '\0');
    for (qint64 i = 0; i < kSize / block.size(); ++i)
        zeros.addData(block);
    QCOMPARE(reply.hash, zeros.result().toHex());
}

// A file cut short while it is sent ends the connection: the peer sees a body shorter than the
// length it was promised, never one padded to it or mixed with other bytes.
void TestHttpServer::fileShrinksWhileSent()
{
    constexpr qint64 kSize = 64 * 1024 * 1024;
    constexpr qint64 kCut = 1024 * 1024;
    QTemporaryDir dir;
    const QString path = patternFile(dir, "shrinking.bin", kSize);
    QVERIFY(!path.isEmpty());
    ExchangePtr held;
    m_server->setHandler([&](ExchangePtr exchange) {
        held = exchange;
        exchange->sendFile(std::make_unique<QFile>(path), kSize);
    });
    Client client(m_server->port(), 64 * 1024);
    client.send("GET /shrinking HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitFor([&] { return client.received.contains("\r\n\r\n"); }, 5000));
    QVERIFY(QFile::resize(path, kCut));
    client.socket.setReadBufferSize(0);

    QByteArray all = client.received;
    const DrainedReply rest = drain(client.socket, kSize, kSize);
    const qsizetype headEnd = all.indexOf("\r\n\r\n") + 4;
    const QByteArray body = all.mid(headEnd) + rest.body;
    QVERIFY(all.left(headEnd).contains("Content-Length: " + QByteArray::number(kSize) + "\r\n"));
    QVERIFY(client.closed());
    QVERIFY2(body.size() < kSize, qPrintable(QString::number(body.size())));
    QVERIFY(body == pattern(body.size()));
    QTRY_VERIFY(held->isAborted());
}

void TestHttpServer::disconnectMidReply()
{
    ExchangePtr held;
    m_server->setHandler([&](ExchangePtr exchange) {
        held = exchange;
        exchange->sendFile(std::make_unique<PatternDevice>(256 * 1024 * 1024), 256 * 1024 * 1024);
    });
    {
        Client client(m_server->port(), 64 * 1024);
        client.send("GET /big HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(held);
        QTest::qWait(50);
        client.socket.abort();
    }
    QTRY_VERIFY(held->isAborted());
    QVERIFY(!held->isFinished());
    held->send("dropped"); // a late reply on an aborted exchange is harmless
    QTRY_COMPARE(m_server->connectionCount(), 0);

    m_server->setHandler([](ExchangePtr exchange) { echo(std::move(exchange)); });
    Client after(m_server->port());
    after.send("GET /after HTTP/1.1\r\n\r\n");
    QCOMPARE(after.replies(1).value(0).status, 200);
}

void TestHttpServer::secondListenFails()
{
    Server second;
    QString error;
    QVERIFY(!second.listen(QHostAddress::LocalHost, m_server->port(), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(m_server->isListening());
}

void TestHttpServer::curlClient()
{
    const QString curl = QStandardPaths::findExecutable("curl");
    if (curl.isEmpty()) QSKIP("curl is not installed");
    m_server->setHandler([](ExchangePtr exchange) {
        [](ExchangePtr exchange) -> QCoro::Task<> {
            auto body = co_await exchange->readBody();
            if (body) exchange->send(exchange->head().method + ' ' + sha(*body));
        }(std::move(exchange));
    });
    QTemporaryDir dir;
    const QByteArray data = pattern(3 * 1024 * 1024 + 5);
    QFile file(dir.filePath("body"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    const QString url = QString("http://127.0.0.1:%1/c").arg(m_server->port());

    auto run = [&](const QStringList &args) {
        QProcess process;
        process.start(curl, QStringList {"-s", "--max-time", "20", "--noproxy", "*"} + args + QStringList {url});
        [&] { QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 25000); }();
        return process.readAllStandardOutput();
    };
    QCOMPARE(run({}), "GET " + sha(""));
    // curl sends a body of this size with "Expect: 100-continue".
    QCOMPARE(run({"--data-binary", "@" + file.fileName()}), "POST " + sha(data));
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "test_http_server.moc"
