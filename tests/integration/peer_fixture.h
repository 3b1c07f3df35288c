#pragma once

// A running server of ours with a fake platform and a temporary root folder, plus a small
// blocking client for tests. Requests come from 127.0.0.1; the server listens on its own
// 127.0.0.x address.

#include "box/box.h"
#include "platform/fake_platform.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

struct Reply
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    qint64 contentLength = -1;
    QString error;
    QByteArray head; // the status line and header fields, for raw requests
};

class PeerFixture
{
public:
    explicit PeerFixture(const QString &address)
    {
        using namespace vantrel;
        deviceData = DeviceData();
        root = dir.path() + "/root";
        QDir().mkpath(root);
        platform.documents = dir.path() + "/documents";
        platform.downloads = dir.path() + "/downloads";
        platform.home = root;
        box = box::Box::open(platform.documents, SettingsProvider::kBoxName);
        context = std::make_unique<AppContext>(box.get(), &platform);
        context->install();
        context->settingsProvider()->init();
        deviceData.rootPath = root;
        // As at start-up: the app's own folder is where its settings box lives.
        deviceData.privateFolder = platform.documents;
        deviceData.dataFolder = dir.path() + "/data";
        QDir().mkpath(deviceData.dataFolder);
        deviceData.name = "Test PC";
        deviceData.ipAddress = address;
        base = QStringLiteral("http://%1:5051").arg(address);
        Host::hostFileSystem();
    }

    ~PeerFixture()
    {
        if (vantrel::deviceData.server) delete vantrel::deviceData.server;
        context.reset();
        vantrel::deviceData = vantrel::DeviceData();
    }

    vantrel::IndexProvider *index() const { return context->indexProvider(); }
    vantrel::SettingsProvider *settings() const { return context->settingsProvider(); }
    void join(const QString &address = QStringLiteral("127.0.0.1")) { index()->addToShareGroup("Peer", address, true); }

    Reply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
        const QByteArray &contentType = "application/json")
    {
        QNetworkRequest req(QUrl::fromEncoded((base + path).toUtf8()));
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        Reply r;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        r.contentLength = reply->hasRawHeader("Content-Length") ? reply->rawHeader("Content-Length").toLongLong() : -1;
        if (reply->error() != QNetworkReply::NoError) r.error = reply->errorString();
        reply->deleteLater();
        return r;
    }

    // A request as sent, byte for byte: no client-side normalisation of the target.
    Reply raw(const QByteArray &method, const QByteArray &target)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(vantrel::deviceData.ipAddress.value_or(QString())), 5051);
        Reply r;
        if (!socket.waitForConnected(5000)) return r;
        socket.write(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray all;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000 && socket.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            all += socket.readAll();
        }
        all += socket.readAll();
        const qsizetype split = all.indexOf("\r\n\r\n");
        r.status = all.mid(9, 3).toInt();
        r.body = split >= 0 ? all.mid(split + 4) : QByteArray();
        return r;
    }

    // Bytes sent as they are from another local address (a stranger, a second PC), and what
    // came back until the server closed the connection or `waitMs` passed; `closed` tells which.
    Reply rawFrom(const QString &source, const QByteArray &bytes, bool *closed = nullptr, int waitMs = 5000)
    {
        QTcpSocket socket;
        Reply r;
        if (!socket.bind(QHostAddress(source))) return r;
        socket.connectToHost(QHostAddress(vantrel::deviceData.ipAddress.value_or(QString())), 5051);
        if (!socket.waitForConnected(5000)) return r;
        socket.write(bytes);
        QByteArray all;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < waitMs && socket.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            all += socket.readAll();
        }
        all += socket.readAll();
        if (closed) *closed = socket.state() != QAbstractSocket::ConnectedState;
        const qsizetype split = all.indexOf("\r\n\r\n");
        r.status = all.mid(9, 3).toInt();
        r.body = split >= 0 ? all.mid(split + 4) : QByteArray();
        r.head = all.left(split);
        return r;
    }

    // A POST from `source` with a JSON body, the connection closed after the reply.
    Reply postFrom(const QString &source, const QString &path, const QByteArray &body)
    {
        return rawFrom(source,
            "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    void write(const QString &relative, const QByteArray &content)
    {
        const QString path = root + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
    }

    QTemporaryDir dir;
    QString root;
    QString base;
    vantrel::FakePlatform platform;
    std::unique_ptr<vantrel::box::Box> box;
    std::unique_ptr<vantrel::AppContext> context;
    QNetworkAccessManager nam;
};
