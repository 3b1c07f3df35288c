#include "app/app_shell.h"
#include "platform/desktop_platform.h"
#include "tests/qml/app_capture.h"
#include "tests/qml/app_fixture.h"
#include "tests/qml/home_fake.h"
#include "utils/startup.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>

#include <cstdio>

using namespace vantrel;

// Draws the app's landing screen into a PNG. By default the device is a fake Linux desktop
// at 192.168.1.42 with its settings in a temporary folder; --real uses this machine. With
// --home it shows the home screen instead, paired with a peer of ours on loopback that
// serves a small folder and has sent two clipboard texts.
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
    parser.addOptions({real, address, dark, sheet, size, home});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) parser.showHelp(1);

    test::AppFixture fixture;
    if (parser.isSet(real)) {
        Platform::registerInstance(std::make_unique<DesktopPlatform>());
        StartFailure failure = StartFailure::None;
        QString error;
        fixture.core = startCore(Platform::instance(), &failure, &error);
        if (!fixture.core.context) {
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
        peer = std::make_unique<test::HomeFake>(QStringLiteral("127.0.0.135"), QStringLiteral("127.0.0.136"));
        if (!peer->startServer()) {
            std::fprintf(stderr, "cannot serve the peer's folder\n");
            return 1;
        }
        peer->joinPeer(QStringLiteral("Studio Laptop"), peer->server(), true);
        peer->addClipboard(peer->server(), QStringLiteral("https://example.org/meeting-notes"));
        peer->addClipboard(peer->server(), QStringLiteral("The quarterly figures are in docs/report.pdf"));
        fixture.core.context->backTo(QStringLiteral("HomeScreen"));
        test::spin(1500);
    }
    if (parser.isSet(sheet)) {
        fixture.core.context->showAppBottomSheet(parser.value(sheet));
        test::spin(600);
    }
    const QString output = parser.positionalArguments().constFirst();
    if (!window->grabWindow().save(output)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s\n", qPrintable(output));
    return 0;
}
