// The screens reach the list of nearby devices through the `Nearby` singleton of the
// Vantrel.Nearby module: the instance start-up made, its rows by role name.

#include "platform/fake_platform.h"
#include "app/state/app_context.h"
#include "core/nearby/nearby.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

using namespace vantrel;

class TestNearbyQml : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listReachesQml()
    {
        FakePlatform platform;
        AppContext context(nullptr, &platform);
        nearby::Nearby discovery(context.core());
        discovery.devices()->upsert({QStringLiteral("ben._vantrel._tcp.local."), QStringLiteral("Ben"),
            QStringLiteral("Windows"), QStringLiteral("192.168.77.3"), 5051});

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQml\nimport Vantrel.Nearby\nQtObject {\n"
                          "  property int count: Nearby.devices.count\n"
                          "  property bool running: Nearby.running\n"
                          "  property var first: Nearby.devices.get(0)\n}\n",
            QUrl(QStringLiteral("qrc:/probe.qml")));
        std::unique_ptr<QObject> probe(component.create());
        QVERIFY2(probe, qPrintable(component.errorString()));
        QCOMPARE(probe->property("count").toInt(), 1);
        QCOMPARE(probe->property("running").toBool(), false); // nothing serves here
        const QVariantMap first = probe->property("first").toMap();
        QCOMPARE(first.value(QStringLiteral("name")).toString(), QStringLiteral("Ben"));
        QCOMPARE(first.value(QStringLiteral("system")).toString(), QStringLiteral("Windows"));
        QCOMPARE(first.value(QStringLiteral("address")).toString(), QStringLiteral("192.168.77.3"));
        QCOMPARE(first.value(QStringLiteral("connectionCode")).toString(), QStringLiteral("3232255235"));

        discovery.devices()->remove(QStringLiteral("ben._vantrel._tcp.local."));
        QCOMPARE(probe->property("count").toInt(), 0);
    }
};

QTEST_GUILESS_MAIN(TestNearbyQml)
#include "test_nearby_qml.moc"
