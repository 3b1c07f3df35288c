#pragma once

// Every time limit, pause and cap of the core that a test may want shorter, in one value. The
// defaults are the product's and the product never shortens them; the Core holds one
// (Core::limits, Core::setLimits) and every reader reads it from the installed core, or these
// defaults where none is installed. Tests set them through the core; a terminal peer under test
// takes them from VANTREL_TEST_LIMITS (parseLimits).

#include "http/limits.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>

namespace vantrel {

// The requests this device sends a peer: pairing, listings, new folders, deletes, clipboard texts,
// leaving, a file's date.
struct RequestLimits
{
    // How long a pairing request waits for the connection before it reports Unreachable.
    std::chrono::milliseconds connect {10000};
    // How long any request may take in all, connecting included, before it fails: 15 s, as a
    // browser gives a page.
    std::chrono::milliseconds request {15000};
    // A pairing request tries TLS first and falls back to plain HTTP when it gets no TLS
    // session: this is how long the connection and the handshake may take before that, short
    // enough that a peer without a TLS listener that drops the connect costs the user little.
    std::chrono::milliseconds secureConnectBudget {3000};
};

// What a download may take before it fails, so that a dripping peer cannot hold the queue.
struct DownloadLimits
{
    // The reply's status line and header fields must all arrive within this, from the request.
    std::chrono::milliseconds head {30000};
    // Over each window of this length at least floorBytesPerSecond * window must arrive: one byte
    // now and then restarts the stall timer but cannot hold the queue behind it.
    std::chrono::milliseconds floorWindow {60000};
    qint64 floorBytesPerSecond = 1024;
    // Room left free on the data folder's volume, so a download never fills it for everything
    // else on the device.
    qint64 spaceMargin = qint64(64) << 20;
    // Free bytes on the volume of a folder; empty for the system's figure. A seam for tests.
    std::function<qint64(const QString &folder)> freeBytes;
    // How long one second of a pause between automatic retries lasts; empty for a second. A
    // seam for tests, which take the pauses asked for from it without waiting them out.
    std::function<std::chrono::milliseconds(int secondsLeft)> retrySecond;
    // A connection kept open after a whole reply, for the next download from the same peer, is
    // closed after this long unused. Well under the 30 s a server of ours waits for a request.
    std::chrono::milliseconds keepIdle {5000};
};

// A peer must not hold an upload (and every upload queued behind it) by moving a byte now and
// then: besides the idle limit, the request must go out at no less than a floor rate, and the
// reply must come whole within a time limit.
struct UploadPace
{
    // The request must move at least floorBytesPerSecond on average over every window of
    // floorWindow while it is being sent; 1 KiB/s is far below any local network.
    qint64 floorBytesPerSecond = 1024;
    std::chrono::milliseconds floorWindow {60000};
    // From the reply's first byte, or the end of the request if that comes first, to the whole
    // reply.
    std::chrono::milliseconds reply {30000};
};

// What a connection of the media relay may take.
struct MediaRelayLimits
{
    // The local request head must be complete within this from the connection.
    std::chrono::milliseconds requestHead {10000};
    // Connecting to the peer and the TLS handshake together.
    std::chrono::milliseconds connect {10000};
    // From the request written to the reply's whole head.
    std::chrono::milliseconds replyHead {30000};
    // The peer sending nothing while we are ready to read.
    std::chrono::milliseconds peerStall {30000};
    // The local reader taking nothing while the relay holds bytes for it (a paused player stops
    // reading; it asks again with a range when it resumes).
    std::chrono::milliseconds localStall {300000};
};

// The time-outs of this device's own server (the peer protocol on 5051 and 5052); the reasons
// are in http/limits.h.
struct ServerLimits
{
    std::chrono::milliseconds head = http::kDefaultHeadTimeout;
    std::chrono::milliseconds bodyStall = http::kDefaultBodyStallTimeout;
    std::chrono::milliseconds handshake = http::kDefaultHandshakeTimeout;
};

// The numbers that guard PC pairing by verification code.
struct PairingLimits
{
    // A code has 6561 values: after this many wrong codes in a row from one address, its code is
    // dropped and that address pauses. Other addresses pair on.
    int wrongCodesPerRound = 5;
    // The first pause of an address; each further pause of the same address doubles, up to the
    // longest.
    std::chrono::milliseconds firstPause {30 * 1000};
    std::chrono::milliseconds longestPause {60 * 60 * 1000};
    // Against many addresses taking turns: this many wrong codes from all addresses together
    // within `window` pause PC pairing for everyone until the oldest of them is out of the
    // window. One address alone sends at most 35 in any hour (7 rounds of 5, its pauses
    // doubling from 30 s), so it never reaches this by itself.
    int wrongCodesPerWindow = 40;
    std::chrono::milliseconds window {60 * 60 * 1000};
    // A code shown for one address is not replaced by another address's knock for this long,
    // so that a stranger's knocks cannot take the code away from the user who is typing it.
    std::chrono::milliseconds codeHeld {60 * 1000};
};

// A walk stops taking entries past this many in all (folders and files): the most one listing
// may hold, so a folder tree costs no more than the largest folder a peer can show.
inline constexpr qsizetype kMaxFolderWalkEntries = 100000;

// What one walk of a peer's folder may take beyond its entries and depth. A peer can list
// 100 000 empty folders, or answer each listing just inside the request time limit: one listing
// request per folder then takes half an hour, or days. Past either bound the walk stops and says
// how far it got; what it found until then is kept.
struct FolderWalkLimits
{
    // Folders listed (the folder itself included): far more than a photo library's, and at some
    // 15 ms a listing on a local network, a few minutes of walking.
    qsizetype maxFolders = 10000;
    // The whole walk, from its first request to its last.
    std::chrono::milliseconds maxDuration {std::chrono::minutes(10)};
    qsizetype maxEntries = kMaxFolderWalkEntries;
};

struct Limits
{
    RequestLimits requests;
    DownloadLimits downloads;
    // A transfer (download or upload) in which no byte moves for this long fails.
    std::chrono::milliseconds transferIdle {30000};
    UploadPace uploads;
    MediaRelayLimits mediaRelay;
    ServerLimits server;
    PairingLimits pairing;
    FolderWalkLimits folderWalks;
};

// The limits of the installed core; the defaults while none is installed.
const Limits &limits();

// The environment variable a terminal peer under test takes its limits from.
inline constexpr char kTestLimitsVariable[] = "VANTREL_TEST_LIMITS";

// The defaults with what `text` sets: comma-separated key=value pairs, e.g.
// "request=1s,head=2s,firstPause=1000ms,walkFolders=40". Times take a unit (ms, s, min, h);
// counts are whole numbers; every value is positive. Nothing, with `error` saying which pair is
// wrong, for an unknown key or a bad value. limitKeys() lists the keys.
std::optional<Limits> parseLimits(const QString &text, QString *error = nullptr);
QStringList limitKeys();

} // namespace vantrel
