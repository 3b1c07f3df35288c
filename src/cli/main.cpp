// vantrel-cli: this device as a peer, driven from a terminal or a script.

#include "cli/shell.h"
#include "cli/terminal.h"
#include "platform/desktop_platform.h"
#include "app/state/app_context.h"
#include "core/limits.h"
#include "core/startup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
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
    parser.setApplicationDescription(QStringLiteral(
        "Shares files and clipboard texts with other Vantrel devices on the local network.\n"
        "Runs the COMMANDs given (each one argument, e.g. 'get \"a b.txt\"'), or else reads one command a\n"
        "line from standard input; type \"help\" for them.\n"
        "\n"
        "Exit status: 0 when done; 1 when a command failed and the commands came from the command line,\n"
        "a script or a pipe (at a terminal a failed command is only reported); 2 for an unknown command or\n"
        "option or wrong arguments; 3 when Vantrel already runs for this user; 130 when interrupted."));
    parser.addHelpOption();
    const QCommandLineOption json(
        QStringLiteral("json"), QStringLiteral("Write every output line as one JSON object."));
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Serve on this IPv4 address instead of the first 192.168 one found."), QStringLiteral("IPv4"));
    const QCommandLineOption noNearby(QStringLiteral("no-nearby"),
        QStringLiteral("Neither announce this device on the local network nor look for others there."));
    const QCommandLineOption verbose(QStringList {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Also print the screens' requests, passing toasts and the debug log (on standard error)."));
    parser.addOption(json);
    parser.addOption(address);
    parser.addOption(noNearby);
    parser.addOption(verbose);
    parser.addPositionalArgument(
        QStringLiteral("COMMAND"), QStringLiteral("Commands to run, then leave."), QStringLiteral("[COMMAND...]"));
    // Parsed by hand rather than with process(), which ends a misuse with status 1: a script
    // must tell a typo in its options from a failed command.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s\nTry \"vantrel-cli --help\".\n", qPrintable(parser.errorText()));
        return cli::kExitUsage;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs("\nCommands:\n", stdout);
        for (const QString &line : cli::Shell::helpLines())
            std::printf("%s%s\n", line.isEmpty() ? "" : "  ", qPrintable(line));
        return cli::kExitDone;
    }

    // The core's debug and info lines (every percent of a received file, every screen request)
    // are for whoever debugs it. QT_LOGGING_RULES is read after these rules and so still wins.
    QLoggingCategory::setFilterRules(parser.isSet(verbose)
            ? QStringLiteral("vantrel.*.debug=true\nvantrel.*.info=true")
            : QStringLiteral("vantrel.*.debug=false\nvantrel.*.info=false"));

    cli::Output output(parser.isSet(json));
    std::optional<QString> fixedAddress;
    if (parser.isSet(address)) {
        QHostAddress parsed;
        if (!parsed.setAddress(parser.value(address)) || parsed.protocol() != QAbstractSocket::IPv4Protocol) {
            output.error(QStringLiteral("not an IPv4 address: ") + parser.value(address));
            return cli::kExitUsage;
        }
        fixedAddress = parsed.toString();
    }
    const QStringList commands = parser.positionalArguments();

    // A test switch: the test suites shorten the core's time limits and pauses with it so that
    // they need not wait them out. A typo must not leave the real limits in place unnoticed.
    std::optional<Limits> testLimits;
    if (qEnvironmentVariableIsSet(kTestLimitsVariable)) {
        QString why;
        testLimits = parseLimits(qEnvironmentVariable(kTestLimitsVariable), &why);
        if (!testLimits) {
            output.error(QLatin1String(kTestLimitsVariable) + QStringLiteral(": ") + why);
            return cli::kExitUsage;
        }
    }

    // The same switch the test suites use, read when discovery is made.
    if (parser.isSet(noNearby)) qputenv(nearby::kNearbyVariable, "off");

    Platform::registerInstance(std::make_unique<DesktopPlatform>());
    StartFailure failure = StartFailure::None;
    QString error;
    StartedCore core = startCore(Platform::instance(), &failure, &error);
    if (failure == StartFailure::AlreadyRunning) {
        output.error(alreadyRunningMessage());
        return cli::kExitAlreadyRunning;
    }
    if (!core.core) {
        output.error(QStringLiteral("cannot open the settings: ") + error);
        return cli::kExitFailed;
    }
    if (testLimits) core.core->setLimits(*testLimits);
    // The terminal's front end keeps the same screen stack as the app's, so what it prints of
    // the core's moves reads the same.
    AppContext context(core.core.get());
    context.install();

    cli::Shell::Options options;
    options.verbose = parser.isSet(verbose);
    options.batch = !commands.isEmpty() || !::isatty(STDIN_FILENO);
    cli::Shell shell(&context, output, options);
    shell.setNearby(core.nearby.get());
    std::unique_ptr<cli::LineReader> input;
    if (commands.isEmpty()) {
        input = std::make_unique<cli::LineReader>(output);
        QObject::connect(input.get(), &cli::LineReader::lineRead, &shell, &cli::Shell::submit);
        QObject::connect(input.get(), &cli::LineReader::endOfInput, &shell, &cli::Shell::endOfInput);
    } else {
        for (const QString &command : commands)
            shell.submit(command);
        shell.endOfInput();
    }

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
