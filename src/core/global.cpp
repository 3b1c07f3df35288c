#include "core/global.h"

#include <QRandomGenerator>
#include <QUuid>

namespace vantrel {

DeviceData deviceData;

DeviceData::DeviceData()
    : password(newPassword())
{
}

QString newPassword()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
    bytes[6] = char((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = char((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

} // namespace vantrel
