// The share requests of the peer client: disconnecting, sending the clipboard, a folder's
// listing, a file's date, a new folder and deleting files on a peer.

#include "core/peer/host.h"

#include "core/share/index.h"
#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/client_send.h"
#include "core/peer/listing.h"
#include "core/peer/reply_limits.h"
#include "core/peer/peer_security.h"

#include <QDebug>
#include <QJsonArray>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

using namespace peer_client;

namespace {

// The disconnect request; the description of its failure, or nothing.
QCoro::Task<std::optional<QString>> sendDisconnect(QString ipAddress)
{
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/disconnect"));
    const QJsonObject body {{QStringLiteral("from"), ownAddress()}};
    const PeerResponse response = co_await send(kPost, url, body);
    if (response.ok) co_return std::nullopt;
    co_return response.description;
}

QString tooManyEntries(const QString &host)
{
    return QStringLiteral("the listing from %1 has more than %2 entries; it is not shown")
        .arg(host)
        .arg(kMaxListingEntries);
}

// A request whose reply must be a JSON object: a POST of `json`, or a GET without it. A reply
// refused for its size or not complete in time is shown (the user waits for it); other
// failures are only logged, as the callers report them in their own words.
QCoro::Task<std::optional<QJsonObject>> requestObject(QUrl url, std::optional<QJsonObject> json, QString what)
{
    const QByteArray method = json ? kPost : kGet;
    const PeerResponse response = co_await send(method, url, json);
    QString failure = response.description;
    const bool shownToUser = response.tooLarge || response.timedOut || response.identityChanged;
    if (response.ok) {
        const std::optional<QJsonValue> value = decode(response.body, &failure);
        if (value && value->isObject()) co_return value->toObject();
        if (value) failure = QStringLiteral("the reply is not a JSON object");
    }
    if (shownToUser) toast(failure);
    qCWarning(lcHost).noquote() << what << "failed:" << failure;
    co_return std::nullopt;
}

} // namespace

QCoro::Task<void> Host::disconnectOne(QString ipAddress)
{
    if (const std::optional<QString> failure = co_await sendDisconnect(ipAddress)) {
        toast(*failure == identityChangedMessage() ? *failure : QStringLiteral("error disconnectng"));
        newError(*failure, QStringLiteral("disconnect error for ") + ipAddress,
            QStringLiteral("host > Host.disconnectOne()"));
    }
}

QCoro::Task<void> Host::disconnectAll()
{
    QStringList addresses;
    if (IndexProvider *provider = index()) {
        for (const Record &peer : provider->shareGroup())
            addresses << peer->value(QStringLiteral("ipAddress")).toString();
    }
    for (const QString &address : std::as_const(addresses)) {
        if (const std::optional<QString> failure = co_await sendDisconnect(address)) {
            newError(*failure, QStringLiteral("disconnect error for ") + address,
                QStringLiteral("host > Host.disconnectAll() > try-1"));
        }
    }
    qCDebug(lcHost) << "removing...";
    // Looked up again: the context may have gone while the requests ran.
    if (IndexProvider *provider = index()) provider->endShare();
}

QCoro::Task<QList<ClipboardDelivery>> Host::sendClipboardData(QString text)
{
    QList<ClipboardDelivery> deliveries;
    IndexProvider *provider = index();
    if (!provider) co_return deliveries;
    for (const Record &peer : provider->shareGroup())
        deliveries.append({peer->value(kIpAddress).toString(), peer->value(QStringLiteral("name")).toString(), {}});
    for (ClipboardDelivery &delivery : deliveries) {
        const QUrl url = peerUrl(delivery.ipAddress, QStringLiteral("/.zephyrin/clipboard"));
        const QJsonObject body {{QStringLiteral("from"), ownAddress()}, {QStringLiteral("data"), text}};
        const PeerResponse response = co_await send(kPost, url, body);
        // A peer whose handler could not keep the text answers false with a 200.
        if (!response.ok)
            delivery.error = response.description;
        else if (response.body.trimmed() == "false")
            delivery.error = QStringLiteral("%1 did not take the text").arg(delivery.ipAddress);
        if (delivery.sent()) continue;
        toast(response.identityChanged ? response.description : QStringLiteral("error sending clipboard"));
        newError(delivery.error, QStringLiteral("failed to send clipboard to ") + delivery.ipAddress,
            QStringLiteral("host > Host.sendClipboardData()"));
    }
    co_return deliveries;
}

QCoro::Task<std::optional<PeerListing>> Host::requestListing(
    QString ipAddress, QString relativePath, CancelHandle cancel)
{
    const QUrl url = peerUrl(ipAddress, QLatin1Char('/') + relativePath);
    // The entries are read as the bytes arrive, so the bytes are never held whole; a reply that
    // cannot be a listing (not JSON, too many entries) is not read further.
    const auto reader = std::make_shared<ListingReader>();
    Bounds bounds {kMaxListingReplyBytes};
    bounds.cancel = std::move(cancel);
    bounds.sink = [reader](QByteArrayView piece) { return reader->feed(piece); };
    const PeerResponse response = co_await send(kGet, url, std::nullopt, bounds);
    if (response.cancelled) co_return std::nullopt;
    QString failure = response.description;
    // The user waits for a listing: a refusal for its size or its time is shown.
    bool shownToUser = response.tooLarge || response.timedOut || response.identityChanged;
    // A body that is no listing is said to be so even when an error status came with it.
    if (response.ok || (response.refused && response.status >= 200 && response.status <= 299)) {
        ListingRead read = reader->finish();
        switch (read.outcome) {
        case ListingRead::Read:
            co_return std::move(read.listing);
        case ListingRead::TooManyEntries:
            failure = tooManyEntries(url.host());
            shownToUser = true;
            break;
        case ListingRead::NotObject:
            failure = QStringLiteral("the reply is not a JSON object");
            break;
        case ListingRead::NotJson:
            failure = QStringLiteral("the reply is not JSON: ") + read.error;
            break;
        }
    }
    if (shownToUser) toast(failure);
    qCWarning(lcHost).noquote() << "listing of" << ipAddress << "failed:" << failure;
    co_return std::nullopt;
}

QCoro::Task<Host::FileDate> Host::fileDate(QUrl url)
{
    const PeerResponse response = co_await send(kHead, url, std::nullopt);
    if (!response.ok)
        qCWarning(lcHost).noquote() << "the date of a file of" << url.host() << "is unknown:" << response.description;
    co_return FileDate {response.ok, response.lastModified, response.ok ? QString() : response.description};
}

QCoro::Task<std::optional<QJsonObject>> Host::createFolder(QString ipAddress, QString folder, QString path)
{
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), ownAddress()},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("path"), path},
    };
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/new_folder"));
    const QString what = QStringLiteral("new folder on ") + ipAddress;
    co_return co_await requestObject(url, body, what);
}

QCoro::Task<std::optional<QJsonObject>> Host::deleteFiles(QString ipAddress, QJsonArray files)
{
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/delete_file"));
    const QJsonObject body {{QStringLiteral("files"), files}};
    const QString what = QStringLiteral("delete on ") + ipAddress;
    co_return co_await requestObject(url, body, what);
}

} // namespace vantrel
