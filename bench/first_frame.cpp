// Plays one source with the app's media stack (Qt Multimedia on GStreamer) until its first
// decoded frame, and prints one JSON line: {"ms": time from the request to play to that frame,
// "epoch": the wall-clock second of the frame}; {"error": ...} when it cannot play.
//   vantrel_first_frame URL_OR_PATH

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <chrono>
#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantrel_first_frame URL_OR_PATH\n");
        return 2;
    }
    QMediaPlayer player;
    QVideoSink sink;
    player.setVideoSink(&sink);
    QElapsedTimer clock;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &app, [&](const QVideoFrame &frame) {
        if (!frame.isValid()) return;
        const double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::printf("{\"ms\": %.1f, \"epoch\": %.6f}\n", clock.nsecsElapsed() / 1e6, epoch);
        std::fflush(stdout);
        player.stop();
        app.exit(0);
    });
    QObject::connect(&player, &QMediaPlayer::errorOccurred, &app, [&](QMediaPlayer::Error, const QString &text) {
        std::printf("{\"error\": \"%s\"}\n", qPrintable(QString(text).replace(u'"', u'\'')));
        app.exit(1);
    });
    // The longest a first frame may take before the case is abandoned.
    QTimer::singleShot(60000, &app, [&] {
        std::printf("{\"error\": \"no frame within 60 s\"}\n");
        app.exit(1);
    });
    clock.start();
    player.setSource(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]), QString(), QUrl::AssumeLocalFile));
    player.play();
    return app.exec();
}
