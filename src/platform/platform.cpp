#include "platform/platform.h"

#include <QtGlobal>

namespace vantrel {

namespace {
std::unique_ptr<Platform> &registered()
{
    static std::unique_ptr<Platform> platform;
    return platform;
}
} // namespace

Platform &Platform::instance()
{
    Q_ASSERT_X(registered(), "Platform::instance", "no platform registered");
    return *registered();
}

void Platform::registerInstance(std::unique_ptr<Platform> platform)
{
    registered() = std::move(platform);
}

bool Platform::isRegistered()
{
    return registered() != nullptr;
}

QString osKindName(OsKind kind)
{
    switch (kind) {
    case OsKind::Android:
        return QStringLiteral("Android");
    case OsKind::IOS:
        return QStringLiteral("iOS");
    case OsKind::Linux:
        return QStringLiteral("Linux");
    case OsKind::MacOS:
        return QStringLiteral("macOS");
    case OsKind::Windows:
        return QStringLiteral("Windows");
    }
    return {};
}

} // namespace vantrel
