#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

namespace vantrel {

// The share-group questions the server asks, read from the state of `deviceData.context`, and
// the guard on PC pairing against guessed verification codes.
class HostStatic
{
public:
    static bool isPartOfShareGroup(const QString &address);
    static bool shareGroupIsEmpty();
    // Drops the peer without telling it (it told us); true when the group is empty now.
    static QCoro::Task<bool> removeFromShareGroup(QString address);

    // The first pause of PC pairing after a code was dropped for wrong guesses; each further
    // pause doubles, up to the longest.
    static constexpr std::chrono::milliseconds kFirstPairingPause {30 * 1000};
    static constexpr std::chrono::milliseconds kLongestPairingPause {60 * 60 * 1000};

    // Starts the next pause of PC pairing (a code was just dropped) and tells the owner once;
    // returns its length.
    static std::chrono::milliseconds pausePairing();
    // Whether knock-desktop requests are refused now, and for how much longer (0 when not).
    static bool isPairingPaused();
    static std::chrono::milliseconds pairingPauseRemaining();
    // Ends a running pause and forgets the earlier ones, so the next pause is the first again:
    // done by a successful pairing and by the owner (reopening "Connect two PCs", or the
    // terminal peer's command). True when a pause was running.
    static bool unlockPairing();

    // The monotonic clock of the pauses, in milliseconds; settable so tests need not wait.
    // An empty function restores the real clock.
    static void setClock(std::function<qint64()> nowMs);
    static qint64 nowMs();
};

} // namespace vantrel
