// Our HTTP client: the reply reader fed a reply in every split (whole, capped, malformed, cut
// short, with bytes beyond it), and a fetch against our own server, plain and over TLS: the
// certificate decided before a byte is sent, each way a request can fail told apart, and the
// connection leaving from the address asked for.
#include "http/client.h"
#include "http/server.h"
#include "http/tls_context.h"
#include "core/peer/identity.h"

#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace vantrel;
using namespace vantrel::http;
using namespace std::chrono_literals;

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

QSslConfiguration configurationOf(const DeviceIdentity &identity)
{
    QSslConfiguration configuration;
    configuration.setLocalCertificate(identity.certificate());
    configuration.setPrivateKey(identity.privateKey());
    return configuration;
}

struct Read
{
    ReplyReader::State state;
    int status = 0;
    QByteArray body;
    qsizetype taken = 0;
    ReplyReader::Fault fault = ReplyReader::Fault::None;
};

// Feeds `reply` in pieces of `step` bytes (then the end of input when `closed`).
Read readAll(const QByteArray &reply, qsizetype step, bool closed, ReplyCaps caps, bool toHead = false)
{
    ReplyReader reader(caps, toHead);
    Read read;
    for (qsizetype at = 0; at < reply.size(); at += step) {
        const qsizetype n = std::min(step, reply.size() - at);
        read.taken += reader.feed(reply.constData() + at, n);
        if (reader.state() == ReplyReader::State::Done || reader.state() == ReplyReader::State::Failed) break;
    }
    if (closed) reader.endOfInput();
    read.state = reader.state();
    read.status = reader.status();
    read.body = reader.takeBody();
    read.fault = reader.fault();
    return read;
}

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_server = DeviceIdentity::loadOrCreate(m_folder.filePath(QStringLiteral("server")));
        m_client = DeviceIdentity::loadOrCreate(m_folder.filePath(QStringLiteral("client")));
        QVERIFY(!m_server.isNull() && !m_client.isNull());
    }

    // Every split of every reply gives the same outcome: the reader never depends on how the
    // bytes arrive.
    void readerInEverySplit_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<qint64>("bodyCap");
        QTest::addColumn<bool>("toHead");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QByteArray>("body");
        using S = ReplyReader::State;
        using F = ReplyReader::Fault;
        const auto row = [](const char *name, QByteArray reply, bool closed, qint64 cap, bool toHead, S state, F fault,
                             QByteArray body) {
            QTest::newRow(name) << reply << closed << cap << toHead << int(state) << int(fault) << body;
        };
        row("length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 64, false, S::Done, F::None, "hello");
        row("chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", false,
            64, false, S::Done, F::None, "hello");
        row("to the close", "HTTP/1.1 200 OK\r\n\r\nhello", true, 64, false, S::Done, F::None, "hello");
        row("no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 64, false, S::Done, F::None, "");
        row("HEAD announcing a large body", "HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n", false, 64, true,
            S::Done, F::None, "");
        row("length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, 64, false, S::Failed,
            F::BodyTooLarge, "");
        row("chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + QByteArray(64, 'x')
                + "\r\n1\r\nx\r\n0\r\n\r\n",
            false, 64, false, S::Failed, F::BodyTooLarge, "");
        row("to the close over the cap", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'x'), true, 64, false, S::Failed,
            F::BodyTooLarge, "");
        row("not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 64, false, S::Failed, F::Malformed, "");
        row("two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, 64, false,
            S::Failed, F::Malformed, "");
        row("cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, 64, false, S::Failed,
            F::CutShort, "");
        row("cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 64, false,
            S::Failed, F::CutShort, "");
        row("closed before a reply", "HTTP/1.1 200", true, 64, false, S::Failed, F::CutShort, "");
        row("head over its cap", "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(300, 'a') + "\r\n\r\n", false, 64, false,
            S::Failed, F::HeadTooLarge, "");
    }
    void readerInEverySplit()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, closed);
        QFETCH(qint64, bodyCap);
        QFETCH(bool, toHead);
        QFETCH(int, state);
        QFETCH(int, fault);
        QFETCH(QByteArray, body);
        for (qsizetype step = 1; step <= reply.size(); ++step) {
            const Read read = readAll(reply, step, closed, {256, bodyCap}, toHead);
            QVERIFY2(int(read.state) == state && int(read.fault) == fault,
                qPrintable(QStringLiteral("in pieces of %1: state %2, fault %3")
                               .arg(step)
                               .arg(int(read.state))
                               .arg(int(read.fault))));
            QCOMPARE(read.body, body);
        }
    }

    // Bytes after a whole reply are not taken: they are not part of it, and the caller judges
    // them (a peer that sends more than its length announced).
    void readerLeavesWhatFollowsTheReply()
    {
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
        const Read read = readAll(reply, reply.size(), false, {});
        QCOMPARE(int(read.state), int(ReplyReader::State::Done));
        QCOMPARE(read.body, QByteArray("ok"));
        QCOMPARE(read.taken, reply.indexOf("okHTTP") + 2);
    }

    // A body of known length may be read past the parser; the reader still knows when it ends,
    // and a sink that refuses stops the reply.
    void readerDirectRestAndSink()
    {
        ReplyReader reader;
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nLast-Modified: x\r\n\r\n0123";
        reader.feed(head);
        QCOMPARE(reader.status(), 200);
        QCOMPARE(reader.field("last-modified"), QByteArray("x"));
        QCOMPARE(reader.directRest(), std::optional<quint64>(6));
        reader.tookDirectly(4);
        QCOMPARE(int(reader.state()), int(ReplyReader::State::Body));
        reader.endOfInput();
        QCOMPARE(int(reader.fault()), int(ReplyReader::Fault::CutShort));

        ReplyReader refusing;
        QByteArray seen;
        refusing.setSink([&seen](const char *data, std::size_t size) {
            seen.append(data, qsizetype(size));
            return seen.size() < 3;
        });
        refusing.feed(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"));
        QCOMPARE(int(refusing.fault()), int(ReplyReader::Fault::SinkRefused));
    }

    // A fetch over TLS reaches the server only once the certificate was accepted; a refused one
    // sends nothing. Each failure is told apart by its end.
    void fetchEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("requestsSeen");
        using E = FetchResult::End;
        QTest::newRow("plain") << "plain" << int(E::Reply) << 1;
        QTest::newRow("tls, accepted") << "tls" << int(E::Reply) << 1;
        QTest::newRow("tls, another certificate") << "wrong peer" << int(E::WrongPeer) << 0;
        QTest::newRow("closed port") << "refused" << int(E::Refused) << 0;
        QTest::newRow("silent server") << "silent" << int(E::TimedOut) << 0;
        QTest::newRow("reply over the cap") << "large" << int(E::TooLarge) << 1;
        QTest::newRow("secure without keys") << "no keys" << int(E::Broken) << 0;
    }
    void fetchEnds()
    {
        QFETCH(QString, how);
        QFETCH(int, end);
        QFETCH(int, requestsSeen);
        Server server;
        QVERIFY(server.listen(kLoopback, 0));
        QVERIFY(server.listenSecure(kLoopback, 0, configurationOf(m_server)));
        int seen = 0;
        QByteArray digestSeen;
        server.setHandler([&](ExchangePtr exchange) {
            ++seen;
            digestSeen = exchange->head().peerCertificateDigest;
            exchange->send(how == "large" ? QByteArray(100, 'x') : QByteArray("{\"success\":true}"));
        });
        QTcpServer silent; // accepts in the kernel, never answers
        QVERIFY(silent.listen(kLoopback, 0));
        silent.pauseAccepting();

        FetchRequest request;
        request.to.address = kLoopback;
        request.to.port = server.port();
        request.timeLimit = 1500ms;
        request.caps = {1024, 64};
        const auto clientContext = TlsContext::make(configurationOf(m_client), TlsContext::Side::Client);
        if (how == "tls" || how == "wrong peer" || how == "no keys") {
            request.to.secure = true;
            request.to.tls = how == "no keys" ? nullptr : clientContext;
            request.to.port = server.securePort();
            const QByteArray serverDigest = m_server.certificate().digest(QCryptographicHash::Sha256);
            request.to.acceptPeer = [serverDigest, how](const QByteArray &digest) {
                return how == "tls" && digest == serverDigest;
            };
        } else if (how == "refused") {
            QTcpServer closed;
            QVERIFY(closed.listen(kLoopback, 0));
            request.to.port = closed.serverPort();
        } else if (how == "silent") {
            request.to.port = silent.serverPort();
        }
        Fetch *fetch = Fetch::start(request, this);
        QSignalSpy finished(fetch, &Fetch::finished);
        QVERIFY(finished.wait(5000));
        const FetchResult &result = fetch->result();
        QVERIFY2(int(result.end) == end, qPrintable(result.description));
        QCOMPARE(seen, requestsSeen);
        if (how == "tls") {
            QVERIFY(result.encrypted);
            QCOMPARE(digestSeen, m_client.certificate().digest(QCryptographicHash::Sha256));
            QCOMPARE(result.body, QByteArray("{\"success\":true}"));
        }
        if (how == "large") QVERIFY2(result.description.contains("larger than"), qPrintable(result.description));
        delete fetch;
    }

    // A connection leaves from the address asked for, over plain TCP and TLS alike; an address
    // this machine does not have is passed over rather than failing the request.
    void fetchLeavesFromTheAddressAsked_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("seenFrom");
        QTest::newRow("plain") << false << "127.0.0.7" << "127.0.0.7";
        QTest::newRow("tls") << true << "127.0.0.8" << "127.0.0.8";
        QTest::newRow("plain, an address not ours") << false << "192.0.2.1" << "127.0.0.1";
        QTest::newRow("tls, an address not ours") << true << "192.0.2.1" << "127.0.0.1";
    }
    void fetchLeavesFromTheAddressAsked()
    {
        QFETCH(bool, secure);
        QFETCH(QString, from);
        QFETCH(QString, seenFrom);
        Server server;
        QVERIFY(server.listen(kLoopback, 0));
        QVERIFY(server.listenSecure(kLoopback, 0, configurationOf(m_server)));
        QHostAddress remote;
        server.setHandler([&](ExchangePtr exchange) {
            remote = exchange->head().remoteAddress;
            exchange->send("{}");
        });
        FetchRequest request;
        request.to.address = kLoopback;
        request.to.port = secure ? server.securePort() : server.port();
        request.to.from = QHostAddress(from);
        if (secure) {
            request.to.secure = true;
            request.to.tls = TlsContext::make(configurationOf(m_client), TlsContext::Side::Client);
        }
        Fetch *fetch = Fetch::start(request, this);
        QSignalSpy finished(fetch, &Fetch::finished);
        QVERIFY(finished.wait(5000));
        QVERIFY2(fetch->result().ok(), qPrintable(fetch->result().description));
        QCOMPARE(remote, QHostAddress(seenFrom));
        delete fetch;
    }

    // Cancelling ends a fetch at once, and finished() still comes from the event loop.
    void fetchCancelled()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(kLoopback, 0));
        FetchRequest request;
        request.to.address = kLoopback;
        request.to.port = silent.serverPort();
        Fetch *fetch = Fetch::start(request, this);
        QSignalSpy finished(fetch, &Fetch::finished);
        fetch->cancel();
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(1000));
        QCOMPARE(int(fetch->result().end), int(FetchResult::End::Cancelled));
        delete fetch;
    }

private:
    QTemporaryDir m_folder;
    DeviceIdentity m_server;
    DeviceIdentity m_client;
};

QTEST_MAIN(TestHttpClient)
#include "test_http_client.moc"
