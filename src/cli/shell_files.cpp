// The shell's commands on the current share's files (list, new folder, delete) and the
// clipboard texts swapped with every peer.

#include "cli/shell.h"
#include "cli/shell_common.h"
#include "core/functions.h"
#include "core/peer/host.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace vantrel::cli {

QCoro::Task<void> Shell::list(CommandLine call)
{
    const QString path = call.args.value(0);
    const Record share = requireShare(call.name);
    if (!share) co_return;
    const QString address = share->value(kIpAddress).toString();
    const QString name = share->value(kName).toString();
    std::optional<PeerListing> reply = co_await Host::requestListing(address, path);
    if (!reply) {
        fail(QStringLiteral("Lost Connection to ") + name + QStringLiteral("..."), call.name);
        co_return;
    }
    if (reply->status == QLatin1String("accessDenied")) {
        fail(QStringLiteral("access denied: ") + path, call.name);
        co_return;
    }
    if (reply->status != QLatin1String("directory")) {
        fail(QStringLiteral("nothing at \"%1\" on %2").arg(path, name), call.name);
        co_return;
    }
    m_listingPeer = address;
    m_listing = std::move(reply->entries);
    m_listedRecords.clear();
    // Printed from the entries as they are: a listing at the caps is 100 000 of them, and a
    // document or a map per entry on the way cost more than the listing itself.
    const QList<ListingEntry> &entries = m_listing;
    m_out.printList(
        QStringLiteral("listing"), {{QStringLiteral("peer"), address}, {QStringLiteral("path"), path}},
        QStringLiteral("entries"), entries.size(),
        [&entries](qsizetype i) { return QJsonObject {{kData, entries[i].path()}, {kIsFile, entries[i].isFile}}; },
        QStringLiteral("%1:/%2 (%3 entries)").arg(name, path).arg(entries.size()), [&entries](qsizetype i) {
            return (entries[i].isFile ? QStringLiteral("  file    ") : QStringLiteral("  folder  ")) + entries[i].path();
        });
}

Record Shell::listedEntry(const QString &path)
{
    const Record share = m_index->currentShare();
    if (!share || share->value(kIpAddress).toString() != m_listingPeer) return nullptr;
    if (const Record known = m_listedRecords.value(path)) return known;
    const QByteArray utf8 = path.toUtf8();
    for (const ListingEntry &entry : std::as_const(m_listing)) {
        if (entry.data != utf8) continue;
        // The record is made when a command first needs the entry, and kept, so a second `get`
        // of it names the very record the first one queued.
        const Record record = std::make_shared<QVariantMap>(QVariantMap {{kIsFile, entry.isFile}, {kData, path}});
        m_listedRecords.insert(path, record);
        return record;
    }
    return nullptr;
}

// --- Folder walks ------------------------------------------------------------------------

namespace {

const QString kState = QStringLiteral("state");
const QString kRunning = QStringLiteral("running");
// While a walk runs, a line of its counts at most this often where no status line is drawn.
constexpr qint64 kWalkPrintEveryMs = 1000;

QJsonObject walkJson(const Record &walk)
{
    QJsonObject object {{QStringLiteral("id"), walk->value(QStringLiteral("id")).toInt()},
        {kData, walk->value(kData).toString()}, {QStringLiteral("from"), walk->value(QStringLiteral("from")).toString()},
        {kState, walk->value(kState).toString()},
        {QStringLiteral("folders"), walk->value(QStringLiteral("folders")).toLongLong()},
        {QStringLiteral("files"), walk->value(QStringLiteral("files")).toLongLong()}};
    if (walk->value(kState) != kRunning) {
        object.insert(QStringLiteral("queued"), walk->value(QStringLiteral("queued")).toLongLong());
        object.insert(QStringLiteral("message"), walk->value(QStringLiteral("message")).toString());
    }
    return object;
}

QString countsText(const Record &walk)
{
    return QStringLiteral("%1 folders listed, %2 files found")
        .arg(walk->value(QStringLiteral("folders")).toLongLong())
        .arg(walk->value(QStringLiteral("files")).toLongLong());
}

// "walk 7 of share/photos: 12 folders listed, 340 files found" and how it ended.
QString walkLine(const Record &walk)
{
    const QString head = QStringLiteral("walk %1 of %2")
                             .arg(walk->value(QStringLiteral("id")).toInt())
                             .arg(walk->value(kData).toString());
    const QString state = walk->value(kState).toString();
    const QString message = walk->value(QStringLiteral("message")).toString();
    if (state == kRunning) return head + QStringLiteral(": ") + countsText(walk);
    if (state == QLatin1String("cancelled"))
        return head + QStringLiteral(" cancelled: ") + countsText(walk) + QStringLiteral("; nothing was queued");
    if (state == QLatin1String("failed")) return head + QStringLiteral(" failed: ") + message;
    if (state == QLatin1String("stopped")) return head + QStringLiteral(" ") + message;
    return head + QStringLiteral(" done: ") + countsText(walk);
}

} // namespace

void Shell::reportWalks()
{
    bool started = false;
    QSet<int> listed;
    for (const Record &walk : m_index->folderWalks()) {
        const int id = walk->value(QStringLiteral("id")).toInt();
        listed.insert(id);
        const bool running = walk->value(kState) == kRunning;
        const qint64 folders = walk->value(QStringLiteral("folders")).toLongLong();
        const qint64 files = walk->value(QStringLiteral("files")).toLongLong();
        auto mark = m_walksReported.find(id);
        if (mark == m_walksReported.end()) {
            mark = m_walksReported.insert(id, {});
            mark->printed.start();
            if (running) {
                started = true;
                m_out.print(QStringLiteral("walk"), walkJson(walk),
                    QStringLiteral("walking %1 on %2 (walk %3; \"cancel %3\" stops it)")
                        .arg(walk->value(kData).toString(), walk->value(QStringLiteral("from")).toString())
                        .arg(id));
                continue;
            }
        }
        if (mark->ended) continue;
        if (running) {
            // On a terminal the status line shows the counts; a script gets a line now and then.
            if (m_out.isTerminal() || (folders == mark->folders && files == mark->files)
                || mark->printed.elapsed() < kWalkPrintEveryMs)
                continue;
        } else {
            mark->ended = true;
        }
        mark->folders = folders;
        mark->files = files;
        mark->printed.restart();
        m_out.print(QStringLiteral("walk"), walkJson(walk), walkLine(walk));
    }
    m_walksReported.removeIf([&listed](const auto &entry) { return !listed.contains(entry.key()); });
    if (started) drawProgress();
}

Record Shell::runningWalk(const CommandLine &call) const
{
    bool ok = false;
    const int id = call.args.value(0).toInt(&ok);
    if (call.args.size() != 1 || !ok) return nullptr;
    for (const Record &walk : m_index->folderWalks()) {
        if (walk->value(QStringLiteral("id")).toInt() == id && walk->value(kState) == kRunning) return walk;
    }
    return nullptr;
}

bool Shell::cancelWalk(const CommandLine &call)
{
    bool ok = false;
    const int id = call.args.value(0).toInt(&ok);
    if (call.args.size() != 1 || !ok) return false;
    for (const Record &walk : m_index->folderWalks()) {
        if (walk->value(QStringLiteral("id")).toInt() != id) continue;
        if (walk->value(kState) != kRunning || !m_index->cancelFolderWalk(id)) {
            fail(QStringLiteral("walk %1 has ended (%2); nothing to cancel").arg(id).arg(walk->value(kState).toString()),
                call.name);
            return true;
        }
        // On a terminal the walk's own report ("walk 7 of ... cancelled") has said it.
        if (m_out.isJson())
            m_out.print(QStringLiteral("cancelled"),
                {{QStringLiteral("id"), id}, {QStringLiteral("kind"), QStringLiteral("folder walk")},
                    {kData, walk->value(kData).toString()}},
                QString());
        return true;
    }
    return false;
}

QJsonArray Shell::walksListed(QStringList &text) const
{
    QJsonArray walks;
    if (m_index->folderWalks().isEmpty()) return walks;
    text.append(QStringLiteral("folder walks:"));
    for (const Record &walk : m_index->folderWalks()) {
        walks.append(walkJson(walk));
        text.append(QStringLiteral("  ") + walkLine(walk));
    }
    return walks;
}

QStringList Shell::walkStatus() const
{
    QStringList parts;
    for (const Record &walk : m_index->folderWalks()) {
        if (walk->value(kState) != kRunning) continue;
        parts.append(QStringLiteral("walk %1 %2: %3 folders, %4 files")
                         .arg(walk->value(QStringLiteral("id")).toInt())
                         .arg(displayName(walk->value(kData).toString()))
                         .arg(walk->value(QStringLiteral("folders")).toLongLong())
                         .arg(walk->value(QStringLiteral("files")).toLongLong()));
    }
    return parts;
}

QCoro::Task<void> Shell::makeFolder(CommandLine call)
{
    const QStringList &args = call.args;
    if (args.isEmpty() || args.size() > 2) {
        usage(call.name);
        co_return;
    }
    const Record share = requireShare(call.name);
    if (!share) co_return;
    if (!isSuitableFileName(args.first())) {
        fail(QStringLiteral("\"%1\" is not a suitable folder name").arg(args.first()), call.name);
        co_return;
    }
    const std::optional<QJsonObject> reply
        = co_await Host::createFolder(share->value(kIpAddress).toString(), args.first(), args.value(1));
    if (!reply) {
        fail(QStringLiteral("Lost Connection to ") + share->value(kName).toString() + QStringLiteral("..."), call.name);
        co_return;
    }
    const QString message = reply->value(QStringLiteral("message")).toString();
    if (message != QLatin1String("created")) {
        fail(QStringLiteral("folder not created: ")
                + (message.isEmpty() ? QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact))
                                     : message),
            call.name);
        co_return;
    }
    m_out.print(QStringLiteral("folder"),
        {{QStringLiteral("message"), message}, {kName, args.first()}, {QStringLiteral("path"), args.value(1)}},
        QStringLiteral("created ") + args.first());
}

QCoro::Task<void> Shell::remove(CommandLine call)
{
    if (call.args.isEmpty()) {
        usage(call.name);
        co_return;
    }
    const Record share = requireShare(call.name);
    if (!share) co_return;
    QJsonArray files;
    for (const QString &path : std::as_const(call.args)) {
        const Record entry = listedEntry(path);
        files.append(QJsonObject {{kIsFile, entry ? entry->value(kIsFile).toBool() : true}, {kData, path}});
    }
    const std::optional<QJsonObject> reply = co_await Host::deleteFiles(share->value(kIpAddress).toString(), files);
    if (!reply) {
        fail(share->value(kName).toString() + QStringLiteral(" refused the deletion or did not answer"), call.name);
        co_return;
    }
    if (reply->contains(QStringLiteral("error"))) {
        fail(reply->value(QStringLiteral("error")).toString(), call.name);
        co_return;
    }
    const QString message = reply->value(QStringLiteral("success")).toString();
    m_out.print(QStringLiteral("deleted"), {{QStringLiteral("message"), message}}, message);
}

// --- Clipboard --------------------------------------------------------------------------

QCoro::Task<void> Shell::clip(CommandLine call)
{
    const QString text = call.rest;
    if (text.isEmpty()) {
        usage(call.name);
        co_return;
    }
    const QList<ClipboardDelivery> deliveries = co_await Host::sendClipboardData(text);
    QJsonArray results;
    QStringList lines;
    int sent = 0;
    for (const ClipboardDelivery &delivery : deliveries) {
        QJsonObject result {
            {kName, delivery.name}, {kIpAddress, delivery.ipAddress}, {QStringLiteral("sent"), delivery.sent()}};
        const QString peer = QStringLiteral("%1 (%2)").arg(delivery.name, delivery.ipAddress);
        if (delivery.sent()) {
            ++sent;
            lines.append(QStringLiteral("sent to ") + peer);
        } else {
            result.insert(QStringLiteral("error"), delivery.error);
            lines.append(QStringLiteral("not sent to ") + peer + QStringLiteral(": ") + delivery.error);
        }
        results.append(result);
    }
    const int peers = int(deliveries.size());
    const QJsonObject fields {{kData, text}, {QStringLiteral("peers"), peers}, {QStringLiteral("sent"), sent},
        {QStringLiteral("results"), results}};
    // "sent" only when every peer took the text: a script that waits for it is never told a
    // text went where it did not.
    if (sent == peers) {
        m_out.print(QStringLiteral("sent"), fields, QStringLiteral("sent to %1 peer(s)").arg(peers));
        co_return;
    }
    m_out.print(QStringLiteral("not-sent"), fields, lines);
    fail(QStringLiteral("not sent to %1 of %2").arg(peers - sent).arg(peers), call.name);
}

QCoro::Task<void> Shell::clipboard(CommandLine)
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
    co_return;
}

} // namespace vantrel::cli
