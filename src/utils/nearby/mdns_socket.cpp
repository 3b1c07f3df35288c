#include "utils/nearby/mdns_socket.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QVariant>

Q_DECLARE_LOGGING_CATEGORY(lcNearby)

namespace vantrel::nearby {

namespace {
// RFC 6762 section 11: every mDNS packet is sent with IP TTL 255, so a receiver can tell it
// came from the link.
constexpr int kMulticastTtl = 255;
// Datagrams waiting are read at most this many per wake-up, so a flood cannot hold the loop.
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
    for (int i = 0; i < kMaxDatagramsPerRead && m_socket.hasPendingDatagrams(); ++i) {
        const qint64 size = m_socket.pendingDatagramSize();
        // Read whole, then judged: a datagram cut to a shorter length could read as another one.
        const QNetworkDatagram datagram = m_socket.receiveDatagram(std::max<qint64>(size, 1));
        if (size > mdns::kMaxPacketBytes) continue;
        if (datagram.interfaceIndex() != 0 && datagram.interfaceIndex() != uint(m_interface.index())) {
            if (!m_reportedOtherInterface)
                qCDebug(lcNearby) << "ignoring mDNS packets from interface" << datagram.interfaceIndex();
            m_reportedOtherInterface = true;
            continue;
        }
        if (onDatagram) onDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
    // More than one read's worth waits for the next turn of the loop.
    if (m_socket.hasPendingDatagrams()) QMetaObject::invokeMethod(this, &MdnsSocket::readPending, Qt::QueuedConnection);
}

} // namespace vantrel::nearby
