#pragma once

// A foreign peer on a loopback address, port 5051, that answers each request as a test
// scripts it: any status, a body cut short, a reply that never comes, one that drips a byte at
// a time, or one that never ends.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

struct ScriptedRequest
{
    QByteArray method;
    QByteArray path;
    QByteArray body;
    QByteArray head = {}; // the request line and header fields, as sent
};

class ScriptedPeer
{
public:
    // Returns the bytes to write for a request; `close` ends the connection after them, and
    // an empty answer with close false leaves the caller waiting.
    struct Answer
    {
        QByteArray bytes;
        bool close = true;
        int dripMs = 0; // > 0: the bytes go out one at a time, this far apart
        QByteArray filler = {}; // after the bytes, sent again and again while the client reads
    };
    // A reply of filler stops here whatever the client does, so every test ends.
    static constexpr qint64 kFillerLimit = 64 << 20;
    using Script = std::function<Answer(const ScriptedRequest &)>;

    ScriptedPeer(const QString &address, Script script)
        : m_script(std::move(script))
    {
        m_ok = m_server.listen(QHostAddress(address), 5051);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto *buffer = new QByteArray;
                QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
                QObject::connect(
                    socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { read(socket, buffer); });
            }
        });
    }

    bool isListening() const { return m_ok; }
    QList<ScriptedRequest> requests;
    qint64 filled = 0; // filler bytes the client took (written to its connection)

    static QByteArray reply(int status, const QByteArray &body, const QByteArray &extra = {})
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n" + extra + "\r\n" + body;
    }

private:
    void read(QTcpSocket *socket, QByteArray *buffer)
    {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        qint64 length = 0;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer->size() - (end + 4) < length) return;
        const QList<QByteArray> start = lines.first().trimmed().split(' ');
        ScriptedRequest request {start.value(0), start.value(1), buffer->mid(end + 4, length), buffer->left(end)};
        requests.append(request);
        const Answer answer = m_script(request);
        // One request per connection; whatever follows is read and dropped.
        buffer->clear();
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        if (answer.dripMs > 0) {
            drip(socket, answer);
        } else if (!answer.filler.isEmpty()) {
            socket->write(answer.bytes);
            fill(socket, answer.filler);
        } else {
            socket->write(answer.bytes);
            if (answer.close) socket->disconnectFromHost();
        }
    }

    void drip(QTcpSocket *socket, const Answer &answer)
    {
        auto *timer = new QTimer(socket);
        auto left = std::make_shared<QByteArray>(answer.bytes);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, left, close = answer.close] {
            if (left->isEmpty()) {
                timer->stop();
                if (close) socket->disconnectFromHost();
                return;
            }
            socket->write(left->left(1));
            left->remove(0, 1);
        });
        timer->start(answer.dripMs);
    }

    // Keeps a little queued ahead of the kernel: what goes out is what the client reads.
    void fill(QTcpSocket *socket, const QByteArray &filler)
    {
        const auto topUp = [this, socket, filler] {
            while (socket->bytesToWrite() < 4 * filler.size() && filled < kFillerLimit) {
                socket->write(filler);
                filled += filler.size();
            }
            if (filled >= kFillerLimit) socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    QTcpServer m_server;
    Script m_script;
    bool m_ok = false;
};
