#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QtGlobal>

namespace vantrel {

// Caps on what a peer's reply to one of our requests may make us hold. A peer we talk to can be
// hostile, or someone in the middle of an unencrypted network: each cap bounds our memory per
// request, whatever the peer sends.

// Handshakes, new-folder, delete, clipboard and disconnect replies are small JSON objects (our
// own server's are under 1 KiB, names included); 64 KiB leaves room for long names.
inline constexpr qint64 kMaxControlReplyBytes = 64 * 1024;

// A listing of 100 000 entries with long paths stays under 16 MiB; beyond either cap the
// listing is refused rather than shown in part. A million entries took close to 1 GB. The
// listing is read without a document in between (listing.h), so one at both caps costs its
// bytes while it is read and its entries (some 30 MB of paths) afterwards; values it holds
// besides its entries are checked and passed over, never kept.
inline constexpr qint64 kMaxListingReplyBytes = 16 * 1024 * 1024;
inline constexpr qsizetype kMaxListingEntries = 100000;

// An upload's reply ({"success"} or {"error"}) and the head in front of it.
inline constexpr qint64 kMaxUploadReplyBytes = 1 << 20;
inline constexpr qint64 kMaxReplyHeadBytes = 64 * 1024;

// How much a reply reader asks the network layer to hold ahead of us: enough for any control
// reply in one piece, and the kernel's buffers, not ours, take what a flood sends beyond it.
inline constexpr qint64 kReplyReadBuffer = 64 * 1024;

// A reply body collected up to a cap. Reads never take more than the room left plus one byte,
// so a peer that sends without end costs at most the cap.
class BoundedBody
{
public:
    explicit BoundedBody(qint64 cap)
        : m_cap(cap)
    {
    }

    // Reads what `device` has, up to one byte past the cap. False once the body went past the
    // cap; what lies beyond is left unread.
    bool take(QIODevice &device)
    {
        while (!m_overflowed && device.bytesAvailable() > 0) {
            const QByteArray piece = device.read(m_cap - m_bytes.size() + 1);
            if (piece.isEmpty()) break;
            append(piece);
        }
        return !m_overflowed;
    }

    // The same for bytes already read; false once past the cap (those bytes are not kept).
    bool append(QByteArrayView bytes)
    {
        if (m_overflowed) return false;
        if (m_bytes.size() + bytes.size() > m_cap) {
            m_overflowed = true;
            return false;
        }
        m_bytes.append(bytes);
        return true;
    }

    bool overflowed() const { return m_overflowed; }
    qint64 cap() const { return m_cap; }
    const QByteArray &bytes() const { return m_bytes; }
    QByteArray takeBytes() { return std::exchange(m_bytes, {}); }

private:
    qint64 m_cap;
    QByteArray m_bytes;
    bool m_overflowed = false;
};

} // namespace vantrel
