#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

namespace vantrel {

// The share-group questions the server asks, read from the state of `deviceData.core`, and
// the clock of the guard on PC pairing against guessed verification codes (PairingGuard).
class HostStatic
{
public:
    static bool isPartOfShareGroup(const QString &address);
    static bool shareGroupIsEmpty();
    // Drops the peer without telling it (it told us); true when the group is empty now.
    static QCoro::Task<bool> removeFromShareGroup(QString address);

    // The owner asks to pair now (reopening "Connect two PCs", or the terminal peer's command):
    // every running pause of PC pairing ends (PairingGuard::unlock). True when one was running.
    static bool unlockPairing();

    // The monotonic clock of the pairing pauses, in milliseconds; settable so tests need not wait.
    // An empty function restores the real clock.
    static void setClock(std::function<qint64()> nowMs);
    static qint64 nowMs();
};

} // namespace vantrel
