#include "box/lock_file.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vantrel::box {

LockFile::~LockFile()
{
    release();
}

#ifdef Q_OS_WIN

bool LockFile::isHeld() const
{
    return m_handle != nullptr;
}

LockFile::Result LockFile::acquire(const QString &path, QString *error)
{
    const QString native = QDir::toNativeSeparators(path);
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = QStringLiteral("cannot open lock file %1 (error %2)").arg(path).arg(GetLastError());
        return Result::Failed;
    }
    OVERLAPPED overlapped {};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION) {
            *error = QStringLiteral("the box is already open (lock file %1 is held)").arg(path);
            return Result::HeldElsewhere;
        }
        *error = QStringLiteral("cannot lock %1 (error %2)").arg(path).arg(code);
        return Result::Failed;
    }
    m_handle = handle;
    m_path = path;
    return Result::Acquired;
}

void LockFile::release()
{
    if (!m_handle) return;
    OVERLAPPED overlapped {};
    UnlockFileEx(static_cast<HANDLE>(m_handle), 0, 1, 0, &overlapped);
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    QFile::remove(m_path);
}

#else

bool LockFile::isHeld() const
{
    return m_fd >= 0;
}

LockFile::Result LockFile::acquire(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open lock file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            *error = QStringLiteral("the box is already open (lock file %1 is held)").arg(path);
            return Result::HeldElsewhere;
        }
        *error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code)));
        return Result::Failed;
    }
    m_fd = fd;
    m_path = path;
    return Result::Acquired;
}

void LockFile::release()
{
    if (m_fd < 0) return;
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

#endif

} // namespace vantrel::box
