#pragma once

// A file that no write reaches while this object lives, through descriptors opened before as
// well: the immutable flag, as on a settings folder gone read-only under a running app. Setting
// the flag needs root and a file system that keeps it; isFrozen() says whether it took.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

class FrozenFile
{
public:
    explicit FrozenFile(const QString &path)
        : m_path(path)
        , m_frozen(setImmutable(true))
    {
    }
    ~FrozenFile() { thaw(); }
    FrozenFile(const FrozenFile &) = delete;
    FrozenFile &operator=(const FrozenFile &) = delete;

    bool isFrozen() const { return m_frozen; }
    void thaw()
    {
        if (m_frozen) setImmutable(false);
        m_frozen = false;
    }

private:
    bool setImmutable(bool on) const
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0; // the kernel reads and writes an int, whatever the header's type says
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }

    QString m_path;
    bool m_frozen;
};
