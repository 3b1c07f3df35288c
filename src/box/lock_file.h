#pragma once

#include <QString>

namespace vantrel::box {

// An exclusive, non-waiting lock on a file that exists only to be locked. It is an OS lock
// on an open file description, so it conflicts with a second holder in another process and
// in this one alike, and the kernel drops it when the holder dies: a crash never leaves a
// box locked.
class LockFile
{
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    LockFile() = default;
    ~LockFile(); // release()
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Opens (creating) `path` for writing and locks it. On anything but Acquired, `error`
    // says why and nothing is held.
    Result acquire(const QString &path, QString *error);
    // Deletes the lock file and drops the lock; does nothing when none is held.
    void release();
    bool isHeld() const;

private:
    QString m_path;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace vantrel::box
