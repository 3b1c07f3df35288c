#pragma once

#include <QImage>
#include <QString>

class QQuickWindow;

namespace vantrel::test {

// Runs the event loop until the landing screen is in front and has settled (its QR code
// decodes, or the no-network notice had time to show); false on time-out.
bool waitForLanding(QQuickWindow *window, int timeoutMs);

// Runs the event loop for `ms` milliseconds.
void spin(int ms);

} // namespace vantrel::test
