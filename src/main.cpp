#include "platform/desktop_platform.h"
#include "utils/startup.h"

#include <QGuiApplication>
#include <QWindow>

#include <cstdio>

using namespace vantrel;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vantrel"));
    Platform::registerInstance(std::make_unique<DesktopPlatform>());

    StartFailure failure = StartFailure::None;
    QString error;
    Core core = startCore(Platform::instance(), &failure, &error);
    if (failure == StartFailure::AlreadyRunning) {
        std::fprintf(stderr, "%s\n", qPrintable(alreadyRunningMessage()));
        return 2;
    }
    if (!core.context) {
        std::fprintf(stderr, "Vantrel cannot open its settings: %s\n", qPrintable(error));
        return 1;
    }

    QWindow window;
    window.setTitle(QStringLiteral("Vantrel"));
    window.resize(1000, 600);
    window.show();
    return app.exec();
}
