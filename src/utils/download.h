#pragma once

// Fetching one file from a peer into this device: the client behind `downloadUrl` and the
// download queue. A peer we fetch from may be hostile, so every reply is bounded in time (head,
// stall, rate floor) and in size (free space), and only a well-formed 200 body becomes a file.

#include "utils/transfer_cancel.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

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
};

// What a download may take before it fails. The defaults hold in the product; tests shorten
// them so that a dripping peer need not be watched for a minute.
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
};

DownloadLimits downloadLimits();
void setDownloadLimits(DownloadLimits limits);

// The texts a failed download is reported with.
QString notEnoughSpaceMessage(); // "not enough space on this device"

// What the queue needs beyond a percentage: the bytes as they arrive, and a way to stop.
struct DownloadControl
{
    // Body bytes written so far and the reply's length (-1 while unknown), after each piece
    // written (at most 1 MiB apart); not called for a Present outcome.
    std::function<void(qint64 bytes, qint64 total)> onBytes;
    // Cancelling closes the connection at once and the download ends Cancelled, removing its
    // temporary file; a handle cancelled beforehand ends it before any request.
    CancelHandle cancel;
};

// Fetches `url` (http only) into the data folder + "/" + name, or with absolutePath into the
// path `name`, whose folder the caller prepares. In the data folder a file of that name is kept:
// when it (or a numbered sibling) has the reply's size the download is Present, else the new file
// is saved beside it as "name (2).ext", "name (3).ext", ... With absolutePath an existing target
// is Present without a request. Progress is each new whole percentage of a known length (100 for
// Present). Every failure is also appended to the error log. Never throws.
QCoro::Task<DownloadOutcome> download(QString url, std::function<void(int)> onProgress, QString name,
    bool absolutePath = false, DownloadControl control = {});

} // namespace vantrel
