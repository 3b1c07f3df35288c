#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace vantrel {

// This device's cryptographic identity: an ECDSA P-256 key pair and a self-signed X.509
// certificate for it (subject CN "Vantrel device"), made at first start and kept for good in
// two files beside the settings box. The SHA-256 digest of the certificate's DER form is what
// other devices know this one by, so it must survive restarts: the files are replaced only when
// they cannot be used.
//
// The private key file is created readable by the owner only (0600 from its first byte) and
// written whole or not at all (temporary file + rename); the key itself is never logged or put
// into an error record. A value type: copies share the same key and certificate.
class DeviceIdentity
{
public:
    // How loadOrCreate came by the pair.
    enum class Origin {
        None, // a default-made identity: nothing loaded
        Loaded, // both files read and matching
        Created, // no files yet (first start): a new pair was made
        Replaced, // a file was missing, damaged or did not match the other: a new pair was made
    };

    static constexpr const char *kKeyFileName = "identity.key";
    static constexpr const char *kCertificateFileName = "identity.crt";
    // A pinned certificate is never renewed (a new one is a new device to its peers), so it is
    // made to outlast the device: 100 years.
    static constexpr int kValidityDays = 36500;
    // Our PEM files are well under 1 KiB; anything beyond this is not one of ours and is not
    // read into memory.
    static constexpr qint64 kMaxFileSize = 64 * 1024;

    DeviceIdentity() = default;

    // Reads the pair kept in `folder` (which must exist), or makes a new one and stores it
    // there. A pair that cannot be used is replaced and the replacement logged with newError;
    // a pair that cannot be stored is still returned (isStored() false, logged as well), so
    // this run has an identity, though the next start makes another. Never fails; never throws.
    static DeviceIdentity loadOrCreate(const QString &folder);

    bool isNull() const { return m_certificate.isNull(); }
    Origin origin() const { return m_origin; }
    bool isStored() const { return m_stored; }

    QSslCertificate certificate() const { return m_certificate; }
    QSslKey privateKey() const { return m_key; }
    // The identity as people compare it: the SHA-256 of the DER certificate as 64 upper-case
    // hex digits in 16 groups of 4, separated by single spaces.
    QString fingerprint() const { return m_fingerprint; }
    // The same digest as 32 raw bytes, for comparing with a certificate a peer presents.
    QByteArray fingerprintDigest() const { return m_digest; }

    // The fingerprint of any certificate in the form above ("" for a null one).
    static QString fingerprintOf(const QSslCertificate &certificate);
    static QString formatFingerprint(const QByteArray &sha256);

    static QString keyFilePath(const QString &folder);
    static QString certificateFilePath(const QString &folder);

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QByteArray m_digest;
    QString m_fingerprint;
    Origin m_origin = Origin::None;
    bool m_stored = false;
};

} // namespace vantrel
