#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>

#include <csignal>
#include <cstddef>
#include <deque>
#include <memory>
#include <sys/socket.h>
#include <sys/types.h>

typedef struct bio_method_st BIO_METHOD;

namespace vantrel::http {

// What a TLS stream's OpenSSL sees of its connection: the BIO that reads the socket (noting on
// the way where the peer's bytes stand in their records) and the box that gathers the records to
// send, so they go to the socket in large writes. Internal to TlsStream: one per stream, used on
// its thread only, outliving the SSL object whose BIOs point at it.
struct TlsWire
{
    static constexpr int kRecordHeader = 5;

    // BIO methods whose data (BIO_set_data) is a TlsWire.
    static BIO_METHOD *readMethod();
    static BIO_METHOD *boxMethod();

    int fd = -1;
    bool eof = false; // the peer ended its half of TCP
    int error = 0; // errno of a failed receive

    // Where the peer's byte stream stands in its records: an end of TCP inside one means the
    // peer's last bytes were cut.
    unsigned char header[kRecordHeader] {};
    int headerHave = 0;
    std::size_t recordLeft = 0;

    // The box: records from `start` to `end` wait for the socket. Taken at its first record.
    std::unique_ptr<char[]> box;
    std::size_t boxSize = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    quint64 boxIn = 0; // bytes ever put in the box
    quint64 boxOut = 0; // bytes of them ever sent
    // (box position, plain bytes): the records of those plain bytes end at that position.
    std::deque<std::pair<quint64, qint64>> marks;
    qint64 plainInBox = 0;

    bool midRecord() const { return headerHave > 0 || recordLeft > 0; }
    bool boxPending() const { return start < end; }
    char *boxData();
    void track(const unsigned char *bytes, std::size_t size);
    // Writes the box to the socket as far as it takes it: the bytes sent, or -1 with errno set
    // after a failure. `blocked`: the socket is full. The plain bytes whose records have now all
    // gone are added to `delivered`.
    ssize_t sendBox(bool &blocked, qint64 &delivered);
    // Forgets what waits to be sent and gives the box back.
    void dropBox();
};

namespace wire {

// OpenSSL's socket writer (the handshake's, and every write under kernel TLS) uses write(2),
// which raises SIGPIPE on a connection the peer has reset. The signal is held back on this
// thread for the call and dropped if the call raised it, so the write fails with EPIPE instead of
// ending the process.
class QuietBrokenPipe
{
public:
    explicit QuietBrokenPipe(bool needed);
    ~QuietBrokenPipe();
    QuietBrokenPipe(const QuietBrokenPipe &) = delete;
    QuietBrokenPipe &operator=(const QuietBrokenPipe &) = delete;

private:
    bool m_needed;
    bool m_wasPending = false;
    sigset_t m_pipe;
    sigset_t m_old;
};

// The first of OpenSSL's queued errors as text (the queue is cleared), or `fallback`.
QString lastTlsError(const QString &fallback);
QString errnoText(int code);
// As QTcpSocket names the failure of a system call with this errno.
QAbstractSocket::SocketError socketErrorOf(int code);
bool toSocketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &target, socklen_t &length);
// Binds a client socket, before it connects, to a local address (any port). False, noted once in
// the log for that address, when this machine does not have it: the socket is then left to the
// system's choice.
bool bindLocal(int fd, const QHostAddress &address);
// Notes once in the log that connections cannot leave from `address`.
void noteUnbound(const QHostAddress &address, const QString &why);

} // namespace wire

} // namespace vantrel::http
