#include "utils/host/host_static.h"

#include "providers/index.h"
#include "utils/app_context.h"
#include "utils/global.h"

#include <QElapsedTimer>

#include <algorithm>

namespace vantrel {

namespace {

std::function<qint64()> &clock()
{
    static std::function<qint64()> c;
    return c;
}

// "30 seconds", "1 minute", "32 minutes", "1 hour": the pause lengths as the owner reads them.
QString spokenLength(std::chrono::milliseconds length)
{
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    const auto unit = [](qint64 n, const char *word) {
        return QString::number(n) + QLatin1Char(' ') + QLatin1String(word) + (n == 1 ? "" : "s");
    };
    if (seconds < 60) return unit(seconds, "second");
    if (seconds < 3600) return unit(seconds / 60, "minute");
    return unit(seconds / 3600, "hour");
}

} // namespace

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

std::chrono::milliseconds HostStatic::pausePairing()
{
    // 30 s doubled per earlier pause; the shift is bounded long before it could overflow.
    const int doublings = std::min(deviceData.pairingPauses, 16);
    const std::chrono::milliseconds length = std::min<std::chrono::milliseconds>(
        kFirstPairingPause * (qint64(1) << doublings), kLongestPairingPause);
    ++deviceData.pairingPauses;
    deviceData.pairingPausedUntilMs = nowMs() + length.count();
    // One message per pause, when it begins: refused knocks stay silent, so a guesser cannot
    // flood the owner's screen.
    if (deviceData.context) {
        deviceData.context->showAppToast(QStringLiteral("Pairing with other PCs is paused for %1 after repeated "
                                                        "wrong verification codes")
                                             .arg(spokenLength(length)));
    }
    return length;
}

bool HostStatic::isPairingPaused()
{
    return pairingPauseRemaining().count() > 0;
}

std::chrono::milliseconds HostStatic::pairingPauseRemaining()
{
    return std::chrono::milliseconds(std::max<qint64>(0, deviceData.pairingPausedUntilMs - nowMs()));
}

bool HostStatic::unlockPairing()
{
    const bool wasPaused = isPairingPaused();
    deviceData.pairingPausedUntilMs = 0;
    deviceData.pairingPauses = 0;
    return wasPaused;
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
