#include "frozen_file.h"

#include "box/box.h"
#include "platform/fake_platform.h"
#include "core/share/settings.h"
#include "core/global.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vantrel;

// The settings as the user and peers see them, mirrored in a real box on disk.
class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void defaultsOnFirstStart();
    void effectiveName_data();
    void effectiveName();
    void settersStoreAndNotify();
    void hiddenFolders();
    void errorLog();
    void errorLogKeepsNewest();
    void survivesRestart();
    void unstoredSettingStaysAsStored_data();
    void unstoredSettingStaysAsStored();

private:
    std::unique_ptr<box::Box> reopen();
    QTemporaryDir m_dir;
    FakePlatform m_platform;
    std::unique_ptr<box::Box> m_box;
};

std::unique_ptr<box::Box> TestSettings::reopen()
{
    m_box.reset();
    return box::Box::open(m_dir.path(), SettingsProvider::kBoxName);
}

void TestSettings::init()
{
    m_box.reset();
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.path());
    deviceData = DeviceData();
    deviceData.deviceName = "DESK-1";
    m_box = box::Box::open(m_dir.path(), SettingsProvider::kBoxName);
    QVERIFY(m_box);
}

void TestSettings::defaultsOnFirstStart()
{
    SettingsProvider settings(m_box.get(), &m_platform);
    QCOMPARE(settings.useDefaultDeviceName(), true); // defaults hold before init too
    QSignalSpy changed(&settings, &SettingsProvider::changed);
    settings.init();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(settings.allowDeletion(), false);
    QCOMPARE(settings.allowRootAccess(), false);
    QCOMPARE(settings.useDefaultDeviceName(), true);
    QCOMPARE(settings.deviceName(), QStringLiteral("DESK-1"));
    QCOMPARE(deviceData.name, QStringLiteral("DESK-1"));
    QVERIFY(settings.hiddenFolders().isEmpty());
    QVERIFY(settings.errors().isEmpty());
    QVERIFY(m_box->keys().isEmpty()); // init writes nothing
}

void TestSettings::effectiveName_data()
{
    QTest::addColumn<QVariant>("useDefault");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("name");
    QTest::newRow("default on, custom stored") << QVariant(true) << QVariant("Ada's PC") << "DESK-1";
    QTest::newRow("default off, empty stored") << QVariant(false) << QVariant("") << "DESK-1";
    QTest::newRow("default off, nothing stored") << QVariant(false) << QVariant() << "DESK-1";
    QTest::newRow("default off, custom stored") << QVariant(false) << QVariant("Ada's PC") << "Ada's PC";
}

void TestSettings::effectiveName()
{
    QFETCH(QVariant, useDefault);
    QFETCH(QVariant, stored);
    QFETCH(QString, name);
    QVERIFY(m_box->put("useDefaultDeviceName", useDefault));
    if (stored.isValid()) QVERIFY(m_box->put("deviceName", stored));
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QCOMPARE(settings.deviceName(), name);
    QCOMPARE(deviceData.name, name);
    QCOMPARE(m_box->get("deviceName"), stored); // the stored name stays untouched
}

void TestSettings::settersStoreAndNotify()
{
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QSignalSpy changed(&settings, &SettingsProvider::changed);

    settings.setAllowDeletion(true);
    settings.setUseDefaultDeviceName(false);
    settings.setDeviceName("Ada's PC");
    m_platform.kind = OsKind::Linux;
    deviceData.rootPath = "/somewhere";
    settings.setAllowRootAccess(true);
    QCOMPARE(changed.count(), 4);

    QCOMPARE(settings.allowDeletion(), true);
    QCOMPARE(settings.useDefaultDeviceName(), false);
    QCOMPARE(settings.deviceName(), QStringLiteral("Ada's PC"));
    QCOMPARE(deviceData.name, QStringLiteral("Ada's PC"));
    QCOMPARE(settings.allowRootAccess(), true);
    QCOMPARE(deviceData.rootPath, QString()); // the whole file system

    QCOMPARE(m_box->get("allowDeletion"), QVariant(true));
    QCOMPARE(m_box->get("useDefaultDeviceName"), QVariant(false));
    QCOMPARE(m_box->get("deviceName"), QVariant("Ada's PC"));
    QCOMPARE(m_box->get("allowRootAccess"), QVariant(true));
}

void TestSettings::hiddenFolders()
{
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QSignalSpy changed(&settings, &SettingsProvider::changed);
    settings.addHiddenFolder("/home/ada/private");
    settings.addHiddenFolder("/home/ada/tax");
    const int stale = m_box->staleCount();
    settings.addHiddenFolder("/home/ada/private"); // already there: nothing written
    settings.removeHiddenFolder("/home/ada/nothing"); // not there: nothing written
    QCOMPARE(m_box->staleCount(), stale);
    QCOMPARE(changed.count(), 4); // notified all the same
    settings.removeHiddenFolder("/home/ada/private");
    QCOMPARE(settings.hiddenFolders(), QStringList {"/home/ada/tax"});
    QCOMPARE(m_box->get("hiddenFolders").toList(), QVariantList {"/home/ada/tax"});
}

void TestSettings::errorLog()
{
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QSignalSpy changed(&settings, &SettingsProvider::changed);
    settings.addError("boom", "host error", "host > Host.hostFileSystem");
    settings.addError("bang", "send clipboard error", "host > Host.sendClipboardData()");
    QCOMPARE(changed.count(), 0); // adding is silent
    QCOMPARE(settings.errors().size(), 2);
    QCOMPARE(settings.errorsForDisplay()[1].toMap().value("title").toString(), QStringLiteral("send clipboard error"));
    settings.clearErrors();
    QCOMPARE(changed.count(), 1);
    QVERIFY(settings.errors().isEmpty());
    QVERIFY(m_box->contains("errors")); // the key stays, holding an empty list
    QCOMPARE(m_box->get("errors").toList().size(), 0);
}

void TestSettings::errorLogKeepsNewest()
{
    // A peer's failing requests, thousands of them: the log keeps the newest records and the
    // box file stays small, since each record rewrites the whole log into it.
    const int many = SettingsProvider::kMaxErrors * 6;
    {
        SettingsProvider settings(m_box.get(), &m_platform);
        settings.init();
        for (int i = 0; i < many; ++i)
            settings.addError(
                QString::number(i), "create new folder error", "host > Host.hostFileSystem() > NEW_FOLDER_URL");
        QCOMPARE(settings.errors().size(), SettingsProvider::kMaxErrors);
        QCOMPARE(settings.errors().first().value("message").toString(),
            QString::number(many - SettingsProvider::kMaxErrors));
        QCOMPARE(settings.errors().last().value("message").toString(), QString::number(many - 1));
    }
    qint64 boxBytes = 0;
    for (const QFileInfo &file : QDir(m_dir.path()).entryInfoList(QDir::Files | QDir::Hidden))
        boxBytes += file.size();
    qInfo() << "box after" << many << "error records:" << boxBytes << "bytes";
    QVERIFY2(boxBytes < 4 * 1024 * 1024, QByteArray::number(boxBytes).constData());

    // A log stored longer by an older version is cut to the newest records when read.
    QVariantList stored;
    for (int i = 0; i < SettingsProvider::kMaxErrors + 10; ++i) {
        box::OrderedMap record;
        record.insert(QStringLiteral("message"), QString::number(i));
        stored << QVariant::fromValue(record);
    }
    m_box->put("errors", stored);
    m_box = reopen();
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QCOMPARE(settings.errors().size(), SettingsProvider::kMaxErrors);
    QCOMPARE(settings.errors().first().value("message").toString(), QStringLiteral("10"));
}

void TestSettings::survivesRestart()
{
    {
        SettingsProvider settings(m_box.get(), &m_platform);
        settings.init();
        settings.setAllowDeletion(true);
        settings.addHiddenFolder("/data/a");
        settings.addError("m", "t", "c");
        settings.setUseDefaultDeviceName(false);
        settings.setDeviceName("Renamed");
    }
    m_box = reopen();
    QVERIFY(m_box);
    SettingsProvider settings(m_box.get(), &m_platform);
    settings.init();
    QCOMPARE(settings.allowDeletion(), true);
    QCOMPARE(settings.hiddenFolders(), QStringList {"/data/a"});
    QCOMPARE(settings.errors().size(), 1);
    QCOMPARE(settings.errors()[0].value("message").toString(), QStringLiteral("m"));
    QCOMPARE(settings.deviceName(), QStringLiteral("Renamed"));
    settings.addError("m2", "t2", "c2"); // the list read back can be appended to
    QCOMPARE(m_box->get("errors").toList().size(), 2);
}

// A settings box that can no longer be written: every setter says so, and what the provider
// shows is what the next start reads.
void TestSettings::unstoredSettingStaysAsStored_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("what"); // as the toast and the error log name it
    QTest::newRow("deletion") << "deletion"
                              << "\"Allow Deletion of files\"";
    QTest::newRow("root access") << "root"
                                 << "\"Allow Root Storage Access\"";
    QTest::newRow("use default") << "useDefault"
                                 << "\"Use default\"";
    QTest::newRow("name") << "name"
                          << "the device name";
    QTest::newRow("hide a folder") << "hide"
                                   << "the hidden folders";
    QTest::newRow("unhide a folder") << "unhide"
                                     << "the hidden folders";
    QTest::newRow("visible nearby") << "visible"
                                    << "\"Visible to nearby devices\"";
    QTest::newRow("clear the error log") << "clear"
                                         << "the cleared error log";
}

void TestSettings::unstoredSettingStaysAsStored()
{
    QFETCH(QString, setting);
    QFETCH(QString, what);
    QVERIFY(m_box->put("hiddenFolders", QVariantList {"/home/ada/kept"}));
    box::OrderedMap earlier;
    earlier.insert(QStringLiteral("message"), QStringLiteral("an earlier failure"));
    QVERIFY(m_box->put("errors", QVariantList {QVariant::fromValue(earlier)}));
    m_platform.kind = OsKind::Linux;
    auto settings = std::make_unique<SettingsProvider>(m_box.get(), &m_platform);
    settings->init();
    deviceData.rootPath = "/home/ada";
    const auto shown = [&] {
        return QVariantList {settings->allowDeletion(), settings->allowRootAccess(), settings->useDefaultDeviceName(),
            settings->deviceName(), deviceData.name, settings->hiddenFolders(), settings->nearbyVisible()};
    };
    const QVariantList before = shown();

    FrozenFile frozen(box::Box::boxFilePath(m_dir.path(), SettingsProvider::kBoxName));
    if (!frozen.isFrozen()) QSKIP("making the box unwritable needs root and a file system with the immutable flag");
    QSignalSpy changed(settings.get(), &SettingsProvider::changed);
    bool stored = true;
    if (setting == "deletion")
        stored = settings->setAllowDeletion(true);
    else if (setting == "root")
        stored = settings->setAllowRootAccess(true);
    else if (setting == "useDefault")
        stored = settings->setUseDefaultDeviceName(false);
    else if (setting == "name")
        stored = settings->setDeviceName("Ada's PC");
    else if (setting == "hide")
        stored = settings->addHiddenFolder("/home/ada/tax");
    else if (setting == "unhide")
        stored = settings->removeHiddenFolder("/home/ada/kept");
    else if (setting == "visible")
        stored = settings->setNearbyVisible(false);
    else
        settings->clearErrors();
    QVERIFY(setting == "clear" || !stored);
    QCOMPARE(shown(), before);
    QCOMPARE(deviceData.rootPath, QStringLiteral("/home/ada"));
    QCOMPARE(changed.count(), 1); // views that moved ahead of the store read it back
    const QString error = settings->lastStoreError();
    QVERIFY2(error.startsWith("Could not save " + what + ": ") && error.contains("Operation not permitted"),
        qPrintable(error));
    // The record of the failure joins the log in memory, which is where it is told.
    QCOMPARE(settings->errors().size(), 2);
    QCOMPARE(settings->errors()[0].value("message").toString(), QStringLiteral("an earlier failure"));
    QCOMPARE(settings->errors()[1].value("title").toString(), "cannot save " + what);
    QCOMPARE(settings->errors()[1].value("clue").toString(), QStringLiteral("settings > SettingsProvider.store()"));

    frozen.thaw();
    settings.reset();
    m_box = reopen();
    QVERIFY(m_box);
    settings = std::make_unique<SettingsProvider>(m_box.get(), &m_platform);
    settings->init();
    QCOMPARE(shown(), before);
    QCOMPARE(settings->errors().size(), 1);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
