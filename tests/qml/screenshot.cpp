#include "app/state/app_shell.h"
#include "platform/gui_platform.h"
#include "core/share/settings.h"
#include "tests/qml/app_capture.h"
#include "tests/qml/app_fixture.h"
#include "tests/qml/home_fake.h"
#include "core/nearby/nearby.h"
#include "core/startup.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace vantrel;

namespace {

// A picture of our own for the photo viewer: hills under an evening sky.
QString drawPhoto(const QString &folder)
{
    QImage image(1600, 1000, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 700);
    sky.setColorAt(0, QColor(0x2b, 0x3a, 0x67));
    sky.setColorAt(1, QColor(0xf2, 0xa6, 0x5a));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xe0, 0x8a));
    painter.drawEllipse(QPointF(1150, 560), 110, 110);
    const QColor hills[] = {QColor(0x4a, 0x6b, 0x4f), QColor(0x2f, 0x4a, 0x36), QColor(0x1c, 0x2e, 0x22)};
    for (int i = 0; i < 3; ++i) {
        QPainterPath path;
        path.moveTo(0, 1000);
        path.lineTo(0, 650 + i * 90);
        path.cubicTo(400, 520 + i * 110, 900, 760 + i * 60, 1600, 600 + i * 100);
        path.lineTo(1600, 1000);
        painter.setBrush(hills[i]);
        painter.drawPath(path);
    }
    painter.end();
    const QString path = folder + QStringLiteral("/hills.jpg");
    return image.save(path) ? path : QString();
}

// A second of black video for the player's controls, or an empty path without GStreamer's
// command-line tool (the player then shows its failure).
QString makeVideo(const QString &folder)
{
    const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    const QString path = folder + QStringLiteral("/clip.mov");
    if (gst.isEmpty()) return {};
    QProcess encode;
    encode.start(gst,
        {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=30"),
            QStringLiteral("pattern=black"), QStringLiteral("!"),
            QStringLiteral("video/x-raw,width=320,height=240,framerate=30/1"), QStringLiteral("!"),
            QStringLiteral("jpegenc"), QStringLiteral("!"), QStringLiteral("qtmux"), QStringLiteral("!"),
            QStringLiteral("filesink"), QStringLiteral("location=") + path});
    const bool made
        = encode.waitForFinished(30000) && encode.exitStatus() == QProcess::NormalExit && encode.exitCode() == 0;
    return made ? path : QString();
}

} // namespace

// Draws the app's landing screen into a PNG. By default the device is a fake Linux desktop
// at 192.168.1.42 with its settings in a temporary folder; --real uses this machine. With
// --home it shows the home screen instead, paired with a peer of ours on loopback that
// serves a small folder and has sent two clipboard texts. --nearby puts two made-up devices
// in the nearby list (nothing is sent to find them); --screen pushes a screen (a drawn
// picture for PhotoViewScreen, a black clip for VideoPlayerScreen); --sheet opens a sheet,
// the home screen's dialogs with the peer's name and files.
int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Drawing a screen never announces this machine to its network, --real included.
    qputenv("VANTREL_NEARBY", "off");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("the PNG file to write"));
    const QCommandLineOption real(QStringLiteral("real"), QStringLiteral("use this machine's platform"));
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("the fake Wi-Fi address"),
        QStringLiteral("address"), QStringLiteral("192.168.1.42"));
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("draw the dark look"));
    const QCommandLineOption sheet(
        QStringLiteral("sheet"), QStringLiteral("open this sheet over the landing screen"), QStringLiteral("name"));
    const QCommandLineOption size(
        QStringLiteral("size"), QStringLiteral("the window's size, e.g. 360x640"), QStringLiteral("WxH"));
    const QCommandLineOption home(QStringLiteral("home"), QStringLiteral("show the home screen with a peer"));
    const QCommandLineOption encrypted(
        QStringLiteral("encrypted"), QStringLiteral("with --home: the peer was paired over TLS"));
    const QCommandLineOption nearbyDevices(
        QStringLiteral("nearby"), QStringLiteral("list two devices nearby on the landing screen"));
    const QCommandLineOption screen(
        QStringLiteral("screen"), QStringLiteral("push this screen over the first one"), QStringLiteral("name"));
    parser.addOptions({real, address, dark, sheet, size, home, encrypted, nearbyDevices, screen});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) parser.showHelp(1);

    test::AppFixture fixture;
    if (parser.isSet(real)) {
        Platform::registerInstance(std::make_unique<GuiPlatform>());
        StartFailure failure = StartFailure::None;
        QString error;
        fixture.core = startCore(Platform::instance(), &failure, &error);
        if (!fixture.attach()) {
            std::fprintf(stderr, "cannot start: %s\n", qPrintable(error));
            return 1;
        }
    } else if (!fixture.start(OsKind::Linux, parser.value(address), nullptr, QStringLiteral("studio-desktop"))) {
        std::fprintf(stderr, "cannot start the core\n");
        return 1;
    }

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    if (!window) return 1;
    if (parser.isSet(dark)) {
        if (QObject *theme = engine.singletonInstance<QObject *>(qmlTypeId("Vantrel.Widgets", 1, 0, "AppTheme")))
            theme->setProperty("dark", true);
    }
    if (parser.isSet(size)) {
        const QStringList wh = parser.value(size).split(QLatin1Char('x'));
        window->resize(wh.value(0).toInt(), wh.value(1).toInt());
    }
    if (!test::waitForLanding(window, 10000)) {
        std::fprintf(stderr, "the landing screen did not show\n");
        return 1;
    }
    // Let the toast of the server that cannot bind a made-up address fade away.
    if (!parser.isSet(real)) test::spin(2800);
    std::unique_ptr<test::HomeFake> peer;
    if (parser.isSet(home)) {
        peer = std::make_unique<test::HomeFake>(QStringLiteral("127.0.0.185"), QStringLiteral("127.0.0.186"));
        if (!peer->startServer()) {
            std::fprintf(stderr, "cannot serve the peer's folder\n");
            return 1;
        }
        peer->joinPeer(QStringLiteral("Studio Laptop"), peer->server(), true);
        // A made-up certificate digest: only the chip, the sheet and the code depend on it.
        peer->pin(peer->server(), parser.isSet(encrypted) ? QStringLiteral("5a").repeated(32) : QString());
        peer->addClipboard(peer->server(), QStringLiteral("https://example.org/meeting-notes"));
        peer->addClipboard(peer->server(), QStringLiteral("The quarterly figures are in docs/report.pdf"));
        fixture.context->backTo(QStringLiteral("HomeScreen"));
        test::spin(1500);
    }
    if (parser.isSet(nearbyDevices)) {
        nearby::Nearby *discovery = nearby::Nearby::current();
        if (!discovery) {
            std::fprintf(stderr, "no nearby list\n");
            return 1;
        }
        discovery->devices()->upsert({QStringLiteral("bens-pc._vantrel._tcp.local."), QStringLiteral("Ben's PC"),
            QStringLiteral("Windows"), QStringLiteral("192.168.1.20"), 5051});
        discovery->devices()->upsert({QStringLiteral("mia._vantrel._tcp.local."), QStringLiteral("Mia's MacBook"),
            QStringLiteral("macOS"), QStringLiteral("192.168.1.37"), 5051});
        test::spin(300);
    }
    QTemporaryDir media;
    if (parser.isSet(screen)) {
        const QString name = parser.value(screen);
        QVariantMap arguments;
        if (name == QLatin1String("PhotoViewScreen"))
            arguments.insert(QStringLiteral("source"), QUrl::fromLocalFile(drawPhoto(media.path())).toString());
        else if (name == QLatin1String("VideoPlayerScreen"))
            arguments.insert(QStringLiteral("source"), QUrl::fromLocalFile(makeVideo(media.path())).toString());
        else if (name == QLatin1String("LogsScreen")) {
            SettingsProvider *settings = fixture.context->settingsProvider();
            settings->addError(QStringLiteral("the peer at 192.168.1.20 did not answer within 15 s"),
                QStringLiteral("Listing failed"), QStringLiteral("FileSystemPane"));
            settings->addError(QStringLiteral("no space left on the device while saving holiday.mp4"),
                QStringLiteral("Download failed"), QStringLiteral("addDownload"));
        }
        fixture.context->to(name, arguments);
        test::spin(1200);
    }
    if (parser.isSet(sheet)) {
        const QString name = parser.value(sheet);
        QVariantMap properties;
        if (peer && (name == QLatin1String("NewFolder") || name == QLatin1String("DeleteFiles"))) {
            properties.insert(QStringLiteral("name"), QStringLiteral("Studio Laptop"));
            properties.insert(QStringLiteral("ipAddress"), peer->server());
            properties.insert(QStringLiteral("path"), QStringLiteral("docs"));
            const auto file = [](const char *name) {
                return QVariantMap {
                    {QStringLiteral("isFile"), true}, {QStringLiteral("data"), QString::fromLatin1(name)}};
            };
            properties.insert(QStringLiteral("files"), QVariantList {file("a.txt"), file("b.txt")});
        }
        if (peer && name == QLatin1String("DisconnectDevice"))
            properties.insert(QStringLiteral("peer"), fixture.context->indexProvider()->currentShareForDisplay());
        fixture.context->showAppBottomSheet(name, properties);
        test::spin(600);
    }
    const QString output = parser.positionalArguments().constFirst();
    if (!window->grabWindow().save(output)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s\n", qPrintable(output));
    releaseAppWindow(window);
    return 0;
}
