#pragma once

// Room for downloads on this device: the free bytes of the volume a download writes to, asked of
// the system at most every couple of seconds, and the words a failed write is reported in.

#include <QString>
#include <QtGlobal>

namespace vantrel {

// Free bytes in `folder`: the system's figure (DownloadLimits::freeBytes in tests) when the last
// one is old, is of another folder, or `fresh` is asked for; else the last one less what was
// written there since (noteWritten). A queue of small files then costs no statfs per file.
qint64 freeBytesOf(const QString &folder, bool fresh = false);

// `bytes` more were written in `folder`.
void noteWritten(const QString &folder, qint64 bytes);

// Drops the last figure: the next one is the system's (after the limits changed its source).
void forgetFreeBytes();

// What a failed write of a download tells the user, from its errno `code`: a full disk in words
// of its own (notEnoughSpaceMessage()), anything else as the file system put it (`otherwise`).
QString writeFailure(int code, const QString &otherwise);

} // namespace vantrel
