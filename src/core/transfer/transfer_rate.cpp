#include "core/transfer/transfer_rate.h"

#include <chrono>
#include <cmath>

namespace vantrel {

TransferRate::TransferRate(Clock clock)
    : m_clock(std::move(clock))
{
}

qint64 TransferRate::now() const
{
    if (m_clock) return m_clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TransferRate::reset()
{
    m_first = 0;
    m_count = 0;
    m_bytes = 0;
    m_total = 0;
}

void TransferRate::update(qint64 bytes, qint64 total)
{
    m_bytes = bytes;
    m_total = total;
    const qint64 at = now();
    // The newest sample always holds the latest figure; it becomes a kept one once it is
    // kSpacingMs past the one before it, so a stream of small reads costs no memory.
    if (m_count >= 2 && at - sample(m_count - 2).at < kSpacingMs) {
        m_samples[(m_first + m_count - 1) % kMaxSamples] = {at, bytes};
        return;
    }
    if (m_count == kMaxSamples) {
        m_first = (m_first + 1) % kMaxSamples;
        --m_count;
    }
    m_samples[(m_first + m_count) % kMaxSamples] = {at, bytes};
    ++m_count;
}

double TransferRate::speed() const
{
    if (m_count == 0) return 0;
    const qint64 at = now();
    // The base is the newest sample at least one window old, or the oldest there is: the rate
    // is then taken over at least the whole window, or over all history when that is shorter.
    int base = 0;
    for (int i = m_count - 1; i >= 0; --i) {
        if (sample(i).at <= at - kWindowMs) {
            base = i;
            break;
        }
    }
    const qint64 span = at - sample(base).at;
    if (span < kMinSpanMs) return 0;
    const qint64 moved = m_bytes - sample(base).bytes;
    return moved > 0 ? double(moved) * 1000.0 / double(span) : 0;
}

qint64 TransferRate::secondsLeft() const
{
    if (m_total <= 0) return -1;
    if (m_bytes >= m_total) return 0;
    const double perSecond = speed();
    if (perSecond <= 0) return -1;
    return qint64(std::ceil(double(m_total - m_bytes) / perSecond));
}

} // namespace vantrel
