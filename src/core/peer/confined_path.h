#pragma once

// Opening what a peer names below the shared root folder, in one step relative to a descriptor
// of the real root, so that a link swapped between a check and an open cannot lead a read, a
// write or a delete outside it: nothing is ever looked up by its path a second time. Where the
// kernel has it, openat2 with RESOLVE_BENEATH resolves the whole path at once; otherwise, and
// for what it refuses (an absolute link, which may still lead inside the root), the pieces are
// opened one by one with O_NOFOLLOW and every link is read and followed here, checked piece by
// piece against the root.
//
// Links inside the root that stay inside are followed; a link that leads out of the root, into
// the app's own folder (deviceData.privateFolder), nowhere (dangling) or round in circles is
// refused. Every call works from deviceData.rootPath as it is at the call. Any thread.

#include <QString>

#include <optional>

#include <fcntl.h>

namespace vantrel {

// A file descriptor with one owner, closed when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// What opening a path below the root came to.
struct ConfinedFile
{
    enum Outcome {
        Opened, // `fd` holds it, `realPath` says where it is
        Missing, // nothing there, reached without a link that leads nowhere
        Refused, // outside the root or in the app's own folder, or a link on the way leads out, nowhere or round
        Failed, // the system refused the open (`error`, an errno value: no permission, say)
    };
    Outcome outcome = Missing;
    UniqueFd fd;
    QString realPath; // every link resolved
    int error = 0;
};

// Opens `relative` ("/"-separated pieces below the root; empty and "." pieces name nothing more,
// a ".." piece is refused) with `flags` (O_RDONLY, O_DIRECTORY, O_PATH, O_NONBLOCK and the like;
// close-on-exec is added). Never creates anything: things are created in a folder this opened,
// with the *at calls and O_EXCL.
ConfinedFile openConfined(const QString &relative, int flags);

// The folder holding the last piece of `relative`, opened with O_PATH | O_DIRECTORY (for the *at
// calls), and that piece's name, which is not followed. The name is empty when `relative` names
// the root itself.
struct ConfinedParent
{
    ConfinedFile folder;
    QString name;
};
ConfinedParent openConfinedParent(const QString &relative);

// The path below the root of a local path made by localPathOf; nothing when it does not begin
// with the root's path.
std::optional<QString> relativeToRoot(const QString &localPath);

// Whether a real path lies in the app's own folder, whatever the shared root holds.
bool isPrivatePath(const QString &realPath);

// For tests: resolve piece by piece as on a kernel without openat2, even where it has it.
void setPieceByPieceResolution(bool on);

} // namespace vantrel
