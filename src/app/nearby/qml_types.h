#pragma once

#include "core/nearby/nearby.h"
#include "core/nearby/nearby_devices.h"

#include <QJSEngine>
#include <QQmlEngine>

// `Nearby` in QML: the discovery start-up made, with its list model as `Nearby.devices`
// (roles name, system, address, connectionCode). It stays owned by C++; an engine without
// one (a view tested on its own) gets an idle one with an empty list.
namespace vantrel::qml {

struct NearbyForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::nearby::Nearby)
    QML_NAMED_ELEMENT(Nearby)
    QML_SINGLETON
public:
    static nearby::Nearby *create(QQmlEngine *, QJSEngine *)
    {
        if (nearby::Nearby *current = nearby::Nearby::current()) {
            QJSEngine::setObjectOwnership(current, QJSEngine::CppOwnership);
            return current;
        }
        return new nearby::Nearby(nullptr);
    }
};

struct NearbyDevicesForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::nearby::NearbyDevices)
    QML_ANONYMOUS
};

} // namespace vantrel::qml
