#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace vantrel {

// Watches this device's clipboard for the life of the process and sends every new text to
// the peers of the share group. A text is sent once until another text replaces it; times
// when the clipboard holds no text do not count as a change.
class ClipboardManager
{
public:
    // Never ends; start it once without awaiting it.
    static QCoro::Task<void> init();

    // Poll interval; settable so tests need not wait 2 s per step. A clipboard without text
    // adds one more interval before the next read.
    static int pollIntervalMs();
    static void setPollIntervalMs(int ms);

    // Ends the running watcher at its next wake-up; a later init() starts afresh.
    static void stop();
};

} // namespace vantrel
