#include "cli/shell.h"

#include "cli/qr_text.h"
#include "platform/platform.h"
#include "providers/settings.h"
#include "utils/app_context.h"
#include "utils/clipboard.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host.h"
#include "utils/host/host_static.h"
#include "utils/nearby/nearby.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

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
// `wait` gives up after this long unless told otherwise, so a script never hangs for good.
constexpr int kDefaultWaitSeconds = 600;

const QString kIsFile = QStringLiteral("isFile");
const QString kData = QStringLiteral("data");
const QString kName = QStringLiteral("name");
const QString kIpAddress = QStringLiteral("ipAddress");

QString commandOf(const QString &line)
{
    const QString trimmed = line.trimmed();
    const qsizetype blank = trimmed.indexOf(QRegularExpression(QStringLiteral("\\s")));
    return blank < 0 ? trimmed : trimmed.left(blank);
}

// Commands that only show this device's state, or leave: they answer while another command
// waits for a peer.
bool answersAtOnce(const QString &command)
{
    static const QStringList commands {QStringLiteral("help"), QStringLiteral("quit"), QStringLiteral("exit"),
        QStringLiteral("peers"), QStringLiteral("transfers"), QStringLiteral("clipboard"), QStringLiteral("settings"),
        QStringLiteral("logs"), QStringLiteral("nearby")};
    return commands.contains(command);
}

// Commands that work on this device alone, before it has a network address.
bool needsNoNetwork(const QString &command)
{
    static const QStringList commands {
        QStringLiteral("set"), QStringLiteral("use"), QStringLiteral("wait"), QStringLiteral("pair-unlock")};
    return answersAtOnce(command) || commands.contains(command);
}

// Words split at blanks; "double quotes" keep blanks inside a word, a backslash keeps the
// next character as it is.
QStringList splitWords(const QString &text)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            word += text.at(++i);
            inWord = true;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (c.isSpace() && !quoted) {
            if (inWord) words.append(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.append(word);
    return words;
}

// How paths are shown: every backslash as "/", and the last piece.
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

QString pairingPayload()
{
    const QString text = deviceData.ipAddress.value_or(QString()) + QStringLiteral("|||") + deviceData.name
        + QStringLiteral("|||") + deviceData.password;
    return QString::fromLatin1(text.toUtf8().toBase64());
}

std::optional<bool> parseSwitch(const QString &text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("on") || t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("off") || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

QString onOff(bool value)
{
    return value ? QStringLiteral("on") : QStringLiteral("off");
}

bool isWholeNumber(const QString &text)
{
    bool ok = false;
    text.toLongLong(&ok);
    return ok;
}

QJsonObject peerJson(const Record &peer)
{
    return {{kName, peer->value(kName).toString()}, {kIpAddress, peer->value(kIpAddress).toString()},
        {QStringLiteral("allowDelete"), peer->value(QStringLiteral("allowDelete")).toBool()}};
}

} // namespace

Shell::Shell(AppContext *context, const Output &output, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_index(context->indexProvider())
    , m_settings(context->settingsProvider())
    , m_out(output)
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
    connect(m_context, &AppContext::toastRequested, this, [this](const QString &text, bool isError) {
        m_out.print(QStringLiteral("toast"), {{QStringLiteral("text"), text}, {QStringLiteral("isError"), isError}},
            QStringLiteral("toast: ") + text);
    });
    connect(m_context, &AppContext::sheetRequested, this, [this](const QString &sheet, const QVariantMap &properties) {
        if (sheet == QLatin1String("VerificationCode")) {
            const QString code = properties.value(QStringLiteral("code")).toString();
            m_out.print(QStringLiteral("verification"),
                {{kName, properties.value(kName).toString()}, {QStringLiteral("code"), code},
                    {QStringLiteral("text"), properties.value(QStringLiteral("text")).toString()}},
                QStringList {properties.value(QStringLiteral("text")).toString(), QStringLiteral("    ") + code});
            return;
        }
        m_out.print(QStringLiteral("sheet"),
            {{QStringLiteral("sheet"), sheet}, {QStringLiteral("properties"), QJsonObject::fromVariantMap(properties)}},
            QStringLiteral("sheet: ") + sheet);
    });
    connect(m_context, &AppContext::navigationRequested, this,
        [this](const QString &kind, const QString &screen, const QVariantMap &) {
            m_out.print(QStringLiteral("navigation"),
                {{QStringLiteral("kind"), kind}, {QStringLiteral("screen"), screen}},
                QStringLiteral("screen: ") + kind + QLatin1Char(' ') + screen);
        });
    connect(m_index, &IndexProvider::changed, this, &Shell::onIndexChanged);
    connect(m_settings, &SettingsProvider::changed, this, &Shell::onSettingsChanged);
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
        QCoreApplication::exit(1);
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
    const QString payload = pairingPayload();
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
    const QString command = commandOf(line);
    if (m_noNetwork && !needsNoNetwork(command)) {
        m_out.error(QStringLiteral("no network yet: \"%1\" needs a local network address").arg(command), command);
        if (m_out.isJson()) m_out.print(QStringLiteral("done"), {{QStringLiteral("command"), command}}, QString());
        return;
    }
    // A request to a peer may take long (or never be answered); the commands that only show
    // this device's state, and quit, do not wait behind it.
    if (m_busy && answersAtOnce(command)) {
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
        QCoreApplication::exit(130);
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
    m_out.print(QStringLiteral("bye"), {}, QStringLiteral("bye"));
    QCoreApplication::quit();
}

QCoro::Task<void> Shell::execute(QString line)
{
    const QString trimmed = line.trimmed();
    const qsizetype blank = trimmed.indexOf(QRegularExpression(QStringLiteral("\\s")));
    const QString command = commandOf(line);
    // The raw rest of the line, for the commands that take free text.
    const QString rest = blank < 0 ? QString() : trimmed.mid(blank).trimmed();
    const Args args = splitWords(rest);

    if (command == QLatin1String("pair"))
        co_await pair(args.join(QString()));
    else if (command == QLatin1String("verify"))
        co_await verify(args.join(QString()));
    else if (command == QLatin1String("join"))
        co_await join(rest);
    else if (command == QLatin1String("peers"))
        peers();
    else if (command == QLatin1String("nearby"))
        showNearby();
    else if (command == QLatin1String("use"))
        use(args);
    else if (command == QLatin1String("ls"))
        co_await list(args.value(0));
    else if (command == QLatin1String("get"))
        get(args);
    else if (command == QLatin1String("put"))
        put(args);
    else if (command == QLatin1String("mkdir"))
        co_await makeFolder(args);
    else if (command == QLatin1String("rm"))
        co_await remove(args);
    else if (command == QLatin1String("clip"))
        co_await clip(rest);
    else if (command == QLatin1String("clipboard"))
        clipboard();
    else if (command == QLatin1String("transfers"))
        transfers();
    else if (command == QLatin1String("wait"))
        co_await waitForTransfers(args);
    else if (command == QLatin1String("disconnect"))
        co_await disconnect(args);
    else if (command == QLatin1String("settings"))
        settings();
    else if (command == QLatin1String("set"))
        set(rest);
    else if (command == QLatin1String("logs"))
        logs();
    else if (command == QLatin1String("pair-unlock"))
        unlockPairing();
    else if (command == QLatin1String("help"))
        printHelp();
    else if (command == QLatin1String("quit") || command == QLatin1String("exit")) {
        m_queue.clear();
        m_inputEnded = true;
    } else
        m_out.error(QStringLiteral("unknown command \"%1\"; type \"help\"").arg(command), command);

    if (m_out.isJson()) m_out.print(QStringLiteral("done"), {{QStringLiteral("command"), command}}, QString());
}

void Shell::printHelp()
{
    static const char *const lines[] = {
        "pair CODE|N             knock at the PC that shows this connection code, or the Nth nearby device",
        "verify CODE             send the verification code that PC shows",
        "join PAYLOAD            join with a QR payload (the base64 text)",
        "nearby                  devices nearby that announce themselves (with --json, every change too)",
        "peers                   list the share group (* marks the current share)",
        "use N|ADDRESS           make that peer the current share",
        "ls [PATH]               list a folder of the current share",
        "get PATH...             queue downloads from the current share",
        "put FILE [FOLDER]       queue an upload to the current share",
        "mkdir NAME [FOLDER]     create a folder on the current share",
        "rm PATH...              delete on the current share",
        "clip TEXT               send a text to every peer's clipboard list",
        "clipboard               the texts peers have sent",
        "transfers               downloads, uploads and received files",
        "wait [SECONDS]          wait until every queued transfer has ended",
        "disconnect [N|ADDRESS|all]  leave one peer (the current share by default) or all",
        "settings                show the settings",
        "set name|deletion|root|visible|hide|unhide VALUE   (visible: to nearby devices)",
        "logs                    the error log",
        "pair-unlock             accept PC pairing again after it was paused for wrong codes",
        "quit                    tell the peers and leave (so does the end of input)",
    };
    QJsonArray array;
    QStringList text;
    for (const char *line : lines) {
        array.append(QString::fromUtf8(line));
        text.append(QString::fromUtf8(line));
    }
    m_out.print(QStringLiteral("help"), {{QStringLiteral("commands"), array}}, text);
}

// --- Pairing ----------------------------------------------------------------------------

QCoro::Task<void> Shell::pair(QString code)
{
    // A connection code has ten digits; a short number is a place in the nearby list.
    if (isWholeNumber(code) && code.size() <= 3) {
        const QList<nearby::NearbyDevice> shown
            = m_nearbyShown.isEmpty() && m_nearby ? m_nearby->devices()->devices() : m_nearbyShown;
        const int n = code.toInt();
        if (n < 1 || n > shown.size()) {
            m_out.error(
                QStringLiteral("no nearby device %1; type \"nearby\" for the list").arg(code), QStringLiteral("pair"));
            co_return;
        }
        code = nearby::NearbyDevices::connectionCode(shown.at(n - 1).address);
    }
    if (!isWholeNumber(code)) {
        m_out.error(QStringLiteral("Invalid code, remove all spaces and retry"), QStringLiteral("pair"));
        co_return;
    }
    const HandshakeResult result = co_await Host::knockDesktop(code);
    switch (result.kind) {
    case HandshakeResult::Absent:
    case HandshakeResult::False:
        m_out.error(QStringLiteral("An Error Occurred"), QStringLiteral("pair"));
        break;
    case HandshakeResult::Already:
        m_out.error(QStringLiteral("You are Already Connected"), QStringLiteral("pair"));
        break;
    case HandshakeResult::Unreachable:
        m_out.error(QStringLiteral("No Device Found, check code and retry"), QStringLiteral("pair"));
        break;
    case HandshakeResult::Record: {
        m_pairedPeer = result.record;
        const QString name = result.record.value(kName).toString();
        const QString address = result.record.value(kIpAddress).toString();
        m_out.print(QStringLiteral("paired"), {{kName, name}, {kIpAddress, address}},
            QStringLiteral("%1 (%2) shows a verification code now; type: verify CODE").arg(name, address));
        break;
    }
    }
}

QCoro::Task<void> Shell::verify(QString code)
{
    if (!m_pairedPeer) {
        m_out.error(QStringLiteral("no PC is waiting for a verification code; pair first"), QStringLiteral("verify"));
        co_return;
    }
    if (!isWholeNumber(code)) {
        m_out.error(QStringLiteral("Invalid code, remove all spaces and retry"), QStringLiteral("verify"));
        co_return;
    }
    const HandshakeResult result = co_await Host::connectDesktop(code, m_pairedPeer->value(kIpAddress).toString());
    switch (result.kind) {
    case HandshakeResult::Absent:
    case HandshakeResult::False:
        m_out.error(QStringLiteral("An Error Occurred"), QStringLiteral("verify"));
        co_return;
    case HandshakeResult::Already:
        m_out.error(QStringLiteral("You are Already Connected"), QStringLiteral("verify"));
        co_return;
    case HandshakeResult::Unreachable:
        m_out.error(QStringLiteral("Connection Timed out"), QStringLiteral("verify"));
        co_return;
    case HandshakeResult::Record:
        break;
    }
    if (result.record.contains(QStringLiteral("error"))) {
        m_out.error(QStringLiteral("incorrect code"), QStringLiteral("verify"));
        co_return;
    }
    const QString name = result.record.value(kName).toString();
    const QString address = result.record.value(kIpAddress).toString();
    m_context->showAppToast(QStringLiteral("connecting.."), false);
    const int size
        = m_index->addToShareGroup(name, address, result.record.value(QStringLiteral("allowDelete")).toBool());
    m_pairedPeer.reset();
    if (size == 1) m_context->backTo(QStringLiteral("HomeScreen"));
    m_out.print(QStringLiteral("connected"), {{kName, name}, {kIpAddress, address}},
        QStringLiteral("connected to %1 (%2)").arg(name, address));
}

QCoro::Task<void> Shell::join(QString payload)
{
    const auto decoded
        = QByteArray::fromBase64Encoding(payload.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoded ? utf8.decode(*decoded) : QString();
    if (!decoded || utf8.hasError()) {
        m_out.error(QStringLiteral("not a pairing payload (base64 of UTF-8 text expected)"), QStringLiteral("join"));
        co_return;
    }
    const QStringList parts = text.split(QStringLiteral("|||"));
    if (parts.size() != 3) {
        m_out.error(
            QStringLiteral("not a pairing payload (address|||name|||password expected)"), QStringLiteral("join"));
        co_return;
    }
    m_context->showAppToast(QStringLiteral("connecting..."), false);
    if (!co_await Host::knock(parts[0], parts[2])) {
        m_out.error(QStringLiteral("could not join ") + parts[1] + QStringLiteral(" (") + parts[0] + QLatin1Char(')'),
            QStringLiteral("join"));
        co_return;
    }
    m_context->backTo(QStringLiteral("HomeScreen"));
    m_out.print(QStringLiteral("connected"), {{kName, parts[1]}, {kIpAddress, parts[0]}},
        QStringLiteral("connected to %1 (%2)").arg(parts[1], parts[0]));
}

// --- Nearby devices -----------------------------------------------------------------------

void Shell::setNearby(nearby::Nearby *nearby)
{
    m_nearby = nearby;
    if (!m_nearby) return;
    // With --json a script follows the list as it changes; on a terminal `nearby` shows it.
    if (!m_out.isJson()) return;
    const auto queue = [this] {
        if (m_nearbyReportQueued) return;
        m_nearbyReportQueued = true;
        // One report for the rows a single packet changed.
        QTimer::singleShot(0, this, [this] {
            m_nearbyReportQueued = false;
            if (!m_quitting) reportNearby();
        });
    };
    nearby::NearbyDevices *model = m_nearby->devices();
    connect(model, &QAbstractItemModel::rowsInserted, this, queue);
    connect(model, &QAbstractItemModel::rowsRemoved, this, queue);
    connect(model, &QAbstractItemModel::dataChanged, this, queue);
    connect(model, &QAbstractItemModel::modelReset, this, queue);
}

void Shell::showNearby()
{
    reportNearby();
}

void Shell::reportNearby()
{
    m_nearbyShown = m_nearby ? m_nearby->devices()->devices() : QList<nearby::NearbyDevice> {};
    const bool running = m_nearby && m_nearby->isRunning();
    const bool visible = m_settings->nearbyVisible();
    QJsonArray array;
    QStringList text;
    if (!running)
        text.append(QStringLiteral("not looking for nearby devices (no local network yet, or %1=off)")
                        .arg(QString::fromLatin1(nearby::kNearbyVariable)));
    else if (visible)
        text.append(QStringLiteral("visible to nearby devices as \"%1\"").arg(m_nearby->announcedName()));
    else
        text.append(QStringLiteral("not visible to nearby devices (set visible on)"));
    for (qsizetype i = 0; i < m_nearbyShown.size(); ++i) {
        const nearby::NearbyDevice &d = m_nearbyShown.at(i);
        array.append(
            QJsonObject {{kName, d.name}, {QStringLiteral("system"), d.system}, {QStringLiteral("address"), d.address},
                {QStringLiteral("code"), nearby::NearbyDevices::connectionCode(d.address)}});
        text.append(QStringLiteral("%1 %2%3  %4  code %5")
                        .arg(i + 1)
                        .arg(d.name, d.system.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.system), d.address,
                            connectionCodeText(d.address)));
    }
    if (running && m_nearbyShown.isEmpty())
        text.append(QStringLiteral("no nearby devices yet"));
    else if (!m_nearbyShown.isEmpty())
        text.append(QStringLiteral("type: pair N"));
    m_out.print(QStringLiteral("nearby"),
        {{QStringLiteral("devices"), array}, {QStringLiteral("running"), running}, {QStringLiteral("visible"), visible},
            {QStringLiteral("announcedAs"), running ? m_nearby->announcedName() : QString()}},
        text);
}

// --- The share group --------------------------------------------------------------------

void Shell::peers()
{
    QJsonArray array;
    QStringList text;
    const QList<Record> &group = m_index->shareGroup();
    for (qsizetype i = 0; i < group.size(); ++i) {
        const Record &peer = group.at(i);
        QJsonObject object = peerJson(peer);
        object.insert(QStringLiteral("current"), peer == m_index->currentShare());
        array.append(object);
        text.append(QStringLiteral("%1%2 %3 (%4)%5")
                        .arg(peer == m_index->currentShare() ? QStringLiteral("*") : QStringLiteral(" "))
                        .arg(i + 1)
                        .arg(peer->value(kName).toString(), peer->value(kIpAddress).toString(),
                            peer->value(QStringLiteral("allowDelete")).toBool() ? QStringLiteral(", may delete here")
                                                                                : QString()));
    }
    if (text.isEmpty()) text.append(QStringLiteral("no peers"));
    m_out.print(QStringLiteral("peers"), {{QStringLiteral("peers"), array}}, text);
}

Record Shell::peerFrom(const QString &text) const
{
    bool isNumber = false;
    const int n = text.toInt(&isNumber);
    if (isNumber) return n >= 1 && n <= m_index->shareGroup().size() ? m_index->shareGroup().at(n - 1) : nullptr;
    return m_index->findPeer(text);
}

void Shell::use(const Args &args)
{
    const Record peer = args.isEmpty() ? nullptr : peerFrom(args.first());
    if (!peer) {
        m_out.error(QStringLiteral("no such peer; see \"peers\""), QStringLiteral("use"));
        return;
    }
    m_index->setCurrentShare(peer);
    m_out.print(QStringLiteral("current"), peerJson(peer),
        QStringLiteral("current share: %1 (%2)")
            .arg(peer->value(kName).toString(), peer->value(kIpAddress).toString()));
}

Record Shell::requireShare(const QString &command)
{
    const Record share = m_index->currentShare();
    if (!share || !m_index->shareGroup().contains(share)) {
        m_out.error(QStringLiteral("no current share; pair or join a device first"), command);
        return nullptr;
    }
    return share;
}

// --- Files of the current share ---------------------------------------------------------

QCoro::Task<void> Shell::list(QString path)
{
    const Record share = requireShare(QStringLiteral("ls"));
    if (!share) co_return;
    const QString address = share->value(kIpAddress).toString();
    const QString name = share->value(kName).toString();
    const std::optional<QJsonObject> reply = co_await Host::requestListing(address, path);
    if (!reply) {
        m_out.error(QStringLiteral("Lost Connection to ") + name + QStringLiteral("..."), QStringLiteral("ls"));
        co_return;
    }
    const QString status = reply->value(QStringLiteral("status")).toString();
    if (status == QLatin1String("accessDenied")) {
        m_out.error(QStringLiteral("access denied: ") + path, QStringLiteral("ls"));
        co_return;
    }
    if (status != QLatin1String("directory")) {
        m_out.error(QStringLiteral("nothing at \"%1\" on %2").arg(path, name), QStringLiteral("ls"));
        co_return;
    }
    m_listingPeer = address;
    m_listing.clear();
    QJsonArray entries;
    QStringList text;
    for (const QJsonValue &value : reply->value(kData).toArray()) {
        const QJsonObject entry = value.toObject();
        m_listing.append(std::make_shared<QVariantMap>(entry.toVariantMap()));
        entries.append(entry);
        const bool file = entry.value(kIsFile).toBool();
        text.append(
            (file ? QStringLiteral("  file    ") : QStringLiteral("  folder  ")) + entry.value(kData).toString());
    }
    text.prepend(QStringLiteral("%1:/%2 (%3 entries)").arg(name, path).arg(entries.size()));
    m_out.print(QStringLiteral("listing"),
        {{QStringLiteral("peer"), address}, {QStringLiteral("path"), path}, {QStringLiteral("entries"), entries}},
        text);
}

Record Shell::listedEntry(const QString &path) const
{
    const Record share = m_index->currentShare();
    if (!share || share->value(kIpAddress).toString() != m_listingPeer) return nullptr;
    for (const Record &entry : m_listing) {
        if (entry->value(kData).toString() == path) return entry;
    }
    return nullptr;
}

void Shell::get(const Args &paths)
{
    if (paths.isEmpty()) {
        m_out.error(QStringLiteral("usage: get PATH..."), QStringLiteral("get"));
        return;
    }
    if (!requireShare(QStringLiteral("get"))) return;
    for (const QString &path : paths) {
        Record entry = listedEntry(path);
        if (entry && !entry->value(kIsFile).toBool()) {
            m_out.error(QStringLiteral("\"%1\" is a folder").arg(path), QStringLiteral("get"));
            continue;
        }
        if (!entry) entry = std::make_shared<QVariantMap>(QVariantMap {{kIsFile, true}, {kData, path}});
        m_index->addDownload(entry);
        m_out.print(QStringLiteral("queued"), {{QStringLiteral("kind"), QStringLiteral("download")}, {kData, path}},
            QStringLiteral("queued download of ") + path);
    }
}

void Shell::put(const Args &args)
{
    if (args.isEmpty() || args.size() > 2) {
        m_out.error(QStringLiteral("usage: put FILE [FOLDER]"), QStringLiteral("put"));
        return;
    }
    const Record share = requireShare(QStringLiteral("put"));
    if (!share) return;
    const QFileInfo file(args.first());
    if (!file.isFile() || !file.isReadable()) {
        m_out.error(QStringLiteral("no readable file at ") + args.first(), QStringLiteral("put"));
        return;
    }
    const QString path = QDir::fromNativeSeparators(file.absoluteFilePath());
    const QString folder = args.value(1);
    m_index->addUpload(std::make_shared<QVariantMap>(
        QVariantMap {{QStringLiteral("file"), path}, {kIpAddress, share->value(kIpAddress)},
            {QStringLiteral("deviceName"), share->value(kName)}, {QStringLiteral("path"), folder}}));
    m_out.print(QStringLiteral("queued"),
        {{QStringLiteral("kind"), QStringLiteral("upload")}, {QStringLiteral("file"), path},
            {QStringLiteral("path"), folder}},
        QStringLiteral("queued upload of %1 to %2:/%3").arg(path, share->value(kName).toString(), folder));
}

QCoro::Task<void> Shell::makeFolder(Args args)
{
    if (args.isEmpty() || args.size() > 2) {
        m_out.error(QStringLiteral("usage: mkdir NAME [FOLDER]"), QStringLiteral("mkdir"));
        co_return;
    }
    const Record share = requireShare(QStringLiteral("mkdir"));
    if (!share) co_return;
    if (!isSuitableFileName(args.first())) {
        m_out.error(QStringLiteral("\"%1\" is not a suitable folder name").arg(args.first()), QStringLiteral("mkdir"));
        co_return;
    }
    const std::optional<QJsonObject> reply
        = co_await Host::createFolder(share->value(kIpAddress).toString(), args.first(), args.value(1));
    if (!reply) {
        m_out.error(QStringLiteral("Lost Connection to ") + share->value(kName).toString() + QStringLiteral("..."),
            QStringLiteral("mkdir"));
        co_return;
    }
    const QString message = reply->value(QStringLiteral("message")).toString();
    if (message != QLatin1String("created")) {
        m_out.error(QStringLiteral("folder not created: ")
                + (message.isEmpty() ? QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact))
                                     : message),
            QStringLiteral("mkdir"));
        co_return;
    }
    m_out.print(QStringLiteral("folder"),
        {{QStringLiteral("message"), message}, {kName, args.first()}, {QStringLiteral("path"), args.value(1)}},
        QStringLiteral("created ") + args.first());
}

QCoro::Task<void> Shell::remove(Args paths)
{
    if (paths.isEmpty()) {
        m_out.error(QStringLiteral("usage: rm PATH..."), QStringLiteral("rm"));
        co_return;
    }
    const Record share = requireShare(QStringLiteral("rm"));
    if (!share) co_return;
    QJsonArray files;
    for (const QString &path : paths) {
        const Record entry = listedEntry(path);
        files.append(QJsonObject {{kIsFile, entry ? entry->value(kIsFile).toBool() : true}, {kData, path}});
    }
    const std::optional<QJsonObject> reply = co_await Host::deleteFiles(share->value(kIpAddress).toString(), files);
    if (!reply) {
        m_out.error(share->value(kName).toString() + QStringLiteral(" refused the deletion or did not answer"),
            QStringLiteral("rm"));
        co_return;
    }
    if (reply->contains(QStringLiteral("error"))) {
        m_out.error(reply->value(QStringLiteral("error")).toString(), QStringLiteral("rm"));
        co_return;
    }
    const QString message = reply->value(QStringLiteral("success")).toString();
    m_out.print(QStringLiteral("deleted"), {{QStringLiteral("message"), message}}, message);
}

// --- Clipboard --------------------------------------------------------------------------

QCoro::Task<void> Shell::clip(QString text)
{
    if (text.isEmpty()) {
        m_out.error(QStringLiteral("usage: clip TEXT"), QStringLiteral("clip"));
        co_return;
    }
    co_await Host::sendClipboardData(text);
    m_out.print(QStringLiteral("sent"), {{kData, text}, {QStringLiteral("peers"), int(m_index->shareGroup().size())}},
        QStringLiteral("sent to %1 peer(s)").arg(m_index->shareGroup().size()));
}

void Shell::clipboard()
{
    QJsonArray peers;
    QStringList text;
    for (const Record &peer : m_index->shareGroup()) {
        QJsonObject object = peerJson(peer);
        QJsonArray entries;
        text.append(peer->value(kName).toString() + QStringLiteral(" (") + peer->value(kIpAddress).toString()
            + QStringLiteral("):"));
        for (const QVariant &value : peer->value(QStringLiteral("clipboard")).toList()) {
            const QVariantMap entry = value.toMap();
            const QDateTime date = entry.value(QStringLiteral("date")).toDateTime();
            entries.append(QJsonObject {
                {kData, entry.value(kData).toString()}, {QStringLiteral("date"), date.toString(Qt::ISODate)}});
            text.append(QStringLiteral("  [%1] %2").arg(formatDateTime(date), entry.value(kData).toString()));
        }
        object.insert(QStringLiteral("clipboard"), entries);
        peers.append(object);
    }
    if (text.isEmpty()) text.append(QStringLiteral("no peers"));
    m_out.print(QStringLiteral("clipboard"), {{QStringLiteral("peers"), peers}}, text);
}

// --- Transfers --------------------------------------------------------------------------

void Shell::transfers()
{
    QJsonArray downloads;
    QStringList text {QStringLiteral("downloads:")};
    const QVariantMap downloadProgress = m_index->downloadProgress();
    for (qsizetype i = 0; i < m_index->downloads().size(); ++i) {
        const Record &record = m_index->downloads().at(i);
        const bool done = m_index->downloadsDone().contains(record);
        const bool running = !done && i == m_index->downloadIndex();
        const QString error = done ? record->value(QStringLiteral("error")).toString() : QString();
        const QString state = done ? (error.isEmpty() ? QStringLiteral("ended") : QStringLiteral("failed"))
            : running              ? QStringLiteral("running")
                                   : QStringLiteral("queued");
        const int progress = done && error.isEmpty() ? 100
            : running                                ? downloadProgress.value(QStringLiteral("progress")).toInt()
                                                     : 0;
        const QString name = displayName(record->value(kData).toString());
        QJsonObject object {{kName, name}, {kData, record->value(kData).toString()},
            {QStringLiteral("from"), record->value(QStringLiteral("from")).toString()},
            {QStringLiteral("state"), state}, {QStringLiteral("progress"), progress}};
        if (!error.isEmpty()) object.insert(QStringLiteral("error"), error);
        downloads.append(object);
        text.append(QStringLiteral("  %1 from %2: %3%4%5")
                        .arg(name, record->value(QStringLiteral("from")).toString(), state,
                            running ? QStringLiteral(" %1%").arg(progress) : QString(),
                            error.isEmpty() ? QString() : QStringLiteral(" (") + error + QLatin1Char(')')));
    }
    QJsonArray uploads;
    text.append(QStringLiteral("uploads:"));
    const QVariantMap uploadProgress = m_index->uploadProgress();
    for (qsizetype i = 0; i < m_index->uploads().size(); ++i) {
        const Record &record = m_index->uploads().at(i);
        const bool replied = m_index->uploadsDone().contains(record);
        const QString error = replied    ? record->value(QStringLiteral("error")).toString()
            : i < m_index->uploadIndex() ? QStringLiteral("no reply")
                                         : QString();
        const bool running = !replied && i == m_index->uploadIndex();
        const QString state = i < m_index->uploadIndex()
            ? (error.isEmpty() ? QStringLiteral("ended") : QStringLiteral("failed"))
            : running ? QStringLiteral("running")
                      : QStringLiteral("queued");
        const int progress = replied && error.isEmpty() ? 100
            : running                                   ? uploadProgress.value(QStringLiteral("progress")).toInt()
                                                        : 0;
        const QString file = record->value(QStringLiteral("file")).toString();
        QJsonObject object {{QStringLiteral("file"), file},
            {QStringLiteral("to"), record->value(QStringLiteral("deviceName")).toString()},
            {QStringLiteral("path"), record->value(QStringLiteral("path")).toString()},
            {QStringLiteral("state"), state}, {QStringLiteral("progress"), progress}};
        if (!error.isEmpty()) object.insert(QStringLiteral("error"), error);
        uploads.append(object);
        text.append(QStringLiteral("  %1 to %2: %3%4%5")
                        .arg(displayName(file), record->value(QStringLiteral("deviceName")).toString(), state,
                            running ? QStringLiteral(" %1%").arg(progress) : QString(),
                            error.isEmpty() ? QString() : QStringLiteral(" (") + error + QLatin1Char(')')));
    }
    QJsonArray received;
    text.append(QStringLiteral("received:"));
    const QVariantMap receiveProgress = m_index->receiveProgress();
    for (const Record &record : m_index->received()) {
        const QString fileName = record->value(QStringLiteral("fileName")).toString();
        const QString path = record->value(QStringLiteral("path")).toString();
        const bool latest = receiveProgress.value(QStringLiteral("fileName")).toString() == fileName
            && receiveProgress.value(QStringLiteral("path")).toString() == path;
        int done = 0;
        for (const Record &d : m_index->receivedDone()) {
            if (d->value(QStringLiteral("fileName")) == fileName && d->value(QStringLiteral("path")) == path) ++done;
        }
        const int progress = latest ? receiveProgress.value(QStringLiteral("progress")).toInt() : done ? 100 : 0;
        received.append(QJsonObject {{QStringLiteral("fileName"), fileName}, {QStringLiteral("path"), path},
            {QStringLiteral("from"), record->value(QStringLiteral("deviceName")).toString()},
            {QStringLiteral("progress"), progress}, {QStringLiteral("completed"), done}});
        text.append(QStringLiteral("  %1 in /%2 from %3: %4%")
                        .arg(fileName, path, record->value(QStringLiteral("deviceName")).toString())
                        .arg(progress));
    }
    m_out.print(QStringLiteral("transfers"),
        {{QStringLiteral("downloads"), downloads}, {QStringLiteral("uploads"), uploads},
            {QStringLiteral("received"), received}},
        text);
}

QCoro::Task<void> Shell::waitForTransfers(Args args)
{
    bool ok = true;
    const int seconds = args.isEmpty() ? kDefaultWaitSeconds : args.first().toInt(&ok);
    if (!ok || seconds <= 0) {
        m_out.error(QStringLiteral("usage: wait [SECONDS]"), QStringLiteral("wait"));
        co_return;
    }
    QElapsedTimer clock;
    clock.start();
    const auto pending = [this] {
        return m_index->downloadIndex() < m_index->downloads().size()
            || m_index->uploadIndex() < m_index->uploads().size();
    };
    while (pending() && clock.elapsed() < qint64(seconds) * 1000)
        co_await QCoro::sleepFor(100ms);
    if (pending()) {
        m_out.error(QStringLiteral("transfers still running after %1 s").arg(seconds), QStringLiteral("wait"));
        co_return;
    }
    m_out.print(QStringLiteral("idle"), {{QStringLiteral("seconds"), clock.elapsed() / 1000.0}},
        QStringLiteral("every queued transfer has ended"));
}

// --- Leaving ----------------------------------------------------------------------------

QCoro::Task<void> Shell::disconnect(Args args)
{
    if (args.value(0) == QLatin1String("all")) {
        m_context->backTo(QStringLiteral("IndexScreen"));
        co_await Host::disconnectAll();
        m_out.print(QStringLiteral("disconnected"), {{QStringLiteral("all"), true}}, QStringLiteral("left every peer"));
        co_return;
    }
    const Record peer = args.isEmpty() ? requireShare(QStringLiteral("disconnect")) : peerFrom(args.first());
    if (!peer) {
        if (!args.isEmpty()) m_out.error(QStringLiteral("no such peer; see \"peers\""), QStringLiteral("disconnect"));
        co_return;
    }
    const QJsonObject fields = peerJson(peer);
    const bool empty = co_await m_index->removeFromShareGroup(peer->value(kIpAddress).toString());
    if (empty) m_context->backTo(QStringLiteral("IndexScreen"));
    m_out.print(QStringLiteral("disconnected"), fields,
        QStringLiteral("left %1 (%2)").arg(fields.value(kName).toString(), fields.value(kIpAddress).toString()));
}

// --- Settings and the error log ---------------------------------------------------------

void Shell::unlockPairing()
{
    const bool wasPaused = HostStatic::unlockPairing();
    m_out.print(QStringLiteral("pairing-unlocked"), {{QStringLiteral("wasPaused"), wasPaused}},
        wasPaused ? QStringLiteral("pairing unlocked: PC pairing is accepted again")
                  : QStringLiteral("pairing was not paused"));
}

void Shell::settings()
{
    m_out.print(QStringLiteral("settings"),
        {{kName, deviceData.name}, {QStringLiteral("useDefaultDeviceName"), m_settings->useDefaultDeviceName()},
            {QStringLiteral("allowDeletion"), m_settings->allowDeletion()},
            {QStringLiteral("allowRootAccess"), m_settings->allowRootAccess()},
            {QStringLiteral("nearbyVisible"), m_settings->nearbyVisible()},
            {QStringLiteral("hiddenFolders"), QJsonArray::fromStringList(m_settings->hiddenFolders())},
            {QStringLiteral("rootPath"), deviceData.rootPath}, {QStringLiteral("dataFolder"), deviceData.dataFolder}},
        QStringList {QStringLiteral("name:            ") + deviceData.name
                + (m_settings->useDefaultDeviceName() ? QStringLiteral(" (the system's name)") : QString()),
            QStringLiteral("deletion:        ") + onOff(m_settings->allowDeletion()),
            QStringLiteral("root access:     ") + onOff(m_settings->allowRootAccess()),
            QStringLiteral("visible nearby:  ") + onOff(m_settings->nearbyVisible()),
            QStringLiteral("hidden folders:  ")
                + (m_settings->hiddenFolders().isEmpty() ? QStringLiteral("none")
                                                         : m_settings->hiddenFolders().join(QStringLiteral(", "))),
            QStringLiteral("served folder:   ")
                + (deviceData.rootPath.isEmpty() ? QStringLiteral("/") : deviceData.rootPath),
            QStringLiteral("data folder:     ") + deviceData.dataFolder});
}

void Shell::set(const QString &rest)
{
    const qsizetype blank = rest.indexOf(QLatin1Char(' '));
    const QString key = blank < 0 ? rest : rest.left(blank);
    const QString value = blank < 0 ? QString() : rest.mid(blank + 1).trimmed();
    const QString usage = QStringLiteral(
        "usage: set name TEXT | deletion on|off | root on|off | visible on|off | hide PATH | unhide PATH");
    if (value.isEmpty()) {
        m_out.error(usage, QStringLiteral("set"));
        return;
    }
    if (key == QLatin1String("name")) {
        m_settings->setDeviceName(value);
        m_settings->setUseDefaultDeviceName(false);
    } else if (key == QLatin1String("deletion") || key == QLatin1String("root") || key == QLatin1String("visible")) {
        const std::optional<bool> on = parseSwitch(value);
        if (!on) {
            m_out.error(usage, QStringLiteral("set"));
            return;
        }
        if (key == QLatin1String("deletion"))
            m_settings->setAllowDeletion(*on);
        else if (key == QLatin1String("root"))
            m_settings->setAllowRootAccess(*on);
        else
            m_settings->setNearbyVisible(*on);
    } else if (key == QLatin1String("hide")) {
        m_settings->addHiddenFolder(value);
    } else if (key == QLatin1String("unhide")) {
        m_settings->removeHiddenFolder(value);
    } else {
        m_out.error(usage, QStringLiteral("set"));
        return;
    }
    settings();
}

void Shell::logs()
{
    QJsonArray array;
    QStringList text;
    for (const QVariant &record : m_settings->errorsForDisplay()) {
        const QVariantMap map = record.toMap();
        array.append(QJsonObject::fromVariantMap(map));
        text.append(
            QStringLiteral("%1: %2 [%3]")
                .arg(map.value(QStringLiteral("title")).toString(), map.value(QStringLiteral("message")).toString(),
                    map.value(QStringLiteral("clue")).toString()));
    }
    if (text.isEmpty()) text.append(QStringLiteral("the error log is empty"));
    m_out.print(QStringLiteral("logs"), {{QStringLiteral("errors"), array}}, text);
}

// --- What changed -----------------------------------------------------------------------

void Shell::onIndexChanged()
{
    onSettingsChanged();
    QStringList peers;
    for (const Record &peer : m_index->shareGroup()) {
        const QString address = peer->value(kIpAddress).toString();
        peers.append(address);
        if (!m_knownPeers.contains(address)) {
            m_clipboardSeen.insert(address, 0);
            m_out.print(QStringLiteral("joined"), peerJson(peer),
                QStringLiteral("%1 (%2) joined the share group").arg(peer->value(kName).toString(), address));
        }
        const QVariantList entries = peer->value(QStringLiteral("clipboard")).toList();
        for (qsizetype i = m_clipboardSeen.value(address); i < entries.size(); ++i) {
            const QVariantMap entry = entries.at(i).toMap();
            m_out.print(QStringLiteral("clipboard-received"),
                {{QStringLiteral("from"), address}, {kName, peer->value(kName).toString()},
                    {kData, entry.value(kData).toString()}},
                QStringLiteral("%1 shared: %2").arg(peer->value(kName).toString(), entry.value(kData).toString()));
        }
        m_clipboardSeen.insert(address, int(entries.size()));
    }
    for (const QString &address : std::as_const(m_knownPeers)) {
        if (!peers.contains(address)) {
            m_clipboardSeen.remove(address);
            m_out.print(
                QStringLiteral("left"), {{kIpAddress, address}}, address + QStringLiteral(" left the share group"));
        }
    }
    m_knownPeers = peers;

    const auto message = [this](const QString &kind, const QString &now, QString &last) {
        if (!now.isEmpty() && now != last)
            m_out.print(QStringLiteral("message"), {{QStringLiteral("kind"), kind}, {QStringLiteral("text"), now}},
                kind + QStringLiteral(": ") + now);
        last = now;
    };
    message(QStringLiteral("success"), m_index->successMessage(), m_lastSuccess);
    message(QStringLiteral("warning"), m_index->warningMessage(), m_lastWarning);
    message(QStringLiteral("error"), m_index->errorMessage(), m_lastError);

    const QList<Record> &downloadsDone = m_index->downloadsDone();
    for (; m_downloadsReported < downloadsDone.size(); ++m_downloadsReported) {
        const Record &record = downloadsDone.at(m_downloadsReported);
        const QString name = displayName(record->value(kData).toString());
        const QString error = record->value(QStringLiteral("error")).toString();
        const QString file = record->value(QStringLiteral("file")).toString();
        const QFileInfo target(file.isEmpty() ? deviceData.dataFolder + QLatin1Char('/') + name : file);
        const bool saved = error.isEmpty() && target.isFile();
        // Saved beside a different file of the same name, under a numbered one.
        const bool renamed = saved && target.fileName() != name;
        QJsonObject fields {{kName, name}, {kData, record->value(kData).toString()},
            {QStringLiteral("from"), record->value(QStringLiteral("from")).toString()},
            {QStringLiteral("file"), target.filePath()}, {QStringLiteral("exists"), saved},
            {QStringLiteral("size"), saved ? double(target.size()) : 0.0}, {QStringLiteral("renamed"), renamed}};
        if (!error.isEmpty()) fields.insert(QStringLiteral("error"), error);
        QString text;
        if (!saved)
            text = QStringLiteral("download failed: %1 (%2)")
                       .arg(name, error.isEmpty() ? QStringLiteral("see \"logs\"") : error);
        else if (renamed)
            text = QStringLiteral("download ended: %1 (%2); a different file named %3 was already there")
                       .arg(target.filePath(), formatFileSize(target.size()), name);
        else
            text = QStringLiteral("download ended: %1 (%2)").arg(target.filePath(), formatFileSize(target.size()));
        m_out.print(QStringLiteral("downloaded"), fields, text);
    }

    for (; m_uploadIndexSeen < m_index->uploadIndex() && m_uploadIndexSeen < m_index->uploads().size();
         ++m_uploadIndexSeen) {
        const Record &record = m_index->uploads().at(m_uploadIndexSeen);
        const bool replied = m_index->uploadsDone().contains(record);
        const QString error = replied ? record->value(QStringLiteral("error")).toString() : QStringLiteral("no reply");
        const QString file = record->value(QStringLiteral("file")).toString();
        QJsonObject fields {{QStringLiteral("file"), file},
            {QStringLiteral("to"), record->value(QStringLiteral("deviceName")).toString()},
            {QStringLiteral("path"), record->value(QStringLiteral("path")).toString()},
            {QStringLiteral("ok"), error.isEmpty()}};
        if (!error.isEmpty()) fields.insert(QStringLiteral("error"), error);
        m_out.print(QStringLiteral("uploaded"), fields,
            error.isEmpty() ? QStringLiteral("upload ended: ") + file
                            : QStringLiteral("upload failed: %1 (%2)").arg(file, error));
    }

    const QList<Record> &receivedDone = m_index->receivedDone();
    for (; m_receivedReported < receivedDone.size(); ++m_receivedReported) {
        const Record &record = receivedDone.at(m_receivedReported);
        const QString fileName = record->value(QStringLiteral("fileName")).toString();
        const QString path = record->value(QStringLiteral("path")).toString();
        m_out.print(QStringLiteral("received"),
            {{QStringLiteral("fileName"), fileName}, {QStringLiteral("path"), path},
                {kIpAddress, record->value(kIpAddress).toString()},
                {QStringLiteral("deviceName"), record->value(QStringLiteral("deviceName")).toString()}},
            QStringLiteral("received %1 into /%2 from %3")
                .arg(fileName, path, record->value(QStringLiteral("deviceName")).toString()));
    }
}

// Records are appended to the log silently, so both state objects' changes look for new ones:
// a failed download, for one, is logged just before the queue moves on.
void Shell::onSettingsChanged()
{
    if (m_settings->errors().size() == m_errorsReported) return;
    const QVariantList errors = m_settings->errorsForDisplay();
    if (errors.size() < m_errorsReported) m_errorsReported = errors.size();
    for (; m_errorsReported < errors.size(); ++m_errorsReported) {
        const QVariantMap map = errors.at(m_errorsReported).toMap();
        m_out.print(QStringLiteral("log"), QJsonObject::fromVariantMap(map),
            QStringLiteral("logged: %1: %2")
                .arg(map.value(QStringLiteral("title")).toString(), map.value(QStringLiteral("message")).toString()));
    }
}

} // namespace vantrel::cli
