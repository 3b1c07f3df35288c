#pragma once

// Tests set the core's limits as the product holds them: on the installed core. A test without a
// core of its own gets a bare one (no settings box, no platform) installed for the purpose.

#include "core/core.h"
#include "core/global.h"
#include "core/limits.h"

#include <functional>
#include <memory>

namespace vantrel::test {

inline Core &limitsCore()
{
    static std::unique_ptr<Core> bare;
    if (!deviceData.core) {
        bare = std::make_unique<Core>(nullptr, nullptr);
        bare->install();
    }
    return *deviceData.core;
}

// Changes the limits in force from now on.
inline void changeLimits(const std::function<void(Limits &)> &change)
{
    Limits changed = limits();
    change(changed);
    limitsCore().setLimits(changed);
}

// The product's limits again.
inline void resetLimits()
{
    if (deviceData.core) deviceData.core->setLimits(Limits());
}

} // namespace vantrel::test
