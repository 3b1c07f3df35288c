#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

namespace vantrel {

class Platform;
enum class OsKind;
namespace box {
class Box;
}

// --- Start-up and device identity -------------------------------------------------------

// Asks for storage, manage-external-storage and install-packages permissions in that order,
// each only when not granted yet; the answers do not stop start-up.
void requestPermssions(Platform &platform);

// Fills deviceName, os, dataFolder and rootPath of `deviceData`, starts creating the data
// folder, and on Android copies the wallpaper into it. Reads "allowRootAccess" from `box`.
void initPlatform(Platform &platform, box::Box &box);

// "deviceName" and "os" of this device; never fails ("unknown" for both when the system's
// service fails).
QHash<QString, QString> getDeviceInfo(Platform &platform);

// This device's LAN IPv4 address (the first address containing "192.168"), or nothing.
std::optional<QString> getMyIp(Platform &platform);

// The folder that peers see as this device's top, by system and root-access setting.
// `current` is kept on systems that have no rule of their own.
QString rootPathFor(Platform &platform, bool allowRootAccess, const QString &current);

// --- Common functions -------------------------------------------------------------------

// The PC connection code of an address: the four octets read as one big-endian number.
// Fails (nothing, with the reason in `error`) on a piece that is not a number or a fifth piece.
std::optional<quint32> ipToInt(const QString &address, QString *error = nullptr);
QString intToIP(qint64 n);

// Four digits 0 to 8 from the system's cryptographic random source.
QString generateRandomCode();

// What a folder entry is, as the directory read tells it: a link is not followed, and only a
// file system that does not tell costs a look at the entry itself.
enum class EntryType : quint8 { File, Folder, Link, Other };

// A folder's direct entries as full "/"-separated paths in the order the system lists them,
// with their types (one per path); `Unreadable` for a folder that cannot be listed, `Missing`
// when no folder is at the path.
struct FolderListing
{
    enum Kind { Entries, Unreadable, Missing } kind = Missing;
    QStringList paths;
    QList<EntryType> types;
};
FolderListing listFiles(const QString &path);

// listFiles in slices, for folders too large to read in one step of the event loop. Holds the
// folder open until read or destroyed. Not copyable.
class FolderReader
{
public:
    explicit FolderReader(const QString &path);
    // Reads the folder open at `folderFd` (a descriptor of it, which the reader takes over and
    // closes), naming its entries `shownPath` + "/" + name.
    FolderReader(int folderFd, const QString &shownPath);
    ~FolderReader();
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;

    // A name holding a backslash is listed as a path with one more folder in it, and typed as
    // what is at that path: by default as a lookup of the path finds it; a reader confined to a
    // root gives a lookup of its own.
    void setTypeOfListedPath(std::function<EntryType(const QString &listed)> typeOf) { m_typeOf = std::move(typeOf); }

    // Appends up to `count` further entries to `into`; false once the folder is read to its end
    // or the read failed, which kind() then says.
    bool readSome(int count, FolderListing &into);
    FolderListing::Kind kind() const { return m_kind; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    FolderListing::Kind m_kind = FolderListing::Missing;
    std::function<EntryType(const QString &listed)> m_typeOf;
};

bool isFile(const QString &path);
QString getFileSize(const QString &path);
QString formatFileSize(qint64 n);
QString getFileType(const QString &ext);
QString formatDateTime(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());
QString _formatTime(const QDateTime &t);
bool isSuitableFileName(const QString &name);

// --- A peer's text on screen ------------------------------------------------------------

// Whether `c` is an invisible format character that can hide text or reorder what stands
// around it: the zero-width characters and marks (U+200B to U+200F), the bidirectional
// embeddings and overrides (U+202A to U+202E), the isolates (U+2066 to U+2069), the
// zero-width no-break space (U+FEFF) and the Arabic letter mark (U+061C), which steers the
// reading order as the right-to-left mark does.
bool isHiddenFormatCharacter(char16_t c);

// A peer's text as it is shown for a name (a device name, a file name in a list or a message):
// control characters (C0, DEL, C1) written as \xNN (ESC as \x1b) and the format characters
// above as \uNNNN, so that "Trusted\u202etxt.exe" cannot pass for "Trustedexe.txt" and a name
// cannot hide what follows it. Printable text of any script is kept as it is. The terminal
// prints every line through it; the app's lists, rows and messages show names through it.
QString shownName(const QString &text);

// --- Transfers --------------------------------------------------------------------------

// Fetches `url` into the data folder + "/" + name (or, with absolutePath, into the path
// `name`, whose folder the caller prepares); `download` in utils/download.h, without its outcome.
// The body is streamed into a temporary file beside the target, renamed only when complete with
// status 200; anything else is logged and leaves no file. Never fails to its caller.
QCoro::Task<void> downloadUrl(
    QString url, std::function<void(int)> onProgress, QString name, bool absolutePath = false);

// How long a transfer (download or upload) may go without a byte moving before it fails: the
// installed core's DownloadLimits::transferIdle.
int transferIdleLimitMs();

// --- Error log --------------------------------------------------------------------------

// Appends a record to the error log. Never fails; a record made before the app's context
// exists is held and stored as soon as the settings store is reachable.
void newError(const QString &message, const QString &title, const QString &clue);

// Hands the records held before the context existed to the settings store.
void flushEarlyErrors();

// --- Transfer speed ---------------------------------------------------------------------

// The speed and time left of a running transfer as the progress rows show it:
// "12.4 MB/s, 1 min 20 s left". The speed uses the units of formatFileSize (1 KB = 1024 bytes,
// 1 MB = 1024 KB, 1 GB = 1024 MB), so a speed and the sizes beside it agree, with one decimal
// from KB up ("512 B/s", "12.4 MB/s"). The time left reads "45 s left" below a minute,
// "1 min 20 s left" (or "2 min left") below an hour, "2 h 5 min left" (or "3 h left") beyond.
// A negative secondsLeft (unknown) gives the speed alone; a speed of zero or less gives "".
QString formatRate(double bytesPerSecond, qint64 secondsLeft);

} // namespace vantrel
