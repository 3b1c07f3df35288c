#include "core/nearby/mdns_socket.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QVariant>

Q_DECLARE_LOGGING_CATEGORY(lcNearby)

namespace vantrel::nearby {

namespace {
// RFC 6762 section 11: every mDNS packet is sent with IP TTL 255, so a receiver can tell it
// came from the link.
constexpr int kMulticastTtl = 255;
// Datagrams waiting are read at most this many per wake-up, so a flood cannot hold the loop;
// the rest wait for the next turn, when the socket reports them again.
constexpr int kMaxDatagramsPerRead = 64;
} // namespace

MdnsSocket::MdnsSocket(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &MdnsSocket::readPending);
}

bool MdnsSocket::open(const QNetworkInterface &interface, QString *error)
{
    const auto flags = interface.flags();
    if (!interface.isValid() || (flags & QNetworkInterface::IsLoopBack) || !(flags & QNetworkInterface::CanMulticast)) {
        if (error) *error = QStringLiteral("interface %1 cannot carry multicast DNS").arg(interface.name());
        return false;
    }
    m_interface = interface;
    // Shared with the system's responder, if one runs: each gets every datagram.
    if (!m_socket.bind(QHostAddress::AnyIPv4, kMdnsPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        if (error) *error = m_socket.errorString();
        return false;
    }
    m_socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(kMulticastTtl));
    m_socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    m_socket.setMulticastInterface(interface);
    if (!m_socket.joinMulticastGroup(QHostAddress(QString::fromLatin1(kMulticastGroup)), interface)) {
        if (error) *error = m_socket.errorString();
        m_socket.close();
        return false;
    }
    return true;
}

void MdnsSocket::send(const QByteArray &packet, const QHostAddress &to, quint16 port)
{
    if (m_socket.state() != QAbstractSocket::BoundState) return;
    if (m_socket.writeDatagram(packet, to, port) < 0)
        qCDebug(lcNearby) << "cannot send an mDNS packet:" << m_socket.errorString();
}

void MdnsSocket::readPending()
{
    // The socket signals the next datagram only once a read has followed its last readyRead,
    // so each wake-up ends in a read, also one that finds the queue empty (a read queued apart
    // from the signal emptied it first, or the kernel reported a datagram it then dropped for
    // its checksum): without that read the socket went deaf with datagrams waiting. Only this
    // reads it, and what is left after the bound keeps it readable, so the next turn of the
    // loop wakes us again.
    for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
        // One byte over the cap: a datagram larger than an mDNS packet may be arrives cut to
        // this, and is dropped whole; none is judged from a shorter prefix.
        const QNetworkDatagram datagram = m_socket.receiveDatagram(mdns::kMaxPacketBytes + 1);
        if (!datagram.isValid()) return; // nothing left
        if (datagram.data().size() > mdns::kMaxPacketBytes) continue;
        if (datagram.interfaceIndex() != 0 && datagram.interfaceIndex() != uint(m_interface.index())) {
            if (!m_reportedOtherInterface)
                qCDebug(lcNearby) << "ignoring mDNS packets from interface" << datagram.interfaceIndex();
            m_reportedOtherInterface = true;
            continue;
        }
        if (onDatagram) onDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

} // namespace vantrel::nearby
