#include "box/box.h"
#include "platform/fake_platform.h"
#include "core/share/settings.h"
#include "app/state/app_context.h"
#include "core/functions.h"
#include "core/global.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace vantrel;

Q_DECLARE_METATYPE(vantrel::OsKind)

// Start-up's view of this device: identity, folders, address and the early error log, each
// through a fake platform so every system's rules run here.
class TestDevice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void folders_data();
    void folders();
    void deviceInfo_data();
    void deviceInfo();
    void deviceInfoFailure();
    void myIp_data();
    void myIp();
    void password();
    void permissions();
    void wallpaper();
    void earlyErrorsAreKept();

private:
    FakePlatform m_platform;
    QTemporaryDir m_dir;
};

void TestDevice::init()
{
    deviceData = DeviceData();
    m_platform = FakePlatform();
    m_platform.documents = m_dir.path() + "/documents";
    m_platform.downloads = m_dir.path() + "/Downloads";
    m_platform.home = m_dir.path() + "/home";
    m_platform.temporary = m_dir.path() + "/tmp";
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.path());
}

void TestDevice::folders_data()
{
    QTest::addColumn<OsKind>("os");
    QTest::addColumn<bool>("allowRoot");
    QTest::addColumn<QString>("user"); // "-" for an unset USERNAME
    QTest::addColumn<QString>("rootPath");
    QTest::addColumn<QString>("dataFolder"); // "@" stands for the downloads folder
    QTest::newRow("windows, no USERNAME") << OsKind::Windows << false << "-"
                                          << "C:/Users/User"
                                          << "@/morvik";
    QTest::newRow("windows, USERNAME") << OsKind::Windows << false << "ada"
                                       << "C:/Users/ada"
                                       << "@/morvik";
    QTest::newRow("windows, root access") << OsKind::Windows << true << "ada"
                                          << "C:"
                                          << "@/morvik";
    QTest::newRow("android") << OsKind::Android << false << "-"
                             << "/storage/emulated/0"
                             << "/storage/emulated/0/morvik";
    QTest::newRow("android, root access") << OsKind::Android << true << "-"
                                          << "/storage/emulated"
                                          << "/storage/emulated/0/morvik";
    QTest::newRow("ios keeps the empty root") << OsKind::IOS << false << "-"
                                              << ""
                                              << "/storage/emulated/0/morvik";
    QTest::newRow("linux serves the home folder") << OsKind::Linux << false << "-"
                                                  << "~"
                                                  << "@/morvik";
    QTest::newRow("linux, root access") << OsKind::Linux << true << "-"
                                        << ""
                                        << "@/morvik";
    QTest::newRow("macos serves the home folder") << OsKind::MacOS << false << "-"
                                                  << "~"
                                                  << "@/morvik";
    QTest::newRow("macos, root access") << OsKind::MacOS << true << "-"
                                        << ""
                                        << "@/morvik";
}

void TestDevice::folders()
{
    QFETCH(OsKind, os);
    QFETCH(bool, allowRoot);
    QFETCH(QString, user);
    QFETCH(QString, rootPath);
    QFETCH(QString, dataFolder);
    m_platform.kind = os;
    if (user != "-") m_platform.env.insert("USERNAME", user);
    rootPath.replace("~", m_platform.home);
    dataFolder.replace("@", m_platform.downloads);

    {
        auto box = box::Box::open(m_platform.documents, SettingsProvider::kBoxName);
        QVERIFY(box);
        if (allowRoot) QVERIFY(box->put("allowRootAccess", true));
        initPlatform(m_platform, *box);
        QCOMPARE(deviceData.rootPath, rootPath);
        QCOMPARE(deviceData.dataFolder, dataFolder);
        if (dataFolder.startsWith(m_platform.downloads)) QVERIFY(QFileInfo(dataFolder).isDir());

        // The setting applies the same rule again, both ways.
        SettingsProvider settings(box.get(), &m_platform);
        settings.init();
        settings.setAllowRootAccess(!allowRoot);
        QCOMPARE(deviceData.rootPath, rootPathFor(m_platform, !allowRoot, rootPath));
        settings.setAllowRootAccess(allowRoot);
        QCOMPARE(deviceData.rootPath, rootPath);
        QCOMPARE(box->get("allowRootAccess").toBool(), allowRoot);
    }
}

void TestDevice::deviceInfo_data()
{
    QTest::addColumn<OsKind>("os");
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("osText");
    QTest::newRow("android") << OsKind::Android << "Pixel 7"
                             << "Android 14";
    QTest::newRow("ios") << OsKind::IOS << "Ada's phone"
                         << "IOS 17.2";
    QTest::newRow("windows") << OsKind::Windows << "DESK-1"
                             << "Windows PC";
    QTest::newRow("linux") << OsKind::Linux << "DESK-1"
                           << "Linux PC";
    QTest::newRow("macos") << OsKind::MacOS << "DESK-1"
                           << "macOS PC";
}

void TestDevice::deviceInfo()
{
    QFETCH(OsKind, os);
    QFETCH(QString, deviceName);
    QFETCH(QString, osText);
    m_platform.kind = os;
    m_platform.info = DeviceInfo {"Pixel 7", "Ada's phone", os == OsKind::IOS ? "17.2" : "14", "DESK-1"};
    const auto info = getDeviceInfo(m_platform);
    QCOMPARE(info.value("deviceName"), deviceName);
    QCOMPARE(info.value("os"), osText);
}

void TestDevice::deviceInfoFailure()
{
    m_platform.info.reset();
    const auto info = getDeviceInfo(m_platform);
    QCOMPARE(info.value("deviceName"), QStringLiteral("unknown"));
    QCOMPARE(info.value("os"), QStringLiteral("unknown"));
}

void TestDevice::myIp_data()
{
    QTest::addColumn<OsKind>("os");
    QTest::addColumn<QList<NetworkInterfaceInfo>>("interfaces");
    QTest::addColumn<QString>("expected"); // "" for nothing
    const NetworkInterfaceInfo loopback {"lo", true, {QHostAddress("127.0.0.1")}};
    const NetworkInterfaceInfo wifi {"Wi-Fi", false, {QHostAddress("fe80::1"), QHostAddress("192.168.0.7")}};
    const NetworkInterfaceInfo wlan {"WLAN", false, {QHostAddress("192.168.0.8")}};
    const NetworkInterfaceInfo office {"eth0", false, {QHostAddress("172.16.0.4")}};
    const NetworkInterfaceInfo odd {"eth1", false, {QHostAddress("10.192.168.4")}};
    const NetworkInterfaceInfo linkLocal4 {"eth2", false, {QHostAddress("169.254.192.168")}};
    QTest::newRow("windows wi-fi after link-local v6") << OsKind::Windows << QList {loopback, wifi} << "192.168.0.7";
    QTest::newRow("windows other adapter name") << OsKind::Windows << QList {wlan} << "";
    QTest::newRow("windows wired only") << OsKind::Windows << QList {office, odd} << "";
    QTest::newRow("linux any interface") << OsKind::Linux << QList {office, wlan, wifi} << "192.168.0.8";
    QTest::newRow("text containing 192.168") << OsKind::Linux << QList {odd} << "10.192.168.4";
    QTest::newRow("link-local skipped") << OsKind::Linux << QList {linkLocal4} << "";
    QTest::newRow("none") << OsKind::Android << QList {loopback, office} << "";
}

void TestDevice::myIp()
{
    QFETCH(OsKind, os);
    QFETCH(QList<NetworkInterfaceInfo>, interfaces);
    QFETCH(QString, expected);
    m_platform.kind = os;
    m_platform.interfaces = interfaces;
    QCOMPARE(getMyIp(m_platform).value_or(QString()), expected);

    m_platform.interfacesError = "listing failed";
    QVERIFY(!getMyIp(m_platform).has_value());
}

void TestDevice::password()
{
    const QString first = deviceData.password;
    QCOMPARE(first.size(), 36);
    const QUuid uuid(first);
    QVERIFY(!uuid.isNull());
    QCOMPARE(uuid.version(), QUuid::Random);
    QCOMPARE(uuid.variant(), QUuid::DCE);
    QCOMPARE(deviceData.password, first); // the same within a run
    QVERIFY(newPassword() != first);
}

void TestDevice::permissions()
{
    m_platform.grantPermissions = false;
    requestPermssions(m_platform);
    QCOMPARE(m_platform.permissionRequests, 3);
    m_platform.grantPermissions = true;
    m_platform.permissionRequests = 0;
    requestPermssions(m_platform);
    QCOMPARE(m_platform.permissionRequests, 0);
}

void TestDevice::wallpaper()
{
    m_platform.kind = OsKind::Android;
    auto box = box::Box::open(m_platform.documents, SettingsProvider::kBoxName);
    QVERIFY(box);
    initPlatform(m_platform, *box); // no wallpaper: start-up goes on, the failure is logged
    QCOMPARE(deviceData.rootPath, QStringLiteral("/storage/emulated/0"));

    AppContext context(box.get(), &m_platform);
    context.install();
    const auto &errors = context.settingsProvider()->errors();
    QVERIFY(!errors.isEmpty());
    QCOMPARE(errors.last().value("title").toString(), QStringLiteral("error creating wallpaper"));
    QCOMPARE(errors.last().value("clue").toString(), QStringLiteral("functions > initPlatform()"));
}

void TestDevice::earlyErrorsAreKept()
{
    auto box = box::Box::open(m_platform.documents, SettingsProvider::kBoxName);
    QVERIFY(box);
    newError("early", "before the context", "test > earlyErrorsAreKept()");
    {
        AppContext context(box.get(), &m_platform);
        context.install();
        QCOMPARE(AppContext::current(), &context);
        newError("late", "after the context", "test > earlyErrorsAreKept()");
        const auto &errors = context.settingsProvider()->errors();
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0].value("message").toString(), QStringLiteral("early"));
        QCOMPARE(errors[1].value("message").toString(), QStringLiteral("late"));
    }
    QCOMPARE(AppContext::current(), nullptr); // a gone context is never used
    newError("after", "context gone", "test");

    // Both records reached the box, in order, message-title-clue.
    const QVariantList stored = box->get("errors").toList();
    QCOMPARE(stored.size(), 2);
    const auto first = stored[0].value<box::OrderedMap>();
    QCOMPARE(first.entries.size(), 3);
    QCOMPARE(first.entries[0].first.toString(), QStringLiteral("message"));
    QCOMPARE(first.entries[1].first.toString(), QStringLiteral("title"));
    QCOMPARE(first.entries[2].first.toString(), QStringLiteral("clue"));
}

QTEST_GUILESS_MAIN(TestDevice)
#include "test_device.moc"
