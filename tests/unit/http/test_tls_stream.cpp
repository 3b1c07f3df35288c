// The TLS stream against OpenSSL's own `s_server` and `s_client` on loopback: what goes in comes
// out whole at every record boundary, in short reads and writes; the ways a peer can end are told
// apart; renegotiation is refused; a handshake that does not finish is dropped at its limit; a
// reader that stops never makes the writer hold more than the stream's bound; the HTTP server's
// replies come through it whole, however little it takes at once; and idle streams hold little.
#include "http/server.h"
#include "http/tls_stream.h"
#include "http/tls_context.h"
#include "core/peer/identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <malloc.h>
#include <memory>

using namespace vantrel;
using namespace vantrel::http;
using namespace std::chrono_literals;

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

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

// Digits only: neither OpenSSL tool can take a byte of it for one of its command letters.
QByteArray payload(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *random = QRandomGenerator::global();
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('0' + random->bounded(10));
    return bytes;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(kLoopback, 0) ? probe.serverPort() : 0;
}

// Whether something listens on 127.0.0.1:port, told by the kernel's table rather than by a
// connection, which `s_server -naccept 1` would take for its one client.
bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(1) == local && fields.at(3) == "0A") return true;
    }
    return false;
}

// Replies at the start of `bytes` (Content-Length framed), their bodies in order.
QList<QByteArray> replyBodies(const QByteArray &bytes)
{
    QList<QByteArray> bodies;
    qsizetype at = 0;
    for (;;) {
        const qsizetype headEnd = bytes.indexOf("\r\n\r\n", at);
        if (headEnd < 0) return bodies;
        qsizetype length = -1;
        for (const QByteArray &line : bytes.mid(at, headEnd - at).split('\n')) {
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        }
        if (length < 0 || bytes.size() < headEnd + 4 + length) return bodies;
        bodies.append(bytes.mid(headEnd + 4, length));
        at = headEnd + 4 + length;
    }
}

// One `openssl s_server` or `s_client`: what it receives lands in a file, what it is to send
// goes to its input. Stopped by its PID when the case ends.
class OpenSslPeer
{
public:
    explicit OpenSslPeer(const QString &folder)
        : m_out(folder + QStringLiteral("/peer.out"))
        , m_err(folder + QStringLiteral("/peer.err"))
    {
        QFile::remove(m_out);
        QFile::remove(m_err);
        m_process.setStandardOutputFile(m_out);
        m_process.setStandardErrorFile(m_err);
    }
    ~OpenSslPeer() { stop(); }

    bool start(const QStringList &arguments)
    {
        m_process.start(QStringLiteral("openssl"), arguments);
        return m_process.waitForStarted(5000);
    }
    void send(const QByteArray &bytes) { m_process.write(bytes); }
    // For a case that blocks its event loop: what was sent reaches the tool first.
    bool flush() { return m_process.bytesToWrite() == 0 || m_process.waitForBytesWritten(5000); }
    void endInput() { m_process.closeWriteChannel(); }
    qint64 pid() const { return m_process.processId(); }
    qint64 receivedSize() const { return QFileInfo(m_out).size(); }
    QByteArray received() const { return readFile(m_out); }
    QByteArray errors() const { return readFile(m_err); }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QProcess m_process;
    QString m_out;
    QString m_err;
};

// Writes `data` as the stream takes it, in whatever share it takes each time.
struct Writer
{
    QByteArray data;
    qsizetype at = 0;
    qint64 reported = 0; // summed bytesWritten
    qint64 highest = 0; // the most bytesToWrite() reached
    void pump(QTcpSocket *socket)
    {
        while (at < data.size()) {
            const qint64 taken = socket->write(data.constData() + at, data.size() - at);
            if (taken <= 0) break;
            at += taken;
            highest = std::max(highest, socket->bytesToWrite());
        }
    }
    void attach(QTcpSocket *socket, QObject *owner)
    {
        QObject::connect(socket, &QTcpSocket::bytesWritten, owner, [this, socket](qint64 n) {
            reported += n;
            pump(socket);
        });
        pump(socket);
    }
};

// Reads in short, odd steps, so the stream's buffer is taken a piece at a time.
struct Reader
{
    QByteArray got;
    void attach(QTcpSocket *socket, QObject *owner)
    {
        QObject::connect(socket, &QTcpSocket::readyRead, owner, [this, socket] {
            char piece[7919];
            qint64 n;
            while ((n = socket->read(piece, sizeof piece)) > 0)
                got.append(piece, n);
        });
    }
};

// Between our stream and an `s_server`: passes bytes both ways, the server's in whole records, and
// on request ends the connection at the server's next record: before it, or half-way through it.
class Relay : public QObject
{
    Q_OBJECT
public:
    enum class Cut { None, BeforeRecord, InsideRecord };

    explicit Relay(quint16 target)
        : m_target(target)
    {
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            m_near = m_listener.nextPendingConnection();
            connect(m_near, &QTcpSocket::readyRead, this, [this] { m_far.write(m_near->readAll()); });
            connect(&m_far, &QTcpSocket::readyRead, this, [this] {
                m_pending += m_far.readAll();
                forward();
            });
            connect(&m_far, &QTcpSocket::disconnected, this, [this] {
                if (m_near) m_near->disconnectFromHost();
            });
            connect(&m_far, &QTcpSocket::errorOccurred, this, [this] {
                if (m_near) m_near->disconnectFromHost();
            });
            m_far.connectToHost(kLoopback, m_target);
        });
        m_listener.listen(kLoopback, 0);
    }
    quint16 port() const { return m_listener.serverPort(); }
    void cutAtNextRecord(Cut cut)
    {
        m_cut = cut;
        forward();
    }

private:
    void forward()
    {
        while (m_near && m_pending.size() >= 5) {
            const qsizetype length = 5 + ((uchar(m_pending[3]) << 8) | uchar(m_pending[4]));
            if (m_pending.size() < length) return;
            if (m_cut != Cut::None) {
                if (m_cut == Cut::InsideRecord) m_near->write(m_pending.left(5 + (length - 5) / 2));
                m_near->disconnectFromHost();
                m_far.abort();
                m_near = nullptr;
                return;
            }
            m_near->write(m_pending.left(length));
            m_pending.remove(0, length);
        }
    }
    quint16 m_target;
    QTcpServer m_listener;
    QTcpSocket *m_near = nullptr;
    QTcpSocket m_far;
    QByteArray m_pending;
    Cut m_cut = Cut::None;
};

} // namespace

class TestTlsStream : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    DeviceIdentity m_ours;
    DeviceIdentity m_theirs; // the OpenSSL tools' certificate
    QString m_theirCertificate;
    QString m_theirKey;
    std::shared_ptr<TlsContext> m_serverContext;
    std::shared_ptr<TlsContext> m_clientContext;
    Listener m_listener;
    QList<QPointer<TlsStream>> m_served; // server streams, in order of accept
    TlsStream::Options m_serveOptions;

    QStringList clientArguments(quint16 port, const QStringList &more = {}) const
    {
        return QStringList {QStringLiteral("s_client"), QStringLiteral("-connect"),
                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), m_theirCertificate,
                   QStringLiteral("-key"), m_theirKey}
        + more;
    }
    QStringList serverArguments(quint16 port, const QStringList &more = {}) const
    {
        return QStringList {QStringLiteral("s_server"), QStringLiteral("-accept"),
                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-naccept"), QStringLiteral("1"),
                   QStringLiteral("-cert"), m_theirCertificate, QStringLiteral("-key"), m_theirKey,
                   QStringLiteral("-verify"), QStringLiteral("1")}
        + more;
    }

    // Our client, connected and encrypted.
    TlsStream *connectOurs(quint16 port, QObject *owner, TlsStream::Options options = {})
    {
        auto *stream = TlsStream::connectTo(kLoopback, port, m_clientContext, options, owner);
        QSignalSpy failed(stream, &QAbstractSocket::errorOccurred);
        if (!QTest::qWaitFor([&] { return stream->isEncrypted() || !failed.isEmpty(); }, 5000)) return nullptr;
        return stream->isEncrypted() ? stream : nullptr;
    }
    // An s_server on a free port, listening.
    bool startServer(OpenSslPeer &peer, quint16 &port, const QStringList &more)
    {
        port = freePort();
        return peer.start(serverArguments(port, more)) && QTest::qWaitFor([port] { return listening(port); }, 5000);
    }

    // The next stream our listener serves, encrypted.
    TlsStream *servedStream(qsizetype index, QObject *owner)
    {
        if (!QTest::qWaitFor([&] { return m_served.size() > index; }, 5000)) return nullptr;
        TlsStream *stream = m_served.at(index);
        if (!stream) return nullptr;
        if (!QTest::qWaitFor([&] { return !stream || stream->isEncrypted(); }, 5000) || !stream) return nullptr;
        stream->setParent(owner);
        return stream;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("the openssl tool is not installed (scripts/deps.sh installs it)");
        QVERIFY(m_folder.isValid());
        const QDir folder(m_folder.path());
        QVERIFY(folder.mkpath(QStringLiteral("ours")) && folder.mkpath(QStringLiteral("theirs")));
        m_ours = DeviceIdentity::loadOrCreate(folder.filePath(QStringLiteral("ours")));
        m_theirs = DeviceIdentity::loadOrCreate(folder.filePath(QStringLiteral("theirs")));
        QVERIFY(!m_ours.isNull() && !m_theirs.isNull());
        m_theirCertificate = folder.filePath(QStringLiteral("theirs.crt"));
        m_theirKey = folder.filePath(QStringLiteral("theirs.key"));
        for (const auto &[path, pem] : {std::pair {m_theirCertificate, m_theirs.certificate().toPem()},
                 {m_theirKey, m_theirs.privateKey().toPem()}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pem);
        }
        QString error;
        m_serverContext = TlsContext::make(configurationOf(m_ours), TlsContext::Side::Server, &error);
        QVERIFY2(m_serverContext, qPrintable(error));
        m_clientContext = TlsContext::make(configurationOf(m_ours), TlsContext::Side::Client, &error);
        QVERIFY2(m_clientContext, qPrintable(error));
        m_listener.onDescriptor = [this](qintptr descriptor) {
            m_served.append(TlsStream::serve(descriptor, m_serverContext, m_serveOptions, this));
        };
        QVERIFY(m_listener.listen(kLoopback, 0));
    }

    void cleanup()
    {
        for (const auto &stream : std::as_const(m_served))
            delete stream.data();
        m_served.clear();
        m_serveOptions = {};
    }

    // Payloads on either side of the 16 KiB record size, each way, read and written in short
    // steps (a lean stream takes a large write in many shares); then the peer's close_notify is a
    // clean end, after every byte. Each side knows the other's certificate.
    void shortReadsAndWrites_data()
    {
        QTest::addColumn<bool>("serving");
        QTest::addColumn<TlsRoom>("room");
        QTest::addColumn<qsizetype>("size");
        for (const qsizetype size :
            {qsizetype(1), qsizetype(16383), qsizetype(16384), qsizetype(16385), qsizetype(1024 * 1024 + 1)}) {
            QTest::addRow("serving s_client, bulk, %lld bytes", qlonglong(size)) << true << TlsRoom::Bulk << size;
            QTest::addRow("client of s_server, lean, %lld bytes", qlonglong(size)) << false << TlsRoom::Lean << size;
        }
    }
    void shortReadsAndWrites()
    {
        QFETCH(bool, serving);
        QFETCH(TlsRoom, room);
        QFETCH(qsizetype, size);
        QObject owner;
        OpenSslPeer peer(m_folder.path());
        TlsStream *stream = nullptr;
        if (serving) {
            m_serveOptions.room = room;
            QVERIFY(peer.start(clientArguments(m_listener.serverPort(),
                {QStringLiteral("-quiet"), QStringLiteral("-no_ign_eof"), QStringLiteral("-nocommands")})));
            stream = servedStream(0, &owner);
        } else {
            quint16 port = 0;
            QVERIFY(startServer(peer, port, {QStringLiteral("-quiet")}));
            stream = connectOurs(port, &owner, {5s, room});
        }
        QVERIFY(stream);
        QCOMPARE(stream->peerDigest(), m_theirs.fingerprintDigest());

        Writer writer {payload(size)};
        writer.attach(stream, &owner);
        QTRY_COMPARE_WITH_TIMEOUT(peer.receivedSize(), qint64(size), 10000);
        QVERIFY(peer.received() == writer.data);
        QTRY_COMPARE(writer.reported, qint64(size));
        QCOMPARE(stream->bytesToWrite(), 0);

        Reader reader;
        reader.attach(stream, &owner);
        QSignalSpy errors(stream, &QAbstractSocket::errorOccurred);
        QSignalSpy gone(stream, &QAbstractSocket::disconnected);
        const QByteArray incoming = payload(size);
        peer.send(incoming);
        peer.endInput();
        QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 10000);
        QCOMPARE(reader.got.size(), incoming.size());
        QVERIFY(reader.got == incoming);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::RemoteHostClosedError);
    }

    // close_notify and an end of TCP between records are the peer's end; an end inside a record
    // cut the peer's last bytes, and says so.
    void peerEndings_data()
    {
        QTest::addColumn<Relay::Cut>("cut");
        QTest::addColumn<QAbstractSocket::SocketError>("expected");
        QTest::newRow("close_notify") << Relay::Cut::None << QAbstractSocket::RemoteHostClosedError;
        QTest::newRow("end of TCP between records")
            << Relay::Cut::BeforeRecord << QAbstractSocket::RemoteHostClosedError;
        QTest::newRow("end of TCP inside a record") << Relay::Cut::InsideRecord << QAbstractSocket::NetworkError;
    }
    void peerEndings()
    {
        QFETCH(Relay::Cut, cut);
        QFETCH(QAbstractSocket::SocketError, expected);
        QObject owner;
        OpenSslPeer peer(m_folder.path());
        quint16 port = 0;
        QVERIFY(startServer(peer, port, {QStringLiteral("-quiet")}));
        Relay relay(port);
        TlsStream *stream = connectOurs(relay.port(), &owner);
        QVERIFY(stream);
        Reader reader;
        reader.attach(stream, &owner);
        QSignalSpy errors(stream, &QAbstractSocket::errorOccurred);
        peer.send("first");
        QTRY_COMPARE_WITH_TIMEOUT(reader.got, QByteArray("first"), 5000);
        relay.cutAtNextRecord(cut);
        if (cut == Relay::Cut::None)
            peer.endInput();
        else
            peer.send(payload(4000));
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 5000);
        QCOMPARE(errors.first().at(0).value<QAbstractSocket::SocketError>(), expected);
        QCOMPARE(reader.got, QByteArray("first"));
        QCOMPARE(stream->state(), QAbstractSocket::UnconnectedState);
    }

    // Either side asking for a second handshake over TLS 1.2 is told no: the peer reports the
    // refusal, and our side ends with an error rather than a renegotiated session.
    void renegotiationRefused_data()
    {
        QTest::addColumn<bool>("serving");
        QTest::newRow("s_client asks") << true;
        QTest::newRow("s_server asks") << false;
    }
    void renegotiationRefused()
    {
        QFETCH(bool, serving);
        QObject owner;
        OpenSslPeer peer(m_folder.path());
        TlsStream *stream = nullptr;
        const QStringList tls12 {QStringLiteral("-tls1_2")};
        if (serving) {
            QVERIFY(peer.start(clientArguments(m_listener.serverPort(), tls12)));
            stream = servedStream(0, &owner);
        } else {
            quint16 port = 0;
            QVERIFY(startServer(peer, port, tls12));
            stream = connectOurs(port, &owner);
        }
        QVERIFY(stream);
        QSignalSpy errors(stream, &QAbstractSocket::errorOccurred);
        peer.send(serving ? "R\n" : "r\n");
        QTRY_VERIFY_WITH_TIMEOUT(peer.errors().contains("no renegotiation"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 5000);
        QCOMPARE(errors.first().at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SslInternalError);
    }

    // A handshake that does not finish ends at the limit, not before, whichever side waits; the
    // peer sees its connection closed.
    void handshakeLimit_data()
    {
        QTest::addColumn<bool>("serving");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("silent client") << true << QByteArray();
        QTest::newRow("half a client hello") << true << QByteArray::fromHex("160301020001");
        QTest::newRow("silent server") << false << QByteArray();
    }
    void handshakeLimit()
    {
        QFETCH(bool, serving);
        QFETCH(QByteArray, sent);
        const auto limit = 400ms;
        QObject owner;
        QTcpServer silentServer;
        QTcpSocket plain;
        TlsStream *stream = nullptr;
        QElapsedTimer clock;
        clock.start();
        if (serving) {
            m_serveOptions.handshakeTimeout = limit;
            plain.connectToHost(kLoopback, m_listener.serverPort());
            QVERIFY(plain.waitForConnected(3000));
            plain.write(sent);
            QTRY_VERIFY(!m_served.isEmpty());
            stream = m_served.first();
            stream->setParent(&owner);
        } else {
            QVERIFY(silentServer.listen(kLoopback, 0));
            stream = TlsStream::connectTo(kLoopback, silentServer.serverPort(), m_clientContext, {limit}, &owner);
        }
        QSignalSpy errors(stream, &QAbstractSocket::errorOccurred);
        QVERIFY(errors.wait(5000));
        QVERIFY2(clock.elapsed() >= limit.count() - 20, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(errors.first().at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketTimeoutError);
        QVERIFY(!stream->isEncrypted());
        if (serving) {
            QTRY_COMPARE(plain.state(), QAbstractSocket::UnconnectedState);
        } else {
            QTcpSocket *accepted = silentServer.nextPendingConnection();
            QVERIFY(accepted);
            QTRY_COMPARE(accepted->state(), QAbstractSocket::UnconnectedState);
        }
    }

    // s_client stops (SIGSTOP) while we write as fast as the stream takes: the stream never holds
    // more than its bound, so the writer's share stays bounded too; once it goes on, every byte
    // arrives in order, and bytesWritten sums to all of it.
    void slowReaderKeepsTheWriterBounded()
    {
        QObject owner;
        OpenSslPeer peer(m_folder.path());
        QVERIFY(peer.start(clientArguments(m_listener.serverPort(), {QStringLiteral("-quiet")})));
        TlsStream *stream = servedStream(0, &owner);
        QVERIFY(stream);
        QCOMPARE(::kill(pid_t(peer.pid()), SIGSTOP), 0);
        Writer writer {payload(96 * 1024 * 1024)};
        writer.attach(stream, &owner);
        QTest::qWait(1500);
        const qsizetype takenWhileStopped = writer.at;
        QCOMPARE(::kill(pid_t(peer.pid()), SIGCONT), 0);
        QVERIFY2(writer.highest <= stream->writeBound(), qPrintable(QString::number(writer.highest)));
        // The kernel's buffers on both sides and the stream's bound, far from the whole.
        QVERIFY2(takenWhileStopped < 48 * 1024 * 1024, qPrintable(QString::number(takenWhileStopped)));
        QTRY_COMPARE_WITH_TIMEOUT(peer.receivedSize(), qint64(writer.data.size()), 60000);
        QVERIFY(peer.received() == writer.data);
        QVERIFY(writer.highest <= stream->writeBound());
        QTRY_COMPARE(writer.reported, qint64(writer.data.size()));
    }

    // The blocking waits, for tools without an event loop: each returns once its step is done.
    void blockingWaits()
    {
        OpenSslPeer peer(m_folder.path());
        quint16 port = 0;
        QVERIFY(startServer(peer, port, {QStringLiteral("-quiet")}));
        std::unique_ptr<TlsStream> stream(TlsStream::connectTo(kLoopback, port, m_clientContext));
        QVERIFY(stream->waitForConnected(5000));
        QVERIFY(stream->waitForEncrypted(5000));
        QCOMPARE(stream->write("ping"), 4);
        QVERIFY(stream->bytesToWrite() == 0 || stream->waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(peer.received(), QByteArray("ping"), 5000);
        peer.send("pong");
        QVERIFY(peer.flush());
        QVERIFY(stream->waitForReadyRead(5000));
        QCOMPARE(stream->readAll(), QByteArray("pong"));
        peer.endInput();
        QVERIFY(stream->waitForDisconnected(5000));
        QCOMPARE(stream->error(), QAbstractSocket::RemoteHostClosedError);
    }

    // The HTTP server on its TLS port, for a stranger (a lean stream, which takes 128 KiB at a
    // time) and a member (bulk): a reply from memory far larger than the stream takes at once,
    // then a file reply behind it on the same connection, both reach s_client whole and in order.
    void serverRepliesThroughTheStream_data()
    {
        QTest::addColumn<bool>("member");
        QTest::newRow("stranger, lean") << false;
        QTest::newRow("member, bulk") << true;
    }
    void serverRepliesThroughTheStream()
    {
        QFETCH(bool, member);
        Server server;
        server.setPriorityCheck([member](const QHostAddress &) { return member; });
        QVERIFY(server.listenSecure(kLoopback, 0, configurationOf(m_ours)));
        const QByteArray inMemory = payload(3 * 1024 * 1024 + 7);
        const QString path = m_folder.filePath(QStringLiteral("served.bin"));
        const QByteArray onDisk = payload(5 * 1024 * 1024 + 3);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(onDisk);
        }
        QList<QByteArray> digests;
        server.setHandler([&](ExchangePtr exchange) {
            digests.append(exchange->head().peerCertificateDigest);
            if (exchange->head().target == "/memory")
                exchange->send(inMemory);
            else
                exchange->sendFile(std::make_unique<QFile>(path), onDisk.size());
        });
        OpenSslPeer peer(m_folder.path());
        QVERIFY(peer.start(clientArguments(server.securePort(), {QStringLiteral("-quiet")})));
        peer.send("GET /memory HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(replyBodies(peer.received()).size(), 2, 20000);
        const QList<QByteArray> bodies = replyBodies(peer.received());
        QVERIFY(bodies.at(0) == inMemory);
        QVERIFY(bodies.at(1) == onDisk);
        QCOMPARE(digests, QList<QByteArray>(2, m_theirs.fingerprintDigest()));
        // The server closes after the second reply, and the connection's place is given back.
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 10000);
    }

    // Streams that have made their handshake and carried one small exchange each hold a few tens
    // of KiB apiece while they idle: a lean one at once, a bulk one once it has been quiet for a
    // while (until then it keeps a transfer's buffers, over 1 MiB). So many idle connections cost
    // little. Counted as the heap in use, which the buffers come from.
    void idleStreamsHoldLittle_data()
    {
        QTest::addColumn<TlsRoom>("room");
        QTest::addColumn<int>("quietMs");
        QTest::newRow("lean, at once") << TlsRoom::Lean << 0;
        QTest::newRow("bulk, after a quiet while") << TlsRoom::Bulk << 2500;
    }
    void idleStreamsHoldLittle()
    {
#ifndef __GLIBC__
        QSKIP("the heap in use is known only with glibc");
#else
        QFETCH(TlsRoom, room);
        QFETCH(int, quietMs);
        constexpr int kPairs = 50;
        QObject owner;
        // One pair first, so what every stream shares (OpenSSL's tables, Qt's) is in place.
        for (const int count : {1, kPairs}) {
            m_serveOptions.room = room;
            const qint64 before = qint64(mallinfo2().uordblks);
            QList<TlsStream *> clients;
            for (int i = 0; i < count; ++i) {
                clients.append(
                    TlsStream::connectTo(kLoopback, m_listener.serverPort(), m_clientContext, {5s, room}, &owner));
                clients.last()->write(payload(2000));
            }
            const auto everyOneHas = [](const auto &streams) {
                return std::all_of(streams.cbegin(), streams.cend(), [](const auto &stream) {
                    return stream && stream->isEncrypted() && stream->bytesAvailable() == 2000;
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(m_served.size() == count && everyOneHas(m_served), 10000);
            for (const auto &served : std::as_const(m_served)) {
                served->readAll();
                served->write(payload(2000));
            }
            QTRY_VERIFY_WITH_TIMEOUT(everyOneHas(clients), 10000);
            for (auto *client : std::as_const(clients))
                client->readAll();
            QTest::qWait(quietMs + 100);
            const qint64 perPair = (qint64(mallinfo2().uordblks) - before) / count;
            if (count == kPairs) {
                qInfo("an idle pair of streams holds %lld KiB", perPair >> 10);
                QVERIFY2(perPair < 96 * 1024, qPrintable(QString::number(perPair)));
            }
            qDeleteAll(clients);
            cleanup();
        }
#endif
    }
};

QTEST_GUILESS_MAIN(TestTlsStream)
#include "test_tls_stream.moc"
