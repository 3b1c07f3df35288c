#pragma once

// What the parts of IndexProvider's transfer queues share: the queues themselves
// (index_transfers.cpp), the download queue (download_queue.cpp), the upload queue
// (upload_queue.cpp) and the records they hold (transfer_record.cpp).

#include "core/transfer/transfer_rate.h"

#include <QString>
#include <QVariantMap>

namespace vantrel::transfer_queue {

// The keys and states every transfer record carries. Static strings: a record shares them
// instead of holding copies, which keeps a queued record small.
inline const QString kId = QStringLiteral("id");
inline const QString kState = QStringLiteral("state");
inline const QString kError = QStringLiteral("error");
inline const QString kFile = QStringLiteral("file");
inline const QString kWaiting = QStringLiteral("waiting");
inline const QString kRunning = QStringLiteral("running");
inline const QString kDone = QStringLiteral("done");
inline const QString kFailed = QStringLiteral("failed");
inline const QString kCancelled = QStringLiteral("cancelled");
// Set on a download waiting out the pause before its next attempt: the seconds left.
inline const QString kRetryIn = QStringLiteral("retryIn");
// A file of a folder download: where it goes below the data folder ("photos/2024/a.jpg").
inline const QString kTarget = QStringLiteral("target");

inline const QString kIsFile = QStringLiteral("isFile");
inline const QString kData = QStringLiteral("data");
inline const QString kIpAddress = QStringLiteral("ipAddress");
inline const QString kFrom = QStringLiteral("from");
inline const QString kDeviceName = QStringLiteral("deviceName");
inline const QString kPath = QStringLiteral("path");

// The display name of a path: the last "/"-separated piece, backslashes read as "/".
QString fileNameOf(QString path);

// The figures of a transfer that is starting: nothing moved, nothing known.
void resetRate(QVariantMap &progress, TransferRate &rate, int id, qint64 total);

// The figures of a transfer that has ended: no speed, and nothing left once it is whole.
void endRate(QVariantMap &progress, const TransferRate &rate, bool whole);

} // namespace vantrel::transfer_queue
