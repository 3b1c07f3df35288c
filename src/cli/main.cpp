// vantrel-cli: this device as a peer, driven from a terminal or a script.

#include "cli/shell.h"
#include "cli/terminal.h"
#include "platform/desktop_platform.h"
#include "utils/startup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace vantrel;

namespace {

// Signals arrive outside the event loop; the handler only writes a byte, which the loop
// then reads like any other input.
int s_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_signalPipe[0], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    cli::installVisibleMessageHandler();
    // The same name as the app: one settings box, and so one running instance, per user.
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shares files and clipboard texts with other Vantrel devices on the local network.\n"
                       "Reads one command per line from standard input; type \"help\" for them."));
    parser.addHelpOption();
    const QCommandLineOption json(
        QStringLiteral("json"), QStringLiteral("Write every output line as one JSON object."));
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Serve on this IPv4 address instead of the first 192.168 one found."), QStringLiteral("IPv4"));
    const QCommandLineOption noNearby(QStringLiteral("no-nearby"),
        QStringLiteral("Neither announce this device on the local network nor look for others there."));
    parser.addOption(json);
    parser.addOption(address);
    parser.addOption(noNearby);
    parser.process(app);

    const cli::Output output(parser.isSet(json));
    std::optional<QString> fixedAddress;
    if (parser.isSet(address)) {
        QHostAddress parsed;
        if (!parsed.setAddress(parser.value(address)) || parsed.protocol() != QAbstractSocket::IPv4Protocol) {
            output.error(QStringLiteral("not an IPv4 address: ") + parser.value(address));
            return 2;
        }
        fixedAddress = parsed.toString();
    }

    // The same switch the test suites use, read when discovery is made.
    if (parser.isSet(noNearby)) qputenv(nearby::kNearbyVariable, "off");

    Platform::registerInstance(std::make_unique<DesktopPlatform>());
    StartFailure failure = StartFailure::None;
    QString error;
    Core core = startCore(Platform::instance(), &failure, &error);
    if (failure == StartFailure::AlreadyRunning) {
        output.error(alreadyRunningMessage());
        return 3;
    }
    if (!core.context) {
        output.error(QStringLiteral("cannot open the settings: ") + error);
        return 1;
    }

    cli::Shell shell(core.context.get(), output);
    shell.setNearby(core.nearby.get());
    cli::LineReader input(output);
    QObject::connect(&input, &cli::LineReader::lineRead, &shell, &cli::Shell::submit);
    QObject::connect(&input, &cli::LineReader::endOfInput, &shell, &cli::Shell::endOfInput);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s_signalPipe) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(s_signalPipe[1], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &shell, [&shell] {
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(s_signalPipe[1], &byte, 1);
            shell.interrupt();
        });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }

    // Inside the loop, so that a failure to listen can end it with its own exit status.
    QTimer::singleShot(0, &shell, [&shell, fixedAddress] { shell.bringUp(fixedAddress); });
    return app.exec();
}
