#include "app/app_shell.h"
#include "platform/desktop_platform.h"
#include "providers/index.h"
#include "utils/clipboard.h"
#include "utils/startup.h"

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

    StartFailure failure = StartFailure::None;
    QString error;
    Core core = startCore(Platform::instance(), &failure, &error);
    if (failure == StartFailure::AlreadyRunning) {
        // The other instance holds the settings box; this one leaves it untouched.
        std::fprintf(stderr, "%s\n", qPrintable(alreadyRunningMessage()));
        QQmlApplicationEngine engine;
        showMessageBox(engine, QStringLiteral("Vantrel"), alreadyRunningMessage());
        return 2;
    }
    if (!core.context) {
        std::fprintf(stderr, "Vantrel cannot open its settings: %s\n", qPrintable(error));
        return 1;
    }

    // startCore has read the settings and installed the context already.
    core.context->indexProvider()->handleStreams();
    ClipboardManager::init();

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    if (!window) {
        std::fprintf(stderr, "Vantrel cannot load its screens\n");
        return 1;
    }
    return app.exec();
}
