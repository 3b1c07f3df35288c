// The shell's commands on the current share's files (list, new folder, delete) and the
// clipboard texts swapped with every peer.

#include "cli/shell.h"
#include "cli/shell_common.h"
#include "utils/functions.h"
#include "utils/host/host.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace vantrel::cli {

QCoro::Task<void> Shell::list(CommandLine call)
{
    const QString path = call.args.value(0);
    const Record share = requireShare(call.name);
    if (!share) co_return;
    const QString address = share->value(kIpAddress).toString();
    const QString name = share->value(kName).toString();
    const std::optional<QJsonObject> reply = co_await Host::requestListing(address, path);
    if (!reply) {
        fail(QStringLiteral("Lost Connection to ") + name + QStringLiteral("..."), call.name);
        co_return;
    }
    const QString status = reply->value(QStringLiteral("status")).toString();
    if (status == QLatin1String("accessDenied")) {
        fail(QStringLiteral("access denied: ") + path, call.name);
        co_return;
    }
    if (status != QLatin1String("directory")) {
        fail(QStringLiteral("nothing at \"%1\" on %2").arg(path, name), call.name);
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
