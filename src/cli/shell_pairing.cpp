// The shell's pairing commands and the share group: PC pairing by connection code, QR join,
// the nearby list, choosing the current share, leaving, and the reports of peers coming,
// going and sharing clipboard texts.

#include "cli/shell.h"
#include "cli/shell_common.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/nearby/nearby.h"
#include "core/peer/peer_security.h"

#include <QJsonArray>
#include <QStringDecoder>
#include <QTimer>

namespace vantrel::cli {

namespace {

const QString kAllowPlain = QStringLiteral("--allow-plain");
const QString kEncrypted = QLatin1String(kEncryptedKey);

} // namespace

// A pairing that stopped short of going in clear: its message, and when the user may choose
// otherwise, how.
void Shell::failInClear(const HandshakeResult &result, const QString &command, const QString &argument)
{
    fail(result.failure, command);
    if (!result.plainPossible) return;
    const QString retry = QStringLiteral("%1 %2 %3").arg(command, kAllowPlain, argument);
    m_out.print(QStringLiteral("hint"), {{QStringLiteral("command"), command}, {QStringLiteral("retry"), retry}},
        QStringLiteral("to pair without encryption, type: ") + retry);
}

QCoro::Task<void> Shell::pair(CommandLine call)
{
    const bool allowPlain = takeFlag(call, kAllowPlain);
    QString code = call.args.join(QString());
    // A connection code has ten digits; a short number is a place in the nearby list.
    if (isWholeNumber(code) && code.size() <= 3) {
        const QList<nearby::NearbyDevice> shown
            = m_nearbyShown.isEmpty() && m_nearby ? m_nearby->devices()->devices() : m_nearbyShown;
        const int n = code.toInt();
        if (n < 1 || n > shown.size()) {
            fail(QStringLiteral("no nearby device %1; type \"nearby\" for the list").arg(code), call.name);
            co_return;
        }
        code = nearby::NearbyDevices::connectionCode(shown.at(n - 1).address);
    }
    if (!isWholeNumber(code)) {
        fail(QStringLiteral("Invalid code, remove all spaces and retry"), call.name);
        co_return;
    }
    const HandshakeResult result = co_await Host::knockDesktop(code, allowPlain);
    switch (result.kind) {
    case HandshakeResult::EncryptionFailed:
        failInClear(result, call.name, code);
        break;
    case HandshakeResult::Absent:
    case HandshakeResult::False:
        fail(QStringLiteral("An Error Occurred"), call.name);
        break;
    case HandshakeResult::Already:
        fail(QStringLiteral("You are Already Connected"), call.name);
        break;
    case HandshakeResult::Unreachable:
        fail(QStringLiteral("No Device Found, check code and retry"), call.name);
        break;
    case HandshakeResult::Record: {
        m_pairedPeer = result.record;
        const QString name = result.record.value(kName).toString();
        const QString address = result.record.value(kIpAddress).toString();
        const bool encrypted = result.pin.has_value();
        m_out.print(QStringLiteral("paired"), {{kName, name}, {kIpAddress, address}, {kEncrypted, encrypted}},
            QStringLiteral("%1 (%2) shows a verification code now (%3); type: verify CODE")
                .arg(name, address, encryptionText(encrypted)));
        break;
    }
    }
}

QCoro::Task<void> Shell::verify(CommandLine call)
{
    const QString code = call.args.join(QString());
    if (!m_pairedPeer) {
        fail(QStringLiteral("no PC is waiting for a verification code; pair first"), call.name);
        co_return;
    }
    if (!isWholeNumber(code)) {
        fail(QStringLiteral("Invalid code, remove all spaces and retry"), call.name);
        co_return;
    }
    const HandshakeResult result = co_await Host::connectDesktop(code, m_pairedPeer->value(kIpAddress).toString());
    switch (result.kind) {
    case HandshakeResult::EncryptionFailed:
        // The first step decided how the code travels: a plain pairing starts again with `pair`.
        failInClear(result, QStringLiteral("pair"),
            nearby::NearbyDevices::connectionCode(m_pairedPeer->value(kIpAddress).toString()));
        m_pairedPeer.reset();
        co_return;
    case HandshakeResult::Absent:
    case HandshakeResult::False:
        fail(QStringLiteral("An Error Occurred"), call.name);
        co_return;
    case HandshakeResult::Already:
        fail(QStringLiteral("You are Already Connected"), call.name);
        co_return;
    case HandshakeResult::Unreachable:
        fail(QStringLiteral("Connection Timed out"), call.name);
        co_return;
    case HandshakeResult::Record:
        break;
    }
    if (result.record.contains(QStringLiteral("error"))) {
        fail(QStringLiteral("incorrect code"), call.name);
        co_return;
    }
    const QString name = result.record.value(kName).toString();
    const QString address = result.record.value(kIpAddress).toString();
    m_context->showAppToast(pairedText(name, result.pin.has_value()), false);
    const int size
        = m_index->addToShareGroup(name, address, result.record.value(QStringLiteral("allowDelete")).toBool());
    m_index->pinPeer(address, result.pin);
    m_pairedPeer.reset();
    if (size == 1) m_context->backTo(QStringLiteral("HomeScreen"));
    printConnected(address);
}

// The result line of a pairing this side made: whom, and whether it is encrypted (with the
// security code to compare), as `peers` says it.
void Shell::printConnected(const QString &address)
{
    const Record peer = m_index->findPeer(address);
    if (!peer) return;
    const QJsonObject fields = peerJson(peer);
    m_out.print(QStringLiteral("connected"), fields,
        QStringLiteral("connected to %1 (%2), %3").arg(peer->value(kName).toString(), address, securityText(*peer)));
}

QCoro::Task<void> Shell::decline(CommandLine call)
{
    const QString address = deviceData.pairing.shownAddress();
    if (address.isEmpty() || !deviceData.pairing.decline(address)) {
        fail(QStringLiteral("no verification code is shown"), call.name);
        co_return;
    }
    if (m_context->currentScreen() == QLatin1String("VerificationCode")) m_context->back();
    m_out.print(QStringLiteral("declined"), {{kIpAddress, address}},
        QStringLiteral("declined the pairing request of %1; its knocks wait now as after wrong codes").arg(address));
}

QCoro::Task<void> Shell::join(CommandLine call)
{
    const bool allowPlain = takeFlag(call, kAllowPlain);
    const auto decoded
        = QByteArray::fromBase64Encoding(call.rest.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoded ? utf8.decode(*decoded) : QString();
    if (!decoded || utf8.hasError()) {
        fail(QStringLiteral("not a pairing payload (base64 of UTF-8 text expected)"), call.name);
        co_return;
    }
    const QStringList parts = text.split(QStringLiteral("|||"));
    if (parts.size() != 3) {
        fail(QStringLiteral("not a pairing payload (address|||name|||password expected)"), call.name);
        co_return;
    }
    m_context->showAppToast(QStringLiteral("connecting..."), false);
    const HandshakeResult result = co_await Host::knock(parts[0], parts[2], allowPlain);
    if (result.kind == HandshakeResult::EncryptionFailed) {
        failInClear(result, call.name, call.rest);
        co_return;
    }
    if (result.kind != HandshakeResult::Record) {
        fail(QStringLiteral("could not join ") + parts[1] + QStringLiteral(" (") + parts[0] + QLatin1Char(')'),
            call.name);
        co_return;
    }
    m_context->backTo(QStringLiteral("HomeScreen"));
    printConnected(parts[0]);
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

QCoro::Task<void> Shell::showNearby(CommandLine)
{
    reportNearby();
    co_return;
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

QCoro::Task<void> Shell::peers(CommandLine)
{
    QJsonArray array;
    QStringList text;
    const QList<Record> &group = m_index->shareGroup();
    for (qsizetype i = 0; i < group.size(); ++i) {
        const Record &peer = group.at(i);
        QJsonObject object = peerJson(peer);
        object.insert(QStringLiteral("current"), peer == m_index->currentShare());
        array.append(object);
        text.append(peerLine(*peer, i + 1, peer == m_index->currentShare()));
    }
    if (text.isEmpty()) text.append(QStringLiteral("no peers"));
    m_out.print(QStringLiteral("peers"), {{QStringLiteral("peers"), array}}, text);
    co_return;
}

Record Shell::peerFrom(const QString &text) const
{
    bool isNumber = false;
    const int n = text.toInt(&isNumber);
    if (isNumber) return n >= 1 && n <= m_index->shareGroup().size() ? m_index->shareGroup().at(n - 1) : nullptr;
    return m_index->findPeer(text);
}

QCoro::Task<void> Shell::use(CommandLine call)
{
    if (call.args.size() != 1) {
        usage(call.name);
        co_return;
    }
    const Record peer = peerFrom(call.args.first());
    if (!peer) {
        fail(QStringLiteral("no such peer; see \"peers\""), call.name);
        co_return;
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
        fail(QStringLiteral("no current share; pair or join a device first"), command);
        return nullptr;
    }
    return share;
}

QCoro::Task<void> Shell::disconnect(CommandLine call)
{
    if (call.args.value(0) == QLatin1String("all")) {
        m_context->backTo(QStringLiteral("IndexScreen"));
        co_await Host::disconnectAll();
        m_out.print(QStringLiteral("disconnected"), {{QStringLiteral("all"), true}}, QStringLiteral("left every peer"));
        co_return;
    }
    const Record peer = call.args.isEmpty() ? requireShare(call.name) : peerFrom(call.args.first());
    if (!peer) {
        if (!call.args.isEmpty()) fail(QStringLiteral("no such peer; see \"peers\""), call.name);
        co_return;
    }
    const QJsonObject fields = peerJson(peer);
    const bool empty = co_await m_index->removeFromShareGroup(peer->value(kIpAddress).toString());
    if (empty) m_context->backTo(QStringLiteral("IndexScreen"));
    m_out.print(QStringLiteral("disconnected"), fields,
        QStringLiteral("left %1 (%2)").arg(fields.value(kName).toString(), fields.value(kIpAddress).toString()));
}

void Shell::reportPeers()
{
    QStringList peers;
    for (const Record &peer : m_index->shareGroup()) {
        const QString address = peer->value(kIpAddress).toString();
        if (!m_knownPeers.contains(address)) {
            // A peer joins just before its pairing's pin is written: its line waits for it, to
            // say whether it is encrypted. A record that never gets one (no pairing wrote it)
            // is reported on the next turn of the loop anyway.
            if (!peer->contains(QLatin1String(kEncryptedKey)) && !m_joinWaits.value(address)) {
                if (!m_joinWaits.contains(address)) {
                    m_joinWaits.insert(address, false);
                    QTimer::singleShot(0, this, [this, address] {
                        if (m_joinWaits.contains(address)) m_joinWaits.insert(address, true);
                        if (!m_quitting) reportPeers();
                    });
                }
                continue;
            }
            m_joinWaits.remove(address);
            m_clipboardSeen.insert(address, 0);
            m_out.print(QStringLiteral("joined"), peerJson(peer),
                QStringLiteral("%1 (%2) joined the share group, %3")
                    .arg(peer->value(kName).toString(), address, securityText(*peer)));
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
        peers.append(address);
    }
    for (const QString &address : std::as_const(m_knownPeers)) {
        if (!peers.contains(address)) {
            m_clipboardSeen.remove(address);
            m_out.print(
                QStringLiteral("left"), {{kIpAddress, address}}, address + QStringLiteral(" left the share group"));
        }
    }
    m_knownPeers = peers;
    m_joinWaits.removeIf([this](const auto &wait) { return !m_index->findPeer(wait.key()); });
}

} // namespace vantrel::cli
