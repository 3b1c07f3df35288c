// The TLS tunnel on its own: both sides of a connection on loopback, each seen by its owner as a
// plain socket. What goes in comes out whole and in order both ways under back-pressure, a
// certificate other than the expected one gets no byte, what is not a handshake is dropped, and
// every way of ending a connection ends its thread.
#include "http/tls_tunnel.h"
#include "utils/identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/socket.h>

using namespace vantrel;
using namespace vantrel::http;
using namespace std::chrono_literals;

namespace {

const QHostAddress kServerAddress(QStringLiteral("127.0.2.1"));

class Listener : public QTcpServer
{
    Q_OBJECT
public:
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override { onDescriptor(descriptor); }
};

QSslConfiguration configurationOf(const DeviceIdentity &identity)
{
    QSslConfiguration configuration;
    configuration.setLocalCertificate(identity.certificate());
    configuration.setPrivateKey(identity.privateKey());
    return configuration;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Writes `data` as the socket takes it, with at most a few MiB waiting in Qt's buffer.
void writeAll(QTcpSocket *socket, const QByteArray &data, std::shared_ptr<qsizetype> at)
{
    const auto pump = [socket, data, at] {
        while (*at < data.size() && socket->bytesToWrite() < 4 * 1024 * 1024) {
            const qsizetype step = qMin<qsizetype>(1024 * 1024, data.size() - *at);
            socket->write(data.constData() + *at, step);
            *at += step;
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
    pump();
}

} // namespace

class TestTlsTunnel : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_keys;
    DeviceIdentity m_server;
    DeviceIdentity m_client;
    std::shared_ptr<TlsContext> m_serverContext;
    std::shared_ptr<TlsContext> m_clientContext;
    Listener m_listener;
    QList<TlsTunnel *> m_accepted; // server tunnels, in order of accept
    std::chrono::milliseconds m_handshakeTimeout = 5s;

    // A connected pair: the client's and the server's plain sockets, both established.
    std::pair<QTcpSocket *, QTcpSocket *> connectPair(QObject *owner)
    {
        const qsizetype before = m_accepted.size();
        auto *client = TlsTunnel::connectTo(kServerAddress, m_listener.serverPort(), m_clientContext,
            m_serverContext->localDigest(), 5s, owner);
        QSignalSpy clientUp(client, &TlsTunnel::established);
        if (!clientUp.wait(5000)) return {nullptr, nullptr};
        if (m_accepted.size() <= before) return {nullptr, nullptr};
        TlsTunnel *server = m_accepted.at(before);
        QSignalSpy serverUp(server, &TlsTunnel::established);
        QTcpSocket *serverSocket = server->takeSocket();
        if (!serverSocket && !serverUp.wait(5000)) return {nullptr, nullptr};
        if (!serverSocket) serverSocket = server->takeSocket();
        if (!serverSocket) return {nullptr, nullptr};
        // Each side knows the other by its certificate.
        if (server->peerDigest() != m_clientContext->localDigest()) return {nullptr, nullptr};
        if (client->peerDigest() != m_serverContext->localDigest()) return {nullptr, nullptr};
        QTcpSocket *clientSocket = client->takeSocket();
        clientSocket->setParent(owner);
        serverSocket->setParent(owner);
        return {clientSocket, serverSocket};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_keys.isValid());
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("server")) && QDir(m_keys.path()).mkpath(QStringLiteral("client")));
        m_server = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("server")));
        m_client = DeviceIdentity::loadOrCreate(m_keys.filePath(QStringLiteral("client")));
        QVERIFY(!m_server.isNull() && !m_client.isNull());
        QString error;
        m_serverContext = TlsContext::make(configurationOf(m_server), TlsContext::Side::Server, &error);
        QVERIFY2(m_serverContext, qPrintable(error));
        m_clientContext = TlsContext::make(configurationOf(m_client), TlsContext::Side::Client, &error);
        QVERIFY2(m_clientContext, qPrintable(error));
        QVERIFY(!TlsContext::make(QSslConfiguration(), TlsContext::Side::Server, &error));
        m_listener.onDescriptor = [this](qintptr descriptor) {
            // Each accepted tunnel is looked at once its handshake has ended either way.
            auto *tunnel = TlsTunnel::accept(descriptor, m_serverContext, m_handshakeTimeout, this);
            connect(tunnel, &TlsTunnel::failed, tunnel, [tunnel] { tunnel->setProperty("failed", true); });
            m_accepted.append(tunnel);
        };
        QVERIFY(m_listener.listen(kServerAddress, 0));
    }

    void cleanup()
    {
        qDeleteAll(m_accepted);
        m_accepted.clear();
        m_handshakeTimeout = 5s;
        // No connection of a finished case keeps its thread.
        QTRY_COMPARE_WITH_TIMEOUT(TlsTunnel::runningCount(), 0, 5000);
    }

    // 64 MiB each way at once, more than every buffer on the path holds, while the server side
    // reads nothing for a while: all of it arrives, in order, and the sender waits meanwhile
    // rather than the tunnel holding it all.
    void relaysBothWaysWhole()
    {
        QObject owner;
        auto [client, server] = connectPair(&owner);
        QVERIFY(client && server);
        // The server's owner takes at most 1 MiB into Qt's buffer while it does not read.
        server->setReadBufferSize(1024 * 1024);
        const QByteArray up = randomBytes(64 * 1024 * 1024);
        const QByteArray down = randomBytes(64 * 1024 * 1024);
        QByteArray gotUp, gotDown;
        gotUp.reserve(up.size());
        gotDown.reserve(down.size());
        bool serverReading = false;
        connect(server, &QTcpSocket::readyRead, &owner, [&] {
            if (serverReading) gotUp += server->readAll();
        });
        connect(client, &QTcpSocket::readyRead, &owner, [&] { gotDown += client->readAll(); });
        auto sentUp = std::make_shared<qsizetype>(0);
        writeAll(client, up, sentUp);
        writeAll(server, down, std::make_shared<qsizetype>(0));
        QTest::qWait(300);
        // The server's owner has read nothing: the client's writes stop short of the whole.
        QVERIFY2(*sentUp < up.size(), qPrintable(QString::number(*sentUp)));
        serverReading = true;
        gotUp += server->readAll();
        QTRY_VERIFY_WITH_TIMEOUT(gotUp.size() >= up.size() && gotDown.size() >= down.size(), 30000);
        QCOMPARE(gotUp.size(), up.size());
        QCOMPARE(gotDown.size(), down.size());
        QVERIFY(gotUp == up);
        QVERIFY(gotDown == down);
    }

    // However a connection ends, the other side sees the end after every byte sent before it,
    // and both threads stop. A side that only shuts its sending half still gets the reply.
    void endsEveryWay_data()
    {
        QTest::addColumn<bool>("clientEnds");
        QTest::addColumn<bool>("halfClose");
        QTest::newRow("client closes") << true << false;
        QTest::newRow("server closes") << false << false;
        QTest::newRow("client shuts its sending half") << true << true;
        QTest::newRow("server shuts its sending half") << false << true;
    }
    void endsEveryWay()
    {
        QFETCH(bool, clientEnds);
        QFETCH(bool, halfClose);
        QObject owner;
        auto [client, server] = connectPair(&owner);
        QVERIFY(client && server);
        QTcpSocket *ender = clientEnds ? client : server;
        QTcpSocket *other = clientEnds ? server : client;
        const QByteArray last = randomBytes(256 * 1024);
        QByteArray got;
        connect(other, &QTcpSocket::readyRead, &owner, [&] { got += other->readAll(); });
        QSignalSpy otherGone(other, &QTcpSocket::disconnected);
        QSignalSpy enderGone(ender, &QTcpSocket::disconnected);
        ender->write(last);
        if (halfClose) {
            QVERIFY(ender->waitForBytesWritten(5000) || ender->bytesToWrite() == 0);
            QCOMPARE(::shutdown(int(ender->socketDescriptor()), SHUT_WR), 0);
        } else {
            ender->disconnectFromHost();
        }
        QTRY_VERIFY_WITH_TIMEOUT(otherGone.count() > 0, 5000);
        got += other->readAll();
        QCOMPARE(got.size(), last.size());
        QVERIFY(got == last);
        // The other side closes on the end it saw, and the ender learns that in turn.
        if (halfClose) QTRY_VERIFY_WITH_TIMEOUT(enderGone.count() > 0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(TlsTunnel::runningCount(), 0, 5000);
    }

    // The server presents a certificate other than the pinned one: the client learns it as a
    // wrong peer, and what its owner would have written never leaves.
    void refusesAnotherCertificate()
    {
        QObject owner;
        auto *client = TlsTunnel::connectTo(
            kServerAddress, m_listener.serverPort(), m_clientContext, m_clientContext->localDigest(), 5s, &owner);
        QSignalSpy failed(client, &TlsTunnel::failed);
        QSignalSpy established(client, &TlsTunnel::established);
        QVERIFY(failed.wait(5000));
        QCOMPARE(established.count(), 0);
        QCOMPARE(failed.first().at(1).toBool(), true);
        QVERIFY(!client->takeSocket());
        // The server's side was established (it takes any client) and then saw the end with no
        // byte of data.
        QTRY_VERIFY_WITH_TIMEOUT(!m_accepted.isEmpty(), 2000);
        TlsTunnel *server = m_accepted.first();
        QSignalSpy serverUp(server, &TlsTunnel::established);
        QTcpSocket *socket = server->takeSocket();
        if (!socket && !server->property("failed").toBool() && serverUp.wait(3000)) socket = server->takeSocket();
        if (socket) {
            socket->setParent(&owner);
            QSignalSpy gone(socket, &QTcpSocket::disconnected);
            QTRY_VERIFY_WITH_TIMEOUT(gone.count() > 0 || socket->state() != QAbstractSocket::ConnectedState, 5000);
            QCOMPARE(socket->readAll(), QByteArray());
        }
    }

    // What arrives on the TLS port and is no handshake, or nothing at all, is dropped; a client
    // that finds no listener is told so. Neither leaves a thread behind.
    void dropsWhatIsNoHandshake_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("plain HTTP") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("silence") << QByteArray();
        QTest::newRow("a record header claiming 16 MiB") << QByteArray::fromHex("16030100ffffff");
    }
    void dropsWhatIsNoHandshake()
    {
        QFETCH(QByteArray, sent);
        m_handshakeTimeout = 500ms;
        QTcpSocket raw;
        raw.connectToHost(kServerAddress, m_listener.serverPort());
        QVERIFY(raw.waitForConnected(3000));
        if (!sent.isEmpty()) raw.write(sent);
        QTRY_VERIFY_WITH_TIMEOUT(!m_accepted.isEmpty(), 2000);
        TlsTunnel *server = m_accepted.first();
        QTRY_VERIFY_WITH_TIMEOUT(server->property("failed").toBool(), 3000);
        QVERIFY(!server->takeSocket());
    }

    void reportsNoListener()
    {
        QObject owner;
        QTcpServer closed;
        QVERIFY(closed.listen(kServerAddress, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        auto *client = TlsTunnel::connectTo(kServerAddress, port, m_clientContext, QByteArray(32, 'x'), 3s, &owner);
        QSignalSpy failed(client, &TlsTunnel::failed);
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.first().at(1).toBool(), false);
        QVERIFY(!failed.first().at(0).toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTlsTunnel)
#include "test_tls_tunnel.moc"
