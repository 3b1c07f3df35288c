#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace vantrel {

// The handle by which whoever queued a transfer stops it while it runs. The transfer registers
// what stopping means (closing its connection); the holder calls cancel(), which runs that at
// once, on the calling stack. A handle cancelled before the transfer starts makes it end without
// a connection. Lives on the event-loop thread like the transfers; shared by both sides.
class TransferCancel
{
public:
    bool isCancelled() const { return m_cancelled; }

    void cancel()
    {
        if (m_cancelled) return;
        m_cancelled = true;
        if (auto stop = std::exchange(m_onCancel, {})) stop();
    }

    // Set by the transfer while it runs and cleared (empty) when it has ended, so a late cancel
    // never reaches a finished transfer.
    void setOnCancel(std::function<void()> stop) { m_onCancel = std::move(stop); }

private:
    bool m_cancelled = false;
    std::function<void()> m_onCancel;
};

using CancelHandle = std::shared_ptr<TransferCancel>;

} // namespace vantrel
