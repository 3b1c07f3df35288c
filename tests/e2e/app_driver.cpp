// A test's hands on the whole app. It starts the app as `vantrel` does (the real platform,
// the real settings box, the real server), waits for the landing screen, and then takes one
// command per line on standard input, acting on the window the way a user would: clicks at
// an item's centre, keys typed into the focused field. It answers with one JSON object per
// line on standard output; every command ends with {"event": "done", "command": NAME}.
//
//   click NAME               click the centre of the visible item named NAME
//   type NAME TEXT           focus NAME, select all, type TEXT (empty TEXT clears it)
//   key Return|Escape        press a key in the focused item
//   text NAME                the "text" of NAME
//   wait NAME PROPERTY VALUE wait up to 20 s for NAME's PROPERTY to read VALUE
//   wait-screen SCREEN       wait up to 20 s for SCREEN to be the current screen
//   state                    current screen, screen stack and share group
//   tile NAME [CHILD|right]  click the file pane's tile named NAME (its centre), the item named
//                            CHILD inside it, or right-click it
//   wait-tile NAME           wait up to 20 s for a tile named NAME to show
//   pane                     the file pane's folder, history, tile names and selection count
//   drop PATH...             drop these local files (space-separated) on the window's centre, as
//                            a desktop drag would
//   rows                     the transfer rows shown: kind, title, state and subtitle of each
//   row TITLE CHILD          click the item named CHILD (a row's button) in the row titled TITLE
//   transfers                the queue's uploads and downloads: name, id and state of each
//   queue-upload PATH        queue PATH for upload to the current share's top folder, as the
//                            upload dialog does, without any screen or sheet involved
//   uploads-settled SECONDS  wait up to SECONDS for every queued upload to end (done, failed or
//                            cancelled); answers with the states and the monotonic clock's
//                            second at which the last one ended, so a caller can time it
//   grab PATH                save a picture of the window (PNG) to PATH
//   quit                     close the window (which closes the server) and exit
//
// Toasts, navigation and sheet requests are reported as they happen. End of input quits.

#include "app/state/app_shell.h"
#include "core/share/index.h"
#include "app/screens/home_models.h"
#include "tests/qml/app_capture.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "app/state/pairing_models.h"
#include "app/widgets/qr_code_item.h"

#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

using namespace vantrel;

namespace {

constexpr int kWaitMs = 20000;

void emitEvent(QJsonObject event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void emitError(const QString &message)
{
    emitEvent({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("message"), message}});
}

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (item->objectName() == name && item->isVisible()) found.append(item);
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, name, found);
}

class Driver : public QObject
{
public:
    explicit Driver(QQuickWindow *window)
        : m_window(window)
    {
        AppContext *context = AppContext::current();
        connect(context, &AppContext::toastRequested, this, [](const QString &text, bool isError) {
            emitEvent({{QStringLiteral("event"), QStringLiteral("toast")}, {QStringLiteral("text"), text},
                {QStringLiteral("isError"), isError}});
        });
        connect(context, &AppContext::plainToastRequested, this, [](const QString &text) {
            emitEvent({{QStringLiteral("event"), QStringLiteral("toast")}, {QStringLiteral("text"), text},
                {QStringLiteral("plain"), true}});
        });
        connect(context, &AppContext::navigationRequested, this,
            [](const QString &kind, const QString &screen, const QVariantMap &) {
                emitEvent({{QStringLiteral("event"), QStringLiteral("navigation")}, {QStringLiteral("kind"), kind},
                    {QStringLiteral("screen"), screen}});
            });
        connect(context, &AppContext::sheetRequested, this, [](const QString &sheet, const QVariantMap &properties) {
            QJsonObject event = QJsonObject::fromVariantMap(properties);
            event.insert(QStringLiteral("event"), QStringLiteral("sheet"));
            event.insert(QStringLiteral("sheet"), sheet);
            emitEvent(event);
        });
    }

    // Commands arrive from the reading thread; one runs at a time even though a wait inside
    // one spins the event loop.
    void enqueue(const QString &line)
    {
        if (m_quitting) return; // end of input after "quit" asks for nothing more
        m_queue.append(line);
        if (m_busy) return;
        m_busy = true;
        while (!m_queue.isEmpty())
            run(m_queue.takeFirst());
        m_busy = false;
    }

private:
    QQuickItem *find(const QString &name) const
    {
        QList<QQuickItem *> found;
        collect(m_window->contentItem(), name, found);
        // The last in tree order is the one on top: sheets sit in the overlay above the screens.
        return found.isEmpty() ? nullptr : found.constLast();
    }

    QQuickItem *require(const QString &name)
    {
        QQuickItem *item = find(name);
        if (!item) emitError(QStringLiteral("no visible item named ") + name);
        return item;
    }

    bool waitFor(const std::function<bool()> &condition)
    {
        const QDeadlineTimer deadline(kWaitMs);
        while (!condition()) {
            if (deadline.hasExpired()) return false;
            test::spin(50);
        }
        return true;
    }

    void run(const QString &line)
    {
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (name == QLatin1String("click"))
            click(rest);
        else if (name == QLatin1String("type"))
            type(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1));
        else if (name == QLatin1String("key"))
            key(rest);
        else if (name == QLatin1String("text"))
            text(rest);
        else if (name == QLatin1String("wait"))
            waitProperty(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1, 1),
                rest.section(QLatin1Char(' '), 2));
        else if (name == QLatin1String("wait-screen"))
            waitScreen(rest);
        else if (name == QLatin1String("state"))
            state();
        else if (name == QLatin1String("tile"))
            tile(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1, 1));
        else if (name == QLatin1String("wait-tile"))
            waitTile(rest);
        else if (name == QLatin1String("pane"))
            pane();
        else if (name == QLatin1String("drop"))
            drop(rest.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        else if (name == QLatin1String("rows"))
            rows();
        else if (name == QLatin1String("row"))
            rowChild(rest.section(QLatin1Char(' '), 0, -2), rest.section(QLatin1Char(' '), -1));
        else if (name == QLatin1String("transfers"))
            transfers();
        else if (name == QLatin1String("queue-upload"))
            queueUpload(rest);
        else if (name == QLatin1String("uploads-settled"))
            uploadsSettled(rest.toInt());
        else if (name == QLatin1String("grab"))
            grab(rest);
        else if (name == QLatin1String("quit"))
            quit();
        else if (!name.isEmpty())
            emitError(QStringLiteral("unknown command ") + name);
        test::spin(50); // let the UI take in what the command did before the next one
        emitEvent({{QStringLiteral("event"), QStringLiteral("done")}, {QStringLiteral("command"), name}});
    }

    // The page stack takes no clicks while a page slides in or out, as a user would see.
    bool settled() const
    {
        QQuickItem *stack = find(QStringLiteral("pageStack"));
        return !stack || !stack->property("busy").toBool();
    }

    void click(const QString &name)
    {
        if (!waitFor([this] { return settled(); })) emitError(QStringLiteral("the pages did not settle"));
        QQuickItem *item = require(name);
        if (!item) return;
        if (!item->isEnabled() || item->property("disabled").toBool()) {
            emitError(name + QStringLiteral(" is disabled"));
            return;
        }
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
        emitEvent({{QStringLiteral("event"), QStringLiteral("clicked")}, {QStringLiteral("name"), name}});
    }

    void type(const QString &name, const QString &text)
    {
        QQuickItem *item = require(name);
        if (!item) return;
        item->forceActiveFocus();
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        if (text.isEmpty()) QTest::keyClick(m_window, Qt::Key_Backspace);
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
        emitEvent({{QStringLiteral("event"), QStringLiteral("typed")}, {QStringLiteral("name"), name},
            {QStringLiteral("text"), item->property("text").toString()}});
    }

    void key(const QString &name)
    {
        const Qt::Key code = name == QLatin1String("Escape") ? Qt::Key_Escape : Qt::Key_Return;
        QTest::keyClick(m_window, code);
    }

    void text(const QString &name)
    {
        if (QQuickItem *item = require(name))
            emitEvent({{QStringLiteral("event"), QStringLiteral("text")}, {QStringLiteral("name"), name},
                {QStringLiteral("text"), item->property("text").toString()}});
    }

    void waitProperty(const QString &name, const QString &property, const QString &value)
    {
        const bool reached = waitFor([&] {
            QQuickItem *item = find(name);
            return item && item->property(property.toUtf8().constData()).toString() == value;
        });
        if (reached)
            emitEvent({{QStringLiteral("event"), QStringLiteral("waited")}, {QStringLiteral("name"), name},
                {QStringLiteral("property"), property}, {QStringLiteral("value"), value}});
        else
            emitError(QStringLiteral("%1.%2 did not become \"%3\"").arg(name, property, value));
    }

    void waitScreen(const QString &screen)
    {
        // The screen is in front once the page stack has finished showing it, not just once it
        // was asked for.
        const bool reached = waitFor([&] {
            return AppContext::current() && AppContext::current()->currentScreen() == screen && find(screen) && settled();
        });
        if (reached)
            emitEvent({{QStringLiteral("event"), QStringLiteral("screen")}, {QStringLiteral("screen"), screen}});
        else
            emitError(QStringLiteral("the screen did not become ") + screen);
    }

    void state()
    {
        QJsonArray group;
        IndexProvider *index = AppContext::current()->indexProvider();
        for (const Record &peer : index->shareGroup())
            group.append(QJsonObject {{QStringLiteral("name"), peer->value(QStringLiteral("name")).toString()},
                {QStringLiteral("ipAddress"), peer->value(QStringLiteral("ipAddress")).toString()}});
        emitEvent({{QStringLiteral("event"), QStringLiteral("state")},
            {QStringLiteral("screen"), AppContext::current()->currentScreen()},
            {QStringLiteral("stack"), QJsonArray::fromStringList(AppContext::current()->screenStack())},
            {QStringLiteral("shareGroup"), group}});
    }

    QQuickItem *findTile(const QString &name) const
    {
        QList<QQuickItem *> tiles;
        collect(m_window->contentItem(), QStringLiteral("tile"), tiles);
        for (QQuickItem *tile : std::as_const(tiles))
            if (tile->property("name").toString() == name && tile->height() > 0) return tile;
        return nullptr;
    }

    void clickAt(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(m_window, button, Qt::NoModifier, centre);
    }

    void tile(const QString &name, const QString &child)
    {
        if (!waitFor([this] { return settled(); })) emitError(QStringLiteral("the pages did not settle"));
        QQuickItem *item = findTile(name);
        if (!item) {
            emitError(QStringLiteral("no tile named ") + name);
            return;
        }
        // Scrolled into view first, as a user would before clicking it.
        if (QQuickItem *list = find(QStringLiteral("tiles"))) {
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, item->property("index").toInt()),
                Q_ARG(int, 1 /* ListView.Contain */));
            test::spin(50);
            item = findTile(name);
            if (!item) return emitError(QStringLiteral("the tile %1 went away").arg(name));
        }
        if (child == QLatin1String("right")) {
            clickAt(item, Qt::RightButton);
        } else if (!child.isEmpty()) {
            QList<QQuickItem *> found;
            collect(item, child, found);
            if (found.isEmpty()) {
                emitError(QStringLiteral("no %1 in the tile %2").arg(child, name));
                return;
            }
            clickAt(found.constLast());
        } else {
            // Clear of the buttons at the tile's end.
            QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier,
                item->mapToScene(QPointF(item->width() / 3, item->height() / 2)).toPoint());
        }
        emitEvent({{QStringLiteral("event"), QStringLiteral("clicked")}, {QStringLiteral("name"), name},
            {QStringLiteral("child"), child}});
    }

    void waitTile(const QString &name)
    {
        if (waitFor([&] { return findTile(name) != nullptr; }))
            emitEvent({{QStringLiteral("event"), QStringLiteral("tile")}, {QStringLiteral("name"), name}});
        else
            emitError(QStringLiteral("no tile named %1 showed").arg(name));
    }

    void pane()
    {
        QQuickItem *paneItem = find(QStringLiteral("fileSystemPane"));
        auto *model = paneItem ? paneItem->findChild<FileSystemPaneState *>() : nullptr;
        if (!model) {
            emitError(QStringLiteral("no file pane"));
            return;
        }
        QJsonArray names;
        for (const ListingEntry &entry : model->entries())
            names.append(entry.path());
        emitEvent(
            {{QStringLiteral("event"), QStringLiteral("pane")}, {QStringLiteral("folder"), model->currentFolder()},
                {QStringLiteral("history"), QJsonArray::fromStringList(model->history())},
                {QStringLiteral("entries"), names}, {QStringLiteral("selected"), model->selectedCount()},
                {QStringLiteral("loading"), model->loading()}});
    }

    void drop(const QStringList &paths)
    {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        mime.setUrls(urls);
        const QPoint centre(m_window->width() / 2, m_window->height() / 2);
        QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &enter);
        QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &move);
        QDropEvent dropped(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &dropped);
        emitEvent({{QStringLiteral("event"), QStringLiteral("dropped")}, {QStringLiteral("count"), int(paths.size())},
            {QStringLiteral("accepted"), dropped.isAccepted()}});
    }

    QList<QQuickItem *> transferRows() const
    {
        QList<QQuickItem *> found;
        for (const char *kind : {"uploadRow", "downloadRow", "receivedRow"})
            collect(m_window->contentItem(), QString::fromLatin1(kind), found);
        return found;
    }

    void rows()
    {
        QJsonArray list;
        for (QQuickItem *row : transferRows())
            list.append(QJsonObject {{QStringLiteral("kind"), row->objectName()},
                {QStringLiteral("title"), row->property("title").toString()},
                {QStringLiteral("state"), row->property("transferState").toString()},
                {QStringLiteral("subtitle"), row->property("subtitle").toString()}});
        emitEvent({{QStringLiteral("event"), QStringLiteral("rows")}, {QStringLiteral("rows"), list}});
    }

    void rowChild(const QString &title, const QString &child)
    {
        for (QQuickItem *row : transferRows()) {
            if (row->property("title").toString() != title) continue;
            QList<QQuickItem *> found;
            collect(row, child, found);
            if (found.isEmpty()) return emitError(QStringLiteral("no %1 in the row %2").arg(child, title));
            clickAt(found.constLast());
            emitEvent({{QStringLiteral("event"), QStringLiteral("clicked")}, {QStringLiteral("name"), title},
                {QStringLiteral("child"), child}});
            return;
        }
        emitError(QStringLiteral("no row titled ") + title);
    }

    void transfers()
    {
        IndexProvider *index = AppContext::current()->indexProvider();
        const auto list = [](const QList<Transfer> &records, const QString &key) {
            QJsonArray out;
            for (const Transfer &record : records) {
                QJsonObject item {{QStringLiteral("name"), record->value(key).toString().section(u'/', -1)},
                    {QStringLiteral("state"), record->value(QStringLiteral("state")).toString()}};
                if (record->contains(QStringLiteral("id")))
                    item.insert(QStringLiteral("id"), record->value(QStringLiteral("id")).toInt());
                out.append(item);
            }
            return out;
        };
        emitEvent({{QStringLiteral("event"), QStringLiteral("transfers")},
            {QStringLiteral("uploads"), list(index->uploads(), QStringLiteral("file"))},
            {QStringLiteral("downloads"), list(index->downloads(), QStringLiteral("data"))}});
    }

    void queueUpload(const QString &path)
    {
        IndexProvider *index = AppContext::current()->indexProvider();
        const Record share = index->currentShare();
        if (!share) return emitError(QStringLiteral("no current share to upload to"));
        if (!QFileInfo(path).isFile()) return emitError(QStringLiteral("no such file: ") + path);
        index->addUpload(
            std::make_shared<QVariantMap>(QVariantMap {{QStringLiteral("file"), QFileInfo(path).absoluteFilePath()},
                {QStringLiteral("ipAddress"), share->value(QStringLiteral("ipAddress"))},
                {QStringLiteral("deviceName"), share->value(QStringLiteral("name"))},
                {QStringLiteral("path"), QString()}}));
        emitEvent({{QStringLiteral("event"), QStringLiteral("queued")}, {QStringLiteral("file"), path}});
    }

    // Woken by each change of the queue rather than polling it, so the instant it reports is
    // the one the last upload ended at, and the wait itself costs the transfer nothing.
    void uploadsSettled(int seconds)
    {
        IndexProvider *index = AppContext::current()->indexProvider();
        const auto settled = [index] {
            for (const Transfer &record : index->uploads()) {
                const QString state = record->value(QStringLiteral("state")).toString();
                if (state != QLatin1String("done") && state != QLatin1String("failed")
                    && state != QLatin1String("cancelled"))
                    return false;
            }
            return true;
        };
        double at = 0;
        const auto stamp = [&at] {
            at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        bool reached = settled();
        if (reached) {
            stamp();
        } else {
            QEventLoop loop;
            const QMetaObject::Connection watch = connect(index, &IndexProvider::changed, &loop, [&] {
                if (reached || !settled()) return;
                stamp();
                reached = true;
                loop.quit();
            });
            QTimer::singleShot(std::max(1, seconds) * 1000, &loop, &QEventLoop::quit);
            loop.exec();
            disconnect(watch);
        }
        if (!reached) return emitError(QStringLiteral("the uploads did not end within %1 s").arg(seconds));
        QJsonArray states;
        for (const Transfer &record : index->uploads())
            states.append(QJsonObject {
                {QStringLiteral("name"), record->value(QStringLiteral("file")).toString().section(u'/', -1)},
                {QStringLiteral("state"), record->value(QStringLiteral("state")).toString()}});
        emitEvent({{QStringLiteral("event"), QStringLiteral("uploads")}, {QStringLiteral("at"), at},
            {QStringLiteral("uploads"), states}});
    }

    void grab(const QString &path)
    {
        if (!m_window->grabWindow().save(path)) emitError(QStringLiteral("cannot save ") + path);
    }

    void quit()
    {
        m_quitting = true;
        m_queue.clear();
        m_window->close();
        emitEvent({{QStringLiteral("event"), QStringLiteral("bye")}});
        QCoreApplication::exit(0);
    }

    QQuickWindow *m_window;
    QStringList m_queue;
    bool m_busy = false;
    bool m_quitting = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    int exitCode = 0;
    const StartedApp started = startApp(&exitCode);
    if (!started.context) return exitCode;

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    if (!window) return 1;
    window->requestActivate();
    if (!test::waitForLanding(window, kWaitMs)) {
        emitError(QStringLiteral("the landing screen did not settle"));
        return 1;
    }
    const QString address = deviceData.ipAddress.value_or(QString());
    emitEvent({{QStringLiteral("event"), QStringLiteral("ready")}, {QStringLiteral("address"), address},
        {QStringLiteral("name"), deviceData.name}, {QStringLiteral("codeText"), connectionCodeText(address)},
        {QStringLiteral("dataFolder"), deviceData.dataFolder},
        {QStringLiteral("payload"), qrPayload(address, deviceData.name, deviceData.password)},
        {QStringLiteral("shownPayload"), decodeQrImage(window->grabWindow())}});

    // Standard input is read on its own thread; each line is handed to the event loop. The
    // thread may still be blocked reading when the app ends, so the process leaves with
    // _Exit once the window is closed, before anything the thread could touch is destroyed.
    auto *driver = new Driver(window);
    std::thread([driver] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString command = QString::fromStdString(line).trimmed();
            QMetaObject::invokeMethod(
                driver, [driver, command] { driver->enqueue(command); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            driver, [driver] { driver->enqueue(QStringLiteral("quit")); }, Qt::QueuedConnection);
    }).detach();
    const int code = app.exec();
    std::fflush(stdout);
    std::_Exit(code);
}
