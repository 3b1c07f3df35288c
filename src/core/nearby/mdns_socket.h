#pragma once

#include "core/nearby/mdns_service.h"

#include <QNetworkInterface>
#include <QUdpSocket>

#include <functional>

namespace vantrel::nearby {

// The mDNS port on one interface: joins the group there and sends only there, never on
// loopback and never on every interface. Datagrams that arrive on another interface, or are
// larger than an mDNS packet may be, are dropped before anyone reads them.
class MdnsSocket : public QObject, public Transport
{
    Q_OBJECT
public:
    explicit MdnsSocket(QObject *parent = nullptr);

    // False, with a reason, when the interface is loopback, cannot multicast, or the port
    // cannot be shared.
    bool open(const QNetworkInterface &interface, QString *error);
    void send(const QByteArray &packet, const QHostAddress &to, quint16 port) override;

    std::function<void(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)> onDatagram;

private:
    void readPending();

    QUdpSocket m_socket;
    QNetworkInterface m_interface;
    bool m_reportedOtherInterface = false;
};

} // namespace vantrel::nearby
