#include "core/share/settings.h"
#include "tests/qml/app_fixture.h"
#include "app/state/app_context.h"
#include "core/peer/identity.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

using namespace vantrel;

namespace {

// A TLS handshake with the identity needs an address of its own on loopback.
const QHostAddress kTlsAddress(QStringLiteral("127.0.0.221"));

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QByteArray pemOf(EVP_PKEY *key, bool privatePart, const char *passphrase = nullptr)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (privatePart)
        PEM_write_bio_PrivateKey(bio, key, passphrase ? EVP_aes_128_cbc() : nullptr,
            reinterpret_cast<const unsigned char *>(passphrase), passphrase ? int(qstrlen(passphrase)) : 0, nullptr,
            nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, size);
    BIO_free(bio);
    return pem;
}

// Every message any category prints, debug included, while one of these lives.
struct LogCapture
{
    static inline QStringList *lines = nullptr;
    QStringList captured;
    QtMessageHandler previous;

    LogCapture()
    {
        lines = &captured;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            if (lines) lines->append(text);
        });
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        lines = nullptr;
    }
};

} // namespace

// The device's key pair and certificate: made once, kept, replaced only when unusable, and
// the key never leaving its file. Runs against a started core on a fake platform, so the
// error log the replacements write to is the real one.
class TestIdentity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void startUpMakesTheIdentity();
    void firstStartMakesAPairOwnerOnly();
    void laterStartsLoadTheSamePair();
    void unusablePairIsReplaced_data();
    void unusablePairIsReplaced();
    void pairThatCannotBeStoredStillServesTheRun();
    void certificateIsTheKeys();
    void pairServesATlsHandshake();
    void keyNeverReachesTheLogs();
    void fingerprintForm();

private:
    QString freshFolder();
    int errorCount() const { return int(m_fixture.context->settingsProvider()->errors().size()); }

    test::AppFixture m_fixture;
    QTemporaryDir m_dir;
    int m_folders = 0;
};

void TestIdentity::initTestCase()
{
    QVERIFY(m_fixture.start(OsKind::Linux, QString()));
}

QString TestIdentity::freshFolder()
{
    const QString folder = m_dir.filePath(QString::number(++m_folders));
    QDir().mkpath(folder);
    return folder;
}

void TestIdentity::startUpMakesTheIdentity()
{
    QVERIFY(deviceData.identity);
    QVERIFY(!deviceData.identity->isNull());
    const QString documents = m_fixture.platform->documentsFolder();
    QVERIFY(QFile::exists(DeviceIdentity::keyFilePath(documents)));
    QCOMPARE(
        QSslCertificate(readAll(DeviceIdentity::certificateFilePath(documents))).digest(QCryptographicHash::Sha256),
        deviceData.identity->fingerprintDigest());
}

void TestIdentity::firstStartMakesAPairOwnerOnly()
{
    const QString folder = freshFolder();
    // Even with nothing masked, the key is the owner's from its creation.
    const mode_t oldMask = ::umask(0);
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate(folder);
    ::umask(oldMask);

    QCOMPARE(identity.origin(), DeviceIdentity::Origin::Created);
    QVERIFY(identity.isStored());
    QCOMPARE(modeOf(DeviceIdentity::keyFilePath(folder)), mode_t(0600));
    QCOMPARE(modeOf(DeviceIdentity::certificateFilePath(folder)), mode_t(0644));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temporaries left

    const QSslCertificate certificate = identity.certificate();
    QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList {QStringLiteral("Vantrel device")});
    QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName), QStringList {QStringLiteral("Vantrel device")});
    QVERIFY(certificate.isSelfSigned());
    QCOMPARE(certificate.version(), QByteArray("3"));
    QVERIFY(certificate.effectiveDate() <= QDateTime::currentDateTimeUtc());
    QVERIFY(certificate.expiryDate() > QDateTime::currentDateTimeUtc().addYears(90));
    QCOMPARE(identity.privateKey().algorithm(), QSsl::Ec);
    QCOMPARE(identity.privateKey().type(), QSsl::PrivateKey);
    QCOMPARE(identity.privateKey().length(), 256);
    QCOMPARE(identity.fingerprintDigest(), certificate.digest(QCryptographicHash::Sha256));
    QCOMPARE(identity.fingerprint(), DeviceIdentity::fingerprintOf(certificate));
}

void TestIdentity::laterStartsLoadTheSamePair()
{
    const QString folder = freshFolder();
    const DeviceIdentity first = DeviceIdentity::loadOrCreate(folder);
    const int errors = errorCount();
    const QByteArray keyFile = readAll(DeviceIdentity::keyFilePath(folder));
    for (int start = 0; start < 2; ++start) {
        const DeviceIdentity again = DeviceIdentity::loadOrCreate(folder);
        QCOMPARE(again.origin(), DeviceIdentity::Origin::Loaded);
        QCOMPARE(again.fingerprint(), first.fingerprint());
        QCOMPARE(again.privateKey(), first.privateKey());
    }
    QCOMPARE(readAll(DeviceIdentity::keyFilePath(folder)), keyFile); // loading writes nothing
    QCOMPARE(errorCount(), errors);
}

void TestIdentity::unusablePairIsReplaced_data()
{
    QTest::addColumn<QString>("file"); // "key" or "crt"
    QTest::addColumn<QString>("damage");
    for (const char *file : {"key", "crt"}) {
        for (const char *damage : {"missing", "empty", "truncated", "garbage", "bit flipped", "directory"})
            QTest::addRow("%s %s", file, damage) << QString::fromLatin1(file) << QString::fromLatin1(damage);
    }
    QTest::newRow("key of another device") << QStringLiteral("key") << QStringLiteral("other pair");
    QTest::newRow("certificate of another device") << QStringLiteral("crt") << QStringLiteral("other pair");
    QTest::newRow("key of another kind") << QStringLiteral("key") << QStringLiteral("ed25519");
    // Would have OpenSSL ask for a passphrase on the terminal, were it let.
    QTest::newRow("key with a passphrase") << QStringLiteral("key") << QStringLiteral("encrypted");
}

void TestIdentity::unusablePairIsReplaced()
{
    QFETCH(QString, file);
    QFETCH(QString, damage);
    const QString folder = freshFolder();
    const DeviceIdentity before = DeviceIdentity::loadOrCreate(folder);
    const QString path = file == QLatin1String("key") ? DeviceIdentity::keyFilePath(folder)
                                                      : DeviceIdentity::certificateFilePath(folder);
    QByteArray bytes = readAll(path);
    if (damage == QLatin1String("missing")) {
        QVERIFY(QFile::remove(path));
    } else if (damage == QLatin1String("empty")) {
        writeAll(path, {});
    } else if (damage == QLatin1String("truncated")) {
        writeAll(path, bytes.left(bytes.size() / 2));
    } else if (damage == QLatin1String("garbage")) {
        writeAll(path, QByteArray(300, '\x9c'));
    } else if (damage == QLatin1String("bit flipped")) {
        // Inside the base64 body: still PEM, no longer the same DER.
        bytes[bytes.indexOf('\n') + 40] = bytes.at(bytes.indexOf('\n') + 40) == 'A' ? 'B' : 'A';
        writeAll(path, bytes);
    } else if (damage == QLatin1String("directory")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else if (damage == QLatin1String("other pair")) {
        const QString other = freshFolder();
        DeviceIdentity::loadOrCreate(other);
        writeAll(path,
            readAll(file == QLatin1String("key") ? DeviceIdentity::keyFilePath(other)
                                                 : DeviceIdentity::certificateFilePath(other)));
    } else {
        EVP_PKEY *key = damage == QLatin1String("ed25519") ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                           : EVP_EC_gen("prime256v1");
        QVERIFY(key);
        writeAll(path, pemOf(key, true, damage == QLatin1String("encrypted") ? "secret" : nullptr));
        EVP_PKEY_free(key);
    }

    const int errors = errorCount();
    const DeviceIdentity after = DeviceIdentity::loadOrCreate(folder);
    QCOMPARE(after.origin(), DeviceIdentity::Origin::Replaced);
    QVERIFY(!after.isNull());
    QVERIFY(after.fingerprint() != before.fingerprint());
    QCOMPARE(errorCount(), errors + (damage == QLatin1String("directory") ? 2 : 1)); // a directory cannot be replaced
    QVERIFY(m_fixture.context->settingsProvider()
                ->errorsForDisplay()
                .last()
                .toMap()
                .value(QStringLiteral("title"))
                .toString()
        == QStringLiteral("device identity error"));
    if (damage == QLatin1String("directory")) return;

    // The replacement is what the next start finds.
    QCOMPARE(modeOf(DeviceIdentity::keyFilePath(folder)), mode_t(0600));
    const DeviceIdentity next = DeviceIdentity::loadOrCreate(folder);
    QCOMPARE(next.origin(), DeviceIdentity::Origin::Loaded);
    QCOMPARE(next.fingerprint(), after.fingerprint());
}

void TestIdentity::pairThatCannotBeStoredStillServesTheRun()
{
    const QString folder = freshFolder();
    QVERIFY(QDir().mkdir(DeviceIdentity::keyFilePath(folder)));
    const int errors = errorCount();
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate(folder);
    QVERIFY(!identity.isNull());
    QVERIFY(!identity.isStored());
    QCOMPARE(errorCount(), errors + 2); // the unusable key, and the failed save
    const QString message = m_fixture.context->settingsProvider()
                                ->errorsForDisplay()
                                .last()
                                .toMap()
                                .value(QStringLiteral("message"))
                                .toString();
    QVERIFY2(message.contains(QStringLiteral("could not be saved")), qPrintable(message));
    QVERIFY(!QFile::exists(DeviceIdentity::certificateFilePath(folder)));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 0); // no temporary left behind
}

void TestIdentity::certificateIsTheKeys()
{
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate(freshFolder());
    // The public half of the private key, as Qt sees it, is the certificate's public key.
    const QByteArray keyPem = identity.privateKey().toPem();
    BIO *bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    QVERIFY(key);
    const QSslKey publicHalf(pemOf(key, false), QSsl::Ec, QSsl::Pem, QSsl::PublicKey);
    EVP_PKEY_free(key);
    QVERIFY(!publicHalf.isNull());
    QCOMPARE(identity.certificate().publicKey(), publicHalf);

    // And no other key's.
    const DeviceIdentity other = DeviceIdentity::loadOrCreate(freshFolder());
    QVERIFY(other.certificate().publicKey() != identity.certificate().publicKey());
}

// What the encrypted transport will do with the pair: a server presents it, and a client that
// trusts no authority (and so ignores the self-signed chain) sees exactly our fingerprint.
void TestIdentity::pairServesATlsHandshake()
{
    if (!QSslSocket::supportsSsl()) QSKIP("no TLS backend");
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate(freshFolder());
    QSslServer server;
    QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
    serverConfig.setLocalCertificate(identity.certificate());
    serverConfig.setPrivateKey(identity.privateKey());
    serverConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(serverConfig);
    QVERIFY2(server.listen(kTlsAddress, 0), qPrintable(server.errorString()));

    QSslSocket client;
    QSslConfiguration clientConfig = QSslConfiguration::defaultConfiguration();
    clientConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.setSslConfiguration(clientConfig);
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    client.connectToHostEncrypted(kTlsAddress.toString(), server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(encrypted.size() == 1 || client.state() == QAbstractSocket::UnconnectedState, 10000);
    QVERIFY2(encrypted.size() == 1, qPrintable(client.errorString()));
    QCOMPARE(DeviceIdentity::fingerprintOf(client.peerCertificate()), identity.fingerprint());
    client.disconnectFromHost();
}

// Making, loading and replacing a pair, and failing to save one, with every category on: no
// line of the key's PEM body shows in any message or error record.
void TestIdentity::keyNeverReachesTheLogs()
{
    const QString folder = freshFolder();
    const QString unsaveable = freshFolder();
    QVERIFY(QDir().mkdir(DeviceIdentity::keyFilePath(unsaveable)));
    QStringList secrets;
    {
        LogCapture capture;
        DeviceIdentity::loadOrCreate(folder);
        secrets << QString::fromLatin1(readAll(DeviceIdentity::keyFilePath(folder)));
        DeviceIdentity::loadOrCreate(folder);
        writeAll(DeviceIdentity::certificateFilePath(folder), "not a certificate");
        const DeviceIdentity replaced = DeviceIdentity::loadOrCreate(folder);
        secrets << QString::fromLatin1(readAll(DeviceIdentity::keyFilePath(folder)));
        const DeviceIdentity unsaved = DeviceIdentity::loadOrCreate(unsaveable);
        secrets << QString::fromLatin1(unsaved.privateKey().toPem());
        qDebug() << "fingerprints" << replaced.fingerprint() << unsaved.fingerprint();
        for (const QVariant &record : m_fixture.context->settingsProvider()->errorsForDisplay())
            for (const QVariant &value : record.toMap())
                capture.captured << value.toString();
        QVERIFY2(capture.captured.size() >= 3, "the capture saw the identity's own messages");
        const QString everything = capture.captured.join(QLatin1Char('\n'));
        for (const QString &pem : std::as_const(secrets)) {
            QStringList body = pem.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QVERIFY(body.size() > 2);
            body = body.mid(1, body.size() - 2); // the base64 lines between the armour
            for (const QString &line : std::as_const(body))
                QVERIFY2(!everything.contains(line.left(24)), "a piece of the private key was logged");
        }
    }
}

void TestIdentity::fingerprintForm()
{
    QByteArray digest(32, '\0');
    for (int i = 0; i < digest.size(); ++i)
        digest[i] = char(i * 9 + 1);
    QCOMPARE(DeviceIdentity::formatFingerprint(digest),
        QStringLiteral("010A 131C 252E 3740 4952 5B64 6D76 7F88 919A A3AC B5BE C7D0 D9E2 EBF4 FD06 0F18"));
    QCOMPARE(DeviceIdentity::fingerprintOf(QSslCertificate()), QString());
    static const QRegularExpression form(QStringLiteral("^[0-9A-F]{4}( [0-9A-F]{4}){15}$"));
    QVERIFY(form.match(deviceData.identity->fingerprint()).hasMatch());
}

QTEST_GUILESS_MAIN(TestIdentity)

#include "test_identity.moc"
