#pragma once

// What the topic files of the shell share: the record keys and a few texts.

#include "core/share/index.h"

#include <QJsonObject>
#include <QString>

namespace vantrel::cli {

inline const QString kIsFile = QStringLiteral("isFile");
inline const QString kData = QStringLiteral("data");
inline const QString kName = QStringLiteral("name");
inline const QString kIpAddress = QStringLiteral("ipAddress");

// How paths are shown: every backslash as "/", and the last piece.
QString displayName(const QString &path);
// The connection code of an address, with a blank in the middle as the screens show it.
QString connectionCodeText(const QString &address);
// A peer's name, address, deletion setting and whether requests to it are encrypted
// ("encrypted", and "securityCode": the code to compare, null for a plain peer).
QJsonObject peerJson(const Record &peer);
// "encrypted, security code 1234 5678", or "not encrypted" for a peer spoken to in clear.
QString securityText(const QVariantMap &peer);
// One line of `peers`: "*1 Desk B (192.168.1.5), encrypted, security code 1234 5678, may delete
// here", the star on the current share.
QString peerLine(const QVariantMap &peer, qsizetype number, bool current);
bool isWholeNumber(const QString &text);

} // namespace vantrel::cli
