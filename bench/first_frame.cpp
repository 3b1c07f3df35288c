// Plays one source with the app's media stack (Qt Multimedia on GStreamer) until its first
// decoded frame, and prints one JSON line: {"ms": time from the request to play to that frame,
// "epoch": the wall-clock second of the frame}; {"error": ...} when it cannot play.
//   vantrel_first_frame URL_OR_PATH [SEEK_MS]
// With SEEK_MS it then seeks there as soon as the player has the media (as a user dragging the
// slider would), and the line also carries "seekMs": the time from the seek to the first frame
// at that position, "seekEpoch": the wall-clock second of that frame, and "position": that
// frame's position in ms.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double epochNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool hasMedia(QMediaPlayer::MediaStatus status)
{
    return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia
        || status == QMediaPlayer::BufferedMedia;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: vantrel_first_frame URL_OR_PATH [SEEK_MS]\n");
        return 2;
    }
    qint64 seekMs = -1;
    if (argc == 3) {
        char *end = nullptr;
        seekMs = std::strtoll(argv[2], &end, 10);
        if (end == argv[2] || *end || seekMs < 0) {
            std::fprintf(stderr, "vantrel_first_frame: SEEK_MS must be a whole number of milliseconds\n");
            return 2;
        }
    }
    QMediaPlayer player;
    QVideoSink sink;
    player.setVideoSink(&sink);
    QElapsedTimer clock;
    QElapsedTimer seekClock;
    double firstMs = -1;
    double firstEpoch = 0;
    // A seek asked for before the player has the media, or just as it gets it, is lost in the
    // GStreamer back end (seen here with Qt 6.4): it is asked for with the first frame that comes
    // after the media is loaded.
    const auto seekWhenLoaded = [&] {
        if (seekClock.isValid() || !hasMedia(player.mediaStatus())) return;
        seekClock.start();
        player.setPosition(seekMs);
    };
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &app, [&](const QVideoFrame &frame) {
        if (!frame.isValid()) return;
        const double epoch = epochNow();
        if (firstMs < 0) {
            firstMs = clock.nsecsElapsed() / 1e6;
            firstEpoch = epoch;
            if (seekMs >= 0) return;
            std::printf("{\"ms\": %.1f, \"epoch\": %.6f}\n", firstMs, epoch);
            std::fflush(stdout);
            player.stop();
            app.exit(0);
            return;
        }
        if (!seekClock.isValid()) return seekWhenLoaded();
        // Frames decoded before the seek took effect may still arrive: only one at the new
        // position counts (by the frame's own time where the back end gives it). Half a second
        // short still counts: a seek may land on the key frame before the target.
        const qint64 at = frame.startTime() >= 0 ? frame.startTime() / 1000 : player.position();
        if (at + 500 < seekMs) return;
        std::printf("{\"ms\": %.1f, \"epoch\": %.6f, \"seekMs\": %.1f, \"seekEpoch\": %.6f, \"position\": %lld}\n",
            firstMs, firstEpoch, seekClock.nsecsElapsed() / 1e6, epoch, static_cast<long long>(at));
        std::fflush(stdout);
        player.stop();
        app.exit(0);
    });
    QObject::connect(&player, &QMediaPlayer::errorOccurred, &app, [&](QMediaPlayer::Error, const QString &text) {
        std::printf("{\"error\": \"%s\"}\n", qPrintable(QString(text).replace(u'"', u'\'')));
        app.exit(1);
    });
    // The longest a first frame (and a seek after it) may take before the case is abandoned.
    QTimer::singleShot(60000, &app, [&] {
        std::printf("{\"error\": \"no frame within 60 s%s\"}\n", firstMs >= 0 ? " of the seek" : "");
        app.exit(1);
    });
    clock.start();
    player.setSource(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]), QString(), QUrl::AssumeLocalFile));
    player.play();
    return app.exec();
}
