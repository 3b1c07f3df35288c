// The server layer against real sockets on 127.0.0.1: raw requests, fed whole and split at every
// byte, limits and time-outs, streaming in both directions, and curl as a foreign client.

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
    explicit Client(quint16 port, qint64 readBuffer = 0)
    {
        if (readBuffer > 0) socket.setReadBufferSize(readBuffer);
        socket.connectToHost(QHostAddress::LocalHost, port);
        waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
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
    void headTooLarge();
    void wholeBodyTooLarge();
    void timeouts();
    void streamedUpload();
    void expectContinue();
    void fileReplyWithBackPressure();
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
}

void TestHttpServer::rawRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, closes);

    // split 0 sends the request whole; every other value cuts it there into two writes, with the
    // event loop run in between so that the server reads the pieces separately.
    for (qsizetype split = 0; split < request.size(); ++split) {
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

void TestHttpServer::wholeBodyTooLarge()
{
    // The default cap, announced by Content-Length: refused before a byte of body is sent.
    m_server->setHandler([](ExchangePtr exchange) {
        [](ExchangePtr exchange) -> QCoro::Task<> {
            auto body = co_await exchange->readBody();
            if (body) exchange->send(QByteArray::number(body->size()));
        }(std::move(exchange));
    });
    Client announced(m_server->port());
    announced.send("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(16 * 1024 * 1024 + 1) + "\r\n\r\n");
    QCOMPARE(announced.replies(1).value(0).status, 413);
    QVERIFY(announced.closed());

    // A chunked body finds out while it arrives.
    m_server->setHandler([](ExchangePtr exchange) { echo(std::move(exchange)); });
    Client chunked(m_server->port());
    QByteArray request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 10; ++i)
        request += "a\r\n0123456789\r\n";
    chunked.send(request + "0\r\n\r\n");
    QCOMPARE(chunked.replies(1).value(0).status, 413);
    QVERIFY(chunked.closed());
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
