#pragma once

#include "platform/fake_platform.h"
#include "../unit/test_limits.h"
#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/transfer/download.h"
#include "core/global.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>

namespace vantrel::test {

// What the transfer sheets' suite steers beyond the home fake: files on this device to pick
// or drop, desktop drops sent to the window as the system would send them, the saved
// downloads in the data folder, and the paths handed to other applications.
class TransferFake : public QObject
{
    Q_OBJECT

public:
    TransferFake(FakePlatform *platform, QObject *parent = nullptr)
        : QObject(parent)
        , m_platform(platform)
    {
    }

    // A file of `size` bytes under this suite's own folder; its absolute path.
    Q_INVOKABLE QString makeFile(const QString &relative, int size)
    {
        const QString path = m_dir.path() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(size, 'v'));
        return path;
    }

    // A file that claims `megabytes` but holds no data blocks: dropping it costs memory only
    // if something reads it.
    Q_INVOKABLE QString makeSparseFile(const QString &relative, int megabytes)
    {
        const QString path = m_dir.path() + QLatin1Char('/') + relative;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.resize(qint64(megabytes) << 20);
        return path;
    }

    // The process's peak resident memory so far, in MiB (0 where the system does not say).
    Q_INVOKABLE int peakRssMiB() const
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:")) return int(line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024);
        }
        return 0;
    }

    Q_INVOKABLE QString makeFolder(const QString &relative)
    {
        const QString path = m_dir.path() + QLatin1Char('/') + relative;
        QDir().mkpath(path);
        return path;
    }

    // A finished download as the queue leaves it in the data folder.
    Q_INVOKABLE void saveDownload(const QString &name, int size)
    {
        QDir().mkpath(deviceData.dataFolder);
        QFile file(deviceData.dataFolder + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(size, 'd'));
    }

    // Enter, move and drop of these paths at (x, y) of the window; true when the drop was
    // taken.
    Q_INVOKABLE bool drop(QObject *window, const QStringList &paths, qreal x, qreal y)
    {
        auto *quickWindow = qobject_cast<QQuickWindow *>(window);
        if (!quickWindow) return false;
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        mime.setUrls(urls);
        const QPoint point {int(x), int(y)};
        QDragEnterEvent enter(point, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(quickWindow, &enter);
        QDragMoveEvent move(point, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(quickWindow, &move);
        QDropEvent dropEvent(QPointF(point), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(quickWindow, &dropEvent);
        return dropEvent.isAccepted();
    }

    // Starts the upload and download runners, as the app does at start-up. Transfers towards
    // nowhere are tried again without their pauses, so they do not hold the queue.
    Q_INVOKABLE void startQueues()
    {
        DownloadLimits limits = downloadLimits();
        limits.retrySecond = [](int) { return std::chrono::milliseconds(1); };
        vantrel::test::changeLimits([&](vantrel::Limits &l) { l.downloads = limits; });
        AppContext::current()->indexProvider()->handleStreams();
    }

    Q_INVOKABLE QStringList openedOutside() const { return m_platform ? m_platform->opened : QStringList(); }

private:
    FakePlatform *m_platform = nullptr;
    QTemporaryDir m_dir;
};

} // namespace vantrel::test
