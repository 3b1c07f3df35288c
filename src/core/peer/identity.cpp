#include "core/peer/identity.h"

#include "core/functions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcIdentity, "vantrel.identity")

namespace vantrel {

namespace {

const QString kClue = QStringLiteral("identity > DeviceIdentity.loadOrCreate");
const QString kTitle = QStringLiteral("device identity error");
constexpr const char *kCommonName = "Vantrel device";
// The curve's name as OpenSSL reports a key's group.
constexpr const char *kCurve = "prime256v1";
// A clock set a little behind ours must not see a certificate that is not valid yet.
constexpr long kBackdateSeconds = 24 * 60 * 60;
// 128 random bits: unique without a registry, and within the 20 octets X.509 allows.
constexpr int kSerialBytes = 16;

struct OpenSslFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Cert = std::unique_ptr<X509, OpenSslFree>;
using Bio = std::unique_ptr<BIO, OpenSslFree>;
using BigNum = std::unique_ptr<BIGNUM, OpenSslFree>;

// Our key files carry no passphrase; without this OpenSSL would ask for one on the terminal.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

// Key material in memory is wiped when it is no longer needed.
struct SecretBytes
{
    QByteArray bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { wipe(); }
    void wipe()
    {
        if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
        bytes.clear();
    }
};

QByteArray drain(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

Bio readerOf(const QByteArray &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

enum class Read { Missing, Unreadable, Ok };

Read readSmallFile(const QString &path, QByteArray *out, QString *reason)
{
    QFile file(path);
    if (!file.exists()) return Read::Missing;
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("%1 cannot be opened: %2").arg(QFileInfo(path).fileName(), file.errorString());
        return Read::Unreadable;
    }
    if (file.size() > DeviceIdentity::kMaxFileSize) {
        *reason = QStringLiteral("%1 is too large to be ours").arg(QFileInfo(path).fileName());
        return Read::Unreadable;
    }
    *out = file.read(DeviceIdentity::kMaxFileSize + 1);
    return Read::Ok;
}

// Checks a stored pair and turns it into Qt's objects: an ECDSA P-256 key, a certificate, and
// the certificate's public key being the key's own.
bool parsePair(
    const QByteArray &keyPem, const QByteArray &certPem, QSslKey *key, QSslCertificate *certificate, QString *reason)
{
    Bio keyBio = readerOf(keyPem);
    PKey pkey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    Bio certBio = readerOf(certPem);
    Cert x509(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    ERR_clear_error();
    if (!pkey) {
        *reason = QStringLiteral("the key file holds no readable key");
        return false;
    }
    char group[64] = {};
    size_t groupLength = 0;
    if (!EVP_PKEY_is_a(pkey.get(), "EC") || EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, &groupLength) != 1
        || qstrcmp(group, kCurve) != 0) {
        ERR_clear_error();
        *reason = QStringLiteral("the key file holds a key of another kind");
        return false;
    }
    if (!x509) {
        *reason = QStringLiteral("the certificate file holds no readable certificate");
        return false;
    }
    if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
        ERR_clear_error();
        *reason = QStringLiteral("the certificate does not belong to the key");
        return false;
    }
    // A changed byte outside the public key leaves a certificate that still names the key but
    // is no longer the one its peers know, nor one a TLS peer accepts.
    if (X509_verify(x509.get(), pkey.get()) != 1) {
        ERR_clear_error();
        *reason = QStringLiteral("the certificate's signature does not hold");
        return false;
    }
    // Qt's backend reads the traditional EC form most surely; it is handed over in memory only.
    Bio traditional(BIO_new(BIO_s_mem()));
    SecretBytes ecPem;
    if (traditional
        && PEM_write_bio_PrivateKey_traditional(traditional.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr)
            == 1)
        ecPem.bytes = drain(traditional.get());
    ERR_clear_error();
    // The BIO's own copy goes before the bytes are handed on.
    if (traditional) {
        BUF_MEM *memory = nullptr;
        BIO_get_mem_ptr(traditional.get(), &memory);
        if (memory && memory->data) OPENSSL_cleanse(memory->data, memory->length);
    }
    *key = QSslKey(ecPem.bytes, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    *certificate = QSslCertificate(certPem, QSsl::Pem);
    if (key->isNull() || certificate->isNull()) {
        *reason = QStringLiteral("the TLS backend does not accept the pair");
        return false;
    }
    return true;
}

// A new key pair and its self-signed certificate, both as PEM.
bool makePair(SecretBytes *keyPem, QByteArray *certPem, QString *reason)
{
    PKey pkey(EVP_EC_gen(kCurve));
    Cert x509(X509_new());
    unsigned char serial[kSerialBytes];
    bool ok = pkey && x509 && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        serial[0] &= 0x7f; // a serial number is positive
        BigNum number(BN_bin2bn(serial, sizeof serial, nullptr));
        ok = number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x509.get()))
            && X509_set_version(x509.get(), X509_VERSION_3) == 1
            && X509_gmtime_adj(X509_getm_notBefore(x509.get()), -kBackdateSeconds)
            && X509_time_adj_ex(X509_getm_notAfter(x509.get()), DeviceIdentity::kValidityDays, 0, nullptr)
            && X509_set_pubkey(x509.get(), pkey.get()) == 1;
    }
    if (ok) {
        X509_NAME *name = X509_get_subject_name(x509.get());
        ok = X509_NAME_add_entry_by_txt(
                 name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(kCommonName), -1, -1, 0)
                == 1
            && X509_set_issuer_name(x509.get(), name) == 1 && X509_sign(x509.get(), pkey.get(), EVP_sha256()) > 0;
    }
    Bio keyOut(BIO_new(BIO_s_mem()));
    Bio certOut(BIO_new(BIO_s_mem()));
    ok = ok && keyOut && certOut
        && PEM_write_bio_PrivateKey(keyOut.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
        && PEM_write_bio_X509(certOut.get(), x509.get()) == 1;
    if (ok) {
        keyPem->bytes = drain(keyOut.get());
        *certPem = drain(certOut.get());
    }
    if (keyOut) {
        BUF_MEM *memory = nullptr;
        BIO_get_mem_ptr(keyOut.get(), &memory);
        if (memory && memory->data) OPENSSL_cleanse(memory->data, memory->length);
    }
    if (!ok) {
        const unsigned long code = ERR_get_error();
        char text[256] = {};
        ERR_error_string_n(code, text, sizeof text);
        *reason = QStringLiteral("OpenSSL could not make a key pair: %1").arg(QString::fromLatin1(text));
    }
    ERR_clear_error();
    return ok;
}

// Where a file is written before it replaces `path`; hidden, and unique so that two writers
// never share one.
QString temporaryPathFor(const QString &path)
{
    const QFileInfo info(path);
    return info.dir().filePath(QStringLiteral(".%1.%2")
                                   .arg(info.fileName())
                                   .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')));
}

// Writes `data` to `path` whole or not at all. The new file has `mode` from its creation on, so
// the key is never readable by others, not even for a moment.
bool writeAtomically(const QString &path, const QByteArray &data, int mode, QString *reason)
{
#ifdef Q_OS_WIN
    Q_UNUSED(mode);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *reason = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
#else
    const QString temporary = temporaryPathFor(path);
    const QByteArray native = QFile::encodeName(temporary);
    const auto fail = [&](const char *what) {
        *reason = QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(strerror(errno)));
        ::unlink(native.constData());
        return false;
    };
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *reason = QStringLiteral("cannot create %1: %2").arg(temporary, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("cannot write");
        }
        done += n;
    }
    // On disk before the rename, so a power cut leaves the old file or the whole new one.
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail("cannot flush");
    }
    if (::close(fd) != 0) return fail("cannot close");
    if (::rename(native.constData(), QFile::encodeName(path).constData()) != 0) return fail("cannot rename into");
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#endif
}

// Temporaries a crash left behind, one of them perhaps holding a key.
void removeLeftovers(const QString &folder)
{
    QDir dir(folder);
    const QStringList names
        = dir.entryList({QStringLiteral(".%1.*").arg(QLatin1String(DeviceIdentity::kKeyFileName)),
                            QStringLiteral(".%1.*").arg(QLatin1String(DeviceIdentity::kCertificateFileName))},
            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        dir.remove(name);
}

} // namespace

QString DeviceIdentity::keyFilePath(const QString &folder)
{
    return QDir(folder).filePath(QLatin1String(kKeyFileName));
}

QString DeviceIdentity::certificateFilePath(const QString &folder)
{
    return QDir(folder).filePath(QLatin1String(kCertificateFileName));
}

QString DeviceIdentity::formatFingerprint(const QByteArray &sha256)
{
    const QString hex = QString::fromLatin1(sha256.toHex().toUpper());
    QStringList groups;
    for (qsizetype i = 0; i < hex.size(); i += 4)
        groups.append(hex.mid(i, 4));
    return groups.join(QLatin1Char(' '));
}

QString DeviceIdentity::fingerprintOf(const QSslCertificate &certificate)
{
    if (certificate.isNull()) return QString();
    return formatFingerprint(certificate.digest(QCryptographicHash::Sha256));
}

DeviceIdentity DeviceIdentity::loadOrCreate(const QString &folder)
{
    removeLeftovers(folder);
    const QString keyPath = keyFilePath(folder);
    const QString certPath = certificateFilePath(folder);

    DeviceIdentity identity;
    QString reason;
    SecretBytes keyPem;
    QByteArray certPem;
    const Read keyRead = readSmallFile(keyPath, &keyPem.bytes, &reason);
    const Read certRead = keyRead == Read::Unreadable ? Read::Unreadable : readSmallFile(certPath, &certPem, &reason);
    if (keyRead == Read::Ok && certRead == Read::Ok
        && parsePair(keyPem.bytes, certPem, &identity.m_key, &identity.m_certificate, &reason)) {
        identity.m_origin = Origin::Loaded;
        identity.m_stored = true;
#ifndef Q_OS_WIN
        if (QFileInfo(keyPath).permissions() & (QFile::ReadGroup | QFile::ReadOther))
            qCWarning(lcIdentity) << "the device key file can be read by other users of this computer:" << keyPath;
#endif
    } else {
        if (keyRead == Read::Missing && certRead == Read::Missing) {
            identity.m_origin = Origin::Created;
        } else {
            identity.m_origin = Origin::Replaced;
            if (reason.isEmpty())
                reason = keyRead == Read::Missing ? QStringLiteral("the key file is missing")
                                                  : QStringLiteral("the certificate file is missing");
        }
        keyPem.wipe();
        certPem.clear();
        identity.m_key = QSslKey();
        identity.m_certificate = QSslCertificate();
        QString makeReason;
        if (!makePair(&keyPem, &certPem, &makeReason)
            || !parsePair(keyPem.bytes, certPem, &identity.m_key, &identity.m_certificate, &makeReason)) {
            // Without OpenSSL's EC support there is nothing to make; the caller runs without one.
            qCCritical(lcIdentity) << "no device identity:" << makeReason;
            newError(makeReason, kTitle, kClue);
            return DeviceIdentity();
        }
        QString writeReason;
        // The key first: a crash between the two renames leaves a certificate that does not
        // match the key, which the next start sees and replaces.
        identity.m_stored = writeAtomically(keyPath, keyPem.bytes, 0600, &writeReason)
            && writeAtomically(certPath, certPem, 0644, &writeReason);
        if (identity.m_origin == Origin::Replaced)
            newError(QStringLiteral("the device identity in %1 could not be used (%2); a new one was made, so "
                                    "devices that knew this one have to pair with it again")
                         .arg(QDir::toNativeSeparators(folder), reason),
                kTitle, kClue);
        if (!identity.m_stored)
            newError(QStringLiteral("the device identity could not be saved (%1); this run uses one of its own, "
                                    "and the next start makes another")
                         .arg(writeReason),
                kTitle, kClue);
    }
    identity.m_digest = identity.m_certificate.digest(QCryptographicHash::Sha256);
    identity.m_fingerprint = formatFingerprint(identity.m_digest);
    qCInfo(lcIdentity).noquote() << (identity.m_origin == Origin::Loaded ? "device identity loaded:"
                                                                         : "device identity made:")
                                 << identity.m_fingerprint;
    return identity;
}

} // namespace vantrel
