#pragma once

#include <QtGlobal>
#include <chrono>

namespace vantrel::http {

// Caps on what a peer may send or make us hold. Every one bounds memory or time per connection.

// A request head (request line and header fields) beyond this is answered 431. Our own clients
// send well under 1 KiB; 16 KiB leaves room for long percent-encoded paths.
inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;

// A body that a handler reads in whole (the JSON control requests) beyond this is answered 413.
// Anything larger is an upload and must be streamed.
inline constexpr qsizetype kMaxWholeBody = 16 * 1024 * 1024;

// File replies are read in pieces of at most this size, so one step never stalls the event loop.
inline constexpr qint64 kFilePiece = 1024 * 1024;

// The next file piece is read only while the socket holds less than this unsent, so memory stays
// flat whatever the file size, yet the kernel always has data queued.
inline constexpr qint64 kWriteHighWater = 2 * 1024 * 1024;

// Qt's read buffer per connection: a fast sender fills the kernel buffers, not our memory,
// while a handler has not yet asked for the body.
inline constexpr qint64 kReadBuffer = 1024 * 1024;

// Requests parsed ahead of their replies on one connection (pipelining); beyond this we stop
// reading until replies drain, so a client that never reads its replies cannot pile them up.
inline constexpr int kMaxQueuedExchanges = 16;

// A connection that has not sent a complete head within this time is closed (slow or idle peers
// must not hold sockets forever), and so is one whose request body stalls this long.
inline constexpr std::chrono::milliseconds kDefaultHeadTimeout {30000};
inline constexpr std::chrono::milliseconds kDefaultBodyStallTimeout {30000};

} // namespace vantrel::http
