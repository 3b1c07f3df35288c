#include "core/peer/client_send.h"

#include "http/client.h"
#include "core/share/index.h"
#include "core/core.h"
#include "core/global.h"
#include "core/limits.h"
#include "core/peer/host.h"
#include "core/peer/secure_client.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace vantrel {

namespace {

// The time limit of every request, from the installed core (limits.h says why it is what it is).
int requestTimeLimitMs()
{
    return int(limits().requests.request.count());
}

// Ends, not texts, tell an address where nothing answers from a peer that refused: no route, no
// host on the subnet and a connect that stays silent past its limit are unreachable; a closed
// port is refused, which is an answer.
bool isUnreachable(http::FetchResult::End end)
{
    return end == http::FetchResult::End::Unreachable;
}

// The request target of `url` as it goes on the wire: its path percent-encoded, with "." and
// ".." segments resolved, and its query; "/" for an empty path.
QByteArray requestTarget(QUrl url)
{
    QUrl::FormattingOptions format
        = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded;
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return url.toEncoded(format);
}

using peer_client::Bounds;

// Where a request goes. A pairing over TLS (an https URL) takes any certificate, or only
// `expected`; a pairing in clear goes plain to the URL's port. Any other request goes to the
// peer's pin over TLS, checked before a byte is sent, or plain to a peer without one. Each
// leaves from the address this device announces.
http::Destination destinationOf(const QUrl &url, const Bounds &bounds)
{
    const QString host = url.host();
    const quint16 port = quint16(url.port(Host::kPort));
    if (!bounds.pairing) return peerDestination(host, port);
    const bool secure = url.scheme() == QLatin1String("https");
    if (secure && bounds.expected) return peerDestination(host, port, SecureOffer {port, bounds.expected->digest});
    http::Destination to = peerDestination(host, port, std::nullopt);
    if (secure) {
        to.secure = true;
        to.tls = clientTlsContext();
    }
    return to;
}

} // namespace

namespace peer_client {

QUrl peerUrl(const QString &ipAddress, const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(ipAddress);
    url.setPort(Host::kPort);
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

QUrl secureUrl(QUrl url, quint16 port)
{
    url.setScheme(QStringLiteral("https"));
    url.setPort(port);
    return url;
}

QCoro::Task<PeerResponse> send(QByteArray method, QUrl url, std::optional<QJsonObject> json, Bounds bounds)
{
    PeerResponse response;
    if (bounds.cancel && bounds.cancel->isCancelled()) {
        response.cancelled = true;
        response.description = QStringLiteral("cancelled");
        co_return response;
    }
    const QDeadlineTimer deadline(requestTimeLimitMs());
    http::FetchRequest request;
    request.to = destinationOf(url, bounds);
    request.method = method;
    request.target = requestTarget(url);
    if (json) {
        request.body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
        request.fields.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    }
    request.timeLimit = std::chrono::milliseconds(requestTimeLimitMs());
    // Without a connect limit of its own a request has its time limit for that too: past it, a
    // silent address is a reply that did not come.
    request.connectLimit
        = std::chrono::milliseconds(bounds.connectLimitMs >= 0 ? bounds.connectLimitMs : requestTimeLimitMs() + 1000);
    request.caps.body = bounds.replyCap;
    if (bounds.sink) {
        request.sink = [sink = bounds.sink](const char *data, std::size_t size) {
            const QByteArrayView piece(data, qsizetype(size));
            return sink(piece);
        };
    }

    QPointer<http::Fetch> fetch = http::Fetch::start(std::move(request));
    if (bounds.cancel) {
        bounds.cancel->setOnCancel([fetch] {
            if (fetch) fetch->cancel();
        });
    }
    co_await qCoro(fetch.data(), &http::Fetch::finished);
    const http::FetchResult result = fetch->result();
    // Deleted later: this runs inside the fetch's own signal.
    fetch->deleteLater();

    using End = http::FetchResult::End;
    const QString host = url.host();
    response.secured = result.encrypted;
    response.peerDigest = result.peerDigest;
    if (result.end == End::TooLarge && result.fault == http::ReplyReader::Fault::HeadTooLarge) {
        // A head that does not end within its cap is a reply that never comes: nothing more of
        // it is read, and the request ends as one left unanswered does, at its time limit.
        QTimer rest;
        rest.setSingleShot(true);
        if (bounds.cancel) bounds.cancel->setOnCancel([&rest] { rest.start(0); });
        rest.start(int(std::max<qint64>(deadline.remainingTime(), 0)));
        co_await rest;
        if (bounds.cancel) bounds.cancel->setOnCancel({});
        if (bounds.cancel && bounds.cancel->isCancelled()) {
            response.cancelled = true;
            response.description = QStringLiteral("cancelled");
        } else {
            response.timedOut = true;
            response.description
                = QStringLiteral("no reply from %1 within %2").arg(host, http::limitText(std::chrono::milliseconds(requestTimeLimitMs())));
        }
        co_return response;
    }
    if (bounds.cancel) bounds.cancel->setOnCancel({});

    response.status = result.status;
    response.lastModified = result.field("Last-Modified");
    response.description = result.description;
    response.unreachable = isUnreachable(result.end);
    switch (result.end) {
    case End::Reply:
        response.ok = result.ok();
        if (!response.ok)
            response.description = QStringLiteral("%1 replied with status %2").arg(host).arg(result.status);
        response.body = result.body;
        break;
    case End::SinkRefused:
        response.refused = true;
        if (result.status < 200 || result.status > 299)
            response.description = QStringLiteral("%1 replied with status %2").arg(host).arg(result.status);
        break;
    case End::Cancelled:
        response.cancelled = true;
        break;
    case End::WrongPeer:
        response.identityChanged = true;
        response.description = identityChangedMessage();
        break;
    case End::TimedOut:
        response.timedOut = true;
        break;
    case End::TooLarge:
        response.tooLarge = true;
        break;
    default:
        break;
    }
    co_return response;
}

// A reply body taken as text and decoded as JSON.
std::optional<QJsonValue> decode(const QByteArray &body, QString *description)
{
    QJsonParseError error;
    // QJsonDocument reads only arrays and objects at the top; wrapping admits false and the like.
    // A container is decoded as it stands, so a large listing is not copied first.
    const QByteArray trimmed = body.trimmed();
    const bool container = trimmed.startsWith('{') || trimmed.startsWith('[');
    const QJsonDocument doc = QJsonDocument::fromJson(container ? body : "[" + body + "]", &error);
    if (error.error == QJsonParseError::NoError && container)
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        *description = QStringLiteral("the reply is not JSON: ")
            + (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("empty"));
        return std::nullopt;
    }
    return doc.array().first();
}

void toast(const QString &text, bool isError)
{
    notice(text, isError ? FrontEnd::Tone::Error : FrontEnd::Tone::Success);
}

IndexProvider *index()
{
    return deviceData.core ? deviceData.core->indexProvider() : nullptr;
}

QJsonValue ownAddress()
{
    return deviceData.ipAddress ? QJsonValue(*deviceData.ipAddress) : QJsonValue();
}

} // namespace peer_client

} // namespace vantrel
