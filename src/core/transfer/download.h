#pragma once

// Fetching one file from a peer into this device: the client behind `downloadUrl` and the
// download queue. A peer we fetch from may be hostile, so every reply is bounded in time (head,
// stall, rate floor) and in size (free space), and only a body that is whole, framed as it said
// (a 200, or a 206 that continues the bytes kept), becomes a file.
//
// The parts: download() here (names, part files, the attempts, the file taking its name),
// DownloadJob (download_job.h: one request on the HTTP client, http::Dialer and
// http::ReplyReader, and the body on the disk), KeptConnections (kept_connections.h) and the
// free-space figure (download_space.h).

#include "core/limits.h"
#include "core/transfer/transfer_cancel.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace vantrel {

struct DownloadOutcome
{
    enum Kind {
        Saved, // the body was written to `file`
        Present, // a file with the reply's size was already there (`file`); nothing was written
        Failed, // `error` says why, in words for the user
        Cancelled, // stopped through its cancel handle; nothing was kept, nothing logged
    };
    Kind kind = Failed;
    QString file;
    QString error;
    // Saved under a numbered name ("name (2).ext") beside a different file of the same name.
    bool renamed = false;
    // Failed on the network (refused, reset, unreachable, a stall, a body cut short): worth
    // trying again. A peer's refusal, a malformed reply or a full disk is not.
    bool retryable = false;
    // For a failure: the path the file was meant for, as the error log names it.
    QString target = {};
};

// What a download may take before it fails (DownloadLimits, in limits.h): the installed core's.
DownloadLimits downloadLimits();

// Closes the connections kept open for the next download from a peer (they close themselves
// after DownloadLimits::keepIdle, or when the peer closes them). A kept connection is reused
// only for the same peer, port, pin and local address.
void closeKeptConnections();

// The texts a failed download is reported with.
QString notEnoughSpaceMessage(); // "not enough space on this device"

// What a cut download left for the next attempt.
struct DownloadResume
{
    QString partFile; // the kept part file, "" when there is none
    QByteArray lastModified; // the Last-Modified date of the reply it came from
    qint64 size = 0; // the size that reply declared for the whole file
    qint64 kept = 0; // bytes in it, all whole: it is written in order from its start
    // How the last attempt went, for the queue and tests: it appended to kept bytes, and how
    // many body bytes it took off the network.
    bool resumed = false;
    qint64 fetched = 0;
};

// What the queue needs beyond a percentage: the bytes as they arrive, and a way to stop.
struct DownloadControl
{
    // Body bytes written so far and the reply's length (-1 while unknown), after each piece
    // written (at most 1 MiB apart); not called for a Present outcome.
    std::function<void(qint64 bytes, qint64 total)> onBytes;
    // Cancelling closes the connection at once and the download ends Cancelled, removing its
    // temporary file; a handle cancelled beforehand ends it before any request.
    CancelHandle cancel;
    // Given, the download can go on where an earlier attempt stopped: its part file has a fixed
    // name beside the target (partFilePath) with a description of its version beside it
    // (PartInfo), a failure keeps both (when the reply carried a Last-Modified date) and fills
    // this in, and the next call asks only for the rest (Range + If-Range): with the same state,
    // or with an empty one after a restart, from the description. Any other ending removes the
    // part file and its description, and clears this.
    std::shared_ptr<DownloadResume> resume;
    // Off, a failure is not appended to the error log: a caller that tries again logs only the
    // failure it reports (logDownloadFailure).
    bool logFailures = true;
};

// Appends a failed outcome to the error log, as download() does with logFailures on.
void logDownloadFailure(const DownloadOutcome &outcome);

// Fetches `url` (http only, its host an address; from a peer whose record holds a pin, over TLS to
// the pinned port and certificate instead, failing with identityChangedMessage(), never retried,
// when another certificate is presented, before the request is written; from the address this
// device announces, outgoingAddress()) into the data folder + "/" + name (the folders on the way made as
// needed, the data folder too), or with absolutePath into the path `name`, whose folder the
// caller prepares. A file takes its name only once it holds exactly the bytes the peer declared;
// fewer is a failure worth retrying. In the data folder a file of that name is kept:
// when it (or a numbered sibling) has the reply's size the download is Present, else the new file
// is saved beside it as "name (2).ext", "name (3).ext", ... With absolutePath an existing target
// is Present without a request. Progress is each new whole percentage of a known length (100 for
// Present). Every failure is also appended to the error log. Never throws.
QCoro::Task<DownloadOutcome> download(QString url, std::function<void(int)> onProgress, QString name,
    bool absolutePath = false, DownloadControl control = {});

} // namespace vantrel
