#include "app/state/app_shell.h"
#include "core/startup.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

using namespace vantrel;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    int exitCode = 0;
    const StartedApp started = startApp(&exitCode);
    if (!started.context) return exitCode;

    QQmlApplicationEngine engine;
    const QPointer<QQuickWindow> window = loadAppWindow(engine);
    if (!window) return 1;
    const int code = app.exec();
    releaseAppWindow(window);
    return code;
}
