#include "utils/host/request.h"

#include "providers/settings.h"
#include "utils/global.h"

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

void fail(const http::ExchangePtr &exchange)
{
    text(exchange, QByteArrayLiteral("false"));
}

} // namespace reply

QCoro::Task<std::optional<QJsonObject>> readJsonBody(http::ExchangePtr exchange)
{
    if (!exchange) co_return std::nullopt;
    const std::optional<QByteArray> body = co_await exchange->readBody();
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
    return QJsonObject {
        {QStringLiteral("status"), QStringLiteral("success")},
        {QStringLiteral("name"), deviceData.name},
        {QStringLiteral("ipAddress"), deviceData.ipAddress.value_or(QString())},
        {QStringLiteral("allowDelete"), settings->allowDeletion()},
    };
}

} // namespace vantrel
