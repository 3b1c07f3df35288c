#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QSslConfiguration;
typedef struct ssl_ctx_st SSL_CTX;

namespace vantrel::http {

// The keys of one side of our TLS connections (certificate, private key, protocol floor), made
// once from a Qt TLS configuration and shared by every connection of that side.
// Neither side has a CA to check the other against: both take any certificate in the handshake
// and leave comparing it with a pin to their owner (the server reports it with each request, the
// client refuses anything but the pinned one).
class TlsContext
{
public:
    enum class Side { Server, Client };
    // Null, with *error set, when the configuration has no usable certificate and key.
    static std::shared_ptr<TlsContext> make(const QSslConfiguration &configuration, Side side, QString *error = nullptr);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    SSL_CTX *get() const { return m_ctx; }
    Side side() const { return m_side; }
    // SHA-256 of the local certificate's DER form: tells whether a cached context still holds
    // this device's identity.
    const QByteArray &localDigest() const { return m_localDigest; }

private:
    TlsContext(SSL_CTX *ctx, Side side, QByteArray localDigest);
    SSL_CTX *m_ctx;
    Side m_side;
    QByteArray m_localDigest;
};

} // namespace vantrel::http
