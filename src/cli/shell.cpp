#include "cli/shell.h"

#include "cli/qr_text.h"
#include "cli/shell_common.h"
#include "platform/platform.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/peer/clipboard.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/peer_security.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace std::chrono_literals;

namespace vantrel::cli {

namespace {

// The landing screen retries this often while the device has no address.
constexpr auto kAddressRetry = 4s;
// Leaving tells every peer, one after the other; this is all the time they get together, so
// peers that never answer cannot hold the terminal.
constexpr auto kLeaveLimit = 5s;
// The help's first column is this wide; a longer command and its arguments push the text on.
constexpr qsizetype kHelpColumn = 24;

} // namespace

QString displayName(const QString &path)
{
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/')).last();
}

QString connectionCodeText(const QString &address)
{
    const std::optional<quint32> n = ipToInt(address);
    if (!n) return QString();
    QString digits = QString::number(*n);
    digits.insert(digits.size() / 2, QLatin1Char(' '));
    return digits;
}

// Only a record that a pairing over TLS pinned says so; any other peer is spoken to in clear.
static bool isEncrypted(const QVariantMap &peer)
{
    return peer.value(QLatin1String(kEncryptedKey)).toBool();
}

static QString securityCodeOf(const QVariantMap &peer)
{
    return isEncrypted(peer) ? peer.value(QLatin1String(kSecurityCodeKey)).toString() : QString();
}

QJsonObject peerJson(const Record &peer)
{
    const QString code = securityCodeOf(*peer);
    return {{kName, peer->value(kName).toString()}, {kIpAddress, peer->value(kIpAddress).toString()},
        {QStringLiteral("allowDelete"), peer->value(QStringLiteral("allowDelete")).toBool()},
        {QLatin1String(kEncryptedKey), isEncrypted(*peer)},
        {QLatin1String(kSecurityCodeKey), code.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(code)}};
}

QString securityText(const QVariantMap &peer)
{
    if (!isEncrypted(peer)) return QStringLiteral("not encrypted");
    const QString code = securityCodeOf(peer);
    return code.isEmpty() ? QStringLiteral("encrypted") : QStringLiteral("encrypted, security code ") + code;
}

QString peerLine(const QVariantMap &peer, qsizetype number, bool current)
{
    return QStringLiteral("%1%2 %3 (%4), %5%6")
        .arg(current ? QStringLiteral("*") : QStringLiteral(" "))
        .arg(number)
        .arg(peer.value(kName).toString(), peer.value(kIpAddress).toString(), securityText(peer),
            peer.value(QStringLiteral("allowDelete")).toBool() ? QStringLiteral(", may delete here") : QString());
}

bool isWholeNumber(const QString &text)
{
    bool ok = false;
    text.toLongLong(&ok);
    return ok;
}

// --- The command table --------------------------------------------------------------------

const QList<Shell::Command> &Shell::commands()
{
    const QString pairing = QStringLiteral("pairing and peers");
    const QString files = QStringLiteral("files and clipboard texts of the current share");
    const QString queue = QStringLiteral("transfers");
    const QString device = QStringLiteral("this device");
    static const QList<Command> table {
        {QStringLiteral("pair"), QStringLiteral("[--allow-plain] CODE|N"),
            QStringLiteral("knock at the PC that shows this connection code, or the Nth nearby device "
                           "(--allow-plain: pair without encryption when it cannot be set up)"),
            pairing, &Shell::pair},
        {QStringLiteral("verify"), QStringLiteral("CODE"), QStringLiteral("send the verification code that PC shows"),
            pairing, &Shell::verify},
        {QStringLiteral("join"), QStringLiteral("[--allow-plain] PAYLOAD"),
            QStringLiteral("join with a QR payload (the base64 text)"), pairing, &Shell::join},
        {QStringLiteral("decline"), QString(),
            QStringLiteral("refuse the verification code shown for the PC that knocked"), pairing, &Shell::decline,
            false, true},
        {QStringLiteral("nearby"), QString(),
            QStringLiteral("devices nearby that announce themselves (with --json, every change too)"), pairing,
            &Shell::showNearby, true, true},
        {QStringLiteral("peers"), QString(), QStringLiteral("list the share group (* marks the current share)"),
            pairing, &Shell::peers, true, true},
        {QStringLiteral("use"), QStringLiteral("N|ADDRESS"), QStringLiteral("make that peer the current share"),
            pairing, &Shell::use, false, true},
        {QStringLiteral("disconnect"), QStringLiteral("[N|ADDRESS|all]"),
            QStringLiteral("leave one peer (the current share by default) or all"), pairing, &Shell::disconnect},
        {QStringLiteral("ls"), QStringLiteral("[PATH]"), QStringLiteral("list a folder of the current share"), files,
            &Shell::list},
        {QStringLiteral("mkdir"), QStringLiteral("NAME [FOLDER]"),
            QStringLiteral("create a folder on the current share"), files, &Shell::makeFolder},
        {QStringLiteral("rm"), QStringLiteral("PATH..."), QStringLiteral("delete on the current share"), files,
            &Shell::remove},
        {QStringLiteral("clip"), QStringLiteral("TEXT"), QStringLiteral("send a text to every peer's clipboard list"),
            files, &Shell::clip},
        {QStringLiteral("clipboard"), QString(), QStringLiteral("the texts peers have sent"), files, &Shell::clipboard,
            true, true},
        {QStringLiteral("get"), QStringLiteral("[-r] PATH..."),
            QStringLiteral("queue downloads from the current share (-r: whole folders, sub-folders too)"), queue,
            &Shell::get},
        {QStringLiteral("put"), QStringLiteral("FILE [FOLDER] | -r FOLDER [DEST]"),
            QStringLiteral("queue an upload to the current share (-r: a whole folder into DEST)"), queue, &Shell::put},
        {QStringLiteral("transfers"), QString(),
            QStringLiteral("downloads, uploads and received files, each download and upload by its number"), queue,
            &Shell::transfers, true, true},
        {QStringLiteral("cancel"), QStringLiteral("N"),
            QStringLiteral("stop transfer or folder walk N (waiting or running); a download leaves no file"), queue,
            &Shell::cancel,
            true, true, true},
        {QStringLiteral("retry"), QStringLiteral("N"), QStringLiteral("queue failed or cancelled transfer N again"),
            queue, &Shell::retry, true, true, true},
        {QStringLiteral("wait"), QStringLiteral("[SECONDS]"),
            QStringLiteral("wait until every queued transfer has ended; fails if one failed"), queue,
            &Shell::waitForTransfers, false, true},
        {QStringLiteral("settings"), QString(), QStringLiteral("show the settings"), device, &Shell::settings, true,
            true},
        {QStringLiteral("set"), QStringLiteral("name|deletion|root|visible|hide|unhide VALUE"),
            QStringLiteral("change a setting (visible: to nearby devices)"), device, &Shell::set, false, true},
        {QStringLiteral("logs"), QString(), QStringLiteral("the error log"), device, &Shell::logs, true, true},
        {QStringLiteral("pair-unlock"), QString(),
            QStringLiteral("accept PC pairing again after it was paused for wrong codes"), device,
            &Shell::unlockPairing, false, true},
        {QStringLiteral("help"), QString(), QStringLiteral("these lines"), device, &Shell::help, true, true},
        {QStringLiteral("quit"), QString(), QStringLiteral("tell the peers and leave (so does the end of input)"),
            device, &Shell::quit, true, true},
        {QStringLiteral("exit"), QString(), QStringLiteral("the same as quit"), device, &Shell::quit, true, true},
    };
    return table;
}

const Shell::Command *Shell::findCommand(const QString &name)
{
    for (const Command &command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

QStringList Shell::helpLines()
{
    QStringList lines;
    QString topic;
    for (const Command &command : commands()) {
        if (command.topic != topic) {
            topic = command.topic;
            if (!lines.isEmpty()) lines.append(QString());
            lines.append(topic + QLatin1Char(':'));
        }
        QString synopsis = command.name;
        if (!command.arguments.isEmpty()) synopsis += QLatin1Char(' ') + command.arguments;
        synopsis = synopsis.size() + 2 <= kHelpColumn ? synopsis.leftJustified(kHelpColumn)
                                                      : synopsis + QStringLiteral("  ");
        lines.append(QStringLiteral("  ") + synopsis + command.help);
    }
    return lines;
}

// --- Construction and what the core asks of its screens -----------------------------------

Shell::Shell(AppContext *context, Output &output, Options options, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_index(context->indexProvider())
    , m_settings(context->settingsProvider())
    , m_out(output)
    , m_options(options)
{
    // The stack starts where the app's does, so the server's moves between the landing and
    // the home screen mean the same here.
    m_context->setUiAttached(true);
    m_context->backTo(QStringLiteral("IndexScreen"));
    m_errorsReported = m_settings->errors().size();
    watchContext();
}

void Shell::watchContext()
{
    // A toast that only says what is going on ("connecting..") is the screens' business; an
    // error toast is often the only word of why something failed.
    connect(m_context, &AppContext::toastRequested, this, [this](const QString &text, bool isError) {
        if (!isError && !m_options.verbose) return;
        m_out.print(QStringLiteral("toast"), {{QStringLiteral("text"), text}, {QStringLiteral("isError"), isError}},
            QStringLiteral("toast: ") + text);
    });
    // The plain toasts repeat, in the screens' words, a failure already printed.
    connect(m_context, &AppContext::plainToastRequested, this, [this](const QString &text) {
        if (!m_options.verbose) return;
        m_out.print(QStringLiteral("toast"), {{QStringLiteral("text"), text}, {QStringLiteral("isError"), false}},
            QStringLiteral("toast: ") + text);
    });
    connect(m_context, &AppContext::sheetRequested, this, [this](const QString &sheet, const QVariantMap &properties) {
        if (sheet == QLatin1String("VerificationCode")) {
            const QString code = properties.value(QStringLiteral("code")).toString();
            m_out.print(QStringLiteral("verification"),
                {{kName, properties.value(kName).toString()}, {QStringLiteral("code"), code},
                    {kIpAddress, properties.value(kIpAddress).toString()},
                    {QStringLiteral("text"), properties.value(QStringLiteral("text")).toString()}},
                QStringList {properties.value(QStringLiteral("text")).toString(), QStringLiteral("    ") + code});
            return;
        }
        if (!m_options.verbose) return;
        m_out.print(QStringLiteral("sheet"),
            {{QStringLiteral("sheet"), sheet}, {QStringLiteral("properties"), QJsonObject::fromVariantMap(properties)}},
            QStringLiteral("sheet: ") + sheet);
    });
    connect(m_context, &AppContext::navigationRequested, this,
        [this](const QString &kind, const QString &screen, const QVariantMap &) {
            if (!m_options.verbose) return;
            m_out.print(QStringLiteral("navigation"),
                {{QStringLiteral("kind"), kind}, {QStringLiteral("screen"), screen}},
                QStringLiteral("screen: ") + kind + QLatin1Char(' ') + screen);
        });
    connect(m_index, &IndexProvider::changed, this, &Shell::onIndexChanged);
    connect(m_settings, &SettingsProvider::changed, this, &Shell::onSettingsChanged);
}

void Shell::onIndexChanged()
{
    onSettingsChanged();
    reportPeers();

    // The banners of the screens: on a terminal their success and error kinds repeat what the
    // command or the transfer report says ("Added a.txt to the download queue", "Error downloading
    // a.txt: ..."), and an "error: " line would read as a failed command. A warning ("Already
    // downloaded a.txt") is news. A script reads them all.
    const auto message = [this](const QString &kind, const QString &now, QString &last) {
        const bool shown = m_out.isJson() || m_options.verbose || kind == QLatin1String("warning");
        if (shown && !now.isEmpty() && now != last)
            m_out.print(QStringLiteral("message"), {{QStringLiteral("kind"), kind}, {QStringLiteral("text"), now}},
                kind + QStringLiteral(": ") + now);
        last = now;
    };
    message(QStringLiteral("success"), m_index->successMessage(), m_lastSuccess);
    message(QStringLiteral("warning"), m_index->warningMessage(), m_lastWarning);
    message(QStringLiteral("error"), m_index->errorMessage(), m_lastError);

    reportTransfers();
    reportWalks();
}

// --- Bringing the device up -------------------------------------------------------------

QCoro::Task<void> Shell::bringUp(std::optional<QString> fixedAddress)
{
    bool announced = false;
    std::optional<QString> address = fixedAddress;
    while (!address) {
        address = getMyIp(Platform::instance());
        if (address) break;
        if (!announced) {
            m_out.print(QStringLiteral("waiting"), {},
                QStringLiteral("waiting for a local network address (192.168.x.x); retrying every 4 seconds..."));
            announced = true;
            // Commands typed meanwhile are answered: the local ones at once, the rest with a
            // clear refusal, never held until a network comes.
            m_noNetwork = true;
            const QStringList held = std::exchange(m_queue, {});
            for (const QString &line : held)
                submit(line);
            pump();
        }
        co_await QCoro::sleepFor(kAddressRetry);
        if (m_quitting) co_return;
    }
    m_noNetwork = false;
    deviceData.ipAddress = *address;
    co_await Host::hostFileSystem();
    if (!deviceData.server) {
        m_out.error(QStringLiteral("cannot listen on ") + *address + QStringLiteral(":5051"));
        QCoreApplication::exit(kExitFailed);
        co_return;
    }
    m_index->setIsWifi();
    m_index->handleStreams();
    ClipboardManager::init();
    printIdentity();
    m_ready = true;
    if (!m_busy) pump();
}

void Shell::printIdentity()
{
    const QString address = deviceData.ipAddress.value_or(QString());
    const QString code = connectionCodeText(address);
    const QString text = deviceData.ipAddress.value_or(QString()) + QStringLiteral("|||") + deviceData.name
        + QStringLiteral("|||") + deviceData.password;
    const QString payload = QString::fromLatin1(text.toUtf8().toBase64());
    m_out.print(QStringLiteral("ready"),
        {{QStringLiteral("address"), address}, {kName, deviceData.name},
            {QStringLiteral("code"), QString(code).remove(QLatin1Char(' '))}, {QStringLiteral("codeText"), code},
            {QStringLiteral("payload"), payload}},
        QStringList {QStringLiteral("address:          ") + address,
            QStringLiteral("name:             ") + deviceData.name, QStringLiteral("connection code:  ") + code,
            QStringLiteral("pairing payload:  ") + payload});
    const QStringList qr = qrLines(payload);
    m_out.print(QStringLiteral("qr"), {{QStringLiteral("lines"), QJsonArray::fromStringList(qr)}}, qr);
    if (!m_out.isJson()) m_out.print(QStringLiteral("hint"), {}, QStringLiteral("Type \"help\" for the commands."));
}

// --- The command queue ------------------------------------------------------------------

void Shell::submit(const QString &line)
{
    if (m_quitting || m_inputEnded) return;
    if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#'))) return;
    const QString name = parseCommandLine(line).name;
    const Command *command = findCommand(name);
    if (m_noNetwork && command && !command->needsNoNetwork) {
        fail(QStringLiteral("no network yet: \"%1\" needs a local network address").arg(name), name);
        if (m_out.isJson()) m_out.print(QStringLiteral("done"), {{QStringLiteral("command"), name}}, QString());
        return;
    }
    // A request to a peer may take long (or never be answered); the commands that only show
    // this device's state, and quit, do not wait behind it. Nor, from a script either, does a
    // cancel of a running folder walk: the walk holds the `get -r` that started it.
    const bool stopsWalk = command && command->handler == &Shell::cancel && runningWalk(parseCommandLine(line));
    if (m_busy && command && command->answersAtOnce
        && (!(command->changesQueues && m_options.batch) || stopsWalk)) {
        execute(line);
        if (m_inputEnded) shutDown();
        return;
    }
    m_queue.append(line);
    pump();
}

void Shell::endOfInput()
{
    m_inputEnded = true;
    pump();
}

void Shell::interrupt()
{
    if (m_interrupted) {
        QCoreApplication::exit(kExitInterrupted);
        return;
    }
    m_interrupted = true;
    m_inputEnded = true;
    shutDown();
}

// One command at a time: `verify` needs the answer of the `pair` before it, and a script
// reads the answers in the order it wrote the commands.
void Shell::pump()
{
    if ((!m_ready && !m_noNetwork) || m_busy || m_quitting) return;
    if (!m_queue.isEmpty()) {
        m_busy = true;
        execute(m_queue.takeFirst()).then([this] {
            m_busy = false;
            QTimer::singleShot(0, this, &Shell::pump);
        });
        return;
    }
    if (m_inputEnded) shutDown();
}

QCoro::Task<void> Shell::shutDown()
{
    if (m_quitting) co_return;
    m_quitting = true;
    m_queue.clear();
    // Peers that do not answer must not keep the user waiting to leave.
    QTimer::singleShot(kLeaveLimit, this, &Shell::leave);
    co_await Host::disconnectAll();
    leave();
}

void Shell::leave()
{
    if (m_left) return;
    m_left = true;
    m_progressTimer.stop();
    m_out.setStatus(QString());
    m_out.print(QStringLiteral("bye"), {}, QStringLiteral("bye"));
    QCoreApplication::exit(m_interrupted ? kExitInterrupted : m_exitStatus);
}

void Shell::fail(const QString &message, const QString &command)
{
    m_out.error(message, command);
    if (m_options.batch) m_exitStatus = std::max(m_exitStatus, int(kExitFailed));
}

void Shell::usage(const QString &command, const QString &detail)
{
    QString text = detail;
    if (text.isEmpty()) {
        const Command *known = findCommand(command);
        text = known ? (known->name + QLatin1Char(' ') + known->arguments).trimmed() : command;
    }
    m_out.error(QStringLiteral("usage: ") + text, command);
    if (m_options.batch) m_exitStatus = kExitUsage;
}

QCoro::Task<void> Shell::execute(QString line)
{
    const CommandLine call = parseCommandLine(line);
    if (const Command *command = findCommand(call.name)) {
        co_await (this->*command->handler)(call);
    } else {
        m_out.error(QStringLiteral("unknown command \"%1\"; type \"help\"").arg(call.name), call.name);
        if (m_options.batch) m_exitStatus = kExitUsage;
    }
    if (m_out.isJson()) m_out.print(QStringLiteral("done"), {{QStringLiteral("command"), call.name}}, QString());
}

QCoro::Task<void> Shell::help(CommandLine)
{
    const QStringList lines = helpLines();
    QJsonArray array;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("  "))) array.append(line.mid(2));
    }
    m_out.print(QStringLiteral("help"), {{QStringLiteral("commands"), array}}, lines);
    co_return;
}

QCoro::Task<void> Shell::quit(CommandLine)
{
    m_queue.clear();
    m_inputEnded = true;
    co_return;
}

} // namespace vantrel::cli
