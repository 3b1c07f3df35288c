#include "utils/host/host.h"

#include "providers/index.h"
#include "providers/settings.h"
#include "utils/app_context.h"
#include "utils/functions.h"
#include "utils/global.h"

#include <QCoroNetworkReply>
#include <QDebug>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

int s_connectTimeoutMs = 10000;

const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kGet = QByteArrayLiteral("GET");

// One request to a peer and how it ended. `ok` is a reply with a status from 200 to 299.
struct PeerResponse
{
    bool ok = false;
    bool unreachable = false; // nothing answered at that address (see isUnreachable)
    int status = 0;
    QByteArray body;
    QString description; // of the failure, for toasts and the error log
};

// Error kinds, not texts, tell an address where nothing answers from a peer that refused: a
// missing host on the subnet comes back as an unknown network error ("Host unreachable"), a
// silently dropped connect as a time-out, and a closed port as refused (which is an answer).
bool isUnreachable(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return true;
    default:
        return false;
    }
}

QUrl peerUrl(const QString &ipAddress, const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(ipAddress);
    url.setPort(Host::kPort);
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

// A fresh client for each request, as the peer protocol's clients are. connectLimitMs >= 0
// gives up when the request has not been sent by then (the connection never came up).
QCoro::Task<PeerResponse> send(QByteArray method, QUrl url, std::optional<QJsonObject> json, int connectLimitMs = -1)
{
    auto *nam = new QNetworkAccessManager;
    nam->setProxy(QNetworkProxy::NoProxy); // peers are on this network; a proxy cannot reach them
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QByteArray body;
    if (json) {
        body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    QNetworkReply *reply = nam->sendCustomRequest(request, method, body);
    bool connectTimedOut = false;
    if (connectLimitMs >= 0) {
        auto *limit = new QTimer(nam);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, reply, [reply, &connectTimedOut] {
            connectTimedOut = true;
            reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::requestSent, limit, &QTimer::stop);
        limit->start(connectLimitMs);
    }
    co_await reply;
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    const auto timers = nam->findChildren<QTimer *>();
    for (QTimer *timer : timers) {
        timer->stop();
        timer->disconnect();
    }
    nam->deleteLater(); // the reply with it; we may be inside its finished signal

    PeerResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.status = status.toInt();
    if (reply->isOpen()) response.body = reply->readAll();
    if (connectTimedOut) {
        response.unreachable = true;
        response.description = QStringLiteral("no connection to %1 within %2 ms").arg(url.host()).arg(connectLimitMs);
    } else if (!status.isValid()) {
        response.unreachable = isUnreachable(reply->error());
        response.description = reply->errorString();
    } else if (response.status < 200 || response.status > 299) {
        response.description = QStringLiteral("%1 replied with status %2").arg(url.host()).arg(response.status);
    } else {
        response.ok = true;
    }
    co_return response;
}

// A reply body taken as text and decoded as JSON.
std::optional<QJsonValue> decode(const QByteArray &body, QString *description)
{
    QJsonParseError error;
    // QJsonDocument reads only arrays and objects at the top; wrapping admits false and the like.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        *description = QStringLiteral("the reply is not JSON: ")
            + (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("empty"));
        return std::nullopt;
    }
    return doc.array().first();
}

bool allowDeletion()
{
    return deviceData.context && deviceData.context->settingsProvider()->allowDeletion();
}

void toast(const QString &text, bool isError = true)
{
    if (deviceData.context) deviceData.context->showAppToast(text, isError);
}

// The overlay's near-black toast, for the pairing requests' own failure texts.
void plainToast(const QString &text)
{
    if (deviceData.context) deviceData.context->showPlainToast(text);
}

IndexProvider *index()
{
    return deviceData.context ? deviceData.context->indexProvider() : nullptr;
}

// The sorting shared by both PC-pairing steps.
HandshakeResult sortHandshake(const PeerResponse &response, QString *failure)
{
    if (response.unreachable) return {HandshakeResult::Unreachable, {}};
    if (!response.ok) {
        *failure = response.description;
        return {};
    }
    const std::optional<QJsonValue> value = decode(response.body, failure);
    if (!value) return {};
    if (value->isBool() && !value->toBool()) return {HandshakeResult::False, {}};
    if (!value->isObject()) {
        *failure = QStringLiteral("unexpected reply: ") + QString::fromUtf8(response.body.left(200));
        return {};
    }
    const QJsonObject object = value->toObject();
    if (object.value(QStringLiteral("status")).toString() == QLatin1String("already"))
        return {HandshakeResult::Already, {}};
    return {HandshakeResult::Record, object.toVariantMap()};
}

QJsonValue ownAddress()
{
    return deviceData.ipAddress ? QJsonValue(*deviceData.ipAddress) : QJsonValue();
}

// The disconnect request; the description of its failure, or nothing.
QCoro::Task<std::optional<QString>> sendDisconnect(QString ipAddress)
{
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/disconnect"));
    const QJsonObject body {{QStringLiteral("from"), ownAddress()}};
    const PeerResponse response = co_await send(kPost, url, body);
    if (response.ok) co_return std::nullopt;
    co_return response.description;
}

// A POST of a JSON object whose reply must be a JSON object.
QCoro::Task<std::optional<QJsonObject>> requestObject(QUrl url, std::optional<QJsonObject> json, QString what)
{
    const QByteArray method = json ? kPost : kGet;
    const PeerResponse response = co_await send(method, url, json);
    QString failure = response.description;
    if (response.ok) {
        const std::optional<QJsonValue> value = decode(response.body, &failure);
        if (value && value->isObject()) co_return value->toObject();
        if (value) failure = QStringLiteral("the reply is not a JSON object");
    }
    qCWarning(lcHost).noquote() << what << "failed:" << failure;
    co_return std::nullopt;
}

} // namespace

int Host::connectTimeoutMs()
{
    return s_connectTimeoutMs;
}

void Host::setConnectTimeoutMs(int ms)
{
    s_connectTimeoutMs = ms;
}

QCoro::Task<bool> Host::knock(QString ipAddress, QString password)
{
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), ownAddress()},
        {QStringLiteral("password"), password},
        {QStringLiteral("allowDelete"), allowDeletion()},
    };
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/knock"));
    const PeerResponse response = co_await send(kPost, url, body, s_connectTimeoutMs);
    QString failure = response.description;
    if (response.ok) {
        const std::optional<QJsonValue> value = decode(response.body, &failure);
        if (value && value->isBool() && !value->toBool()) co_return false;
        if (value) {
            const QJsonObject object = value->toObject();
            if (object.value(QStringLiteral("status")).toString() == QLatin1String("already")) {
                toast(QStringLiteral("already connected"));
                co_return false;
            }
            const QJsonValue name = object.value(QStringLiteral("name"));
            const QJsonValue address = object.value(QStringLiteral("ipAddress"));
            if (value->isObject() && name.isString() && address.isString()) {
                if (IndexProvider *provider = index())
                    provider->addToShareGroup(
                        name.toString(), address.toString(), object.value(QStringLiteral("allowDelete")).toBool(false));
                co_return true;
            }
            failure = QStringLiteral("unexpected reply: ") + QString::fromUtf8(response.body.left(200));
        }
    }
    plainToast(QStringLiteral("knock error: ") + failure);
    co_return false;
}

QCoro::Task<HandshakeResult> Host::knockDesktop(QString code)
{
    bool ok = false;
    const qint64 number = code.toLongLong(&ok);
    QString failure;
    HandshakeResult result;
    if (!ok || number < 0 || number > 0xFFFFFFFFLL) {
        failure = QStringLiteral("invalid connection code ") + code;
    } else {
        const QJsonObject body {{QStringLiteral("name"), deviceData.name}, {QStringLiteral("ipAddress"), ownAddress()}};
        const QUrl url = peerUrl(intToIP(number), QStringLiteral("/.zephyrin/knock_desktop"));
        const PeerResponse response = co_await send(kPost, url, body, s_connectTimeoutMs);
        result = sortHandshake(response, &failure);
    }
    if (result.kind == HandshakeResult::Absent) {
        plainToast(QStringLiteral("knock error: ") + failure);
        newError(
            failure, QStringLiteral("knock desktop error for ") + code, QStringLiteral("host > Host.knockDesktop()"));
    }
    co_return result;
}

QCoro::Task<HandshakeResult> Host::connectDesktop(QString code, QString ipAddress)
{
    const QJsonObject body {
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), ownAddress()},
        {QStringLiteral("code"), code},
        {QStringLiteral("allowDelete"), allowDeletion()},
    };
    const QUrl url = peerUrl(ipAddress, QStringLiteral("/.zephyrin/connect_desktop"));
    const PeerResponse response = co_await send(kPost, url, body, s_connectTimeoutMs);
    QString failure;
    const HandshakeResult result = sortHandshake(response, &failure);
    if (result.kind == HandshakeResult::Absent) {
        plainToast(QStringLiteral("knock error: ") + failure);
        newError(failure, QStringLiteral("connect desktop desktop error for ") + ipAddress,
            QStringLiteral("host > Host.connectDesktop()"));
    }
    co_return result;
}

QCoro::Task<void> Host::disconnectOne(QString ipAddress)
{
    if (const std::optional<QString> failure = co_await sendDisconnect(ipAddress)) {
        toast(QStringLiteral("error disconnectng"));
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

QCoro::Task<void> Host::sendClipboardData(QString text)
{
    IndexProvider *provider = index();
    if (!provider || provider->shareGroup().isEmpty()) co_return;
    QStringList addresses;
    for (const Record &peer : provider->shareGroup())
        addresses << peer->value(QStringLiteral("ipAddress")).toString();
    for (const QString &address : std::as_const(addresses)) {
        const QUrl url = peerUrl(address, QStringLiteral("/.zephyrin/clipboard"));
        const QJsonObject body {{QStringLiteral("from"), ownAddress()}, {QStringLiteral("data"), text}};
        const PeerResponse response = co_await send(kPost, url, body);
        if (!response.ok) {
            toast(QStringLiteral("error sending clipboard"));
            newError(response.description, QStringLiteral("failed to send clipboard to ") + address,
                QStringLiteral("host > Host.sendClipboardData()"));
        }
    }
}

QCoro::Task<std::optional<QJsonObject>> Host::requestListing(QString ipAddress, QString relativePath)
{
    const QUrl url = peerUrl(ipAddress, QLatin1Char('/') + relativePath);
    const QString what = QStringLiteral("listing of ") + ipAddress;
    co_return co_await requestObject(url, std::nullopt, what);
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
