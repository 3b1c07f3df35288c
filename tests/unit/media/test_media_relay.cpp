#include "peer_fixture.h"
#include "../test_limits.h"
#include "stand_in_peer.h"

#include "core/peer/identity.h"
#include "core/transfer/media_relay.h"
#include "app/state/open_file.h"
#include "core/peer/peer_security.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace vantrel;
using vantrel::test::StandInPeer;

namespace {

struct RawReply
{
    int status = 0;
    QByteArray head; // lower-cased field names and values, for lookups
    QByteArray body;
    bool closed = false;
};

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// A chunked body decoded; `whole` tells whether its last chunk came.
QByteArray unchunked(const QByteArray &body, bool *whole)
{
    QByteArray out;
    *whole = false;
    qsizetype at = 0;
    for (;;) {
        const qsizetype lineEnd = body.indexOf("\r\n", at);
        if (lineEnd < 0) return out;
        bool ok = false;
        const qsizetype size = body.mid(at, lineEnd - at).toLongLong(&ok, 16);
        if (!ok || body.size() < lineEnd + 2 + size + 2) return out;
        if (size == 0) {
            *whole = body.mid(lineEnd, 4) == "\r\n\r\n";
            return out;
        }
        out += body.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// Makes a sparse file of `size` bytes (nothing to write, nothing to keep on disk).
bool makeSparse(const QString &path, qint64 size)
{
    QFile big(path);
    return big.open(QIODevice::WriteOnly) && big.resize(size);
}

} // namespace

// The relay that lets the player, the viewer and the wallpaper reach a pinned peer: what it
// forwards, what it refuses without a byte to anyone, and what it holds while it streams.
class TestMediaRelay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void streamsWhatThePeerHas_data();
    void streamsWhatThePeerHas();
    void refusedWithNothingForwarded_data();
    void refusedWithNothingForwarded();
    void bodiesWithoutALength_data();
    void bodiesWithoutALength();
    void changedIdentityGetsNoRequest();
    void slowReaderKeepsMemoryFlat();
    void readerGoneLetsThePeerGo();
    void boundedInTimeAndConnections();
    void urlsByPin();
    void openWithCopiesThroughTheRelay();

private:
    QString relayTarget(const QString &address, const QString &path) const
    {
        return QUrl(MediaRelay::instance()->urlFor(address, path)).path(QUrl::FullyEncoded);
    }
    RawReply fetch(const QByteArray &request, int waitMs = 10000);
    RawReply get(const QString &target, const QByteArray &fields = {}, const QByteArray &method = "GET")
    {
        return fetch(method + ' ' + target.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
    }
    int peerConnections() const
    {
        return m_pinned->connections + m_impostor->connections + m_plain->connections + m_stranger->connections;
    }

    std::unique_ptr<PeerFixture> m_device;
    QTemporaryDir m_keys;
    DeviceIdentity m_own;
    DeviceIdentity m_peerIdentity;
    DeviceIdentity m_impostorIdentity;
    std::unique_ptr<StandInPeer> m_pinned; // in the group, pinned
    std::unique_ptr<StandInPeer> m_impostor; // in the group, pinned to m_pinned's certificate
    std::unique_ptr<StandInPeer> m_plain; // in the group, not pinned
    std::unique_ptr<StandInPeer> m_stranger; // not in the group
    QByteArray m_clip;
};

static const QString kDevice = QStringLiteral("127.0.1.1");
static const QString kPinned = QStringLiteral("127.0.1.2");
static const QString kImpostor = QStringLiteral("127.0.1.3");
static const QString kPlain = QStringLiteral("127.0.1.4");
static const QString kStranger = QStringLiteral("127.0.1.5");

void TestMediaRelay::initTestCase()
{
    QDir().mkpath(m_keys.path() + "/own");
    QDir().mkpath(m_keys.path() + "/peer");
    QDir().mkpath(m_keys.path() + "/impostor");
    m_own = DeviceIdentity::loadOrCreate(m_keys.path() + "/own");
    m_peerIdentity = DeviceIdentity::loadOrCreate(m_keys.path() + "/peer");
    m_impostorIdentity = DeviceIdentity::loadOrCreate(m_keys.path() + "/impostor");
    QVERIFY(!m_own.isNull() && !m_peerIdentity.isNull() && !m_impostorIdentity.isNull());
    QVERIFY(m_own.fingerprintDigest() != m_peerIdentity.fingerprintDigest());
    m_clip.resize(300 * 1024 + 17);
    for (qsizetype i = 0; i < m_clip.size(); ++i)
        m_clip[i] = char((i * 7919) >> 5);
}

void TestMediaRelay::init()
{
    m_device = std::make_unique<PeerFixture>(kDevice);
    m_device->platform.temporary = m_device->dir.path() + "/tmp";
    m_device->platform.cache = m_device->dir.path() + "/cache";
    deviceData.identity = &m_own;
    const QString roots = m_device->dir.path() + "/peers/";
    m_pinned = std::make_unique<StandInPeer>(kPinned, m_peerIdentity, roots + "pinned");
    m_impostor = std::make_unique<StandInPeer>(kImpostor, m_impostorIdentity, roots + "impostor");
    m_plain = std::make_unique<StandInPeer>(kPlain, m_peerIdentity, roots + "plain");
    m_stranger = std::make_unique<StandInPeer>(kStranger, m_peerIdentity, roots + "stranger");
    for (const QString &root : {roots + "pinned", roots + "impostor", roots + "plain", roots + "stranger"}) {
        QDir().mkpath(root + "/Media");
        QFile clip(root + "/Media/clip one.mov");
        QVERIFY(clip.open(QIODevice::WriteOnly));
        clip.write(m_clip);
    }
    IndexProvider *index = m_device->index();
    index->addToShareGroup("Pinned", kPinned, true);
    index->addToShareGroup("Impostor", kImpostor, true);
    index->addToShareGroup("Plain", kPlain, true);
    QVERIFY(index->pinPeer(kPinned, m_pinned->offer()));
    // The address of a paired device, now answered by another one on the pinned port.
    QVERIFY(index->pinPeer(kImpostor, SecureOffer {m_impostor->port(), m_peerIdentity.fingerprintDigest()}));
    QVERIFY(index->pinPeer(kPlain, std::nullopt));
    QVERIFY(MediaRelay::instance());
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = {}; });
}

void TestMediaRelay::cleanup()
{
    m_pinned.reset();
    m_impostor.reset();
    m_plain.reset();
    m_stranger.reset();
    m_device.reset();
    QTRY_COMPARE(MediaRelay::instance()->connectionCount(), 0);
}

RawReply TestMediaRelay::fetch(const QByteArray &request, int waitMs)
{
    QTcpSocket socket;
    RawReply reply;
    socket.connectToHost(QHostAddress::LocalHost, MediaRelay::instance()->port());
    if (!socket.waitForConnected(5000)) return reply;
    socket.write(request);
    QByteArray all;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMs && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        all += socket.readAll();
    }
    all += socket.readAll();
    reply.closed = socket.state() != QAbstractSocket::ConnectedState;
    const qsizetype split = all.indexOf("\r\n\r\n");
    reply.status = all.mid(9, 3).toInt();
    reply.head = all.left(split).toLower();
    reply.body = split >= 0 ? all.mid(split + 4) : QByteArray();
    return reply;
}

void TestMediaRelay::streamsWhatThePeerHas_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("range"); // "" for none
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("length");
    const qint64 size = 300 * 1024 + 17;
    QTest::newRow("whole") << QByteArray("GET") << QByteArray() << 200 << qint64(0) << size;
    QTest::newRow("range") << QByteArray("GET") << QByteArray("bytes=100-199") << 206 << qint64(100) << qint64(100);
    QTest::newRow("open range") << QByteArray("GET") << QByteArray("bytes=200000-") << 206 << qint64(200000)
                                << size - 200000;
    QTest::newRow("head") << QByteArray("HEAD") << QByteArray() << 200 << qint64(0) << qint64(0);
}

void TestMediaRelay::streamsWhatThePeerHas()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, length);
    // Fields the local side sends beyond the range are its own business, not the peer's.
    QByteArray fields = "Cookie: secret=1\r\nUser-Agent: player\r\n";
    if (!range.isEmpty()) fields += "Range: " + range + "\r\n";
    const RawReply reply = get(relayTarget(kPinned, "Media/clip one.mov"), fields, method);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.closed);
    QCOMPARE(reply.body.size(), length);
    QVERIFY(reply.body == m_clip.mid(first, length));
    QVERIFY(reply.head.contains("\r\ncontent-type: video/quicktime"));
    QVERIFY(reply.head.contains("\r\naccept-ranges: bytes"));
    QVERIFY(reply.head.contains("\r\nlast-modified: " + QByteArray(StandInPeer::kLastModified).toLower()));
    QVERIFY2(!reply.head.contains("x-peer-only"), reply.head.constData());
    const qint64 declared = method == "HEAD" ? m_clip.size() : length;
    QVERIFY(reply.head.contains("\r\ncontent-length: " + QByteArray::number(declared)));
    if (!range.isEmpty())
        QVERIFY(reply.head.contains("\r\ncontent-range: bytes " + QByteArray::number(first) + '-'
            + QByteArray::number(first + length - 1) + '/' + QByteArray::number(m_clip.size())));

    QCOMPARE(m_pinned->requests.size(), 1);
    const QByteArray sent = m_pinned->requests.first().head + "\r\n\r\n";
    QVERIFY2(sent.startsWith(method + " /Media/clip%20one.mov HTTP/1.1\r\n"), sent.constData());
    QVERIFY2(!sent.contains("Cookie") && !sent.contains("player"), sent.constData());
    QCOMPARE(sent.contains("Range: " + range + "\r\n"), !range.isEmpty());
    // The peer was shown this device's certificate, so it can check its own pin.
    QCOMPARE(m_pinned->clientDigest, m_own.fingerprintDigest());
}

void TestMediaRelay::refusedWithNothingForwarded_data()
{
    // "{token}" stands for the relay's token, "{pinned}" for the pinned peer's address.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("wrong token") << "GET /0123456789abcdef0123456789abcdef/{pinned}/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("token one digit off") << "GET /{token1}/{pinned}/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("no token") << "GET /{pinned}/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("plain path") << "GET /Media/clip%20one.mov" + tail << 404;
    QTest::newRow("outside the group") << "GET /{token}/127.0.1.5/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("not pinned") << "GET /{token}/127.0.1.4/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("a name, not an address") << "GET /{token}/localhost/Media/clip%20one.mov" + tail << 404;
    QTest::newRow("dot dot") << "GET /{token}/{pinned}/Media/../../etc/passwd" + tail << 404;
    QTest::newRow("encoded dot dot") << "GET /{token}/{pinned}/Media/%2e%2e/%2E%2E/x" + tail << 404;
    QTest::newRow("backslash dot dot") << "GET /{token}/{pinned}/Media/..%5c..%5cx" + tail << 404;
    QTest::newRow("query") << "GET /{token}/{pinned}/Media/clip%20one.mov?x=1" + tail << 404;
    QTest::newRow("no path") << "GET /{token}/{pinned}" + tail << 404;
    QTest::newRow("post") << "POST /{token}/{pinned}/Media/clip%20one.mov" + tail << 405;
    QTest::newRow("delete") << "DELETE /{token}/{pinned}/Media/clip%20one.mov" + tail << 405;
    QTest::newRow("head too large") << "GET /{token}/{pinned}/Media/clip%20one.mov HTTP/1.1\r\nX: "
            + QByteArray(MediaRelay::kMaxRequestHead, 'a')
            + "\r\n\r\n" << 431;
    QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << 400;
    QTest::newRow("two ranges") << QByteArray("GET /{token}/{pinned}/Media/clip%20one.mov HTTP/1.1\r\n"
                                              "Range: bytes=0-1\r\nRange: bytes=5-9\r\n\r\n")
                                << 400;
    QTest::newRow("range of another unit") << QByteArray("GET /{token}/{pinned}/Media/clip%20one.mov HTTP/1.1\r\n"
                                                         "Range: items=0-1\r\n\r\n")
                                           << 400;
}

void TestMediaRelay::refusedWithNothingForwarded()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const QByteArray token = relayTarget(kPinned, "x").section('/', 1, 1).toLatin1();
    QByteArray offByOne = token;
    offByOne[offByOne.size() - 1] = offByOne.back() == '0' ? '1' : '0';
    request.replace("{token1}", offByOne).replace("{token}", token).replace("{pinned}", kPinned.toLatin1());
    const RawReply reply = fetch(request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.closed);
    QCOMPARE(peerConnections(), 0);
}

void TestMediaRelay::bodiesWithoutALength_data()
{
    QTest::addColumn<StandInPeer::Framing>("framing");
    QTest::addColumn<qint64>("stallAfter"); // -1: the peer sends all of it
    QTest::newRow("chunked") << StandInPeer::Framing::Chunked << qint64(-1);
    QTest::newRow("up to the close") << StandInPeer::Framing::Close << qint64(-1);
    QTest::newRow("chunked, then silent") << StandInPeer::Framing::Chunked << qint64(1000);
}

// A peer's body without a length reaches the player in chunks, so that a cut one is seen cut.
void TestMediaRelay::bodiesWithoutALength()
{
    QFETCH(StandInPeer::Framing, framing);
    QFETCH(qint64, stallAfter);
    m_pinned->framing = framing;
    m_pinned->stallAfter = stallAfter;
    MediaRelay::Limits limits;
    limits.peerStall = std::chrono::milliseconds(300);
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = limits; });
    const RawReply reply = get(relayTarget(kPinned, "Media/clip one.mov"), "User-Agent: player\r\n");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.closed);
    QVERIFY2(reply.head.contains("\r\ntransfer-encoding: chunked") && !reply.head.contains("content-length"),
        reply.head.constData());
    bool whole = false;
    const QByteArray body = unchunked(reply.body, &whole);
    QCOMPARE(whole, stallAfter < 0);
    QVERIFY(body == (stallAfter < 0 ? m_clip : m_clip.left(stallAfter)));
}

void TestMediaRelay::changedIdentityGetsNoRequest()
{
    const QString url = peerFileUrl(kImpostor, "Media/clip one.mov");
    const RawReply reply = get(QUrl(url).path(QUrl::FullyEncoded), "Range: bytes=0-99\r\n");
    QCOMPARE(reply.status, 502);
    QCOMPARE(QString::fromUtf8(reply.body), identityChangedMessage());
    // It took a handshake to learn whom the relay spoke to, and not a byte more.
    QCOMPARE(m_impostor->connections, 1);
    QVERIFY(m_impostor->requests.isEmpty());
    QVERIFY(MediaRelay::instance()->identityChanged(kImpostor));
    QCOMPARE(loadFailureOf(url), identityChangedMessage());
    QCOMPARE(loadFailureOf(peerFileUrl(kPinned, "Media/clip one.mov")), QString());

    // A new pairing pins the certificate now there: the same URL plays again.
    QVERIFY(m_device->index()->pinPeer(kImpostor, m_impostor->offer()));
    QVERIFY(!MediaRelay::instance()->identityChanged(kImpostor));
    QCOMPARE(loadFailureOf(url), QString());
    const RawReply again = get(QUrl(url).path(QUrl::FullyEncoded), "Range: bytes=0-99\r\n");
    QCOMPARE(again.status, 206);
    QVERIFY(again.body == m_clip.left(100));
}

void TestMediaRelay::slowReaderKeepsMemoryFlat()
{
    constexpr qint64 kSize = qint64(256) << 20;
    QVERIFY(makeSparse(m_device->dir.path() + "/peers/pinned/Media/big.mov", kSize));
    const qint64 before = residentBytes();
    qint64 peak = before;
    QTcpSocket reader;
    reader.setReadBufferSize(64 * 1024); // the rest waits in the kernel, as with a paused player
    reader.connectToHost(QHostAddress::LocalHost, MediaRelay::instance()->port());
    QVERIFY(reader.waitForConnected(5000));
    reader.write("GET " + relayTarget(kPinned, "Media/big.mov").toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n");

    // A reader that does not read: the relay must stop taking from the peer.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        peak = std::max(peak, residentBytes());
    }
    const qint64 sentWhileStopped = m_pinned->fed;
    QVERIFY2(sentWhileStopped > 0, "the peer was asked");
    QVERIFY2(sentWhileStopped < (qint64(32) << 20), qPrintable(QString::number(sentWhileStopped)));

    // Then a slow reader, a piece at a time.
    QByteArray head;
    qint64 body = 0;
    bool zeros = true;
    int turns = 0;
    clock.restart();
    // The relay and the peer run on this thread: the reader waits by turning the event loop.
    while (body < kSize && clock.elapsed() < 120000 && reader.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        while (reader.bytesAvailable() > 0) {
            QByteArray piece = reader.read(64 * 1024);
            if (!head.endsWith("\r\n\r\n")) {
                head += piece;
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0) continue;
                piece = head.mid(end + 4);
                head.truncate(end + 4);
            }
            body += piece.size();
            zeros = zeros && piece.count('\0') == piece.size();
        }
        if (++turns % 64 == 0) peak = std::max(peak, residentBytes());
    }
    peak = std::max(peak, residentBytes());
    QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
    QCOMPARE(body, kSize);
    QVERIFY(zeros);
    const qint64 growth = peak - before;
    qInfo() << "RSS growth over a 256 MiB relay:" << growth / 1024
            << "KiB; peer sent while the reader stopped:" << sentWhileStopped / 1024 << "KiB";
    QVERIFY2(growth < (qint64(32) << 20), qPrintable(QString::number(growth)));
}

// A player that seeks drops its request and asks anew: the old request's peer connection goes
// with it, rather than streaming on into nowhere.
void TestMediaRelay::readerGoneLetsThePeerGo()
{
    constexpr qint64 kSize = qint64(64) << 20;
    QVERIFY(makeSparse(m_device->dir.path() + "/peers/pinned/Media/big.mov", kSize));
    auto reader = std::make_unique<QTcpSocket>();
    reader->connectToHost(QHostAddress::LocalHost, MediaRelay::instance()->port());
    QVERIFY(reader->waitForConnected(5000));
    reader->write("GET " + relayTarget(kPinned, "Media/big.mov").toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray head;
    QTRY_VERIFY((head += reader->readAll()).contains("\r\n\r\n"));
    QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
    QCOMPARE(m_pinned->open(), 1);
    reader->abort();
    QTRY_COMPARE(m_pinned->open(), 0);
    QVERIFY2(m_pinned->fed < kSize, qPrintable(QString::number(m_pinned->fed)));
}

void TestMediaRelay::boundedInTimeAndConnections()
{
    MediaRelay *relay = MediaRelay::instance();
    MediaRelay::Limits limits;
    limits.requestHead = std::chrono::milliseconds(300);
    limits.replyHead = std::chrono::milliseconds(300);
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = limits; });

    // A peer that takes the request and never answers.
    m_pinned->silent = true;
    const RawReply stalled = get(relayTarget(kPinned, "Media/clip one.mov"), {}, "GET");
    QCOMPARE(stalled.status, 504);
    QCOMPARE(m_pinned->requests.size(), 1);

    // One that goes quiet halfway through a body: the reader sees the body cut, not ended.
    m_pinned->silent = false;
    m_pinned->stallAfter = 1000;
    limits.peerStall = std::chrono::milliseconds(300);
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = limits; });
    const RawReply cut = get(relayTarget(kPinned, "Media/clip one.mov"));
    QCOMPARE(cut.status, 200);
    QVERIFY(cut.closed);
    QCOMPARE(cut.body.size(), 1000);
    QVERIFY(cut.head.contains("\r\ncontent-length: " + QByteArray::number(m_clip.size())));
    m_pinned->stallAfter = -1;

    // A reader that stops taking the body is cut after the local stall, and the peer let go.
    limits.localStall = std::chrono::milliseconds(300);
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = limits; });
    constexpr qint64 kBig = qint64(64) << 20;
    QVERIFY(makeSparse(m_device->dir.path() + "/peers/pinned/Media/big.mov", kBig));
    {
        const int dialed = m_pinned->connections;
        QTcpSocket reader;
        reader.setReadBufferSize(64 * 1024);
        reader.connectToHost(QHostAddress::LocalHost, relay->port());
        QVERIFY(reader.waitForConnected(5000));
        reader.write("GET " + relayTarget(kPinned, "Media/big.mov").toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_COMPARE(m_pinned->connections, dialed + 1);
        QTRY_COMPARE(m_pinned->open(), 0);
        QByteArray all;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && reader.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            all += reader.readAll();
        }
        all += reader.readAll();
        QVERIFY(reader.state() != QAbstractSocket::ConnectedState);
        QVERIFY2(all.startsWith("HTTP/1.1 200"), all.left(200).constData());
        QVERIFY(all.size() < kBig);
    }

    // A local program that connects and sends nothing is closed after the head's time.
    const RawReply idle = fetch(QByteArray(), 5000);
    QCOMPARE(idle.status, 408);
    QVERIFY(idle.closed);

    // Connections beyond the cap are closed at once; the relay serves again once they go.
    vantrel::test::changeLimits([&](vantrel::Limits &l) { l.mediaRelay = {}; });
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < MediaRelay::kMaxConnections; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, relay->port());
        QVERIFY(held.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(relay->connectionCount(), MediaRelay::kMaxConnections);
    const qint64 refused = relay->refusedCount();
    const RawReply over = get(relayTarget(kPinned, "Media/clip one.mov"));
    QVERIFY(over.closed);
    QCOMPARE(over.status, 0);
    QCOMPARE(relay->refusedCount(), refused + 1);
    held.clear();
    QTRY_COMPARE(relay->connectionCount(), 0);
    QCOMPARE(get(relayTarget(kPinned, "Media/clip one.mov"), "Range: bytes=0-9\r\n").status, 206);

    // Requests pipelined on a few connections reach no more peers at once than connections could.
    m_pinned->silent = true;
    const int dialed = m_pinned->connections;
    QByteArray requests;
    for (int i = 0; i < 16; ++i)
        requests += "GET " + relayTarget(kPinned, "Media/clip one.mov").toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, relay->port());
        QVERIFY(held.back()->waitForConnected(5000));
        held.back()->write(requests);
    }
    QTRY_COMPARE(m_pinned->connections - dialed, MediaRelay::kMaxConnections);
    QTest::qWait(300);
    QCOMPARE(m_pinned->connections - dialed, MediaRelay::kMaxConnections);
    held.clear();
    QTRY_COMPARE(m_pinned->open(), 0);
}

void TestMediaRelay::urlsByPin()
{
    const QString relayUrl = peerFileUrl(kPinned, "My Docs/clip #1.mov");
    QVERIFY2(relayUrl.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(MediaRelay::instance()->port())),
        qPrintable(relayUrl));
    QCOMPARE(displayNameOf(relayUrl), QStringLiteral("clip #1.mov"));
    QCOMPARE(peerFileUrl(kPlain, "My Docs/clip #1.mov"), "http://" + kPlain + ":5051/My%20Docs/clip%20%231.mov");
    QCOMPARE(peerWallpaperUrl(kPlain), "http://" + kPlain + ":5051/.zephyrin/request_wallpaper");
    QCOMPARE(peerWallpaperUrl(QString()), QString());
    const auto wallpaper = MediaRelay::instance()->targetOf(QUrl(peerWallpaperUrl(kPinned)));
    QVERIFY(wallpaper);
    QCOMPARE(wallpaper->address, kPinned);
    QCOMPARE(wallpaper->path, QByteArray("/.zephyrin/request_wallpaper"));

    // The copy for another application lands where the plain URL of the same file puts it.
    for (const QString &path :
        {QStringLiteral("a.txt"), QStringLiteral("My Docs/Work/clip #1.mov"), QStringLiteral("Docs\\a 100%.txt")}) {
        QUrl plain;
        plain.setScheme("http");
        plain.setHost(kPinned);
        plain.setPort(5051);
        plain.setPath('/' + path, QUrl::DecodedMode);
        const auto expected = networkCopyPath(plain);
        QVERIFY(expected);
        QCOMPARE(networkCopyPath(QUrl(peerFileUrl(kPinned, path))), expected);
    }
    QVERIFY(!networkCopyPath(QUrl(peerFileUrl(kPinned, "Docs/../../x"))));
    // A URL of the relay's form with another token is no relay URL: not the peer's copy.
    QString forged = relayUrl;
    forged.replace(QUrl(relayUrl).path().section('/', 1, 1), "0123456789abcdef0123456789abcdef");
    const QString forgedCopy = networkCopyPath(QUrl(forged)).value_or(QString());
    QVERIFY2(forgedCopy.startsWith(openWithFolder() + "/127.0.0.1_"), qPrintable(forgedCopy));
}

void TestMediaRelay::openWithCopiesThroughTheRelay()
{
    const QString url = peerFileUrl(kPinned, "Media/clip one.mov");
    QVERIFY(QCoro::waitFor(openNetworkFile(url, "clip one.mov")));
    const QString copy = m_device->platform.cache + "/open-with/" + kPinned + "/Media/clip one.mov";
    QCOMPARE(m_device->platform.opened, QStringList {copy});
    QFile fetched(copy);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QVERIFY(fetched.readAll() == m_clip);

    // A peer whose identity changed: nothing opened, and the user learns why.
    const QString changed = peerFileUrl(kImpostor, "Media/clip one.mov");
    QVERIFY(!QCoro::waitFor(openNetworkFile(changed, "clip one.mov")));
    QCOMPARE(m_device->platform.opened.size(), 1);
    QCOMPARE(m_device->index()->errorMessage(), identityChangedMessage());
    QVERIFY(m_impostor->requests.isEmpty());
}

QTEST_GUILESS_MAIN(TestMediaRelay)

#include "test_media_relay.moc"
