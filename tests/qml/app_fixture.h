#pragma once

#include "platform/fake_platform.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "core/startup.h"

#include <QHostAddress>
#include <QTemporaryDir>

#include <memory>

namespace vantrel::test {

// A started core on a fake platform, fronted by an installed context as in the app: folders in
// a temporary directory, the given system, and a Wi-Fi interface with `address` (none when
// empty). The platform stays registered and owned by the registry; `platform` points at it.
struct AppFixture
{
    QTemporaryDir dir;
    FakePlatform *platform = nullptr;
    StartedCore core;
    std::unique_ptr<AppContext> context; // declared after the core, so it goes first

    // Fronts a started core with a context, as the app does; false when the core did not start.
    bool attach()
    {
        if (!core.core) return false;
        context = std::make_unique<AppContext>(core.core.get());
        context->install();
        return true;
    }

    bool start(OsKind kind, const QString &address, QString *error = nullptr,
        const QString &computerName = QStringLiteral("test-desk"))
    {
        deviceData = DeviceData();
        // A fixture never announces itself on the network of the machine it runs on.
        qputenv("VANTREL_NEARBY", "off");
        auto fake = std::make_unique<FakePlatform>();
        platform = fake.get();
        fake->kind = kind;
        fake->documents = dir.path() + QStringLiteral("/documents");
        fake->downloads = dir.path() + QStringLiteral("/Downloads");
        fake->home = dir.path() + QStringLiteral("/home");
        fake->temporary = dir.path() + QStringLiteral("/tmp");
        fake->cache = dir.path() + QStringLiteral("/cache");
        fake->info
            = DeviceInfo {QStringLiteral("Pixel"), QStringLiteral("Test phone"), QStringLiteral("14"), computerName};
        setAddress(*fake, address);
        Platform::registerInstance(std::move(fake));
        StartFailure failure = StartFailure::None;
        context.reset();
        core = startCore(Platform::instance(), &failure, error);
        return attach();
    }

    static void setAddress(FakePlatform &fake, const QString &address)
    {
        fake.interfaces.clear();
        NetworkInterfaceInfo loopback {QStringLiteral("lo"), true, {QHostAddress::LocalHost}};
        fake.interfaces.append(loopback);
        if (!address.isEmpty())
            fake.interfaces.append({fake.kind == OsKind::Windows ? QStringLiteral("Wi-Fi") : QStringLiteral("wlan0"),
                false, {QHostAddress(address)}});
    }
};

} // namespace vantrel::test
