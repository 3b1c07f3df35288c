#include "app/app_shell.h"
#include "platform/desktop_platform.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

using namespace vantrel;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vantrel"));
    Platform::registerInstance(std::make_unique<DesktopPlatform>());

    int exitCode = 0;
    Core core = startApp(&exitCode);
    if (!core.context) return exitCode;

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    if (!window) {
        std::fprintf(stderr, "Vantrel cannot load its screens\n");
        return 1;
    }
    return app.exec();
}
