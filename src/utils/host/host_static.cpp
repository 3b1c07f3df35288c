#include "utils/host/host_static.h"

#include "providers/index.h"
#include "utils/app_context.h"
#include "utils/global.h"

namespace vantrel {

static IndexProvider *index()
{
    return deviceData.context ? deviceData.context->indexProvider() : nullptr;
}

bool HostStatic::isPartOfShareGroup(const QString &address)
{
    IndexProvider *provider = index();
    return provider && provider->findPeer(address) != nullptr;
}

bool HostStatic::shareGroupIsEmpty()
{
    IndexProvider *provider = index();
    return !provider || provider->shareGroup().isEmpty();
}

QCoro::Task<bool> HostStatic::removeFromShareGroup(QString address)
{
    IndexProvider *provider = index();
    if (!provider) co_return true;
    co_return co_await provider->removeFromShareGroup(address, false);
}

} // namespace vantrel
