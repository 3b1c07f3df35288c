#include "core/peer/upload_temporary.h"

#include "core/global.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

const QLatin1String kMarker(".vantrel-part-");
constexpr int kSuffixLength = 6;
constexpr char kSuffixLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before a folder counts as unable to take a temporary: each clash is one chance in
// 62^6 unless someone fills the folder with our names on purpose.
constexpr int kNameTries = 100;
// A folder whose last temporary went stays in the record this long, so a run of uploads into one
// folder (a folder sent file by file) rewrites the record once, not twice per file.
constexpr int kRecordSettleMs = 2000;

const QLatin1String kRecordName("uploads-under-way");

bool isSuffixLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

struct Registry
{
    QHash<QString, int> underWay; // real folder -> temporaries in it now
    QSet<QString> owned; // real folder + "/" + name of every temporary of this process
    QSet<QString> recorded; // the folders the record file holds
    QSet<QString> leftOver; // folders the record held when this process first read it
    QString loadedFrom; // the record read, which follows the app's own folder
    bool settling = false;
};

// Never destroyed: an upload still under way when the process ends lets go of its temporary
// during the destruction of statics, which may come after this one's.
Registry &registry()
{
    static Registry *const s_registry = new Registry;
    return *s_registry;
}

QString recordPath()
{
    if (deviceData.privateFolder.isEmpty()) return {};
    return deviceData.privateFolder + QLatin1Char('/') + kRecordName;
}

void loadRecord()
{
    Registry &r = registry();
    const QString path = recordPath();
    if (r.loadedFrom == path) return;
    r.loadedFrom = path;
    r.leftOver.clear();
    r.recorded.clear();
    QFile record(path);
    if (path.isEmpty() || !record.open(QIODevice::ReadOnly)) return;
    // A few folders at most; the cap keeps a damaged record from costing more than a glance.
    for (const QByteArray &line : record.read(1 << 20).split('\n')) {
        const QString folder = QString::fromUtf8(line);
        if (folder.startsWith(u'/')) r.leftOver.insert(folder);
    }
    r.recorded = r.leftOver;
}

// Writes the record anew when the folders it should hold changed. A crash keeps what was
// written before it (the kernel has it), which is all the record promises: it is not synced, as a
// power cut can cost at most a hidden temporary.
void writeRecord()
{
    Registry &r = registry();
    loadRecord();
    QSet<QString> folders = r.leftOver;
    for (auto it = r.underWay.cbegin(); it != r.underWay.cend(); ++it)
        folders.insert(it.key());
    if (folders == r.recorded) return;
    const QString path = recordPath();
    if (path.isEmpty()) return;
    if (folders.isEmpty()) {
        if (QFile::remove(path) || !QFile::exists(path)) r.recorded.clear();
        return;
    }
    QByteArray text;
    for (const QString &folder : std::as_const(folders))
        text += folder.toUtf8() + '\n';
    const QString fresh = path + QStringLiteral(".new");
    QFile file(fresh);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        qCWarning(lcHost).noquote() << "cannot record the uploads under way:" << file.errorString();
        return;
    }
    file.close();
    if (::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0) {
        qCWarning(lcHost).noquote() << "cannot record the uploads under way:" << qt_error_string(errno);
        return;
    }
    r.recorded = folders;
}

void noteFolder(const QString &folder)
{
    Registry &r = registry();
    loadRecord();
    if (r.underWay[folder]++ == 0) writeRecord();
}

void releaseFolder(const QString &folder)
{
    Registry &r = registry();
    auto it = r.underWay.find(folder);
    if (it == r.underWay.end() || --*it > 0) return;
    r.underWay.erase(it);
    if (!QCoreApplication::instance()) {
        writeRecord(); // the process is ending: there is no later
        return;
    }
    if (r.settling) return;
    r.settling = true;
    QTimer::singleShot(kRecordSettleMs, [] {
        registry().settling = false;
        writeRecord();
    });
}

// A folder by its real path, every piece opened without following a link.
UniqueFd openRealFolder(const QString &path)
{
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const QByteArray &piece : QFile::encodeName(path).split('/')) {
        if (!at.isValid()) return {};
        if (piece.isEmpty() || piece == ".") continue;
        if (piece == "..") return {};
        UniqueFd next(::openat(at.get(), piece.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!next.isValid() || ::fstat(next.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
        at = std::move(next);
    }
    if (!at.isValid()) return {};
    return UniqueFd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

bool isUploadTemporaryName(QStringView name)
{
    if (name.size() < 2 + kMarker.size() + kSuffixLength || !name.startsWith(u'.')) return false;
    const QStringView suffix = name.last(kSuffixLength);
    if (!std::all_of(suffix.begin(), suffix.end(), isSuffixLetter)) return false;
    return name.chopped(kSuffixLength).endsWith(kMarker);
}

std::unique_ptr<UploadTemporary> UploadTemporary::create(
    std::shared_ptr<const UniqueFd> folder, const QString &folderPath, const QString &name, int *error)
{
    std::unique_ptr<UploadTemporary> temporary(new UploadTemporary);
    temporary->m_folder = std::move(folder);
    temporary->m_folderPath = folderPath;
    // In the record before the file exists: a crash at any later moment leaves a file start-up
    // looks for.
    noteFolder(folderPath);
    auto *random = QRandomGenerator::global();
    int fd = -1;
    for (int attempt = 0; attempt < kNameTries && fd < 0; ++attempt) {
        QString candidate = QLatin1Char('.') + name + kMarker;
        for (int i = 0; i < kSuffixLength; ++i)
            candidate += QLatin1Char(kSuffixLetters[random->bounded(int(sizeof kSuffixLetters) - 1)]);
        fd = ::openat(temporary->m_folder->get(), QFile::encodeName(candidate).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            temporary->m_name = candidate;
        else if (errno != EEXIST)
            break;
    }
    const int openError = errno;
    if (fd < 0) {
        if (error) *error = openError;
        releaseFolder(folderPath);
        return nullptr;
    }
    registry().owned.insert(folderPath + QLatin1Char('/') + temporary->m_name);
    if (!temporary->m_file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error) *error = EIO;
        return nullptr; // the destructor removes the file
    }
    return temporary;
}

UploadTemporary::~UploadTemporary()
{
    m_file.close();
    if (m_name.isEmpty()) return;
    if (!m_placed) ::unlinkat(m_folder->get(), QFile::encodeName(m_name).constData(), 0);
    registry().owned.remove(m_folderPath + QLatin1Char('/') + m_name);
    releaseFolder(m_folderPath);
}

int UploadTemporary::placeAs(const QString &target)
{
    if (!m_file.flush()) return EIO;
    // Temporaries are private to their owner; a received file is an ordinary one.
    if (::fchmod(m_file.handle(), 0644) != 0) return errno;
    const QByteArray from = QFile::encodeName(m_name);
    const QByteArray to = QFile::encodeName(target);
    const int at = m_folder->get();
#if defined(RENAME_NOREPLACE)
    if (::renameat2(at, from.constData(), at, to.constData(), RENAME_NOREPLACE) == 0) {
        m_placed = true;
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A file system that cannot rename without replacing: a second name, then the first one
    // goes. A link of that name fails too, so nothing is written through one.
    if (::linkat(at, from.constData(), at, to.constData(), 0) != 0) return errno;
    m_placed = true;
    ::unlinkat(at, from.constData(), 0);
    return 0;
}

int removeUploadLeftovers()
{
    Registry &r = registry();
    loadRecord();
    int removed = 0;
    for (const QString &folder : std::as_const(r.leftOver)) {
        const UniqueFd fd = openRealFolder(folder);
        if (!fd.isValid()) continue;
        DIR *listing = ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) continue;
        while (const dirent *entry = ::readdir(listing)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (!isUploadTemporaryName(name) || r.owned.contains(folder + QLatin1Char('/') + name)) continue;
            struct stat info;
            if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            if (::unlinkat(fd.get(), entry->d_name, 0) == 0) ++removed;
        }
        ::closedir(listing);
    }
    r.leftOver.clear();
    writeRecord();
    return removed;
}

} // namespace vantrel
