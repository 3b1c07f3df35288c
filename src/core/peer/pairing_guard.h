#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace vantrel {

// The numbers that guard PC pairing by verification code. The defaults are the product's; tests
// shorten them (PairingGuard::setLimits, or VANTREL_PAIRING_LIMITS for a whole process) so that
// they need not wait minutes.
struct PairingLimits
{
    // A code has 6561 values: after this many wrong codes in a row from one address, its code is
    // dropped and that address pauses. Other addresses pair on.
    int wrongCodesPerRound = 5;
    // The first pause of an address; each further pause of the same address doubles, up to the
    // longest.
    std::chrono::milliseconds firstPause {30 * 1000};
    std::chrono::milliseconds longestPause {60 * 60 * 1000};
    // Against many addresses taking turns: this many wrong codes from all addresses together
    // within `window` pause PC pairing for everyone until the oldest of them is out of the
    // window. One address alone sends at most 35 in any hour (7 rounds of 5, its pauses
    // doubling from 30 s), so it never reaches this by itself.
    int wrongCodesPerWindow = 40;
    std::chrono::milliseconds window {60 * 60 * 1000};
    // A code shown for one address is not replaced by another address's knock for this long,
    // so that a stranger's knocks cannot take the code away from the user who is typing it.
    std::chrono::milliseconds codeHeld {60 * 1000};

    // The defaults, with what VANTREL_PAIRING_LIMITS sets: comma-separated key=value pairs,
    // times in milliseconds ("firstPause=2000,codeHeld=3000"); keys are the member names.
    // Unknown keys and values that are not positive whole numbers are ignored.
    static PairingLimits fromEnvironment();
};

// The state of PC pairing by verification code on the called side: the one code shown, the
// wrong codes each address sent, and the pauses. One instance lives in `deviceData`; it runs on
// the event loop like everything else there. Times are HostStatic::nowMs(). What it keeps per
// address is bounded (kMaxAddressesKept), however many addresses knock.
class PairingGuard
{
public:
    PairingGuard();

    const PairingLimits &limits() const { return m_limits; }
    void setLimits(const PairingLimits &limits) { m_limits = limits; }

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

    PairingLimits m_limits;
    std::optional<Shown> m_shown;
    QHash<QString, AddressState> m_addresses;
    // When the wrong codes of the window came, oldest first; at most wrongCodesPerWindow.
    std::deque<qint64> m_wrongCodeTimes;
    qint64 m_allPausedUntilMs = 0;
};

} // namespace vantrel
