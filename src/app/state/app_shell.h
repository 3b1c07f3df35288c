#pragma once

#include "app/state/app_context.h"
#include "core/startup.h"

#include <QString>

class QQmlApplicationEngine;
class QQuickWindow;

namespace vantrel {

// The app's name, version, desktop id and window icon, as the desktop shows them.
void applyAppIdentity();

// Starts what the app runs before its window, on this system's platform (registered here,
// with the application's name, so call it once the QGuiApplication exists): the core (settings,
// device identity), its front end (the context the screens reach), the transfer runners and the
// clipboard watcher. On failure the context is null, the reason has been printed (and shown in
// a message box when another instance runs), and `exitCode` holds the process's exit status.
struct StartedApp
{
    StartedCore started;
    std::unique_ptr<AppContext> context; // goes first, while the core it fronts still lives
};
StartedApp startApp(int *exitCode);

// Makes the app's two QML modules known to every engine of the process.
void importAppModules();

// Loads the root view into `engine` and returns its window (owned by the engine), or null
// (with the reason printed) when it cannot load. Closing the window closes the server; the close is not delayed.
QQuickWindow *loadAppWindow(QQmlApplicationEngine &engine);

// Takes the window's screens and sheets down after the event loop has ended and before the
// engine destroys the window: in that order Qt's page stack never outlives the window's parts.
void releaseAppWindow(QQuickWindow *window);

// Shows `message` in a small window with an OK button; returns once it is closed.
void showMessageBox(QQmlApplicationEngine &engine, const QString &title, const QString &message);

} // namespace vantrel
