#pragma once

// What the parts of MdnsService share: the service itself (mdns_service.cpp), its responder
// (mdns_responder.cpp) and its browser (mdns_browser.cpp). Inside core/nearby only.

#include "core/nearby/dns_message.h"
#include "core/nearby/mdns_service.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

namespace vantrel::nearby::service_parts {


// Our records live two minutes. RFC 6762 section 10 suggests 75 minutes for service records,
// but a device that vanishes without its goodbye (power cut, lost Wi-Fi) should leave the
// list while the user still looks at it; the cost is one refresh query per peer every
// hundred seconds or so.
inline constexpr quint32 kRecordTtl = 120;
// RFC 6762 section 5.2: browse queries start a second apart and double, up to an hour.
inline constexpr int kFirstBrowseIntervalMs = 1000;
inline constexpr int kMaxBrowseIntervalMs = 3600 * 1000;
// RFC 6762 section 6: answers to shared records wait 20 to 120 ms, so the many answers to
// one query do not collide.
inline constexpr int kMinSharedDelayMs = 20;
inline constexpr int kMaxSharedDelayMs = 120;

inline QByteArray keyOf(const mdns::Name &name)
{
    return mdns::dottedName(name).toLower();
}

inline mdns::Name serviceName()
{
    return mdns::nameFrom(kServiceType);
}

// The longest prefix of `text` that fits `maxBytes` of UTF-8 without cutting a character.
inline QByteArray utf8Prefix(const QString &text, qsizetype maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes) return bytes;
    qsizetype cut = maxBytes;
    while (cut > 0 && (quint8(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return bytes.left(cut);
}

inline int randomDelay(int low, int high)
{
    return low + int(QRandomGenerator::global()->bounded(high - low + 1));
}

} // namespace vantrel::nearby::service_parts
