#pragma once

#include "box/box.h"
#include "core/core.h"
#include "core/peer/identity.h"
#include "core/nearby/nearby.h"

#include <memory>

namespace vantrel {

class Platform;

// What start-up brings up before any front end: the settings box (opened once, kept open for
// the life of the process), the device's key pair and certificate beside it (which
// `deviceData.identity` points at while it lives), the core with its two state objects, and the
// discovery of nearby devices that follows the server (last, so it says goodbye first). The front
// end sets itself on the core.
struct StartedCore
{
    std::unique_ptr<box::Box> box;
    std::unique_ptr<DeviceIdentity> identity;
    std::unique_ptr<Core> core;
    std::unique_ptr<nearby::Nearby> nearby;
};

enum class StartFailure { None, AlreadyRunning, BoxUnusable };

// Opens the settings box, asks for the permissions, fixes this device's identity, then makes
// and installs the core and reads the settings. On failure returns an empty StartedCore with the
// reason; nothing has been written then.
StartedCore startCore(Platform &platform, StartFailure *failure, QString *error);

// The one line shown when a second instance starts.
QString alreadyRunningMessage();

} // namespace vantrel
