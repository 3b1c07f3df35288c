#include "core/peer/confined_path.h"

#include "core/global.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace vantrel {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

namespace {

// Links followed for one path, as the kernel allows (MAXSYMLINKS): more is a loop, or a maze
// meant to keep us busy.
constexpr int kMaxLinks = 40;

std::atomic<bool> s_pieceByPiece {false};
// Set once openat2 turned out to be missing (a kernel before 5.6, or a filter that hides it).
std::atomic<bool> s_noBeneath {false};

QList<QStringView> piecesOf(QStringView path)
{
    QList<QStringView> pieces;
    for (const QStringView piece : path.tokenize(u'/', Qt::SkipEmptyParts))
        pieces.append(piece);
    return pieces;
}

// A real path inside a real folder: the folder's pieces begin the path's pieces, so
// "/home/al-private" is not inside "/home/al".
bool isWithin(const QString &real, const QString &realFolder)
{
    const QList<QStringView> path = piecesOf(real);
    const QList<QStringView> folder = piecesOf(realFolder);
    return path.size() >= folder.size() && std::equal(folder.cbegin(), folder.cend(), path.cbegin());
}

// The real path of a folder that every request is checked against (the shared root, the app's
// own folder), resolved once per setting: resolving it each time cost a readlink per piece. A
// folder that does not resolve (missing) is looked up again on the next request.
struct ResolvedFolder
{
    QString given;
    QString real;

    const QString &of(const QString &folder)
    {
        if (real.isEmpty() || given != folder) {
            real = QFileInfo(folder).canonicalFilePath();
            given = folder;
        }
        return real;
    }
};

QString rootPath()
{
    return deviceData.rootPath.isEmpty() ? QStringLiteral("/") : deviceData.rootPath;
}

QString realRoot()
{
    thread_local ResolvedFolder resolved;
    return resolved.of(rootPath());
}

// Where an open descriptor is now, as the kernel names it.
QString realPathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(link, target.data(), size_t(target.size()));
    if (length <= 0 || length >= target.size()) return {};
    target.truncate(length);
    return QFile::decodeName(target);
}

ConfinedFile refused()
{
    ConfinedFile file;
    file.outcome = ConfinedFile::Refused;
    return file;
}

ConfinedFile missingOrRefused(bool fromLink)
{
    // A piece that a link named and that is not there: the link leads nowhere, and where it
    // would lead cannot be checked.
    return fromLink ? refused() : ConfinedFile {};
}

ConfinedFile failed(int error)
{
    ConfinedFile file;
    file.outcome = ConfinedFile::Failed;
    file.error = error;
    return file;
}

// The last word on what was opened: it must lie in the real root (both ways of resolving keep it
// there; this holds them to it) and outside the app's own folder.
ConfinedFile opened(UniqueFd fd, const QString &root)
{
    const QString real = realPathOf(fd.get());
    if (real.isEmpty() || !isWithin(real, root) || isPrivatePath(real)) return refused();
    ConfinedFile file;
    file.outcome = ConfinedFile::Opened;
    file.fd = std::move(fd);
    file.realPath = real;
    return file;
}

enum class Beneath { Done, Unsure };

// One openat2 of the whole path. Unsure when the kernel has no openat2, or refused in a way the
// piece-by-piece walk decides more finely: an absolute link (which may lead inside the root), a
// path that is not there (a dangling link is refused, a plain missing name is not), a loop.
Beneath openBeneath(int rootFd, const QByteArray &path, int flags, UniqueFd *out, int *error)
{
#if defined(__linux__) && defined(SYS_openat2)
    if (s_pieceByPiece || s_noBeneath) return Beneath::Unsure;
    open_how how {};
    how.flags = quint64(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do
        fd = int(::syscall(SYS_openat2, rootFd, path.constData(), &how, sizeof how));
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        out->reset(fd);
        return Beneath::Done;
    }
    switch (errno) {
    case ENOSYS:
    case E2BIG:
        s_noBeneath = true;
        return Beneath::Unsure;
    case EXDEV: // out of the root, or an absolute link
    case ELOOP:
    case ENOENT:
    case ENOTDIR:
    case EAGAIN: // a rename raced the lookup of ".."
    case EINVAL:
    case EPERM: // some sandboxes answer unknown system calls so
        return Beneath::Unsure;
    default:
        *error = errno;
        return Beneath::Done;
    }
#else
    Q_UNUSED(rootFd);
    Q_UNUSED(path);
    Q_UNUSED(flags);
    Q_UNUSED(out);
    Q_UNUSED(error);
    return Beneath::Unsure;
#endif
}

struct Piece
{
    QByteArray name;
    bool fromLink; // named by a link's target rather than by the peer
};

// The pieces of an absolute link's target below the root, or nothing when it leads elsewhere.
// The root's real path and its path as set both count (a home folder reached through a link of
// the system's own, outside what peers see).
std::optional<QList<QByteArray>> belowRoot(const QByteArray &target, const QString &root)
{
    QList<QByteArray> pieces;
    for (const QByteArray &piece : target.split('/'))
        if (!piece.isEmpty() && piece != ".") pieces.append(piece);
    for (const QString &base : {root, rootPath()}) {
        QList<QByteArray> basePieces;
        for (const QByteArray &piece : QFile::encodeName(base).split('/'))
            if (!piece.isEmpty()) basePieces.append(piece);
        if (pieces.size() >= basePieces.size() && std::equal(basePieces.cbegin(), basePieces.cend(), pieces.cbegin()))
            return pieces.mid(basePieces.size());
    }
    return std::nullopt;
}

// The kernel's own resolution done by hand, one piece at a time relative to the folder reached so
// far, never letting the kernel follow a link: each link is read and its target walked the same
// way, from the root when it is absolute.
ConfinedFile walk(int rootFd, const QString &root, const QList<QByteArray> &given, int flags)
{
    std::vector<UniqueFd> folders;
    folders.emplace_back(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!folders.back().isValid()) return failed(errno);
    std::deque<Piece> pending;
    for (const QByteArray &name : given)
        pending.push_back({name, false});
    int links = 0;

    // A link's target takes the link's place in what is left to walk.
    const auto follow = [&](const QByteArray &target) -> bool {
        if (++links > kMaxLinks || target.isEmpty()) return false;
        QList<QByteArray> pieces;
        if (target.startsWith('/')) {
            const std::optional<QList<QByteArray>> below = belowRoot(target, root);
            if (!below) return false;
            pieces = *below;
            folders.resize(1);
        } else {
            pieces = target.split('/');
        }
        for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
            pending.push_front({*it, true});
        return true;
    };
    const auto readLink = [](int at, const char *name) {
        QByteArray target(4096, Qt::Uninitialized);
        const ssize_t length = ::readlinkat(at, name, target.data(), size_t(target.size()));
        if (length < 0 || length >= target.size()) return QByteArray();
        target.truncate(length);
        return target;
    };

    while (!pending.empty()) {
        const Piece piece = pending.front();
        pending.pop_front();
        if (piece.name.isEmpty() || piece.name == ".") continue;
        if (piece.name == "..") {
            if (folders.size() == 1) return refused(); // above the root
            folders.pop_back();
            continue;
        }
        const int at = folders.back().get();
        bool last = true;
        for (const Piece &rest : pending)
            last = last && (rest.name.isEmpty() || rest.name == ".");
        if (!last) {
            UniqueFd next(::openat(at, piece.name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.isValid()) {
                if (errno == ENOENT || errno == ENOTDIR) return missingOrRefused(piece.fromLink);
                return failed(errno);
            }
            struct stat info;
            if (::fstat(next.get(), &info) != 0) return failed(errno);
            if (S_ISLNK(info.st_mode)) {
                // An O_PATH descriptor of a link reads as the link itself.
                if (!follow(readLink(next.get(), ""))) return refused();
                continue;
            }
            if (!S_ISDIR(info.st_mode)) return missingOrRefused(piece.fromLink);
            folders.push_back(std::move(next));
            continue;
        }
        UniqueFd file(::openat(at, piece.name.constData(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (file.isValid()) {
            if (flags & O_PATH) {
                struct stat info;
                if (::fstat(file.get(), &info) != 0) return failed(errno);
                if (S_ISLNK(info.st_mode)) {
                    if (!follow(readLink(file.get(), ""))) return refused();
                    continue;
                }
            }
            return opened(std::move(file), root);
        }
        const int error = errno;
        if (error == ENOENT) return missingOrRefused(piece.fromLink);
        if (error == ELOOP || error == ENOTDIR || error == EMLINK) {
            // O_NOFOLLOW met a link (or O_DIRECTORY a file): read it, if it still is a link.
            const QByteArray target = readLink(at, piece.name.constData());
            if (!target.isEmpty()) {
                if (!follow(target)) return refused();
                continue;
            }
            if (errno == EINVAL && error == ELOOP) {
                // It stopped being a link in between: look again, a bounded number of times.
                if (++links > kMaxLinks) return refused();
                pending.push_front(piece);
                continue;
            }
            if (error == ENOTDIR) return missingOrRefused(piece.fromLink);
        }
        return failed(error);
    }
    UniqueFd here(::openat(folders.back().get(), ".", flags | O_CLOEXEC));
    if (!here.isValid()) return failed(errno);
    return opened(std::move(here), root);
}

} // namespace

bool isPrivatePath(const QString &realPath)
{
    if (deviceData.privateFolder.isEmpty()) return false;
    thread_local ResolvedFolder resolved;
    const QString &realPrivate = resolved.of(deviceData.privateFolder);
    return !realPrivate.isEmpty() && isWithin(realPath, realPrivate);
}

ConfinedFile openConfined(const QString &relative, int flags)
{
    const QString root = realRoot();
    if (root.isEmpty()) return refused(); // no root folder: nothing to serve from
    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.isValid()) return failed(errno);

    QList<QByteArray> pieces;
    for (const QStringView piece : piecesOf(relative)) {
        if (piece == u".") continue;
        if (piece == u"..") return refused();
        pieces.append(QFile::encodeName(piece.toString()));
    }
    const QByteArray path = pieces.isEmpty() ? QByteArrayLiteral(".") : pieces.join('/');
    UniqueFd fd;
    int error = 0;
    if (openBeneath(rootFd.get(), path, flags, &fd, &error) == Beneath::Done)
        return fd.isValid() ? opened(std::move(fd), root) : failed(error);
    return walk(rootFd.get(), root, pieces, flags);
}

ConfinedParent openConfinedParent(const QString &relative)
{
    QList<QStringView> pieces = piecesOf(relative);
    pieces.removeAll(u".");
    ConfinedParent parent;
    if (!pieces.isEmpty()) parent.name = pieces.takeLast().toString();
    if (parent.name == QLatin1String("..")) {
        parent.folder = refused();
        return parent;
    }
    QString folder;
    for (const QStringView piece : std::as_const(pieces))
        folder += piece.toString() + QLatin1Char('/');
    parent.folder = openConfined(folder, O_PATH | O_DIRECTORY);
    return parent;
}

std::optional<QString> relativeToRoot(const QString &localPath)
{
    const QString prefix = deviceData.rootPath + QLatin1Char('/');
    if (!localPath.startsWith(prefix)) return std::nullopt;
    return localPath.mid(prefix.size());
}

void setPieceByPieceResolution(bool on)
{
    s_pieceByPiece = on;
}

} // namespace vantrel
