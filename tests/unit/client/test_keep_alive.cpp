// Downloads from one peer share one connection: reuse, a peer that closes or refuses a kept
// connection, a reply that lies about its length, cancelling on a kept connection, and the
// address connections leave from.

#include "core/transfer/download.h"
#include "../test_limits.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/transfer/transfer_cancel.h"
#include "fake_peer.h"

#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace vantrel;

namespace {

constexpr const char *kPeer = "127.0.0.201";

using vantrel::test::FakePeer;
using vantrel::test::FakeRequest;

// The fake peer on kPeer:5051 serves any number of requests per connection; these are its answers.
// A reply, the connection left open for the next request.
FakePeer::Answer kept(const QByteArray &bytes)
{
    return {FakePeer::Step::write(bytes)};
}
// No reply: the connection closes instead.
FakePeer::Answer dropped()
{
    return {FakePeer::Step::close()};
}

QByteArray reply(const QByteArray &body, const QByteArray &extra = {}, const QByteArray &version = "1.1")
{
    return "HTTP/" + version + " 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nLast-Modified: Wed, 23 Dec 2026 10:00:00 GMT\r\n" + extra + "\r\n" + body;
}

QByteArray bodyFor(const QByteArray &path)
{
    return "contents of " + path + '\n';
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestKeepAlive : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DownloadLimits m_saved;

    DownloadOutcome get(const QByteArray &path, DownloadControl control = {})
    {
        control.logFailures = false;
        const QString target = m_dir.filePath(QString::fromLatin1(path.mid(1)));
        QFile::remove(target);
        return QCoro::waitFor(download(QStringLiteral("http://%1:5051%2").arg(kPeer, QString::fromLatin1(path)), {},
            target, true, std::move(control)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_saved = downloadLimits();
    }

    void init() { closeKeptConnections(); }

    void cleanup()
    {
        closeKeptConnections();
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = m_saved; });
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(30000); });
    }

    // Consecutive downloads share a connection unless the peer's reply ends reuse.
    void reuse_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<int>("connections");
        QTest::newRow("kept open") << QByteArray() << QByteArray("1.1") << 1;
        QTest::newRow("Connection: close") << QByteArray("Connection: close\r\n") << QByteArray("1.1") << 4;
        QTest::newRow("HTTP/1.0") << QByteArray() << QByteArray("1.0") << 4;
        QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("Connection: keep-alive\r\n") << QByteArray("1.0") << 1;
    }
    void reuse()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QByteArray, version);
        QFETCH(int, connections);
        // The peer keeps serving on a connection whatever it announced: only the client's
        // reading of the reply decides whether it comes back.
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path;
            return kept(reply(bodyFor(path), extra, version));
        });
        QVERIFY(peer.isListening());
        for (const QByteArray path : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) {
            const DownloadOutcome outcome = get(path);
            QCOMPARE(outcome.kind, DownloadOutcome::Saved);
            QCOMPARE(readAll(outcome.file), bodyFor(path));
        }
        QCOMPARE(peer.connections, connections);
        QCOMPARE(peer.requests.size(), 4);
        for (const FakeRequest &request : std::as_const(peer.requests))
            QVERIFY2(!request.head.toLower().contains("connection: close"), request.head.constData());
    }

    // A kept connection the peer closed is not a failure of the next download: it goes out on a
    // new connection, whether the client saw the close while idle or only after its request.
    void peerClosesKeptConnection_data()
    {
        QTest::addColumn<bool>("whileIdle");
        QTest::newRow("closed while idle") << true;
        QTest::newRow("closed on the next request") << false;
    }
    void peerClosesKeptConnection()
    {
        QFETCH(bool, whileIdle);
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path;
            return request.reused && !whileIdle ? dropped() : kept(reply(bodyFor(path)));
        });
        QVERIFY(peer.isListening());
        QCOMPARE(get("/one.txt").kind, DownloadOutcome::Saved);
        if (whileIdle) {
            peer.closeAll();
            QTRY_COMPARE(peer.open(), 0);
        }
        const DownloadOutcome second = get("/two.txt");
        QCOMPARE(second.kind, DownloadOutcome::Saved);
        QCOMPARE(readAll(second.file), bodyFor("/two.txt"));
        QCOMPARE(peer.connections, 2);
    }

    // A peer that drops every request on every connection is still a failure, after one retry.
    void peerDropsEveryRequest()
    {
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path;
            return path != "/first.txt" ? dropped() : kept(reply(bodyFor(path)));
        });
        QVERIFY(peer.isListening());
        QCOMPARE(get("/first.txt").kind, DownloadOutcome::Saved);
        const DownloadOutcome outcome = get("/next.txt");
        QCOMPARE(outcome.kind, DownloadOutcome::Failed);
        QVERIFY(outcome.retryable);
        QCOMPARE(peer.connections, 2);
    }

    // A reply whose body does not match its length fails that download alone; the next one
    // gets a fresh connection and its own bytes.
    void lyingLength_data()
    {
        QTest::addColumn<QByteArray>("lie");
        QTest::newRow("longer than its length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789");
        QTest::newRow("shorter than its length, left open")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123456789");
        QTest::newRow("a second reply behind the first")
            << QByteArray(reply("first") + reply("fake next reply"));
    }
    void lyingLength()
    {
        QFETCH(QByteArray, lie);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.transferIdle = std::chrono::milliseconds(300); });
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path;
            return kept(path == "/lie.txt" ? lie : reply(bodyFor(path)));
        });
        QVERIFY(peer.isListening());
        QCOMPARE(get("/before.txt").kind, DownloadOutcome::Saved);
        const DownloadOutcome lied = get("/lie.txt");
        QCOMPARE(lied.kind, DownloadOutcome::Failed);
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("lie.txt"))));
        const DownloadOutcome after = get("/after.txt");
        QCOMPARE(after.kind, DownloadOutcome::Saved);
        QCOMPARE(readAll(after.file), bodyFor("/after.txt"));
        QCOMPARE(peer.connections, 2);
    }

    // Cancelling a download on a kept connection closes that connection at once; the next
    // download opens its own.
    void cancelOnKeptConnection()
    {
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path;
            if (path == "/endless.bin") // a head and the first bytes of a body that never ends
                return kept(
                    "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + QByteArray(4096, 'x'));
            return kept(reply(bodyFor(path)));
        });
        QVERIFY(peer.isListening());
        QCOMPARE(get("/one.txt").kind, DownloadOutcome::Saved);
        QCOMPARE(peer.open(), 1);
        DownloadControl control;
        control.cancel = std::make_shared<TransferCancel>();
        control.onBytes = [cancel = control.cancel](qint64, qint64) { cancel->cancel(); };
        QCOMPARE(get("/endless.bin", control).kind, DownloadOutcome::Cancelled);
        QTRY_COMPARE(peer.open(), 0);
        QCOMPARE(peer.connections, 1);
        QCOMPARE(get("/two.txt").kind, DownloadOutcome::Saved);
        QCOMPARE(peer.connections, 2);
    }

    // Connections leave from the address this device announces, since the peer checks requests
    // by the address it sees; one kept from an address announced earlier is not used for the
    // next download once the address changed.
    void leavesFromTheAnnouncedAddress()
    {
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path; return kept(reply(bodyFor(path))); });
        QVERIFY(peer.isListening());
        const std::optional<QString> saved = deviceData.ipAddress;
        deviceData.ipAddress = QStringLiteral("127.0.0.202");
        QCOMPARE(get("/one.txt").kind, DownloadOutcome::Saved);
        QCOMPARE(get("/two.txt").kind, DownloadOutcome::Saved);
        deviceData.ipAddress = QStringLiteral("127.0.0.203");
        const DownloadOutcome moved = get("/three.txt");
        deviceData.ipAddress = saved;
        QCOMPARE(moved.kind, DownloadOutcome::Saved);
        QCOMPARE(readAll(moved.file), bodyFor("/three.txt"));
        QCOMPARE(peer.sources, (QStringList {"127.0.0.202", "127.0.0.203"}));
        QCOMPARE(peer.requests.size(), 3);
    }

    // An unused kept connection is closed after a while, by this side.
    void idleConnectionCloses()
    {
        DownloadLimits limits = downloadLimits();
        limits.keepIdle = std::chrono::milliseconds(50);
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        FakePeer peer(QString::fromLatin1(kPeer), 5051, [&](const FakeRequest &request) {
            const QByteArray path = request.path; return kept(reply(bodyFor(path))); });
        QVERIFY(peer.isListening());
        QCOMPARE(get("/one.txt").kind, DownloadOutcome::Saved);
        QTRY_COMPARE(peer.open(), 0);
    }
};

QTEST_GUILESS_MAIN(TestKeepAlive)
#include "test_keep_alive.moc"
