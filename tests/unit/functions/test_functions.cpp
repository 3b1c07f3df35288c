#include "core/functions.h"
#include "core/global.h"
#include "core/limits.h"
#include "core/peer/confined_path.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace vantrel;

class TestFunctions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ipToInt_data();
    void ipToInt();
    void intToIPRoundTrip();
    void generateRandomCode();
    void listFiles();
    void openConfined_data();
    void openConfined();
    void getFileSize();
    void formatFileSize_data();
    void formatFileSize();
    void getFileType_data();
    void getFileType();
    void formatDateTime_data();
    void formatDateTime();
    void formatTime_data();
    void formatTime();
    void isSuitableFileName_data();
    void isSuitableFileName();
    void shownName_data();
    void shownName();
    void parseLimits_data();
    void parseLimits();
};

void TestFunctions::ipToInt_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("value");
    QTest::newRow("192.168.0.1") << "192.168.0.1" << true << 3232235521LL;
    QTest::newRow("192.168.1.5") << "192.168.1.5" << true << 3232235781LL;
    QTest::newRow("all ones is positive") << "255.255.255.255" << true << 4294967295LL;
    QTest::newRow("zero") << "0.0.0.0" << true << 0LL;
    QTest::newRow("missing pieces are zero bytes") << "10.1" << true << 167837696LL;
    QTest::newRow("only the low 8 bits of a piece") << "256.1.1.1" << true << 65793LL;
    QTest::newRow("fifth piece") << "1.2.3.4.5" << false << 0LL;
    QTest::newRow("not a number") << "192.168.x.1" << false << 0LL;
    QTest::newRow("empty piece") << "192..1.1" << false << 0LL;
    QTest::newRow("empty text") << "" << false << 0LL;
}

void TestFunctions::ipToInt()
{
    QFETCH(QString, address);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    QString error;
    const std::optional<quint32> result = vantrel::ipToInt(address, &error);
    QCOMPARE(result.has_value(), ok);
    if (ok)
        QCOMPARE(qint64(*result), value);
    else
        QVERIFY(!error.isEmpty());
}

void TestFunctions::intToIPRoundTrip()
{
    QCOMPARE(intToIP(3232235521LL), QStringLiteral("192.168.0.1"));
    QCOMPARE(intToIP(0), QStringLiteral("0.0.0.0"));
    QCOMPARE(intToIP(4294967295LL), QStringLiteral("255.255.255.255"));
    for (qint64 n : {1LL, 16777216LL, 2147483647LL, 2147483648LL, 3232235781LL, 4294967294LL})
        QCOMPARE(qint64(*vantrel::ipToInt(intToIP(n))), n);
}

void TestFunctions::generateRandomCode()
{
    bool sawLeadingZero = false;
    QSet<QString> seen;
    for (int i = 0; i < 3000; ++i) {
        const QString code = vantrel::generateRandomCode();
        QCOMPARE(code.size(), 4);
        for (QChar c : code)
            QVERIFY2(c >= u'0' && c <= u'8', qPrintable(code));
        sawLeadingZero |= code.startsWith(u'0');
        seen.insert(code);
    }
    QVERIFY(sawLeadingZero);
    QVERIFY(seen.size() > 1000);
}

void TestFunctions::listFiles()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(QDir(root).mkpath("empty"));
    QVERIFY(QDir(root).mkpath("full/sub"));
    QFile f(root + "/full/a.txt");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    FolderListing full = vantrel::listFiles(root + "/full");
    QCOMPARE(full.kind, FolderListing::Entries);
    full.paths.sort();
    QCOMPARE(full.paths, QStringList({root + "/full/a.txt", root + "/full/sub"}));

    FolderListing empty = vantrel::listFiles(root + "/empty");
    QCOMPARE(empty.kind, FolderListing::Entries);
    QVERIFY(empty.paths.isEmpty());

    QCOMPARE(vantrel::listFiles(root + "/full/a.txt").kind, FolderListing::Missing);
    QCOMPARE(vantrel::listFiles(root + "/nothing").kind, FolderListing::Missing);

    if (geteuid() != 0) { // root reads any folder
        QVERIFY(QFile::setPermissions(root + "/empty", QFileDevice::WriteOwner));
        QCOMPARE(vantrel::listFiles(root + "/empty").kind, FolderListing::Unreadable);
        QFile::setPermissions(
            root + "/empty", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// Where opening a path below a root leads, for each kind of link a root may hold: inside, out,
// nowhere, round, into the app's own folder. The root is <tmp>/root; <tmp>/outside and
// <tmp>/root-sibling hold what must never be reached.
void TestFunctions::openConfined_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("real"); // below the root, when opened
    const int opened = ConfinedFile::Opened, missing = ConfinedFile::Missing, refused = ConfinedFile::Refused;
    QTest::newRow("plain") << "Inside/a.txt" << opened << "Inside/a.txt";
    QTest::newRow("the root") << "" << opened << "";
    QTest::newRow("empty and dot pieces") << "./Inside//a.txt" << opened << "Inside/a.txt";
    QTest::newRow("relative link in") << "in/a.txt" << opened << "Inside/a.txt";
    QTest::newRow("absolute link in") << "inAbs/a.txt" << opened << "Inside/a.txt";
    QTest::newRow("link to a file in") << "infile" << opened << "Inside/a.txt";
    QTest::newRow("link up and back in") << "upAndIn" << opened << "Inside/a.txt";
    QTest::newRow("link to a link in") << "chain/a.txt" << opened << "Inside/a.txt";
    QTest::newRow("missing file") << "Inside/none.txt" << missing << "";
    QTest::newRow("missing folder") << "none/x" << missing << "";
    QTest::newRow("below a file") << "Inside/a.txt/x" << missing << "";
    QTest::newRow("missing behind a link in") << "in/none" << missing << "";
    QTest::newRow("absolute link out") << "out/secret.txt" << refused << "";
    QTest::newRow("the link out itself") << "out" << refused << "";
    QTest::newRow("relative link out") << "outRel/secret.txt" << refused << "";
    QTest::newRow("link to a file out") << "outfile" << refused << "";
    QTest::newRow("link in then out") << "escape" << refused << "";
    QTest::newRow("sibling with the root's name") << "sibling/secret.txt" << refused << "";
    QTest::newRow("absolute link to the sibling") << "siblingAbs/secret.txt" << refused << "";
    QTest::newRow("dangling") << "dangling" << refused << "";
    QTest::newRow("below a dangling link") << "dangling/x" << refused << "";
    QTest::newRow("loop") << "loop/x" << refused << "";
    QTest::newRow("dot dot") << "../outside/secret.txt" << refused << "";
    QTest::newRow("the app's own folder") << ".app/key" << refused << "";
    QTest::newRow("link to the app's own folder") << "shortcut/key" << refused << "";
}

void TestFunctions::openConfined()
{
    QFETCH(QString, path);
    QFETCH(int, outcome);
    QFETCH(QString, real);
    QTemporaryDir dir;
    const QString top = QFileInfo(dir.path()).canonicalFilePath();
    const QString root = top + "/root";
    for (const QString &file :
        {root + "/Inside/a.txt", top + "/outside/secret.txt", top + "/root-sibling/secret.txt", root + "/.app/key"}) {
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const std::pair<const char *, QString> links[] = {
        {"in", "Inside"},
        {"inAbs", root + "/Inside"},
        {"infile", "Inside/a.txt"},
        {"upAndIn", "Inside/../Inside/./a.txt"},
        {"chain", "in"},
        {"out", top + "/outside"},
        {"outRel", "../outside"},
        {"outfile", top + "/outside/secret.txt"},
        {"escape", "Inside/../../outside"},
        {"sibling", "../root-sibling"},
        {"siblingAbs", root + "-sibling"},
        {"dangling", "gone"},
        {"loop", "loop"},
        {"shortcut", ".app"},
    };
    for (const auto &[name, target] : links)
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root + "/" + name).constData()), 0);
    deviceData.rootPath = root;
    deviceData.privateFolder = root + "/.app";
    for (const bool pieceByPiece : {false, true}) {
        setPieceByPieceResolution(pieceByPiece);
        const ConfinedFile file = vantrel::openConfined(path, O_RDONLY);
        QVERIFY2(file.outcome == outcome, pieceByPiece ? "piece by piece" : "beneath");
        QCOMPARE(file.fd.isValid(), outcome == ConfinedFile::Opened);
        if (file.fd.isValid()) QCOMPARE(file.realPath, real.isEmpty() ? root : root + "/" + real);
    }
    setPieceByPieceResolution(false);
    deviceData = DeviceData();
}

void TestFunctions::getFileSize()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(QDir(root).mkpath("empty"));
    QVERIFY(QDir(root).mkpath("mixed/one"));
    QVERIFY(QDir(root).mkpath("mixed/two"));
    for (const QString &name : {QStringLiteral("mixed/x.bin"), QStringLiteral("size.bin")}) {
        QFile f(root + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1048576, 'x'));
    }
    QCOMPARE(vantrel::getFileSize(root + "/size.bin"), QStringLiteral("1048576"));
    QCOMPARE(vantrel::getFileSize(root + "/empty"), QStringLiteral("Files: 0\nFolders: 1"));
    QCOMPARE(vantrel::getFileSize(root + "/mixed"), QStringLiteral("Files: 1\nFolders: 3"));
    QCOMPARE(vantrel::getFileSize(root + "/missing"), QStringLiteral("0"));
}

void TestFunctions::formatFileSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0LL << "0B";
    QTest::newRow("1023") << 1023LL << "1023B";
    QTest::newRow("1536") << 1536LL << "1.50KB";
    QTest::newRow("1048576") << 1048576LL << "1.00MB";
    QTest::newRow("1073741824") << 1073741824LL << "1.00GB";
    QTest::newRow("5 TiB stays in GB") << 5497558138880LL << "5120.00GB";
}

void TestFunctions::formatFileSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(vantrel::formatFileSize(bytes), text);
}

void TestFunctions::getFileType_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("type");
    QTest::newRow("upper case") << "MP4"
                                << "video";
    QTest::newRow("3gp") << "3gp"
                         << "video";
    QTest::newRow("jfif") << "jfif"
                          << "image";
    QTest::newRow("opus") << "opus"
                          << "audio";
    QTest::newRow("json") << "json"
                          << "document";
    QTest::newRow("tar") << "tar"
                         << "other";
    QTest::newRow("a whole name without dot") << "README"
                                              << "other";
    QTest::newRow("a whole name that is a listed word") << "pdf"
                                                        << "document";
}

void TestFunctions::getFileType()
{
    QFETCH(QString, ext);
    QFETCH(QString, type);
    QCOMPARE(vantrel::getFileType(ext), type);
}

void TestFunctions::formatDateTime_data()
{
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<QString>("text");
    QTest::newRow("90 s") << 90LL << "just now";
    QTest::newRow("future") << -600LL << "just now";
    QTest::newRow("2 min") << 120LL << "2 minutes ago";
    QTest::newRow("59 min") << 59 * 60LL << "59 minutes ago";
    QTest::newRow("61 min") << 61 * 60LL << "1 hours ago";
    QTest::newRow("23 h") << 23 * 3600LL << "23 hours ago";
    QTest::newRow("1 day") << 86400LL << "1 days ago";
    QTest::newRow("3 days 5 h") << 3 * 86400LL + 5 * 3600 << "3 days ago";
}

void TestFunctions::formatDateTime()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(QString, text);
    const QDateTime now(QDate(2026, 3, 20), QTime(15, 0));
    QCOMPARE(vantrel::formatDateTime(now.addSecs(-secondsAgo), now), text);
    // beyond three days: month-day and the time of day
    QCOMPARE(vantrel::formatDateTime(QDateTime(QDate(2026, 3, 7), QTime(9, 5)), now), QStringLiteral("3-7 9:05 am"));
}

void TestFunctions::formatTime_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("00:07") << QTime(0, 7) << "12:07 am";
    QTest::newRow("12:00") << QTime(12, 0) << "12:00 pm";
    QTest::newRow("12:30") << QTime(12, 30) << "12:30 pm";
    QTest::newRow("23:59") << QTime(23, 59) << "11:59 pm";
    QTest::newRow("09:05") << QTime(9, 5) << "9:05 am";
}

void TestFunctions::formatTime()
{
    QFETCH(QTime, time);
    QFETCH(QString, text);
    QCOMPARE(vantrel::_formatTime(QDateTime(QDate(2026, 1, 1), time)), text);
}

void TestFunctions::isSuitableFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("suitable");
    QTest::newRow("plain") << "Holiday photos" << true;
    QTest::newRow("backslash passes") << "a\\b" << true;
    QTest::newRow("empty passes") << "" << true;
    for (const char *c : {"<", ">", ":", "\"", "/", "|", "?", "*"})
        QTest::newRow(c) << QStringLiteral("name%1x").arg(QLatin1String(c)) << false;
}

void TestFunctions::isSuitableFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, suitable);
    QCOMPARE(vantrel::isSuitableFileName(name), suitable);
}

// A peer's text shown as a name: every character that could reorder or hide the text around
// it, and every control character, as an escape; all else, any script, as it is.
void TestFunctions::shownName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("Desk B") << QStringLiteral("Desk B");
    QTest::newRow("other scripts and emoji") << QStringLiteral("ملف Ünï 文件 😀") << QStringLiteral("ملف Ünï 文件 😀");
    QTest::newRow("reads backwards") << QStringLiteral("Trusted\u202etxt.exe\u202c PC")
                                     << QStringLiteral("Trusted\\u202etxt.exe\\u202c PC");
    QTest::newRow("zero-width and marks") << QStringLiteral("a\u200bb\u200cc\u200dd\u200ee\u200ff")
                                          << QStringLiteral("a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff");
    QTest::newRow("embeddings and overrides") << QStringLiteral("\u202a\u202b\u202d|")
                                              << QStringLiteral("\\u202a\\u202b\\u202d|");
    QTest::newRow("isolates") << QStringLiteral("\u2066x\u2067y\u2068z\u2069") << QStringLiteral("\\u2066x\\u2067y\\u2068z\\u2069");
    QTest::newRow("byte order mark") << QStringLiteral("\ufeffname") << QStringLiteral("\\ufeffname");
    QTest::newRow("Arabic letter mark") << QStringLiteral("\u061cabc") << QStringLiteral("\\u061cabc");
    QTest::newRow("controls") << QStringLiteral("a\nb\x1b[2Jc\x7f\u0085") << QStringLiteral("a\\x0ab\\x1b[2Jc\\x7f\\x85");
    // Their neighbours in the table are kept.
    QTest::newRow("neighbours kept") << QStringLiteral("\u200a\u2010\u2029\u2070\u061b\ufefe")
                                     << QStringLiteral("\u200a\u2010\u2029\u2070\u061b\ufefe");
}

void TestFunctions::shownName()
{
    QFETCH(QString, text);
    QTEST(vantrel::shownName(text), "shown");
}

// The terminal peer's test switch: each key lands in its own limit, the rest keep the product's
// numbers, and anything it cannot read is refused, naming the pair.
void TestFunctions::parseLimits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // a part of the refusal; empty when taken
    QTest::addColumn<qint64>("requestMs");
    QTest::addColumn<qint64>("firstPauseMs");
    QTest::addColumn<qint64>("walkFolders");
    QTest::addColumn<qint64>("headMs");

    QTest::newRow("empty: the defaults") << "" << "" << qint64(15000) << qint64(30000) << qint64(10000) << qint64(30000);
    QTest::newRow("each unit") << "request=1500ms, firstPause=2s,walkTime=1min,window=1h" << ""
                               << qint64(1500) << qint64(2000) << qint64(10000) << qint64(30000);
    QTest::newRow("a count, a server time-out") << "walkFolders=40,head=2s" << "" << qint64(15000) << qint64(30000)
                                                << qint64(40) << qint64(2000);
    QTest::newRow("the last of a key wins") << "request=1s,request=3s" << "" << qint64(3000) << qint64(30000)
                                            << qint64(10000) << qint64(30000);
    QTest::newRow("unknown key") << "request=1s,requests=2s" << "unknown limit \"requests\"" << qint64(0) << qint64(0)
                                 << qint64(0) << qint64(0);
    QTest::newRow("time without a unit") << "request=1000" << "the limit request takes a positive time" << qint64(0)
                                         << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("zero time") << "head=0s" << "not \"0s\"" << qint64(0) << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("negative time") << "head=-1s" << "not \"-1s\"" << qint64(0) << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("past a day") << "head=25h" << "not \"25h\"" << qint64(0) << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("count with a unit") << "walkFolders=40s" << "takes a positive whole number" << qint64(0) << qint64(0)
                                       << qint64(0) << qint64(0);
    QTest::newRow("no value") << "request" << "not \"\"" << qint64(0) << qint64(0) << qint64(0) << qint64(0);
}

void TestFunctions::parseLimits()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QString why;
    const std::optional<Limits> limits = vantrel::parseLimits(text, &why);
    QCOMPARE(bool(limits), error.isEmpty());
    if (!limits) {
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    QTEST(qint64(limits->requests.request.count()), "requestMs");
    QTEST(qint64(limits->pairing.firstPause.count()), "firstPauseMs");
    QTEST(qint64(limits->folderWalks.maxFolders), "walkFolders");
    QTEST(qint64(limits->server.head.count()), "headMs");
    QCOMPARE(limits->requests.connect.count(), Limits().requests.connect.count()); // untouched
}

QTEST_GUILESS_MAIN(TestFunctions)
#include "test_functions.moc"
