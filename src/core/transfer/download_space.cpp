#include "core/transfer/download_space.h"

#include "core/transfer/download.h"

#include <QElapsedTimer>
#include <QStorageInfo>

#include <cerrno>
#include <limits>

namespace vantrel {

namespace {

// The system's free-space figure is asked for again after this long. In between, a queue of
// small files uses the last figure less what it wrote, instead of a statfs per file; a file
// that would not fit on the estimate asks again before it is refused.
constexpr qint64 kFreeSpaceFreshMs = 2000;

qint64 systemFreeBytes(const QString &folder)
{
    if (const auto freeBytes = downloadLimits().freeBytes) return freeBytes(folder);
    QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : std::numeric_limits<qint64>::max();
}

struct FreeSpaceFigure
{
    QString folder;
    qint64 bytes = 0;
    QElapsedTimer age;
};
FreeSpaceFigure s_freeSpace;

} // namespace

qint64 freeBytesOf(const QString &folder, bool fresh)
{
    if (fresh || s_freeSpace.folder != folder || !s_freeSpace.age.isValid()
        || s_freeSpace.age.elapsed() > kFreeSpaceFreshMs) {
        s_freeSpace.folder = folder;
        s_freeSpace.bytes = systemFreeBytes(folder);
        s_freeSpace.age.start();
    }
    return s_freeSpace.bytes;
}

void noteWritten(const QString &folder, qint64 bytes)
{
    if (bytes > 0 && s_freeSpace.folder == folder && s_freeSpace.bytes != std::numeric_limits<qint64>::max())
        s_freeSpace.bytes -= bytes;
}

void forgetFreeBytes()
{
    s_freeSpace = FreeSpaceFigure();
}

QString writeFailure(int code, const QString &otherwise)
{
    return code == ENOSPC || code == EDQUOT ? notEnoughSpaceMessage() : otherwise;
}

} // namespace vantrel
