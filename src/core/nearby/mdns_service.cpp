// The DNS-SD service of this device: its names and records, the packets it sends and the
// packets it takes in, handed to its responder (mdns_responder.cpp) or its browser
// (mdns_browser.cpp).

#include "core/nearby/mdns_service.h"

#include "core/nearby/mdns_service_parts.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNearby, "vantrel.nearby")

namespace vantrel::nearby {

using namespace mdns;
using namespace service_parts;

namespace {

// A display name beyond this is cut in the TXT record (a TXT string is at most 255 bytes,
// "name=" included).
constexpr qsizetype kMaxTxtNameBytes = 200;

} // namespace

MdnsService::MdnsService(Transport *transport, quint32 ownAddress, int prefixLength, QObject *parent)
    : QObject(parent)
    , m_transport(transport)
    , m_ownAddress(ownAddress)
    , m_prefixLength(prefixLength)
{
    m_probeTimer.setSingleShot(true);
    m_announceTimer.setSingleShot(true);
    m_browseTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, &MdnsService::probeStep);
    connect(&m_announceTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Announced) sendMulticast({0, 0x8400, {}, ownRecords(kRecordTtl), {}, {}});
    });
    connect(&m_browseTimer, &QTimer::timeout, this, [this] {
        sendBrowseQuery();
        m_browseIntervalMs = std::min(m_browseIntervalMs * 2, kMaxBrowseIntervalMs);
        m_browseTimer.start(m_browseIntervalMs);
    });
    m_maintainTimer.setInterval(1000);
    connect(&m_maintainTimer, &QTimer::timeout, this, &MdnsService::maintain);
}

MdnsService::~MdnsService()
{
    sayGoodbye();
}

qint64 MdnsService::now() const
{
    if (m_clock) return m_clock();
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.elapsed();
}

Name MdnsService::instanceFullName() const
{
    Name name = serviceName();
    name.prepend(m_label.toUtf8());
    return name;
}

Name MdnsService::hostName() const
{
    // One name per address, so it never clashes with the system's own host name records.
    const QHostAddress address(m_ownAddress);
    return {QByteArray("vantrel-") + address.toString().toLatin1().replace('.', '-'), "local"};
}

QString MdnsService::instanceName() const
{
    return m_state == State::Announced ? m_label : QString();
}

QList<Record> MdnsService::ownRecords(quint32 ttl) const
{
    const Name full = instanceFullName();
    QList<QByteArray> texts {"name=" + utf8Prefix(m_announcement.displayName, kMaxTxtNameBytes),
        "os=" + utf8Prefix(m_announcement.system, kMaxTxtNameBytes), "v=1"};
    return {ptrRecord(serviceName(), full, ttl), srvRecord(full, hostName(), m_announcement.port, ttl),
        txtRecord(full, texts, ttl), aRecord(hostName(), m_ownAddress, ttl)};
}

void MdnsService::send(const Message &message, const QHostAddress &to, quint16 port)
{
    const QByteArray packet = buildMessage(message);
    if (packet.size() > kMaxPacketBytes) {
        qCWarning(lcNearby) << "not sending an mDNS packet of" << packet.size() << "bytes";
        return;
    }
    m_transport->send(packet, to, port);
}

void MdnsService::sendMulticast(const Message &message)
{
    send(message, QHostAddress(QString::fromLatin1(kMulticastGroup)), kMdnsPort);
}

// --- Incoming packets -------------------------------------------------------------------

void MdnsService::receive(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    // RFC 6762 section 11: only packets from the local link count.
    bool isV4 = false;
    const quint32 from = sender.toIPv4Address(&isV4);
    if (!isV4 || !QHostAddress(from).isInSubnet(QHostAddress(m_ownAddress), m_prefixLength)) {
        if (m_dropped++ == 0) qCDebug(lcNearby) << "ignoring mDNS packets from" << sender << "off the link";
        return;
    }
    const std::optional<Message> message = parseMessage(datagram);
    // RFC 6762 section 18: opcode and response code other than zero are dropped.
    if (!message || (message->flags & 0x780F) != 0) {
        ++m_dropped;
        qCDebug(lcNearby) << "dropped a malformed mDNS packet of" << datagram.size() << "bytes from" << sender;
        return;
    }
    if (message->isResponse()) {
        // RFC 6762 section 6: a response not from the mDNS port is not a multicast DNS one.
        if (senderPort != kMdnsPort) {
            ++m_dropped;
            return;
        }
        handleResponse(*message, from);
    } else {
        handleQuery(*message, datagram.size(), sender, senderPort);
    }
}

} // namespace vantrel::nearby
