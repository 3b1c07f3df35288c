#include "core/peer/request.h"

#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/global.h"
#include "core/peer/peer_security.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace vantrel {

namespace reply {

void json(const http::ExchangePtr &exchange, const QJsonObject &object, int status)
{
    text(exchange, QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

void text(const http::ExchangePtr &exchange, const QByteArray &body, int status)
{
    if (!exchange || exchange->isReplied()) return;
    exchange->setStatus(status);
    exchange->send(body);
}

void empty(const http::ExchangePtr &exchange, int status)
{
    if (!exchange || exchange->isReplied()) return;
    exchange->sendEmpty(status);
}

void refuse(const http::ExchangePtr &exchange)
{
    empty(exchange, 403);
}

void refuseStranger(const http::ExchangePtr &exchange)
{
    if (exchange) exchange->closeAfterReply();
    refuse(exchange);
}

void fail(const http::ExchangePtr &exchange)
{
    text(exchange, QByteArrayLiteral("false"));
}

} // namespace reply

namespace {

// A pinned peer's request must come over TLS with the pinned certificate; a plain peer's by its
// address, as ever.
bool failsPinOf(const QVariantMap &peer, const PeerRequest &request)
{
    const std::optional<SecureOffer> pin = pinnedOffer(peer);
    if (!pin) return false;
    return !request.encrypted || !presentsPin(request.peerCertificateDigest, *pin);
}

Record requesterRecord(const PeerRequest &request)
{
    return request.index ? request.index->findPeer(request.requester) : nullptr;
}

} // namespace

bool failsPin(const PeerRequest &request)
{
    const Record peer = requesterRecord(request);
    return peer && failsPinOf(*peer, request);
}

bool isFromMember(const PeerRequest &request)
{
    const Record peer = requesterRecord(request);
    return peer && !failsPinOf(*peer, request);
}

QCoro::Task<std::optional<QJsonObject>> readJsonBody(http::ExchangePtr exchange, qsizetype limit)
{
    if (!exchange) co_return std::nullopt;
    const std::optional<QByteArray> body = co_await exchange->readBody(limit);
    if (!body) co_return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) co_return std::nullopt;
    co_return document.object();
}

bool isConfined(const QString &path)
{
    if (path.contains(QChar(u'\0'))) return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList pieces = path.split(separators);
    return !pieces.contains(QStringLiteral(".."));
}

std::optional<QString> localPathOf(const QString &relative)
{
    if (!isConfined(relative)) return std::nullopt;
    QStringList pieces = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    pieces.removeAll(QStringLiteral("."));
    return deviceData.rootPath + QLatin1Char('/') + pieces.join(QLatin1Char('/'));
}

QJsonObject saveFailureReply(QFileDevice::FileError error, qint64 bytesAvailable, qint64 bytesNeeded)
{
    // Qt reports a write that found no room (ENOSPC) as a resource error, when it keeps the cause.
    if (error == QFileDevice::ResourceError || (bytesAvailable >= 0 && bytesAvailable < bytesNeeded))
        return {{QStringLiteral("error"), QStringLiteral("not enough space on the device")}};
    return {{QStringLiteral("error"), QStringLiteral("error saving file")}};
}

bool secretEquals(const QString &given, const QString &expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    // Walk the expected secret's length whatever was given, folding every difference in.
    unsigned diff = unsigned(a.size() ^ b.size());
    for (qsizetype i = 0; i < b.size(); ++i)
        diff |= unsigned(quint8(b[i]) ^ quint8(i < a.size() ? a[i] : 0));
    return diff == 0 && !b.isEmpty();
}

QJsonObject handshakeReply(SettingsProvider *settings)
{
    QJsonObject reply {
        {QStringLiteral("status"), QStringLiteral("success")},
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), deviceData.ipAddress.value_or(QString())},
        {QStringLiteral("allowDelete"), settings->allowDeletion()},
    };
    addOwnSecureOffer(reply);
    return reply;
}

} // namespace vantrel
