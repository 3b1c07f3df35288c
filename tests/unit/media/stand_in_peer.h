#pragma once

// A pinned peer as the relay meets it, for the media suites: the fake peer over TLS with its own
// certificate, scripted to serve files from a folder with ranges.

#include "core/peer/identity.h"
#include "core/peer/peer_security.h"
#include "fake_peer.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>

#include <memory>

namespace vantrel::test {

// TLS with its own certificate, files from a folder with ranges, one request per connection, its
// replies fed with back-pressure. It notes every connection, every request and the client
// certificate it was shown (FakePeer's records).
class StandInPeer : public FakePeer
{
public:
    StandInPeer(const QString &address, const DeviceIdentity &identity, const QString &root)
        : FakePeer(address)
        , m_identity(identity)
        , m_root(root)
    {
        QDir().mkpath(root);
        listenSecure(0, identity.certificate(), identity.privateKey());
        setScript([this](const FakeRequest &request) { return answer(request); });
    }

    bool silent = false; // takes requests and never answers
    qint64 stallAfter = -1; // body bytes a reply sends before it goes quiet (-1: never)
    // How a reply's body is framed: by its length, in chunks, or up to the close.
    enum class Framing { Length, Chunked, Close };
    Framing framing = Framing::Length;

    // The date every reply names its file by.
    static constexpr const char *kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";

    SecureOffer offer() const { return SecureOffer {port(), m_identity.fingerprintDigest()}; }

private:
    Answer answer(const FakeRequest &request)
    {
        if (silent) return {Step::hold()};
        const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(request.path));
        auto file = std::make_shared<QFile>(m_root + path);
        if (!file->open(QIODevice::ReadOnly))
            return closing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const QByteArray head = request.head + "\r\n\r\n";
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
        const QByteArray replyHead = "HTTP/1.1 " + status + "\r\nContent-Type: " + type
            + "\r\nAccept-Ranges: bytes\r\n" + extra + "Last-Modified: " + kLastModified + "\r\nX-Peer-Only: yes\r\n" + framed
            + "Connection: close\r\n\r\n";
        if (request.method == "HEAD") return closing(replyHead);
        auto left = std::make_shared<qint64>(last - first + 1);
        const auto source = [file, left](qint64 most) {
            const QByteArray piece = file->read(std::min(most, *left));
            *left -= piece.size();
            return piece;
        };
        return {Step::write(replyHead),
            Step::feed(source, framing == Framing::Chunked, stallAfter, true, 1 << 20), Step::close()};
    }

    DeviceIdentity m_identity;
    QString m_root;
};

} // namespace vantrel::test
