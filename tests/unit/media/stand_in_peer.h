#pragma once

// A pinned peer as the relay meets it, for the media suites.

#include "core/peer/identity.h"
#include "core/peer/peer_security.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QSslSocket>
#include <QTcpServer>

#include <memory>

namespace vantrel::test {

// A pinned peer as the relay meets it: TLS with its own certificate, files from a folder with
// ranges, one request per connection, its replies fed with back-pressure. It notes every
// connection, every request head and the client certificate it was shown.
class StandInPeer : public QTcpServer
{
public:
    StandInPeer(const QString &address, const DeviceIdentity &identity, const QString &root)
        : m_identity(identity)
        , m_root(root)
    {
        QDir().mkpath(root);
        listen(QHostAddress(address), 0);
    }

    int connections = 0;
    QList<QByteArray> requests;
    QByteArray clientDigest;
    qint64 bytesSent = 0;
    bool silent = false; // takes requests and never answers
    qint64 stallAfter = -1; // body bytes a reply sends before it goes quiet (-1: never)
    int openConnections = 0;
    // How a reply's body is framed: by its length, in chunks, or up to the close.
    enum class Framing { Length, Chunked, Close };
    Framing framing = Framing::Length;

    // The date every reply names its file by.
    static constexpr const char *kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";

    SecureOffer offer() const { return SecureOffer {serverPort(), m_identity.fingerprintDigest()}; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        ++openConnections;
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(m_identity.certificate());
        configuration.setPrivateKey(m_identity.privateKey());
        configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        socket->setSslConfiguration(configuration);
        auto head = std::make_shared<QByteArray>();
        auto file = std::make_shared<QFile>();
        auto remaining = std::make_shared<qint64>(0);
        auto sent = std::make_shared<qint64>(0);
        auto feed = [this, socket, file, remaining, sent] {
            // A TLS socket counts only what it has not yet encrypted: the encrypted backlog too.
            while (*remaining > 0 && socket->bytesToWrite() + socket->encryptedBytesToWrite() < (1 << 20)) {
                qint64 step = std::min<qint64>(*remaining, 256 * 1024);
                if (stallAfter >= 0) step = std::min(step, stallAfter - *sent);
                if (step <= 0) return;
                const QByteArray piece = file->read(step);
                *sent += piece.size();
                if (piece.isEmpty()) break;
                *remaining -= piece.size();
                bytesSent += piece.size();
                if (framing == Framing::Chunked)
                    socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
                else
                    socket->write(piece);
            }
            if (*remaining == 0 && file->isOpen()) {
                file->close();
                if (framing == Framing::Chunked) socket->write("0\r\n\r\n");
                socket->disconnectFromHost();
            }
        };
        connect(socket, &QSslSocket::encrypted, this,
            [this, socket] { clientDigest = certificateDigest(socket->peerCertificate()); });
        connect(socket, &QSslSocket::readyRead, this, [=, this] {
            if (head->endsWith("\r\n\r\n")) return;
            *head += socket->readAll();
            if (!head->endsWith("\r\n\r\n")) return;
            requests << *head;
            if (silent) return;
            answer(socket, *head, file.get(), remaining.get());
            feed();
        });
        connect(socket, &QSslSocket::bytesWritten, this, feed);
        connect(socket, &QSslSocket::encryptedBytesWritten, this, feed);
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            --openConnections;
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    void answer(QSslSocket *socket, const QByteArray &head, QFile *file, qint64 *remaining)
    {
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(line.value(1)));
        file->setFileName(m_root + path);
        if (!file->open(QIODevice::ReadOnly)) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        const qint64 size = file->size();
        qint64 first = 0;
        qint64 last = size - 1;
        QByteArray status = "200 OK";
        const QByteArray type
            = QMimeDatabase().mimeTypeForFile(file->fileName(), QMimeDatabase::MatchExtension).name().toLatin1();
        QByteArray extra;
        const qsizetype at = head.toLower().indexOf("\r\nrange: bytes=");
        if (at >= 0) {
            const QByteArray wanted = head.mid(at + 15, head.indexOf("\r\n", at + 2) - at - 15);
            first = wanted.left(wanted.indexOf('-')).toLongLong();
            if (!wanted.endsWith('-')) last = std::min(last, wanted.mid(wanted.indexOf('-') + 1).toLongLong());
            status = "206 Partial Content";
            extra = "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                + QByteArray::number(size) + "\r\n";
        }
        file->seek(first);
        const QByteArray framed = framing == Framing::Length
            ? "Content-Length: " + QByteArray::number(last - first + 1) + "\r\n"
            : framing == Framing::Chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                                          : QByteArray();
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nAccept-Ranges: bytes\r\n" + extra
            + "Last-Modified: " + kLastModified + "\r\nX-Peer-Only: yes\r\n" + framed + "Connection: close\r\n\r\n");
        *remaining = line.value(0) == "HEAD" ? 0 : last - first + 1;
        if (*remaining == 0) {
            file->close();
            socket->disconnectFromHost();
        }
    }

    DeviceIdentity m_identity;
    QString m_root;
};

} // namespace vantrel::test
