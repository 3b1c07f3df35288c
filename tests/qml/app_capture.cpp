#include "tests/qml/app_capture.h"

#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "app/widgets/qr_code_item.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>

namespace vantrel::test {

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitForLanding(QQuickWindow *window, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    auto landed
        = [] { return AppContext::current() && AppContext::current()->currentScreen() == QLatin1String("IndexScreen"); };
    while (!landed() && !deadline.hasExpired())
        spin(50);
    if (!landed()) return false;
    // The page transition and the first paint of the code take a few frames.
    while (!deadline.hasExpired()) {
        spin(100);
        const bool wifi = AppContext::current()->indexProvider()->isWifi();
        if (!wifi || !decodeQrImage(window->grabWindow()).isEmpty()) {
            spin(wifi ? 300 : 600);
            return true;
        }
    }
    return false;
}

} // namespace vantrel::test
