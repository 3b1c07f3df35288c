#pragma once

#include <QtGlobal>
#include <chrono>

namespace vantrel::http {

// Caps on what a peer may send or make us hold. Every one bounds memory or time per connection.

// A request head (request line and header fields) beyond this is answered 431. Our own clients
// send well under 1 KiB; 16 KiB leaves room for long percent-encoded paths.
inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;

// A body that a handler reads in whole beyond this is answered 413 (the default of readBody).
// Anything larger is an upload and must be streamed.
inline constexpr qsizetype kMaxWholeBody = 16 * 1024 * 1024;

// The cap for the small JSON bodies of handshakes and control requests: real ones are well under
// 4 KiB, and anyone on the network may send them, so a stranger's body must stay cheap to hold.
inline constexpr qsizetype kMaxControlBody = 64 * 1024;

// A reply sent before its request's body was asked for (a refusal) keeps the connection by reading
// and dropping a body up to this size; a larger or chunked body is not worth the transfer, so the
// connection closes after the reply instead.
inline constexpr qint64 kMaxDrainedBody = 64 * 1024;

// File replies are read in pieces of at most this size, so one step never stalls the event loop.
inline constexpr qint64 kFilePiece = 1024 * 1024;

// The next file piece is read only while the socket holds less than this unsent, so memory stays
// flat whatever the file size, yet the kernel always has data queued.
inline constexpr qint64 kWriteHighWater = 2 * 1024 * 1024;

// Below this size a file body is read and written with its head in one write: for a small reply
// the copy costs less than the extra system calls of corking and sending the file by the kernel.
inline constexpr qint64 kZeroCopyMinimum = 64 * 1024;

// The kernel copies at most this much of a file body to one socket per turn of the event loop,
// as file pieces are read. Across a 1500-byte link each call costs less per byte the more it
// sends (1 MiB steps took 14 % more time in the kernel than 2 MiB ones), while one fast transfer
// still keeps other connections (and the screen) waiting under a millisecond per turn.
inline constexpr qint64 kZeroCopyStep = 2 * 1024 * 1024;

// Qt's read buffer per connection: a fast sender fills the kernel buffers, not our memory,
// while a handler has not yet asked for the body.
inline constexpr qint64 kReadBuffer = 1024 * 1024;

// Requests parsed ahead of their replies on one connection (pipelining): bounds how many handlers
// one connection keeps busy at once. A reply leaves this queue as soon as it is in the socket's
// buffer, so this does not bound unread replies; kMaxUnsentReplyBytes does.
inline constexpr int kMaxQueuedExchanges = 16;

// No further request is read on a connection while more reply bytes than this wait to be sent (in
// the socket's buffer or committed behind an earlier reply), so a client that sends requests but
// never reads the replies makes us hold at most this much, not its requests times the replies.
inline constexpr qint64 kMaxUnsentReplyBytes = 1024 * 1024;

// Connections are capped so that one address, or many strangers, cannot use up the open files and
// starve everyone. A stranger address holds at most kMaxConnectionsPerAddress; strangers together
// at most kMaxStrangerConnections. Addresses the server is told to prefer (the share group) are
// admitted beyond that, up to kMaxConnectionsPerPriorityAddress each and kMaxConnections in all.
// The total stays below the usual default open-file limit (1024), with room for open files, even
// where that limit cannot be raised.
inline constexpr int kMaxConnectionsPerAddress = 32;
inline constexpr int kMaxStrangerConnections = 512;
inline constexpr int kMaxConnectionsPerPriorityAddress = 128;
inline constexpr int kMaxConnections = 768;

// A connection that has not sent a complete head within this time is closed (slow or idle peers
// must not hold sockets forever), and so is one whose request body stalls this long.
inline constexpr std::chrono::milliseconds kDefaultHeadTimeout {30000};
inline constexpr std::chrono::milliseconds kDefaultBodyStallTimeout {30000};

// A TLS handshake between two devices on one network takes milliseconds; a connection that has not
// finished its handshake in this time is dropped, so peers that open TLS connections and never
// complete them hold each socket briefly. Until then it counts against the connection caps above
// like any other connection.
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout {5000};

} // namespace vantrel::http
