#include "app/app_shell.h"
#include "utils/startup.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

using namespace vantrel;

int main(int argc, char *argv[])
{
    tuneAllocatorForTransfers();
    QGuiApplication app(argc, argv);
    int exitCode = 0;
    Core core = startApp(&exitCode);
    if (!core.context) return exitCode;

    QQmlApplicationEngine engine;
    if (!loadAppWindow(engine)) return 1;
    return app.exec();
}
