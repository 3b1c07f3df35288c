#pragma once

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

} // namespace vantrel
