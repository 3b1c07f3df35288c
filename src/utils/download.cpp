#include "utils/functions.h"
#include "utils/global.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>

namespace vantrel {

namespace {
// One manager for every download, so the files of a queue reuse their peer's connection
// instead of paying a new connection and client thread per file. Owned by the application.
QNetworkAccessManager *downloadManager()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setProxy(QNetworkProxy::NoProxy); // peers are on this network; a proxy cannot reach them
    }
    return manager;
}
} // namespace

namespace {

int s_transferIdleLimitMs = 30000;

const QString kDownloadClue = QStringLiteral("functions > downloadUrl()");

// Reads of the reply are capped at this, and so is what Qt buffers ahead of us.
constexpr qint64 kPiece = 1 << 20;

} // namespace

int transferIdleLimitMs()
{
    return s_transferIdleLimitMs;
}

void setTransferIdleLimitMs(int ms)
{
    s_transferIdleLimitMs = ms;
}

QCoro::Task<void> downloadUrl(QString url, std::function<void(int)> onProgress, QString name, bool absolutePath)
{
    QString target = name;
    if (!absolutePath) {
        const QString folder = deviceData.dataFolder;
        target = folder + QLatin1Char('/') + name;
        if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder)) {
            newError(QStringLiteral("cannot create the folder ") + folder,
                QStringLiteral("error downloading \"") + target + QLatin1Char('"'), kDownloadClue);
            co_return;
        }
    }
    const QString title = QStringLiteral("error downloading \"") + target + QLatin1Char('"');
    if (QFileInfo::exists(target)) {
        if (onProgress) onProgress(100);
        co_return;
    }

    // The body goes to a hidden file beside the target, which gets the target's name only
    // once it is whole: a cut or refused transfer never leaves a file that looks downloaded.
    const QFileInfo targetInfo(target);
    QTemporaryFile part(
        targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".XXXXXX.part"));
    if (!part.open()) {
        newError(part.errorString(), title, kDownloadClue);
        co_return;
    }

    QNetworkAccessManager *nam = downloadManager();
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nam->get(request);
    // Without this cap Qt reads the whole body ahead into memory while we write it out.
    reply->setReadBufferSize(kPiece);
    auto *idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(transferIdleLimitMs());

    QString failure;
    qint64 written = 0;
    const auto statusIs200
        = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200; };
    const auto drain = [&] {
        while (failure.isEmpty() && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kPiece);
            if (!statusIs200()) continue; // only a 200 body is the file
            if (part.write(piece) != piece.size()) {
                failure = part.errorString();
                reply->abort();
                return;
            }
            written += piece.size();
        }
    };
    QObject::connect(idle, &QTimer::timeout, reply, [&, reply] {
        failure = QStringLiteral("no data received for %1 ms").arg(idle->interval());
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, idle] {
        idle->start();
        drain();
    });
    int lastPercent = -1;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&, idle](qint64 received, qint64 total) {
        idle->start();
        if (total <= 0 || !onProgress) return;
        const int percent = int(received * 100 / total);
        if (percent != lastPercent) {
            lastPercent = percent;
            onProgress(percent);
        }
    });
    idle->start();
    co_await reply;
    idle->stop();
    drain();
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    QObject::disconnect(idle, nullptr, nullptr, nullptr);
    reply->deleteLater(); // it ends inside its own signals

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (failure.isEmpty()) {
        if (!status.isValid())
            failure = reply->errorString();
        else if (status.toInt() != 200)
            failure = QStringLiteral("the peer replied with status %1").arg(status.toInt());
        else if (reply->error() != QNetworkReply::NoError)
            failure = reply->errorString();
        else if (length.isValid() && length.toLongLong() != written)
            failure = QStringLiteral("the body ended after %1 of %2 bytes").arg(written).arg(length.toLongLong());
    }
    if (failure.isEmpty() && !part.flush()) failure = part.errorString();
    if (failure.isEmpty()) {
        part.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // Renaming never replaces: a file that appeared under the name meanwhile is kept.
        if (part.rename(target))
            part.setAutoRemove(false); // it would remove the file under its new name
        else
            failure = QStringLiteral("cannot rename the downloaded file to ") + target + QStringLiteral(": ")
                + part.errorString();
    }
    if (!failure.isEmpty()) newError(failure, title, kDownloadClue);
}

} // namespace vantrel
