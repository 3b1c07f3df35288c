#include "core/peer/pairing_guard.h"

#include "core/core.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host_static.h"

#include <QStringList>

#include <algorithm>

namespace vantrel {

namespace {

// "30 seconds", "1 minute", "32 minutes", "1 hour": the pause lengths as the owner reads them.
QString spokenLength(std::chrono::milliseconds length)
{
    const qint64 seconds = std::max<qint64>(1, std::chrono::duration_cast<std::chrono::seconds>(length).count());
    const auto unit = [](qint64 n, const char *word) {
        return QString::number(n) + QLatin1Char(' ') + QLatin1String(word) + (n == 1 ? "" : "s");
    };
    if (seconds < 60) return unit(seconds, "second");
    if (seconds < 3600) return unit(seconds / 60, "minute");
    return unit(seconds / 3600, "hour");
}

void tellOwner(const QString &text)
{
    notice(text, FrontEnd::Tone::Error);
}

} // namespace

qint64 PairingGuard::allPausedUntil() const
{
    if (m_wrongCodeTimes.size() < size_t(limits().wrongCodesPerWindow)) return 0;
    return m_wrongCodeTimes.front() + limits().window.count();
}

PairingGuard::Admission PairingGuard::admitKnock(const QString &address) const
{
    if (pauseRemaining(address).count() > 0) return Admission::Paused;
    if (m_shown && m_shown->address != address && HostStatic::nowMs() - m_shown->shownAtMs < limits().codeHeld.count())
        return Admission::Held;
    return Admission::Admitted;
}

QString PairingGuard::issueCode(const QString &address, bool encrypted)
{
    const QString code = generateRandomCode();
    const qint64 shownAt = m_shown && m_shown->address == address ? m_shown->shownAtMs : HostStatic::nowMs();
    m_shown = Shown {address, code, encrypted, shownAt};
    return code;
}

std::optional<PairingGuard::Shown> PairingGuard::shownFor(const QString &address) const
{
    if (m_shown && m_shown->address == address) return m_shown;
    return std::nullopt;
}

PairingGuard::AddressState &PairingGuard::stateOf(const QString &address)
{
    if (!m_addresses.contains(address) && m_addresses.size() >= kMaxAddressesKept) {
        // The one whose pause ended (or ends) first has the least left to tell.
        auto oldest = m_addresses.begin();
        for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it) {
            if (it.value().pausedUntilMs < oldest.value().pausedUntilMs) oldest = it;
        }
        m_addresses.erase(oldest);
    }
    return m_addresses[address];
}

std::chrono::milliseconds PairingGuard::pause(const QString &address)
{
    AddressState &state = stateOf(address);
    // The first pause doubled per earlier one; the shift is bounded long before it could overflow.
    const int doublings = std::min(state.pauses, 16);
    const std::chrono::milliseconds length
        = std::min<std::chrono::milliseconds>(limits().firstPause * (qint64(1) << doublings), limits().longestPause);
    ++state.pauses;
    state.wrongCodes = 0;
    state.pausedUntilMs = HostStatic::nowMs() + length.count();
    if (m_shown && m_shown->address == address) m_shown.reset();
    return length;
}

void PairingGuard::wrongCode(const QString &address)
{
    const qint64 now = HostStatic::nowMs();
    const bool allWerePaused = allPausedUntil() > now;
    while (!m_wrongCodeTimes.empty()
        && (m_wrongCodeTimes.front() <= now - limits().window.count()
            || m_wrongCodeTimes.size() >= size_t(limits().wrongCodesPerWindow)))
        m_wrongCodeTimes.pop_front();
    m_wrongCodeTimes.push_back(now);

    AddressState &state = stateOf(address);
    if (++state.wrongCodes >= limits().wrongCodesPerRound) {
        // One message per pause, when it begins: refused knocks stay silent, so a guesser
        // cannot flood the owner's screen.
        tellOwner(QStringLiteral("Pairing requests from %1 are paused for %2 after repeated wrong verification "
                                 "codes; other PCs can still pair, and pairing by QR code still works")
                      .arg(address, spokenLength(pause(address))));
    }
    const qint64 allUntil = allPausedUntil();
    if (!allWerePaused && allUntil > now) {
        tellOwner(QStringLiteral("Pairing with other PCs is paused for %1 after %2 wrong verification codes from "
                                 "several addresses, the last from %3; pairing by QR code still works")
                      .arg(spokenLength(std::chrono::milliseconds(allUntil - now)))
                      .arg(limits().wrongCodesPerWindow)
                      .arg(address));
    }
}

void PairingGuard::succeeded(const QString &address)
{
    if (m_shown && m_shown->address == address) m_shown.reset();
    m_addresses.remove(address);
}

bool PairingGuard::decline(const QString &address)
{
    if (!m_shown || m_shown->address != address) return false;
    pause(address);
    return true;
}

void PairingGuard::forget(const QString &address)
{
    if (m_shown && m_shown->address == address) m_shown.reset();
}

bool PairingGuard::unlock()
{
    const qint64 now = HostStatic::nowMs();
    bool wasPaused = allPausedUntil() > now;
    m_wrongCodeTimes.clear();
    for (AddressState &state : m_addresses) {
        wasPaused = wasPaused || state.pausedUntilMs > now;
        state.pausedUntilMs = 0;
        state.wrongCodes = 0;
    }
    return wasPaused;
}

std::chrono::milliseconds PairingGuard::pauseRemaining(const QString &address) const
{
    const qint64 now = HostStatic::nowMs();
    const auto it = m_addresses.constFind(address);
    const qint64 until = std::max(allPausedUntil(), it == m_addresses.cend() ? 0 : it->pausedUntilMs);
    return std::chrono::milliseconds(std::max<qint64>(0, until - now));
}

} // namespace vantrel
