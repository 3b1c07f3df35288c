#pragma once

#include <QtGlobal>

#include <array>
#include <functional>

namespace vantrel {

// The speed and time left of one running transfer, for the progress rows.
//
// Fed (bytes done, total) as data moves; the speed is the bytes moved over the last kWindowMs,
// measured against the clock at the moment it is asked for. So a transfer that stops moving
// decays to speed 0 and an unknown time left within one window even when no further update
// arrives, and a short burst (a large read after a pause, a socket buffer flushed at once)
// moves the figure by its share of the window only, not by its instantaneous rate.
//
// Memory is fixed: at most kMaxSamples samples, spaced at least kSpacingMs apart.
class TransferRate
{
public:
    // Milliseconds on a monotonic clock; the default is the process's steady clock. Tests
    // pass a fake one.
    using Clock = std::function<qint64()>;

    // Smoothing over the last five seconds: long enough that the time left does not jump
    // with each read, short enough that a change of link speed shows within a few seconds.
    static constexpr qint64 kWindowMs = 5000;
    // Samples closer than this are merged into the newest one.
    static constexpr qint64 kSpacingMs = 250;
    // No speed is claimed from less than this much history: the first reads of a transfer
    // come from buffers and say nothing about the link.
    static constexpr qint64 kMinSpanMs = 500;
    static constexpr int kMaxSamples = int(kWindowMs / kSpacingMs) + 2;

    explicit TransferRate(Clock clock = {});

    // Forgets everything, for the next transfer; the clock is kept.
    void reset();
    // `bytes` done so far (never decreasing within one transfer) of `total` (<= 0: unknown).
    void update(qint64 bytes, qint64 total);

    qint64 bytes() const { return m_bytes; }
    qint64 total() const { return m_total; }
    // Bytes per second over the window; 0 until kMinSpanMs of history, and after a stall.
    double speed() const;
    // Whole seconds to the end at the current speed, rounded up; -1 while unknown (no total,
    // no speed), 0 once everything has moved.
    qint64 secondsLeft() const;

private:
    struct Sample
    {
        qint64 at = 0;
        qint64 bytes = 0;
    };
    qint64 now() const;
    const Sample &sample(int i) const { return m_samples[(m_first + i) % kMaxSamples]; }

    Clock m_clock;
    std::array<Sample, kMaxSamples> m_samples {};
    int m_first = 0;
    int m_count = 0;
    qint64 m_bytes = 0;
    qint64 m_total = 0;
};

} // namespace vantrel
