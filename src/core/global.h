#pragma once

#include "core/peer/pairing_guard.h"

#include <QHash>
#include <QString>

#include <optional>

namespace vantrel {

class Core;
class DeviceIdentity;
class HostServer;

// This device's identity and the few values shared by the whole process. One instance,
// `deviceData`, lives for the life of the process; everything runs on the one event loop, so
// its fields are read and written without locking.
struct DeviceData
{
    DeviceData();

    std::optional<QString> ipAddress; // this device's LAN IPv4 address, once the landing screen found it
    HostServer *server = nullptr; // the listening server, once bound; owned by the Core
    QString rootPath; // top of the file tree that peers see ("" is the file system root)
    QString dataFolder; // where downloads (and the wallpaper copy) are kept
    QString name; // the display name that peers see
    QString deviceName; // the name the operating system reports
    QString os; // operating-system description, e.g. "Windows PC"
    QString password; // the per-run secret of the QR pairing; never stored
    // the verification code shown for PC pairing, the wrong codes sent and the pauses they caused
    PairingGuard pairing;
    Core *core = nullptr; // the share state and the front end; set once the core is installed
    // this device's key pair, certificate and fingerprint; owned by the Core, set at start-up
    const DeviceIdentity *identity = nullptr;
    // the port this device's TLS listener has bound (offered to our peers in every handshake);
    // 0 while it has none
    quint16 securePort = 0;
    // the app's own folder (settings box, identity key): never served to peers, even when it
    // lies below the root they see (it does, under the home folder)
    QString privateFolder;
};

extern DeviceData deviceData;

// A version-4 UUID in its 36-character text form, drawn from the system's cryptographic
// random source (it guards who may join this device).
QString newPassword();

} // namespace vantrel
