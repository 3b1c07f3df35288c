#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QtGlobal>

#include <algorithm>
#include <functional>

namespace vantrel {

// Caps on what a peer's reply to one of our requests may make us hold. A peer we talk to can be
// hostile, or someone in the middle of an unencrypted network: each cap bounds our memory per
// request, whatever the peer sends.

// Handshakes, new-folder, delete, clipboard and disconnect replies are small JSON objects (our
// own server's are under 1 KiB, names included); 64 KiB leaves room for long names.
inline constexpr qint64 kMaxControlReplyBytes = 64 * 1024;

// A listing of 100 000 entries with long paths stays under 16 MiB; beyond either cap the
// listing is refused rather than shown in part. A million entries took close to 1 GB. The
// listing is read as it arrives (listing.h), so one at both caps costs its entries (some 18 MB
// of paths), not its bytes; values it holds besides its entries are checked and passed over,
// never kept, and reading stops at the entry past the cap.
inline constexpr qint64 kMaxListingReplyBytes = 16 * 1024 * 1024;
inline constexpr qsizetype kMaxListingEntries = 100000;

// An upload's reply ({"success"} or {"error"}) and the head in front of it.
inline constexpr qint64 kMaxUploadReplyBytes = 1 << 20;
inline constexpr qint64 kMaxReplyHeadBytes = 64 * 1024;

// How much a reply reader asks the network layer to hold ahead of us: enough for any control
// reply in one piece, and the kernel's buffers, not ours, take what a flood sends beyond it.
inline constexpr qint64 kReplyReadBuffer = 64 * 1024;

// A reply body collected up to a cap. Reads never take more than the room left plus one byte,
// so a peer that sends without end costs at most the cap. Given a sink, the body is not kept:
// each piece goes to the sink as it arrives (a listing is read so), counted against the cap all
// the same; a sink that answers false refuses the rest, which is then left unread.
class BoundedBody
{
public:
    using Sink = std::function<bool(QByteArrayView)>;

    explicit BoundedBody(qint64 cap, Sink sink = {})
        : m_cap(cap)
        , m_sink(std::move(sink))
    {
    }

    // Reads what `device` has, up to one byte past the cap (into a sink, a piece of at most
    // 64 KiB at a time). False once the body went past the cap or the sink refused it; what lies
    // beyond is left unread.
    bool take(QIODevice &device)
    {
        while (!m_overflowed && !m_refused && device.bytesAvailable() > 0) {
            qint64 room = m_cap - m_taken + 1;
            if (m_sink) room = std::min<qint64>(room, 64 * 1024);
            const QByteArray piece = device.read(room);
            if (piece.isEmpty()) break;
            append(piece);
        }
        return !m_overflowed && !m_refused;
    }

    // The same for bytes already read; false once past the cap (those bytes are not kept) or
    // refused.
    bool append(QByteArrayView bytes)
    {
        if (m_overflowed || m_refused) return false;
        if (m_taken + bytes.size() > m_cap) {
            m_overflowed = true;
            return false;
        }
        m_taken += bytes.size();
        if (m_sink) {
            m_refused = !m_sink(bytes);
            return !m_refused;
        }
        m_bytes.append(bytes);
        return true;
    }

    bool overflowed() const { return m_overflowed; }
    bool refused() const { return m_refused; }
    qint64 cap() const { return m_cap; }
    const QByteArray &bytes() const { return m_bytes; }
    QByteArray takeBytes() { return std::exchange(m_bytes, {}); }

private:
    qint64 m_cap;
    Sink m_sink;
    QByteArray m_bytes;
    qint64 m_taken = 0;
    bool m_overflowed = false;
    bool m_refused = false;
};

} // namespace vantrel
