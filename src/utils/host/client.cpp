#include "utils/host/host.h"

// Placeholder until the peer client lands: every request reports that nothing answered.
namespace vantrel {

QCoro::Task<bool> Host::knock(QString, QString)
{
    co_return false;
}

QCoro::Task<HandshakeResult> Host::knockDesktop(QString)
{
    co_return HandshakeResult {HandshakeResult::Unreachable, {}};
}

QCoro::Task<HandshakeResult> Host::connectDesktop(QString, QString)
{
    co_return HandshakeResult {HandshakeResult::Unreachable, {}};
}

} // namespace vantrel

namespace vantrel {

QCoro::Task<void> Host::disconnectOne(QString)
{
    co_return;
}

QCoro::Task<void> Host::disconnectAll()
{
    co_return;
}

QCoro::Task<void> Host::sendClipboardData(QString)
{
    co_return;
}

} // namespace vantrel
