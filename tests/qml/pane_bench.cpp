#include "app/state/app_shell.h"
#include "app/screens/home_models.h"
#include "tests/qml/app_capture.h"
#include "tests/qml/app_fixture.h"
#include "tests/qml/home_fake.h"
#include "app/state/app_context.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>

using namespace vantrel;

namespace {

constexpr int kWaitMs = 60000;

// Runs the loop until `done` or the time is up; false on time-out.
bool waitUntil(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

long peakKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

} // namespace

// The file pane opening a large folder: the time from the listing request to the tiles drawn
// on screen, for a folder of 100 entries and one of 10 000 in the same run, then the frames of
// scrolling to the end and selecting every file, and the process's peak memory. The peer is
// our own server on loopback; the window is offscreen. Prints one JSON line per figure.
int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int many = argc > 1 ? std::atoi(argv[1]) : 10000;
    test::AppFixture fixture;
    if (!fixture.start(OsKind::Linux, QStringLiteral("192.168.1.42"))) return 1;
    test::HomeFake peer(QStringLiteral("127.0.0.137"), QStringLiteral("127.0.0.138"));
    if (!peer.startServer()) return 1;
    for (const auto &[folder, count] :
        {std::pair {QStringLiteral("few"), 100}, std::pair {QStringLiteral("many"), many}}) {
        QDir().mkpath(peer.root() + QLatin1Char('/') + folder);
        for (int i = 0; i < count; ++i)
            peer.write(folder + QStringLiteral("/file-%1.txt").arg(i, 5, 10, QLatin1Char('0')), "x");
    }

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    if (!window || !test::waitForLanding(window, 10000)) return 1;
    window->resize(1280, 800);
    peer.joinPeer(QStringLiteral("Peer"), peer.server(), true);
    fixture.context->backTo(QStringLiteral("HomeScreen"));
    FileSystemPaneState *pane = nullptr;
    if (!waitUntil([&] {
            pane = window->findChild<FileSystemPaneState *>();
            return pane && pane->rowCount() > 0 && !pane->loading();
        }))
        return 1;

    int frames = 0;
    QElapsedTimer sinceFrame;
    qint64 longestFrameGapMs = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        ++frames;
        if (sinceFrame.isValid()) longestFrameGapMs = std::max(longestFrameGapMs, sinceFrame.elapsed());
        sinceFrame.restart();
    });
    auto drawn = [&](const std::function<void()> &action) {
        QElapsedTimer timer;
        timer.start();
        action();
        const int before = frames;
        window->update();
        waitUntil([&] { return frames > before; });
        return timer.elapsed();
    };
    auto print = [](const char *figure, qint64 value, const char *unit, int entries) {
        std::printf("{\"figure\": \"%s\", \"value\": %lld, \"unit\": \"%s\", \"entries\": %d}\n", figure,
            static_cast<long long>(value), unit, entries);
        std::fflush(stdout);
    };

    for (int round = 0; round < 3; ++round) {
        for (const auto &[folder, count] :
            {std::pair {QStringLiteral("few"), 100}, std::pair {QStringLiteral("many"), many}}) {
            const qint64 ms = drawn([&] {
                bool listed = false;
                auto connection = QObject::connect(pane, &FileSystemPaneState::listed, [&] { listed = true; });
                pane->getPaths(folder);
                waitUntil([&] { return listed; });
                QObject::disconnect(connection);
            });
            if (pane->rowCount() != count) return 1;
            print("open", ms, "ms", count);
        }
    }
    // Now at the large folder: scroll to its end, then select every file.
    sinceFrame.invalidate();
    longestFrameGapMs = 0;
    QQuickItem *tiles = nullptr;
    std::function<void(QQuickItem *)> look = [&](QQuickItem *item) {
        if (item->objectName() == QLatin1String("tiles") && item->isVisible()) tiles = item;
        for (QQuickItem *child : item->childItems())
            look(child);
    };
    look(window->contentItem());
    if (!tiles) {
        std::fprintf(stderr, "no tile list\n");
        return 1;
    }
    const qint64 scrollMs = drawn([&] { QMetaObject::invokeMethod(tiles, "positionViewAtEnd"); });
    print("scroll to end", scrollMs, "ms", many);
    const qint64 selectMs = drawn([&] { pane->selectAll(); });
    if (pane->selectedCount() != many) {
        std::fprintf(stderr, "selected %d of %d\n", pane->selectedCount(), many);
        return 1;
    }
    print("select all", selectMs, "ms", many);
    print("longest frame gap while scrolling and selecting", longestFrameGapMs, "ms", many);
    print("peak RSS", peakKib(), "KiB", many);
    window->close();
    return 0;
}
