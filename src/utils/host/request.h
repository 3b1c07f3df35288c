#pragma once

#include "http/exchange.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantrel {

class IndexProvider;
class SettingsProvider;

// What every handler of the peer protocol works with. The exchange stays valid while the
// handler holds it, even when the peer hung up meanwhile (replies are then dropped).
struct PeerRequest
{
    http::ExchangePtr exchange;
    QString requester; // the remote IPv4 address: the only identity the server trusts
    QString target; // as sent: percent-encoded, with any query
    QString decodedTarget; // percent-decoded
    QString localPath; // the root folder + the decoded target
    IndexProvider *index = nullptr;
    SettingsProvider *settings = nullptr;
};

// Request bodies and replies of the control requests.
namespace reply {
void json(const http::ExchangePtr &exchange, const QJsonObject &object, int status = 200);
void text(const http::ExchangePtr &exchange, const QByteArray &body, int status = 200);
void empty(const http::ExchangePtr &exchange, int status);
// 403 with an empty body: the requester may not do this.
void refuse(const http::ExchangePtr &exchange);
// The body false: a handshake or clipboard request whose handling failed.
void fail(const http::ExchangePtr &exchange);
} // namespace reply

// The body read in whole and parsed as a JSON object; nothing when it is not one (or when the
// peer went away meanwhile).
QCoro::Task<std::optional<QJsonObject>> readJsonBody(http::ExchangePtr exchange);

// Peer-given text that becomes part of a local path: refused when any piece between "/" or
// "\" is "..", or when it holds a NUL character, so nothing outside the root folder is reached.
bool isConfined(const QString &path);

// Compares a secret in the same time whatever the input, so a peer learns nothing from how
// fast a wrong guess is answered.
bool secretEquals(const QString &given, const QString &expected);

// The handshake reply: this device's name, address and deletion setting.
QJsonObject handshakeReply(SettingsProvider *settings);

namespace handlers {
QCoro::Task<void> clipboard(PeerRequest request);
QCoro::Task<void> disconnect(PeerRequest request);
QCoro::Task<void> knockDesktop(PeerRequest request);
QCoro::Task<void> connectDesktop(PeerRequest request);
QCoro::Task<void> knock(PeerRequest request);
void wallpaper(PeerRequest request);
void singleFile(PeerRequest request);
void listingOrFile(PeerRequest request);
void upload(PeerRequest request);
QCoro::Task<void> newFolder(PeerRequest request);
QCoro::Task<void> deleteFile(PeerRequest request);
} // namespace handlers

} // namespace vantrel
