#include "http/tls_context.h"

#include "http/tls_wire.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vantrel::http {

namespace {

// What OpenSSL reads from the socket in one go: many records per system call on a fast link.
constexpr std::size_t kTlsReadBuffer = 256 * 1024;

} // namespace

TlsContext::TlsContext(SSL_CTX *ctx, Side side, QByteArray localDigest)
    : m_ctx(ctx)
    , m_side(side)
    , m_localDigest(std::move(localDigest))
{
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_ctx);
}

std::shared_ptr<TlsContext> TlsContext::make(const QSslConfiguration &configuration, Side side, QString *error)
{
    const auto failWith = [error](const QString &text) {
        if (error) *error = text;
        return std::shared_ptr<TlsContext>();
    };
    const QSslCertificate certificate = configuration.localCertificate();
    const QSslKey key = configuration.privateKey();
    if (certificate.isNull() || key.isNull()) return failWith(QStringLiteral("no certificate and key"));
    const QByteArray der = certificate.toDer();
    const auto *derData = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *x509 = d2i_X509(nullptr, &derData, der.size());
    const QByteArray pem = key.toPem();
    BIO *keyBio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *pkey = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    if (keyBio) BIO_free(keyBio);
    SSL_CTX *ctx = SSL_CTX_new(side == Side::Server ? TLS_server_method() : TLS_client_method());
    const bool ok = x509 && pkey && ctx && SSL_CTX_use_certificate(ctx, x509) == 1
        && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    const QString why = ok ? QString() : wire::lastTlsError(QStringLiteral("unknown TLS error"));
    X509_free(x509);
    EVP_PKEY_free(pkey);
    if (!ok) {
        SSL_CTX_free(ctx);
        return failWith(QStringLiteral("the certificate and key cannot be used: ") + why);
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Both sides ask for the other's certificate and accept whichever comes: it is compared with
    // the pin afterwards, as a self-signed certificate has no chain to check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Peers that end the stream without close_notify are common; HTTP's own framing tells a
    // reply cut short.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
    if (side == Side::Server) {
        static const unsigned char sessionContext[] = "vantrel peer";
        SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    }
    return std::shared_ptr<TlsContext>(
        new TlsContext(ctx, side, certificate.digest(QCryptographicHash::Sha256)));
}

} // namespace vantrel::http
