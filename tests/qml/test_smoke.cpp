#include "app/state/app_shell.h"
#include "tests/qml/app_capture.h"
#include "tests/qml/app_fixture.h"
#include "app/state/pairing_models.h"
#include "app/widgets/qr_code_item.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

using namespace vantrel;

// The whole app on a fake Linux desktop with a Wi-Fi address: it starts, reaches the landing
// screen, and the picture on screen is a QR code that a phone reads as this device's payload.
class TestSmoke : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void landingShowsThisDevicesCode();
    void messageBoxShowsItsMessage();

private:
    test::AppFixture m_fixture;
};

void TestSmoke::landingShowsThisDevicesCode()
{
    const QString address = QStringLiteral("192.168.77.10");
    QVERIFY(m_fixture.start(OsKind::Linux, address));

    QQmlApplicationEngine engine;
    QQuickWindow *window = loadAppWindow(engine);
    QVERIFY(window);
    QCOMPARE(window->title(), QStringLiteral("Vantrel"));
    QCOMPARE(window->property("locale").toLocale().name(), QStringLiteral("en_US"));
    QCOMPARE(window->size(), QSize(1000, 600));
    QCOMPARE(window->minimumSize(), QSize(0, 0)); // only Windows keeps a minimum

    QVERIFY(test::waitForLanding(window, 10000));
    QCOMPARE(deviceData.ipAddress.value_or(QString()), address);
    QVERIFY(!deviceData.name.isEmpty());
    const QString expected = qrPayload(address, deviceData.name, deviceData.password);
    QCOMPARE(decodeQrImage(window->grabWindow()), expected);

    // The server never bound (the address is not this machine's): closing must not trip.
    window->close();
    QTRY_VERIFY(!window->isVisible());
}

// The box a second instance shows before it leaves: the message is readable and OK closes it.
void TestSmoke::messageBoxShowsItsMessage()
{
    QString shown;
    bool clicked = false;
    QTimer::singleShot(0, this, [&] {
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            auto *box = qobject_cast<QQuickWindow *>(window);
            if (!box || box->title() != QStringLiteral("Already running")) continue;
            if (auto *label = box->findChild<QQuickItem *>(QStringLiteral("message")))
                shown = label->property("text").toString();
            if (auto *ok = box->findChild<QQuickItem *>(QStringLiteral("ok"))) {
                if (!QTest::qWaitForWindowExposed(box)) qWarning("the message box never showed");
                QTest::mouseClick(box, Qt::LeftButton, {}, ok->mapToScene(ok->boundingRect().center()).toPoint());
                clicked = true;
            } else {
                box->close(); // ends the wait; the check below fails
            }
        }
    });
    QQmlApplicationEngine engine;
    showMessageBox(engine, QStringLiteral("Already running"), alreadyRunningMessage());
    QVERIFY(clicked);
    QCOMPARE(shown, alreadyRunningMessage());
}

QTEST_MAIN(TestSmoke)

#include "test_smoke.moc"
