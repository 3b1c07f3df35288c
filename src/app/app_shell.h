#pragma once

#include <QString>

class QQmlApplicationEngine;
class QQuickWindow;

namespace vantrel {

// Makes the app's two QML modules known to every engine of the process.
void importAppModules();

// Loads the root view into `engine` and returns its window (owned by the engine), or null
// when it cannot load. Closing the window closes the server; the close is not delayed.
QQuickWindow *loadAppWindow(QQmlApplicationEngine &engine);

// Shows `message` in a small window with an OK button; returns once it is closed.
void showMessageBox(QQmlApplicationEngine &engine, const QString &title, const QString &message);

} // namespace vantrel
