#include "core/nearby/nearby.h"

#include "platform/platform.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/global.h"
#include "core/peer/server.h"
#include "core/nearby/mdns_socket.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkInterface>

Q_DECLARE_LOGGING_CATEGORY(lcNearby)

namespace vantrel::nearby {

namespace {

Nearby *s_current = nullptr;
// The peer protocol's port, announced in the SRV record.
constexpr quint16 kPeerPort = 5051;
// After a failed start (no multicast interface, the port refused) the next try waits this long.
constexpr qint64 kRetryAfterFailureMs = 30'000;

// The interface that carries `address`, with the address's prefix length; nothing for
// loopback or an interface that cannot multicast.
std::optional<std::pair<QNetworkInterface, int>> interfaceOf(const QHostAddress &address)
{
    if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if ((flags & QNetworkInterface::IsLoopBack) || !(flags & QNetworkInterface::IsUp)
            || !(flags & QNetworkInterface::CanMulticast))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip() == address) return std::make_pair(interface, entry.prefixLength());
        }
    }
    return std::nullopt;
}

} // namespace

bool allowedByEnvironment(const std::optional<QString> &value)
{
    if (!value) return true;
    const QString v = value->trimmed().toLower();
    return !(v == QLatin1String("off") || v == QLatin1String("0") || v == QLatin1String("no")
        || v == QLatin1String("false"));
}

Nearby::Nearby(Core *context, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_allowed(allowedByEnvironment(qEnvironmentVariableIsSet(kNearbyVariable)
              ? std::optional<QString>(qEnvironmentVariable(kNearbyVariable))
              : std::nullopt))
    , m_devices(std::make_unique<NearbyDevices>())
{
    if (!m_context) return; // idle: nothing to follow, the list stays empty
    if (!m_allowed) qCDebug(lcNearby) << "nearby devices are off:" << kNearbyVariable << "says so";
    s_current = this;
    connect(m_context->indexProvider(), &IndexProvider::changed, this, &Nearby::reconcile);
    // The goodbye goes out while the loop still runs, also from a process that then leaves
    // without destroying anything.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Nearby::stop);
    connect(m_context->settingsProvider(), &SettingsProvider::changed, this, &Nearby::reconcile);
}

Nearby::~Nearby()
{
    stop();
    if (s_current == this) s_current = nullptr;
}

Nearby *Nearby::current()
{
    return s_current;
}

QString Nearby::announcedName() const
{
    return m_service ? m_service->instanceName() : QString();
}

void Nearby::reconcile()
{
    if (!m_context) return;
    const bool serving = deviceData.server && deviceData.server->isListening() && deviceData.ipAddress;
    const QString address = serving ? *deviceData.ipAddress : QString();
    if (!m_allowed || !serving) {
        stop();
        return;
    }
    if (m_service && address != m_address) stop();
    if (!m_service) start(address);
    if (!m_service) return;
    m_service->setVisible(m_context->settingsProvider()->nearbyVisible());
    const QString system = m_context->platform() ? osKindName(m_context->platform()->os()) : QString();
    m_service->setAnnouncement({deviceData.name, system, kPeerPort});
}

void Nearby::start(const QString &address)
{
    // The state objects change often (every transfer step); a failure is not retried on each.
    if (address == m_failedAddress && m_sinceFailure.isValid() && !m_sinceFailure.hasExpired(kRetryAfterFailureMs))
        return;
    const auto failed = [&] {
        m_failedAddress = address;
        m_sinceFailure.start();
    };
    const auto found = interfaceOf(QHostAddress(address));
    if (!found) {
        if (m_failedAddress != address) qCDebug(lcNearby).noquote() << "no multicast interface carries" << address;
        failed();
        return;
    }
    auto socket = std::make_unique<MdnsSocket>();
    QString error;
    if (!socket->open(found->first, &error)) {
        if (m_failedAddress != address) qCWarning(lcNearby).noquote() << "cannot open the mDNS port:" << error;
        failed();
        return;
    }
    m_failedAddress.clear();
    m_address = address;
    m_socket = std::move(socket);
    m_service = std::make_unique<MdnsService>(m_socket.get(), QHostAddress(address).toIPv4Address(), found->second);
    m_socket->onDatagram = [this](const QByteArray &datagram, const QHostAddress &sender, quint16 port) {
        m_service->receive(datagram, sender, port);
    };
    connect(m_service.get(), &MdnsService::deviceChanged, m_devices.get(), &NearbyDevices::upsert);
    connect(m_service.get(), &MdnsService::deviceGone, m_devices.get(), &NearbyDevices::remove);
    qCDebug(lcNearby).noquote() << "looking for nearby devices on" << found->first.name() << "index"
                                << found->first.index() << "prefix" << found->second;
    m_service->startBrowsing();
    Q_EMIT runningChanged();
}

void Nearby::stop()
{
    if (!m_service) return;
    // The service says goodbye through the socket, so it goes first.
    m_service.reset();
    m_socket.reset();
    m_devices->clear();
    m_address.clear();
    Q_EMIT runningChanged();
}

} // namespace vantrel::nearby
