#pragma once

// What the topic files of the shell share: the record keys and a few texts.

#include "providers/index.h"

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
QJsonObject peerJson(const Record &peer);
bool isWholeNumber(const QString &text);

} // namespace vantrel::cli
