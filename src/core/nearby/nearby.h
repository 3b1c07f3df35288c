#pragma once

#include "core/nearby/mdns_service.h"
#include "core/nearby/nearby_devices.h"

#include <QElapsedTimer>
#include <QObject>

#include <memory>
#include <optional>

namespace vantrel {
class Core;
}

namespace vantrel::nearby {

class MdnsSocket;

// The environment variable that turns discovery off for a whole process ("off", "0", "no" or
// "false"); test suites and benchmarks set it, so that nothing they start announces on a
// real network. Anything else, or unset, leaves discovery on.
inline constexpr const char *kNearbyVariable = "VANTREL_NEARBY";
bool allowedByEnvironment(const std::optional<QString> &value);

// Finding devices nearby without typing their address: while this device serves its peers on
// its LAN address, it browses for others on that address's interface and, when the setting
// "Visible to nearby devices" is on, announces itself there too. It follows the server, the
// display name and the setting by watching the core's two state objects; nothing needs to
// start it.
//
// The core is not owned and must outlive this object; without one (null) it stays idle.
// It says goodbye when the application's loop ends, or when destroyed.
class Nearby : public QObject
{
    Q_OBJECT
    Q_PROPERTY(vantrel::nearby::NearbyDevices *devices READ devices CONSTANT)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
public:
    explicit Nearby(Core *core, QObject *parent = nullptr);
    ~Nearby() override;

    NearbyDevices *devices() const { return m_devices.get(); }
    bool isRunning() const { return bool(m_service); }
    // The instance name announced, or empty.
    QString announcedName() const;

    // Starts, stops or updates discovery to match the server, the name and the setting.
    void reconcile();

    // The one made at start-up, or null (the screens reach the list through it).
    static Nearby *current();

Q_SIGNALS:
    void runningChanged();

private:
    void start(const QString &address);
    void stop();

    Core *m_context;
    bool m_allowed;
    std::unique_ptr<NearbyDevices> m_devices;
    std::unique_ptr<MdnsSocket> m_socket;
    std::unique_ptr<MdnsService> m_service;
    QString m_address;
    QString m_failedAddress; // the address the last start failed on, if it did
    QElapsedTimer m_sinceFailure;
};

} // namespace vantrel::nearby
