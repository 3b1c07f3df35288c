#pragma once

#include "http/exchange.h"

#include <QFileDevice>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantrel {

class IndexProvider;
class SettingsProvider;

// A handshake, disconnect or new-folder body is a small JSON object (a name, an address, a code,
// a relative path); anything longer is answered 413 before it can make us hold it.
using http::kMaxControlBody;

// One clipboard text a peer may send: more than any real copy of text, little enough that 200
// kept per peer stay bounded.
inline constexpr qsizetype kMaxClipboardText = 1024 * 1024;
// The clipboard body around such a text: JSON may write a byte of text as six ("\u0001").
inline constexpr qsizetype kMaxClipboardBody = 6 * kMaxClipboardText + kMaxControlBody;

// A delete list names one entry per selected file (some 60 bytes each): room for tens of
// thousands of selected files. Only members get that far; a stranger is refused unread.
inline constexpr qsizetype kMaxDeleteBody = 4 * 1024 * 1024;

// What every handler of the peer protocol works with. The exchange stays valid while the
// handler holds it, even when the peer hung up meanwhile (replies are then dropped).
struct PeerRequest
{
    http::ExchangePtr exchange;
    QString requester; // the remote IPv4 address: all that vouches for a peer paired without encryption
    bool encrypted = false; // it came over our TLS port
    // SHA-256 of the certificate the requester presented over TLS; empty when none (and over plain HTTP)
    QByteArray peerCertificateDigest;
    QString target; // as sent: percent-encoded, with any query
    QString decodedTarget; // percent-decoded
    QString localPath; // the root folder joined with the decoded target's pieces; "" when it would leave the root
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
// The refusal of a guarded request from outside the share group, sent before its body is
// read: the connection closes after it, so the unread body is never taken in.
void refuseStranger(const http::ExchangePtr &exchange);
// The body false: a handshake or clipboard request whose handling failed.
void fail(const http::ExchangePtr &exchange);
} // namespace reply

// Whether the requester's pairing pinned an identity that this request does not prove: a pinned
// peer is believed only over TLS with its pinned certificate, since its address alone no longer
// vouches for it. False for a peer paired without encryption and for a stranger.
bool failsPin(const PeerRequest &request);

// Whether a guarded request comes from the share group: the requester is a member and the
// request does not fail its pin. Every guarded handler asks this before reading a body.
bool isFromMember(const PeerRequest &request);

// The body read in whole (at most limit bytes, else answered 413) and parsed as a JSON
// object; nothing when it is not one (or when the peer went away meanwhile).
QCoro::Task<std::optional<QJsonObject>> readJsonBody(http::ExchangePtr exchange, qsizetype limit = kMaxControlBody);

// Peer-given text that becomes part of a local path: refused when any piece between "/" or
// "\" is "..", or when it holds a NUL character. What it names is then opened with
// openConfined (utils/host/confined_path.h), which keeps links from leading out of the root.
bool isConfined(const QString &path);

// The local path of a "/"-separated path below the root folder: the root and the path's
// pieces joined by single "/" (empty and "." pieces dropped; the root itself is the root + "/").
// Nothing when the path is not confined.
std::optional<QString> localPathOf(const QString &relative);

// The reply to an upload whose file could not be written: a full disk is named as such. Qt
// does not always keep the cause of a failed buffered write, so a volume with less room left
// (`bytesAvailable`, negative when unknown) than the rest of the file (`bytesNeeded`) counts
// as full too.
QJsonObject saveFailureReply(QFileDevice::FileError error, qint64 bytesAvailable = -1, qint64 bytesNeeded = 0);

// Compares a secret in the same time whatever the input, so a peer learns nothing from how
// fast a wrong guess is answered.
bool secretEquals(const QString &given, const QString &expected);

// The handshake reply: this device's name, address and deletion setting, and its offer of
// encryption when it has one.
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
