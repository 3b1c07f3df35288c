#include "core/peer/clipboard.h"

#include "platform/platform.h"
#include "core/peer/host.h"

#include <QCoroTimer>
#include <QTimer>

#include <chrono>

namespace vantrel {

namespace {
int s_pollIntervalMs = 2000;
int s_generation = 0; // a watcher runs while the generation it started in is current
} // namespace

void ClipboardManager::stop()
{
    ++s_generation;
}

int ClipboardManager::pollIntervalMs()
{
    return s_pollIntervalMs;
}

void ClipboardManager::setPollIntervalMs(int ms)
{
    s_pollIntervalMs = ms;
}

QCoro::Task<void> ClipboardManager::init()
{
    const int generation = ++s_generation;
    std::optional<QString> lastSeen;
    QTimer timer;
    timer.setSingleShot(true);
    for (;;) {
        timer.start(s_pollIntervalMs);
        co_await timer;
        if (generation != s_generation) co_return;
        const QString text = Platform::isRegistered() ? Platform::instance().clipboardText() : QString();
        if (text.isEmpty()) {
            timer.start(s_pollIntervalMs);
            co_await timer;
            continue;
        }
        if (text == lastSeen) continue;
        // Not awaited: a slow peer must not hold up watching the clipboard.
        Host::sendClipboardData(text);
        lastSeen = text;
    }
}

} // namespace vantrel
