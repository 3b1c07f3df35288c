#include "box/box.h"
#include "box/frame.h"
#include "box/value_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <zlib.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using namespace vantrel::box;

namespace {

const QString kName = QStringLiteral("com.zephyrin.vantrel");
// Exit code of the child that found the box locked.
constexpr int kChildSawLock = 3;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray le32(quint32 v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    return QByteArray(bytes, 4);
}

// A frame around `body` (key type, key, value) with a correct length and zlib checksum,
// built without the codec under test.
QByteArray wrap(const QByteArray &body)
{
    QByteArray frame = le32(quint32(body.size() + 8)) + body;
    return frame + le32(quint32(crc32(0, reinterpret_cast<const Bytef *>(frame.constData()), uInt(frame.size()))));
}

QByteArray frame(const QString &key, const QVariant &value)
{
    QByteArray out;
    if (!encodeFrame(FrameKey::string(key), &value, &out)) qFatal("cannot encode a test frame");
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
}

QByteArray typeName(const QVariant &v)
{
    return QByteArray(v.typeName());
}

} // namespace

class TestBox : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void exampleFrames_data();
    void exampleFrames();
    void valueRoundTrip_data();
    void valueRoundTrip();
    void rejectsWhatItCannotStore();
    void deletionFrameRemovesKey();
    void laterFramesSupersedeEarlierOnes();

    void recovery_data();
    void recovery();
    void intactButUnknownFrameFailsOpen_data();
    void intactButUnknownFrameFailsOpen();
#ifdef Q_OS_UNIX
    void failedWriteIsUndone();
#endif

    void compactionThreshold_data();
    void compactionThreshold();
    void compactionKeepsLatestFramesInFileOrder();
    void failedCompactionKeepsOldFile();
    void loneCompactionFileIsRestored();
    void staleCompactionFileIsDeleted();

    void filePaths();
    void secondOpenInThisProcessFails();
    void secondOpenInAnotherProcessFails();

private:
    std::unique_ptr<Box> openBox()
    {
        QString error;
        auto box = Box::open(m_dir->path(), kName, &error);
        if (!box) qWarning("open failed: %s", qPrintable(error));
        return box;
    }
    QString boxPath() const
    {
        return Box::boxFilePath(m_dir->path(), kName);
    }
    QString compactionPath() const
    {
        return Box::compactionFilePath(m_dir->path(), kName);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestBox::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBox::exampleFrames_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("allowDeletion = true")
        << "allowDeletion" << QVariant(true) << hex("19000000010d616c6c6f7744656c6574696f6e0301700e87dc");
    QTest::newRow("deviceName = abc") << "deviceName" << QVariant(QStringLiteral("abc"))
                                      << hex("1c000000010a6465766963654e616d6504030000006162635e32024a");
}

void TestBox::exampleFrames()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, bytes);
    {
        auto box = openBox();
        QVERIFY(box);
        QVERIFY(box->put(key, value));
        QCOMPARE(readFile(boxPath()), bytes);
    }
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(box->get(key), value);
}

void TestBox::valueRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("tagged");
    QTest::addColumn<QVariant>("readBack");

    OrderedMap record;
    record.insert(QStringLiteral("message"), QStringLiteral("m"));
    record.insert(QStringLiteral("title"), QStringLiteral("t"));
    record.insert(QStringLiteral("clue"), QStringLiteral("c"));
    OrderedMap sorted;
    sorted.insert(QStringLiteral("a"), false);
    sorted.insert(QStringLiteral("b"), QVariant::fromValue<qint64>(1));

    QTest::newRow("0 nothing") << QVariant() << hex("00") << QVariant();
    QTest::newRow("1 int") << QVariant(5) << hex("01 0000000000001440") << QVariant::fromValue<qint64>(5);
    QTest::newRow("1 negative qlonglong")
        << QVariant::fromValue<qlonglong>(-3) << hex("01 00000000000008c0") << QVariant::fromValue<qint64>(-3);
    QTest::newRow("1 uint") << QVariant(7u) << hex("01 0000000000001c40") << QVariant::fromValue<qint64>(7);
    QTest::newRow("2 real") << QVariant(1.5) << hex("02 000000000000f83f") << QVariant(1.5);
    QTest::newRow("3 true") << QVariant(true) << hex("03 01") << QVariant(true);
    QTest::newRow("3 false") << QVariant(false) << hex("03 00") << QVariant(false);
    QTest::newRow("4 string utf-8") << QVariant(QStringLiteral("\u00e9")) << hex("04 02000000 c3a9")
                                    << QVariant(QStringLiteral("\u00e9"));
    QTest::newRow("4 empty string") << QVariant(QString()) << hex("04 00000000") << QVariant(QString());
    QTest::newRow("5 bytes") << QVariant(QByteArray("\x00\xff", 2)) << hex("05 02000000 00ff")
                             << QVariant(QByteArray("\x00\xff", 2));
    QTest::newRow("6 int list") << QVariant::fromValue(QList<int> {1, -2})
                                << hex("06 02000000 000000000000f03f 00000000000000c0")
                                << QVariant::fromValue(QList<qint64> {1, -2});
    QTest::newRow("6 empty qint64 list") << QVariant::fromValue(QList<qint64> {}) << hex("06 00000000")
                                         << QVariant::fromValue(QList<qint64> {});
    QTest::newRow("7 real list") << QVariant::fromValue(QList<double> {0.5}) << hex("07 01000000 000000000000e03f")
                                 << QVariant::fromValue(QList<double> {0.5});
    QTest::newRow("8 bool list") << QVariant::fromValue(QList<bool> {true, false}) << hex("08 02000000 0100")
                                 << QVariant::fromValue(QList<bool> {true, false});
    QTest::newRow("9 string list") << QVariant(QStringList {"a", ""}) << hex("09 02000000 01000000 61 00000000")
                                   << QVariant(QStringList {"a", ""});
    QTest::newRow("10 untyped list") << QVariant(QVariantList {QStringLiteral("x"), true, QVariant()})
                                     << hex("0a 03000000 04 01000000 78 0301 00")
                                     << QVariant(QVariantList {QStringLiteral("x"), true, QVariant()});
    QTest::newRow("10 nested list") << QVariant(QVariantList {QVariantList {QStringList {"q"}}})
                                    << hex("0a 01000000 0a 01000000 09 01000000 01000000 71")
                                    << QVariant(QVariantList {QVariantList {QStringList {"q"}}});
    QTest::newRow("11 ordered map keeps entry order")
        << QVariant::fromValue(record)
        << hex("0b 03000000 04 07000000 6d657373616765 04 01000000 6d 04 05000000 7469746c65 04 01000000 74"
               " 04 04000000 636c7565 04 01000000 63")
        << QVariant::fromValue(record);
    QTest::newRow("11 variant map in key order")
        << QVariant(QVariantMap {{"b", 1}, {"a", false}})
        << hex("0b 02000000 04 01000000 61 03 00 04 01000000 62 01 000000000000f03f") << QVariant::fromValue(sorted);
}

void TestBox::valueRoundTrip()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, tagged);
    QFETCH(QVariant, readBack);
    {
        auto box = openBox();
        QVERIFY(box);
        QVERIFY(box->put(QStringLiteral("v"), value));
        QCOMPARE(box->get("v"), readBack);
        QCOMPARE(typeName(box->get("v")), typeName(readBack));
        // Frame = 4 length + key type + 1 + "v" + value + 4 checksum.
        const QByteArray file = readFile(boxPath());
        QCOMPARE(file.mid(7, file.size() - 11), tagged);
    }
    auto box = openBox();
    QVERIFY(box);
    QVERIFY(box->contains("v"));
    QCOMPARE(box->get("v"), readBack);
    QCOMPARE(typeName(box->get("v")), typeName(readBack));
}

void TestBox::rejectsWhatItCannotStore()
{
    auto box = openBox();
    QVERIFY(box);
    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot put"));
    QString error;
    QVERIFY(!box->put("date", QDate(2024, 1, 1), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!box->put("list", QVariantList {1, QDate(2024, 1, 1)}, &error));
    QVERIFY(!box->put(QString(256, u'k'), true, &error));
    QVERIFY(!box->contains("date"));
    QVERIFY(!box->contains("list"));
    QCOMPARE(readFile(boxPath()), QByteArray());
    QVERIFY(box->put(QString(255, u'k'), true));
    QCOMPARE(readFile(boxPath()).size(), 4 + 1 + 1 + 255 + 2 + 4);
}

void TestBox::deletionFrameRemovesKey()
{
    {
        auto box = openBox();
        QVERIFY(box);
        QVERIFY(box->remove("a")); // absent: nothing to write
        QCOMPARE(readFile(boxPath()), QByteArray());
        QVERIFY(box->put("a", QStringLiteral("x")));
        QVERIFY(box->put("b", true));
        QVERIFY(box->remove("a"));
        QVERIFY(!box->contains("a"));
        QCOMPARE(box->get("a"), QVariant());
        QCOMPARE(box->staleCount(), 1);
        QCOMPARE(readFile(boxPath()), frame("a", QStringLiteral("x")) + frame("b", true) + wrap(hex("01 01 61")));
    }
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(box->keys(), QStringList {"b"});
    QCOMPARE(box->staleCount(), 1);
}

void TestBox::laterFramesSupersedeEarlierOnes()
{
    writeFile(boxPath(), frame("x", 1) + frame("x", 2) + frame("y", true) + frame("x", 3));
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(box->get("x"), QVariant::fromValue<qint64>(3));
    QCOMPARE(box->staleCount(), 2);
    QCOMPARE(box->keys(), (QStringList {"y", "x"}));
}

void TestBox::recovery_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QStringList>("keys");

    const QByteArray a = frame("allowDeletion", true);
    const QByteArray b = frame("deviceName", QStringLiteral("abc"));
    const QByteArray c = frame("hiddenFolders", QVariantList {QStringLiteral("/a"), QStringLiteral("/b")});
    const QStringList ab {"allowDeletion", "deviceName"};
    const auto flipped = [](QByteArray f, int at) {
        f[at] = char(f[at] ^ 0x01);
        return f;
    };
    const auto withLength = [](QByteArray f, quint32 length) { return le32(length) + f.mid(4); };

    QTest::newRow("intact") << a + b + c << int((a + b + c).size()) << (ab + QStringList {"hiddenFolders"});
    QTest::newRow("empty file") << QByteArray() << 0 << QStringList();
    QTest::newRow("torn in length field") << a + b + c.left(2) << int((a + b).size()) << ab;
    QTest::newRow("torn after length field") << a + b + c.left(4) << int((a + b).size()) << ab;
    QTest::newRow("torn in value") << a + b + c.left(c.size() / 2) << int((a + b).size()) << ab;
    QTest::newRow("torn in checksum") << a + b + c.chopped(1) << int((a + b).size()) << ab;
    QTest::newRow("zero-filled tail") << a + b + QByteArray(64, '\0') << int((a + b).size()) << ab;
    QTest::newRow("length below minimum") << a + le32(7) + b << int(a.size()) << QStringList {"allowDeletion"};
    QTest::newRow("length past end") << a + withLength(b, 0xffff) << int(a.size()) << QStringList {"allowDeletion"};
    QTest::newRow("length one too long") << a + withLength(b, b.size() + 1) + c << int(a.size())
                                         << QStringList {"allowDeletion"};
    QTest::newRow("bad checksum hides intact frames behind it")
        << a + flipped(b, 10) + c << int(a.size()) << QStringList {"allowDeletion"};
    QTest::newRow("bad checksum field") << a + flipped(b, b.size() - 1) + c << int(a.size())
                                        << QStringList {"allowDeletion"};
    QTest::newRow("bad first frame") << flipped(a, 6) + b << 0 << QStringList();
}

void TestBox::recovery()
{
    QFETCH(QByteArray, file);
    QFETCH(int, kept);
    QFETCH(QStringList, keys);
    writeFile(boxPath(), file);
    if (kept < file.size()) QTest::ignoreMessage(QtDebugMsg, QRegularExpression("repairing corrupted box"));

    const QByteArray added = frame("allowRootAccess", true);
    {
        auto box = openBox();
        QVERIFY(box);
        QCOMPARE(box->keys(), keys);
        QCOMPARE(box->staleCount(), 0);
        QCOMPARE(readFile(boxPath()), file.left(kept));
        QVERIFY(box->put("allowRootAccess", true));
        QCOMPARE(readFile(boxPath()), file.left(kept) + added);
    }
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(box->keys(), keys + QStringList {"allowRootAccess"});
}

void TestBox::intactButUnknownFrameFailsOpen_data()
{
    QTest::addColumn<QByteArray>("body");
    QByteArray deep = hex("01 01 61");
    for (int i = 0; i <= kMaxValueNesting; ++i)
        deep += hex("0a 01000000");
    deep += hex("00");

    QTest::newRow("unknown key type") << hex("02 01 61 03 01");
    QTest::newRow("unknown tag") << hex("01 01 61 0c");
    QTest::newRow("no key type") << QByteArray();
    QTest::newRow("string key past end") << hex("01 05 61");
    QTest::newRow("integer key too short") << hex("00 01 02");
    QTest::newRow("string past end") << hex("01 01 61 04 10000000 6162");
    QTest::newRow("list count past end") << hex("01 01 61 0a ffffffff 00");
    QTest::newRow("map count past end") << hex("01 01 61 0b 02000000 0000");
    QTest::newRow("element past end") << hex("01 01 61 0a 02000000 04 05000000 61");
    QTest::newRow("integer list past end") << hex("01 01 61 06 02000000 0000000000000000");
    QTest::newRow("bytes after the value") << hex("01 01 61 03 01 00");
    QTest::newRow("nested too deep") << deep;
}

void TestBox::intactButUnknownFrameFailsOpen()
{
    QFETCH(QByteArray, body);
    const QByteArray file = frame("allowDeletion", true) + wrap(body) + frame("deviceName", QStringLiteral("abc"));
    writeFile(boxPath(), file);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot open box"));
    QString error;
    OpenFailure failure = OpenFailure::None;
    QVERIFY(!Box::open(m_dir->path(), kName, &error, &failure));
    QCOMPARE(failure, OpenFailure::Corrupt);
    QVERIFY(error.contains(QString::number(frame("allowDeletion", true).size()))); // names the offset
    QCOMPARE(readFile(boxPath()), file);
    QVERIFY(!QFile::exists(Box::lockFilePath(m_dir->path(), kName)));
}

#ifdef Q_OS_UNIX
// A full disk, staged with a file-size limit: the write stops part-way.
void TestBox::failedWriteIsUndone()
{
    auto box = openBox();
    QVERIFY(box);
    QVERIFY(box->put("deviceName", QStringLiteral("before")));
    const QByteArray before = readFile(boxPath());

    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    limit.rlim_cur = rlim_t(before.size() + 10);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot put deviceName"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot put hiddenFolders"));
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    QString error;
    const bool replaced = box->put("deviceName", QString(1000, u'x'), &error);
    const bool added = box->put("hiddenFolders", QVariantList {QString(1000, u'y')});
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!replaced);
    QVERIFY(!added);
    QVERIFY(!error.isEmpty());
    QCOMPARE(readFile(boxPath()), before);
    QCOMPARE(box->get("deviceName"), QVariant(QStringLiteral("before")));
    QVERIFY(!box->contains("hiddenFolders"));
    QCOMPARE(box->staleCount(), 0);

    QVERIFY(box->put("deviceName", QStringLiteral("after")));
    QCOMPARE(readFile(boxPath()), before + frame("deviceName", QStringLiteral("after")));
}
#endif

void TestBox::compactionThreshold_data()
{
    QTest::addColumn<int>("live");
    QTest::addColumn<int>("stalePuts");
    QTest::addColumn<bool>("compacts");
    QTest::newRow("60 stale of 3 keys") << 3 << 60 << false;
    QTest::newRow("61 stale of 3 keys") << 3 << 61 << true;
    QTest::newRow("61 stale of 406 keys: ratio above") << 406 << 61 << true;
    QTest::newRow("61 stale of 407 keys: ratio below") << 407 << 61 << false;
    QTest::newRow("62 stale of 407 keys") << 407 << 62 << true;
}

void TestBox::compactionThreshold()
{
    QFETCH(int, live);
    QFETCH(int, stalePuts);
    QFETCH(bool, compacts);
    auto box = openBox();
    QVERIFY(box);
    QByteArray written;
    for (int i = 0; i < live; ++i) {
        QVERIFY(box->put(QStringLiteral("k%1").arg(i), i));
        written += frame(QStringLiteral("k%1").arg(i), i);
    }
    for (int j = 0; j < stalePuts; ++j) {
        QVERIFY(box->put("k0", j));
        written += frame("k0", j);
    }
    const QByteArray file = readFile(boxPath());
    if (!compacts) {
        QCOMPARE(box->staleCount(), stalePuts);
        QCOMPARE(file, written);
        return;
    }
    QCOMPARE(box->staleCount(), 0);
    QByteArray expected;
    for (int i = 1; i < live; ++i)
        expected += frame(QStringLiteral("k%1").arg(i), i);
    expected += frame("k0", stalePuts - 1);
    QCOMPARE(file, expected);
    QCOMPARE(box->keys().size(), live);
    QVERIFY(!QFile::exists(compactionPath()));
}

void TestBox::compactionKeepsLatestFramesInFileOrder()
{
    QByteArray integerKey;
    const QVariant seven(QStringLiteral("seven"));
    QVERIFY(encodeFrame(FrameKey::integer(7), &seven, &integerKey));
    // The deletion and the frame it supersedes count as one stale frame found while opening.
    writeFile(boxPath(), integerKey + frame("a", 0) + frame("gone", true) + wrap(hex("01 04 676f6e65")));
    {
        auto box = openBox();
        QVERIFY(box);
        QCOMPARE(box->staleCount(), 1);
        QVERIFY(box->put("b", 0));
        QVERIFY(box->put("c", 0));
        for (int i = 1; i <= 58; ++i)
            QVERIFY(box->put("b", i));
        QVERIFY(box->put("c", 1));
        QCOMPARE(box->staleCount(), 60);
        QVERIFY(box->put("a", 1));
        QCOMPARE(box->staleCount(), 0);
        const QByteArray compacted = integerKey + frame("b", 58) + frame("c", 1) + frame("a", 1);
        QCOMPARE(readFile(boxPath()), compacted);

        // Offsets were recomputed: the next frame goes right behind the compacted ones.
        QVERIFY(box->put("b", QStringLiteral("last")));
        QCOMPARE(readFile(boxPath()), compacted + frame("b", QStringLiteral("last")));
        QCOMPARE(box->staleCount(), 1);
    }
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(box->keys(), (QStringList {"c", "a", "b"}));
    QCOMPARE(box->get("b"), QVariant(QStringLiteral("last")));
    QCOMPARE(box->staleCount(), 1);
}

void TestBox::failedCompactionKeepsOldFile()
{
    auto box = openBox();
    QVERIFY(box);
    QVERIFY(QDir().mkdir(compactionPath())); // the compaction file cannot be created
    QByteArray written;
    for (int i = 0; i <= 61; ++i) {
        if (i == 61) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("compaction failed"));
        QVERIFY(box->put("x", i));
        written += frame("x", i);
    }
    QCOMPARE(box->staleCount(), 61);
    QCOMPARE(readFile(boxPath()), written);
    QCOMPARE(box->get("x"), QVariant::fromValue<qint64>(61));

    QVERIFY(QDir().rmdir(compactionPath()));
    QVERIFY(box->put("x", 62));
    QCOMPARE(box->staleCount(), 0);
    QCOMPARE(readFile(boxPath()), frame("x", 62));
}

void TestBox::loneCompactionFileIsRestored()
{
    const QByteArray frames = frame("allowDeletion", true) + frame("deviceName", QStringLiteral("abc"));
    writeFile(compactionPath(), frames);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("restoring compacted file"));
    auto box = openBox();
    QVERIFY(box);
    QVERIFY(!QFile::exists(compactionPath()));
    QCOMPARE(readFile(boxPath()), frames);
    QCOMPARE(box->get("deviceName"), QVariant(QStringLiteral("abc")));
}

void TestBox::staleCompactionFileIsDeleted()
{
    const QByteArray frames = frame("allowDeletion", true);
    writeFile(boxPath(), frames);
    writeFile(compactionPath(), frame("deviceName", QStringLiteral("half-copied")).left(9));
    auto box = openBox();
    QVERIFY(box);
    QVERIFY(!QFile::exists(compactionPath()));
    QCOMPARE(readFile(boxPath()), frames);
    QCOMPARE(box->keys(), QStringList {"allowDeletion"});
}

void TestBox::filePaths()
{
    QCOMPARE(Box::boxFilePath("/x/y/", "Com.Zephyrin.Vantrel"), QStringLiteral("/x/y/com.zephyrin.vantrel.vbox"));
    QCOMPARE(Box::compactionFilePath("/x/y", "B"), QStringLiteral("/x/y/b.vboxc"));
    QCOMPARE(Box::lockFilePath("/x/y", "B"), QStringLiteral("/x/y/b.lock"));

    const QString folder = m_dir->path() + "/docs/nested/";
    auto box = Box::open(folder, kName);
    QVERIFY(box);
    QCOMPARE(box->path(), m_dir->path() + "/docs/nested/com.zephyrin.vantrel.vbox");
    QVERIFY(QFile::exists(box->path()));
    QVERIFY(QFile::exists(Box::lockFilePath(folder, kName)));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot open box"));
    OpenFailure failure = OpenFailure::None;
    QVERIFY(!Box::open(QString(), kName, nullptr, &failure));
    QCOMPARE(failure, OpenFailure::Io);
}

void TestBox::secondOpenInThisProcessFails()
{
    const QString lockPath = Box::lockFilePath(m_dir->path(), kName);
    auto first = openBox();
    QVERIFY(first);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot open box"));
    QString error;
    OpenFailure failure = OpenFailure::None;
    QVERIFY(!Box::open(m_dir->path(), kName, &error, &failure));
    QCOMPARE(failure, OpenFailure::Locked);
    QVERIFY2(error.contains("already open"), qPrintable(error));
    QVERIFY(QFile::exists(lockPath)); // the failed open leaves the holder's lock alone

    first.reset();
    QVERIFY(!QFile::exists(lockPath));
    QVERIFY(openBox());
}

void TestBox::secondOpenInAnotherProcessFails()
{
    auto box = openBox();
    QVERIFY(box);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--open-box", m_dir->path()});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), kChildSawLock);
    QVERIFY(child.readAllStandardOutput().contains("already open"));

    box.reset();
    child.start(QCoreApplication::applicationFilePath(), {"--open-box", m_dir->path()});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
}

// `--open-box <folder>`: the second process of secondOpenInAnotherProcessFails.
static int openBoxInChild(const QString &folder)
{
    QString error;
    OpenFailure failure = OpenFailure::None;
    QLoggingCategory::setFilterRules(QStringLiteral("vantrel.box=false"));
    const auto box = Box::open(folder, kName, &error, &failure);
    if (box) return 0;
    QTextStream(stdout) << error << Qt::endl;
    return failure == OpenFailure::Locked ? kChildSawLock : 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--open-box") == 0) return openBoxInChild(QString::fromLocal8Bit(argv[2]));
    TestBox test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_box.moc"
