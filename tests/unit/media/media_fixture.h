#pragma once

// What the media suites play and view: a server of ours on loopback serving a short video made
// at test time, a file that is no video, and a picture; and the log of the server's replies.

#include "http/server.h"
#include "core/share/index.h"
#include "stand_in_peer.h"
#include "tests/qml/app_fixture.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/server.h"
#include "app/state/open_file.h"

#include <QDir>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantList>

namespace vantrel::test {

class MediaFixture : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool videoAvailable MEMBER m_videoAvailable CONSTANT)
    Q_PROPERTY(QString videoUrl READ videoUrl CONSTANT)
    Q_PROPERTY(QString brokenVideoUrl READ brokenVideoUrl CONSTANT)
    Q_PROPERTY(QString videoFileUrl READ videoFileUrl CONSTANT)
    Q_PROPERTY(QString imageUrl READ imageUrl CONSTANT)
    Q_PROPERTY(QString imageFileUrl READ imageFileUrl CONSTANT)
    Q_PROPERTY(QString missingImageUrl READ missingImageUrl CONSTANT)
    Q_PROPERTY(QString notAnImageUrl READ notAnImageUrl CONSTANT)
    // The same video and picture from a pinned peer (through the relay), and from a peer whose
    // certificate is no longer the pinned one.
    Q_PROPERTY(QString pinnedVideoUrl READ pinnedVideoUrl CONSTANT)
    Q_PROPERTY(QString pinnedImageUrl READ pinnedImageUrl CONSTANT)
    Q_PROPERTY(QString movedVideoUrl READ movedVideoUrl CONSTANT)
    Q_PROPERTY(QString movedImageUrl READ movedImageUrl CONSTANT)

public:
    static constexpr const char *kAddress = "127.0.0.64";
    static constexpr const char *kPinnedAddress = "127.0.1.8";
    static constexpr const char *kMovedAddress = "127.0.1.9";
    // The test video: a minute of noise as Motion JPEG (90 MB, made in about 2 s) with its index
    // at the end, as cameras write it, so that the player can only start with a range. (The libav MPEG-4 encoder
    // of this GStreamer writes frames without timestamps, so it cannot make the clip.)
    static constexpr int kVideoSeconds = 60;

    explicit MediaFixture(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    bool start()
    {
        if (!m_app.start(OsKind::Linux, QString())) return false;
        deviceData.ipAddress = QString::fromLatin1(kAddress);
        Host::hostFileSystem();
        if (!deviceData.server) return false;
        AppContext::current()->indexProvider()->addToShareGroup(QStringLiteral("Peer"), QStringLiteral("127.0.0.1"), true);
        // The copy for another app is downloaded from our own server, and downloads leave from
        // the address this device announces: the server sees those requests come from kAddress.
        AppContext::current()->indexProvider()->addToShareGroup(
            QStringLiteral("This device"), QString::fromLatin1(kAddress), true);
        QDir().mkpath(deviceData.rootPath + QStringLiteral("/Media"));
        logReplies();
        makeFiles();
        return startPinnedPeers();
    }

    QString videoUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kAddress), QStringLiteral("Media/clip one.mov"));
    }
    QString brokenVideoUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kAddress), QStringLiteral("Media/broken.mp4"));
    }
    QString videoFileUrl() const
    {
        return QUrl::fromLocalFile(deviceData.rootPath + QStringLiteral("/Media/clip one.mov")).toString();
    }
    QString imageUrl() const { return peerFileUrl(QString::fromLatin1(kAddress), QStringLiteral("Media/photo.png")); }
    QString imageFileUrl() const
    {
        return QUrl::fromLocalFile(deviceData.rootPath + QStringLiteral("/Media/photo.png")).toString();
    }
    QString missingImageUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kAddress), QStringLiteral(".zephyrin/request_file/Media/gone.png"));
    }
    QString notAnImageUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kAddress), QStringLiteral("Media/broken.png"));
    }

    QString pinnedVideoUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kPinnedAddress), QStringLiteral("Media/clip one.mov"));
    }
    QString pinnedImageUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kPinnedAddress), QStringLiteral("Media/photo.png"));
    }
    QString movedVideoUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kMovedAddress), QStringLiteral("Media/clip one.mov"));
    }
    QString movedImageUrl() const
    {
        return peerFileUrl(QString::fromLatin1(kMovedAddress), QStringLiteral("Media/photo.png"));
    }
    // Request heads the pinned and the moved peer were sent.
    Q_INVOKABLE QStringList pinnedRequests() const { return heads(m_pinned.get()); }
    Q_INVOKABLE QStringList movedRequests() const { return heads(m_moved.get()); }

    // Replies of the server as they started, in order, each {status, range, target}.
    Q_INVOKABLE int replyCount() const { return int(m_replies.size()); }
    Q_INVOKABLE QVariantList repliesSince(int index) const { return m_replies.mid(index); }
    // Paths handed to the open-with service.
    Q_INVOKABLE QStringList opened() const { return m_app.platform->opened; }

private:
    void logReplies()
    {
        http::Server *server = deviceData.server->httpServer();
        const http::Server::Handler inner = server->handler();
        server->setHandler([this, inner](http::ExchangePtr exchange) {
            inner(exchange);
            // File replies are committed by the time their handler returns; a streamed body may
            // go on for long after, so the reply is logged as it starts.
            m_replies.append(QVariantMap {{QStringLiteral("status"), exchange->isReplied() ? exchange->status() : 0},
                {QStringLiteral("range"), QString::fromLatin1(exchange->head().header("range"))},
                {QStringLiteral("target"), QString::fromUtf8(exchange->head().target)}});
        });
    }

    static QStringList heads(const StandInPeer *peer)
    {
        QStringList list;
        for (const vantrel::test::FakeRequest &request : peer->requests)
            list << QString::fromLatin1(request.head + "\r\n\r\n");
        return list;
    }

    // Two peers serving this device's own files over TLS: one pinned, one at an address pinned
    // to the first one's certificate.
    bool startPinnedPeers()
    {
        const QString keys = m_app.dir.path() + QStringLiteral("/peer keys/");
        QDir().mkpath(keys + QStringLiteral("a"));
        QDir().mkpath(keys + QStringLiteral("b"));
        const DeviceIdentity first = DeviceIdentity::loadOrCreate(keys + QStringLiteral("a"));
        const DeviceIdentity second = DeviceIdentity::loadOrCreate(keys + QStringLiteral("b"));
        m_pinned = std::make_unique<StandInPeer>(QString::fromLatin1(kPinnedAddress), first, deviceData.rootPath);
        m_moved = std::make_unique<StandInPeer>(QString::fromLatin1(kMovedAddress), second, deviceData.rootPath);
        if (!m_pinned->isListening() || !m_moved->isListening()) return false;
        IndexProvider *index = AppContext::current()->indexProvider();
        index->addToShareGroup(QStringLiteral("Pinned"), QString::fromLatin1(kPinnedAddress), true);
        index->addToShareGroup(QStringLiteral("Moved"), QString::fromLatin1(kMovedAddress), true);
        // This process is its own server's peer too, seen from the address each request leaves
        // from: the one this device announces for those that leave from it (the peer client's),
        // the kernel's 127.0.0.1 for the rest.
        index->addToShareGroup(QStringLiteral("This device"), QString::fromLatin1(kAddress), true);
        // The share the screens browse stays the first peer.
        index->setCurrentShare(index->findPeer(QStringLiteral("127.0.0.1")));
        return index->pinPeer(QString::fromLatin1(kPinnedAddress), m_pinned->offer())
            && index->pinPeer(
                QString::fromLatin1(kMovedAddress), SecureOffer {m_moved->port(), first.fingerprintDigest()});
    }

    void makeFiles()
    {
        const QString media = deviceData.rootPath + QStringLiteral("/Media/");
        const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        if (!gst.isEmpty()) {
            QProcess encode;
            encode.start(gst,
                {QStringLiteral("-q"), QStringLiteral("videotestsrc"),
                    QStringLiteral("num-buffers=%1").arg(kVideoSeconds * 30), QStringLiteral("pattern=snow"),
                    QStringLiteral("!"), QStringLiteral("video/x-raw,width=320,height=240,framerate=30/1"),
                    QStringLiteral("!"), QStringLiteral("jpegenc"), QStringLiteral("!"), QStringLiteral("qtmux"),
                    QStringLiteral("!"), QStringLiteral("filesink"),
                    QStringLiteral("location=") + media + QStringLiteral("clip one.mov")});
            m_videoAvailable = encode.waitForFinished(60000) && encode.exitStatus() == QProcess::NormalExit
                && encode.exitCode() == 0 && QFileInfo(media + QStringLiteral("clip one.mov")).size() > 0;
            if (!m_videoAvailable) qWarning() << "cannot make the test video:" << encode.readAllStandardError();
        }
        QFile broken(media + QStringLiteral("broken.mp4"));
        broken.open(QIODevice::WriteOnly);
        broken.write(QByteArray("this is no video at all, only text that says so.\n").repeated(2000));
        QFile::copy(media + QStringLiteral("broken.mp4"), media + QStringLiteral("broken.png"));
        QImage picture(1600, 1200, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient gradient(0, 0, 1600, 1200);
        gradient.setColorAt(0, Qt::darkBlue);
        gradient.setColorAt(1, Qt::yellow);
        painter.fillRect(picture.rect(), gradient);
        painter.end();
        picture.save(media + QStringLiteral("photo.png"));
    }

    AppFixture m_app;
    std::unique_ptr<StandInPeer> m_pinned;
    std::unique_ptr<StandInPeer> m_moved;
    bool m_videoAvailable = false;
    QVariantList m_replies;
};

} // namespace vantrel::test
