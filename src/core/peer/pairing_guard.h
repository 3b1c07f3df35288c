#pragma once

#include "core/limits.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace vantrel {

// The state of PC pairing by verification code on the called side: the one code shown, the
// wrong codes each address sent, and the pauses. One instance lives in `deviceData`; it runs on
// the event loop like everything else there. Times are HostStatic::nowMs(). What it keeps per
// address is bounded (kMaxAddressesKept), however many addresses knock.
class PairingGuard
{
public:
    // The pauses and counts it keeps to: the installed core's PairingLimits (limits.h).
    const PairingLimits &limits() const { return vantrel::limits().pairing; }

    // Addresses whose wrong codes and pauses are remembered at once: more than a network has
    // guessers, and little memory. When full, the one whose pause ended longest ago goes.
    static constexpr int kMaxAddressesKept = 256;

    enum class Admission {
        Admitted, // a code may be made for this knock
        Paused, // this address, or PC pairing as a whole, is paused
        Held, // another address's code is shown and still within its held time
    };
    Admission admitKnock(const QString &address) const;

    // Makes the code shown for `address`, replacing any other. A knock from the address whose
    // code is shown gets a new code but not a new held time, so no one holds the code slot by
    // knocking again and again. `encrypted`: the knock came over TLS, so the code may only be
    // answered over TLS.
    QString issueCode(const QString &address, bool encrypted);

    // The code shown for `address`, if it has one.
    struct Shown
    {
        QString address;
        QString code;
        bool encrypted = false;
        qint64 shownAtMs = 0;
    };
    std::optional<Shown> shownFor(const QString &address) const;
    // The address whose code is shown, or "".
    QString shownAddress() const { return m_shown ? m_shown->address : QString(); }

    // A wrong code from `address` for the code shown for it. After wrongCodesPerRound in a row
    // the code is dropped and the address pauses (the owner is told once); the wrong codes of
    // all addresses count towards the pause of everyone.
    void wrongCode(const QString &address);
    // `address` paired: its code, its wrong codes and its pauses are forgotten.
    void succeeded(const QString &address);
    // The owner refused the code shown for `address`: it is dropped (the other side's next try
    // is a wrong code) and the address pauses as after a round of wrong codes, silently, since
    // the owner chose it. False when no code was shown for it.
    bool decline(const QString &address);
    // `address` left the share group: a code shown for it is dropped.
    void forget(const QString &address);
    // The owner asks to pair now: every running pause ends and the wrong codes of the window are
    // forgotten. The doublings are kept, so a guesser let in again pauses longer than before.
    // True when any pause was running.
    bool unlock();

    // How much longer knocks from `address` are refused (0 when they are not); the pause of
    // everyone counts too.
    std::chrono::milliseconds pauseRemaining(const QString &address) const;

private:
    struct AddressState
    {
        int wrongCodes = 0; // in a row, since its last pause or pairing
        int pauses = 0; // since its last pairing
        qint64 pausedUntilMs = 0;
    };

    // Starts the next pause of `address`; returns its length.
    std::chrono::milliseconds pause(const QString &address);
    AddressState &stateOf(const QString &address);
    qint64 allPausedUntil() const;

    std::optional<Shown> m_shown;
    QHash<QString, AddressState> m_addresses;
    // When the wrong codes of the window came, oldest first; at most wrongCodesPerWindow.
    std::deque<qint64> m_wrongCodeTimes;
    qint64 m_allPausedUntilMs = 0;
};

} // namespace vantrel
