#include "core/peer/host_static.h"

#include "core/share/index.h"
#include "core/core.h"
#include "core/global.h"

#include <QElapsedTimer>

#include <algorithm>

namespace vantrel {

namespace {

std::function<qint64()> &clock()
{
    static std::function<qint64()> c;
    return c;
}

} // namespace

static IndexProvider *index()
{
    return deviceData.core ? deviceData.core->indexProvider() : nullptr;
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

bool HostStatic::unlockPairing()
{
    return deviceData.pairing.unlock();
}

void HostStatic::setClock(std::function<qint64()> now)
{
    clock() = std::move(now);
}

qint64 HostStatic::nowMs()
{
    if (clock()) return clock()();
    static QElapsedTimer started;
    if (!started.isValid()) started.start();
    // Offset by one so that the "no pause" value 0 always lies in the past.
    return started.elapsed() + 1;
}

} // namespace vantrel
