#pragma once

#include "http/reply_reader.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QTcpSocket;

namespace vantrel::http {

class TlsContext;

// The client side of HTTP/1.1: every request we make goes through a Dialer (the connection, plain
// or TLS, checked before a byte of ours is sent) and a ReplyReader (the reply, bounded). Fetch puts
// the two together for a request whose reply is read in whole; transfers that stream a body drive
// the two themselves.

// Where a connection goes and how.
struct Destination
{
    QHostAddress address;
    quint16 port = 0;
    // The local address the connection leaves from, so the other side sees the address we name
    // ourselves by; null for the system's choice. An address this machine does not have is
    // passed over (logged once): the connection then leaves from the system's choice.
    QHostAddress from;
    // TLS with the client context `tls`; a secure destination without one fails, never plain.
    bool secure = false;
    std::shared_ptr<TlsContext> tls;
    // Over TLS, asked with the SHA-256 of the certificate the other side presented, once the
    // handshake is done and before a byte of ours is sent: false drops the connection (WrongPeer).
    // Empty: any certificate is taken.
    std::function<bool(const QByteArray &digest)> acceptPeer;
};

// Opens one connection. Exactly one of ready() and failed() follows, always from the event loop
// (never inside open()), within the limit given: connecting and, over TLS, the handshake.
class Dialer : public QObject
{
    Q_OBJECT

public:
    enum class Failure {
        None,
        Unreachable, // nothing answered: no route, no host, silence until the limit
        Refused, // the port is closed
        WrongPeer, // over TLS, acceptPeer refused the certificate presented
        Broken, // the connection or the handshake failed after it was answered
    };

    static Dialer *open(const Destination &destination, std::chrono::milliseconds limit, QObject *parent = nullptr);
    ~Dialer() override;

    // The socket: while connecting, and once ready until taken. Over TLS it is a TlsStream.
    QTcpSocket *socket() const { return m_socket; }
    // After ready(): hands the socket over (unparented; the caller owns it from here).
    QTcpSocket *takeSocket();
    bool encrypted() const { return m_encrypted; }
    // Over TLS, the SHA-256 of the certificate presented (also for WrongPeer).
    const QByteArray &peerDigest() const { return m_peerDigest; }
    Failure failure() const { return m_failure; }
    const QString &failureText() const { return m_failureText; }
    const Destination &destination() const { return m_destination; }

Q_SIGNALS:
    void ready();
    void failed();

private:
    Dialer(Destination destination, QObject *parent);
    void begin(std::chrono::milliseconds limit);
    void succeed();
    void fail(Failure failure, const QString &text);

    Destination m_destination;
    QTcpSocket *m_socket = nullptr;
    QTimer m_limit;
    bool m_done = false;
    bool m_encrypted = false;
    QByteArray m_peerDigest;
    Failure m_failure = Failure::None;
    QString m_failureText;
};

// One request, sent on a fresh connection, and its reply read in whole (or into a sink).
struct FetchRequest
{
    Destination to;
    QByteArray method = QByteArrayLiteral("GET");
    QByteArray target = QByteArrayLiteral("/"); // percent-encoded, with its query
    // Sent beside Host (address:port) and, for a body, Content-Length.
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray body;
    // Connecting and the handshake.
    std::chrono::milliseconds connectLimit {10000};
    // The whole exchange, from the start to the reply's last byte.
    std::chrono::milliseconds timeLimit {15000};
    // A control reply's: small JSON objects.
    ReplyReader::Caps caps {64 * 1024, 64 * 1024};
    // Given, the body goes here as it arrives instead of being kept.
    ReplyReader::Sink sink;
};

struct FetchResult
{
    enum class End {
        Reply, // a whole reply came, of any status
        Unreachable, // nothing answered within the connect limit, or no route
        Refused, // the port is closed
        WrongPeer, // another certificate than the one asked for; nothing was sent
        TimedOut, // no whole reply within the time limit
        TooLarge, // the head or the body went past its cap
        SinkRefused, // the sink refused the body
        Malformed, // not HTTP, or framed against itself
        Broken, // the connection failed or was cut before the reply was whole
        Cancelled,
    };
    End end = End::Broken;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray body; // without a sink
    bool encrypted = false;
    QByteArray peerDigest;
    QString description; // of a failure, in words for logs and toasts
    // For TooLarge, SinkRefused, Malformed and a reply cut short: what the reader found.
    ReplyReader::Fault fault = ReplyReader::Fault::None;

    bool ok() const { return end == End::Reply && status >= 200 && status <= 299; }
    // The first field of that name (case-insensitive); empty when there is none.
    QByteArray field(QByteArrayView name) const;
};

// A time limit as the client's messages write it: "15 s", "300 ms".
QString limitText(std::chrono::milliseconds limit);

// Runs one FetchRequest. finished() comes once, from the event loop; the fetch may then be
// deleted (it is not deleted by itself).
class Fetch : public QObject
{
    Q_OBJECT

public:
    static Fetch *start(FetchRequest request, QObject *parent = nullptr);
    ~Fetch() override;

    // Ends the fetch at once (Cancelled) and drops its connection; finished() follows from here.
    void cancel();
    bool isFinished() const { return m_finished; }
    const FetchResult &result() const { return m_result; }

Q_SIGNALS:
    void finished();

private:
    explicit Fetch(FetchRequest request, QObject *parent);
    void connected();
    void readAvailable(bool atEnd);
    void finish(FetchResult::End end, const QString &description = {});

    FetchRequest m_request;
    QPointer<Dialer> m_dialer;
    QTcpSocket *m_socket = nullptr;
    std::unique_ptr<ReplyReader> m_reader;
    QTimer m_timeLimit;
    FetchResult m_result;
    bool m_finished = false;
};

} // namespace vantrel::http
