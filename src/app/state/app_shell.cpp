#include "app/state/app_shell.h"

#include "platform/gui_platform.h"
#include "core/share/index.h"
#include "core/peer/clipboard.h"
#include "core/global.h"
#include "core/peer/server.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Vantrel_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Vantrel_ScreensPlugin)

Q_LOGGING_CATEGORY(lcApp, "vantrel.app")

namespace vantrel {

namespace {

// Closes the server when the window is closing. The event is only watched, never taken, so
// the close goes ahead at once.
class CloseWatcher : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Nothing to close when the window goes before the server was started.
        if (event->type() == QEvent::Close && deviceData.server) {
            qCDebug(lcApp) << "closing the server";
            deviceData.server->close();
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void applyAppIdentity()
{
    QGuiApplication::setApplicationName(QStringLiteral("Vantrel"));
    QGuiApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
    // The desktop ties the window to its installed entry by this id, and shows the themed icon
    // of that id; the built-in one stands in when the app runs uninstalled.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.zephyrin.vantrel"));
    QIcon icon = QIcon::fromTheme(QStringLiteral("com.zephyrin.vantrel"));
    if (icon.isNull()) {
        for (const int size : {32, 64, 256})
            icon.addFile(QStringLiteral(":/assets/icons/vantrel-%1.png").arg(size), QSize(size, size));
    }
    QGuiApplication::setWindowIcon(icon);
}

StartedApp startApp(int *exitCode)
{
    StartedApp app;
    applyAppIdentity();
    Platform::registerInstance(std::make_unique<GuiPlatform>());
    StartFailure failure = StartFailure::None;
    QString error;
    app.started = startCore(Platform::instance(), &failure, &error);
    if (failure == StartFailure::AlreadyRunning) {
        // The other instance holds the settings box; this one leaves it untouched.
        std::fprintf(stderr, "%s\n", qPrintable(alreadyRunningMessage()));
        QQmlApplicationEngine engine;
        showMessageBox(engine, QStringLiteral("Vantrel"), alreadyRunningMessage());
        *exitCode = 2;
        return app;
    }
    if (!app.started.core) {
        std::fprintf(stderr, "Vantrel cannot open its settings: %s\n", qPrintable(error));
        *exitCode = 1;
        return app;
    }
    // startCore has read the settings and installed the core already.
    app.context = std::make_unique<AppContext>(app.started.core.get());
    app.context->install();
    app.context->indexProvider()->handleStreams();
    ClipboardManager::init();
    *exitCode = 0;
    return app;
}

void importAppModules() { }

QQuickWindow *loadAppWindow(QQmlApplicationEngine &engine)
{
    importAppModules();
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/Vantrel/Screens/MyApp.qml")));
    auto *window
        = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window) {
        std::fprintf(stderr, "Vantrel cannot load its screens\n");
        return nullptr;
    }
    window->installEventFilter(new CloseWatcher(window));
    return window;
}

void releaseAppWindow(QQuickWindow *window)
{
    if (!window) return;
    QMetaObject::invokeMethod(window, "releaseScreens");
    // The screens and sheets are destroyed later, by the event loop's own deferred deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void showMessageBox(QQmlApplicationEngine &engine, const QString &title, const QString &message)
{
    importAppModules();
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    // Drawn like the app's own sheets (its theme, heading and main button), light or dark as the
    // system is, so the one window a second start shows does not look foreign.
    component.setData(R"(
import QtQuick
import QtQuick.Window
import Vantrel.Widgets
Window {
    id: box
    property string message
    width: 460
    height: Math.max(200, content.implicitHeight + 48)
    minimumWidth: 320
    visible: true
    color: AppTheme.background
    Column {
        id: content
        anchors.fill: parent
        anchors.margins: 24
        spacing: 20
        Heading1 {
            objectName: "message"
            width: parent.width
            baseSize: 18
            text: box.message
            Accessible.role: Accessible.StaticText
            Accessible.name: box.message
        }
        AppButtonWithIcon {
            objectName: "ok"
            anchors.right: parent.right
            label: "OK"
            iconName: "check"
            maxWidth: 140
            focus: true
            onClicked: box.close()
            Keys.onReturnPressed: box.close()
            Keys.onEscapePressed: box.close()
        }
    }
}
)",
        QUrl(QStringLiteral("qrc:/message_box.qml")));
    QObject *object = component.createWithInitialProperties({{QStringLiteral("message"), message}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCWarning(lcApp) << "cannot show the message box:" << component.errorString();
        delete object;
        return;
    }
    window->setTitle(title);
    QEventLoop loop;
    QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop, window] {
        if (!window->isVisible()) loop.quit();
    });
    loop.exec();
    delete window;
}

} // namespace vantrel
