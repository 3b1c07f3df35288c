#include "core/functions.h"

#include "box/box.h"
#include "platform/platform.h"
#include "core/share/settings.h"
#include "core/core.h"
#include "core/global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFunctions, "vantrel.functions")

namespace vantrel {

// --- Start-up and device identity -------------------------------------------------------

void requestPermssions(Platform &platform)
{
    for (Permission permission :
        {Permission::Storage, Permission::ManageExternalStorage, Permission::RequestInstallPackages}) {
        if (!platform.permissionGranted(permission)) platform.requestPermission(permission);
    }
}

QHash<QString, QString> getDeviceInfo(Platform &platform)
{
    QHash<QString, QString> result;
    QString error;
    const std::optional<DeviceInfo> info = platform.deviceInfo(&error);
    if (!info) {
        qCWarning(lcFunctions) << "device information unavailable:" << error;
        result.insert(QStringLiteral("deviceName"), QStringLiteral("unknown"));
        result.insert(QStringLiteral("os"), QStringLiteral("unknown"));
        return result;
    }
    switch (platform.os()) {
    case OsKind::Android:
        result.insert(QStringLiteral("deviceName"), info->model);
        result.insert(QStringLiteral("os"), QStringLiteral("Android ") + info->systemVersion);
        break;
    case OsKind::IOS:
        result.insert(QStringLiteral("deviceName"), info->userName);
        result.insert(QStringLiteral("os"), QStringLiteral("IOS ") + info->systemVersion);
        break;
    case OsKind::Windows:
        result.insert(QStringLiteral("deviceName"), info->computerName);
        result.insert(QStringLiteral("os"), QStringLiteral("Windows PC"));
        break;
    // Peers show this name on their chips and in their lists; an empty one would leave a
    // Linux or macOS PC nameless there.
    case OsKind::Linux:
        result.insert(QStringLiteral("deviceName"), info->computerName);
        result.insert(QStringLiteral("os"), QStringLiteral("Linux PC"));
        break;
    case OsKind::MacOS:
        result.insert(QStringLiteral("deviceName"), info->computerName);
        result.insert(QStringLiteral("os"), QStringLiteral("macOS PC"));
        break;
    }
    return result;
}

std::optional<QString> getMyIp(Platform &platform)
{
    QString error;
    const QList<NetworkInterfaceInfo> interfaces = platform.networkInterfaces(&error);
    if (!error.isEmpty()) {
        qCWarning(lcFunctions) << "cannot list network interfaces:" << error;
        return std::nullopt;
    }
    const bool windows = platform.os() == OsKind::Windows;
    for (const NetworkInterfaceInfo &iface : interfaces) {
        if (iface.isLoopback) continue;
        for (const QHostAddress &address : iface.addresses) {
            const QString text = address.toString();
            if (text.isEmpty() || address.isLinkLocal()) continue;
            if (windows && iface.name.toLower() != QLatin1String("wi-fi")) continue;
            if (text.contains(QLatin1String("192.168"))) return text;
        }
    }
    return std::nullopt;
}

QString rootPathFor(Platform &platform, bool allowRootAccess, const QString &current)
{
    switch (platform.os()) {
    case OsKind::Windows:
        if (allowRootAccess) return QStringLiteral("C:");
        return QStringLiteral("C:/Users/")
            + platform.environment(QStringLiteral("USERNAME")).value_or(QStringLiteral("User"));
    case OsKind::Android:
        return allowRootAccess ? QStringLiteral("/storage/emulated") : QStringLiteral("/storage/emulated/0");
    // An empty root here would be the whole file system ("" + "/"): without root access peers
    // see the user's home folder only.
    case OsKind::Linux:
    case OsKind::MacOS:
        return allowRootAccess ? QString() : platform.homeFolder();
    case OsKind::IOS:
        break;
    }
    return current;
}

static QString baseFolder(Platform &platform)
{
    switch (platform.os()) {
    case OsKind::Windows:
    case OsKind::Linux:
    case OsKind::MacOS:
        return platform.downloadsFolder();
    case OsKind::Android:
    case OsKind::IOS:
        break;
    }
    return QStringLiteral("/storage/emulated/0");
}

void initPlatform(Platform &platform, box::Box &box)
{
    const bool allowRootAccess = box.get(QStringLiteral("allowRootAccess")).toBool();

    if (!platform.permissionGranted(Permission::Storage)) platform.requestPermission(Permission::Storage);

    const QHash<QString, QString> info = getDeviceInfo(platform);
    deviceData.deviceName = info.value(QStringLiteral("deviceName"));
    deviceData.os = info.value(QStringLiteral("os"));

    deviceData.dataFolder = baseFolder(platform) + QStringLiteral("/morvik");
    // With parents: a fresh desktop account may have no downloads folder yet.
    if (!QFileInfo(deviceData.dataFolder).isDir() && !QDir().mkpath(deviceData.dataFolder))
        qCWarning(lcFunctions) << "cannot create the data folder" << deviceData.dataFolder;

    deviceData.rootPath = rootPathFor(platform, allowRootAccess, deviceData.rootPath);

    if (platform.os() == OsKind::Android) {
        QString error;
        const QByteArray image = platform.wallpaper(&error);
        if (image.isEmpty()) {
            newError(error.isEmpty() ? QStringLiteral("empty wallpaper") : error,
                QStringLiteral("error creating wallpaper"), QStringLiteral("functions > initPlatform()"));
        } else {
            QFile copy(deviceData.dataFolder + QStringLiteral("/.my_wallpaper.png"));
            if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(image) != image.size()
                || !copy.flush()) {
                newError(copy.errorString(), QStringLiteral("error creating wallpaper"),
                    QStringLiteral("functions > initPlatform()"));
            }
        }
    }
}

// --- Common functions -------------------------------------------------------------------

static std::optional<qint64> parseDecimal(const QString &text)
{
    // A whole number in decimal with an optional sign, nothing else.
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    if (i == text.size()) return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9') return std::nullopt;
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return negative ? -value : value;
}

std::optional<quint32> ipToInt(const QString &address, QString *error)
{
    const QStringList pieces = address.split(u'.');
    quint8 bytes[4] = {0, 0, 0, 0};
    for (int i = 0; i < pieces.size(); ++i) {
        const std::optional<qint64> value = parseDecimal(pieces[i]);
        if (!value) {
            if (error) *error = QStringLiteral("Invalid number: \"%1\"").arg(pieces[i]);
            return std::nullopt;
        }
        if (i >= 4) {
            if (error) *error = QStringLiteral("Index out of range: %1 is not below 4").arg(i);
            return std::nullopt;
        }
        bytes[i] = quint8(*value & 0xff);
    }
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | quint32(bytes[3]);
}

QString intToIP(qint64 n)
{
    QStringList parts;
    for (int i = 0; i < 4; ++i)
        parts << QString::number((n >> ((3 - i) * 8)) & 255);
    return parts.join(u'.');
}

QString generateRandomCode()
{
    QString code;
    for (int i = 0; i < 4; ++i)
        code += QChar(u'0' + QRandomGenerator::system()->bounded(9));
    return code;
}

struct FolderReader::State
{
    DIR *folder = nullptr;
    QString prefix; // the shown path and "/"
    ~State()
    {
        if (folder) ::closedir(folder);
    }
};

FolderReader::FolderReader(const QString &path)
    : FolderReader(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path)
{
}

FolderReader::FolderReader(int folderFd, const QString &shownPath)
{
    if (folderFd < 0) {
        m_kind = errno == ENOENT || errno == ENOTDIR ? FolderListing::Missing : FolderListing::Unreadable;
        return;
    }
    DIR *folder = ::fdopendir(folderFd);
    if (!folder) {
        const int error = errno;
        ::close(folderFd);
        m_kind = error == ENOTDIR ? FolderListing::Missing : FolderListing::Unreadable;
        return;
    }
    m_state = std::make_unique<State>();
    m_state->folder = folder;
    m_state->prefix = shownPath.endsWith(u'/') ? shownPath : shownPath + u'/';
    m_kind = FolderListing::Entries;
}

FolderReader::~FolderReader() = default;

static EntryType typeAt(const QString &path)
{
    const QFileInfo info(path);
    return info.isSymLink() ? EntryType::Link
        : info.isFile()     ? EntryType::File
        : info.isDir()      ? EntryType::Folder
                            : EntryType::Other;
}

bool FolderReader::readSome(int count, FolderListing &into)
{
    if (!m_state) return false;
    DIR *folder = m_state->folder;
    for (int i = 0; i < count;) {
        errno = 0;
        const dirent *entry = ::readdir(folder);
        if (!entry) {
            const bool failed = errno != 0;
            m_state.reset();
            if (failed) m_kind = FolderListing::Unreadable;
            return false;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        // The type the folder read reported, so these ask the disk nothing unless the file system
        // left it out.
        unsigned char kind = entry->d_type;
        if (kind == DT_UNKNOWN) {
            struct stat info;
            if (::fstatat(::dirfd(folder), name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                kind = S_ISLNK(info.st_mode) ? DT_LNK
                    : S_ISREG(info.st_mode)  ? DT_REG
                    : S_ISDIR(info.st_mode)  ? DT_DIR
                                             : DT_UNKNOWN;
        }
        EntryType type = kind == DT_LNK ? EntryType::Link
            : kind == DT_REG            ? EntryType::File
            : kind == DT_DIR            ? EntryType::Folder
                                        : EntryType::Other;
        const QString decoded = QFile::decodeName(name);
        QString listed = m_state->prefix + decoded;
        if (decoded.contains(u'\\')) {
            listed.replace(u'\\', u'/');
            type = m_typeOf ? m_typeOf(listed) : typeAt(listed);
        }
        into.paths << listed;
        into.types << type;
        ++i;
    }
    return true;
}

FolderListing listFiles(const QString &path)
{
    FolderReader reader(path);
    FolderListing result;
    while (reader.readSome(std::numeric_limits<int>::max(), result)) { }
    result.kind = reader.kind();
    if (result.kind != FolderListing::Entries) return {result.kind, {}, {}};
    return result;
}

bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

QString getFileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir()) {
        if (info.exists()) return QString::number(info.size());
        newError(QStringLiteral("Cannot retrieve length of file, path = '%1' (No such file or directory)").arg(path),
            QStringLiteral("Error getting file size of ") + path, QStringLiteral("functions > getFileSize()"));
        return QStringLiteral("0");
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    int files = 0;
    int folders = 1;
    fs::directory_iterator it(fs::path(path.toStdU16String()), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError))
            ++folders;
        else if (it->is_regular_file(typeError))
            ++files;
    }
    if (ec) {
        newError(QString::fromStdString(ec.message()), QStringLiteral("Error getting file size of ") + path,
            QStringLiteral("functions > getFileSize()"));
        return QStringLiteral("0");
    }
    return QStringLiteral("Files: %1\nFolders: %2").arg(files).arg(folders);
}

QString formatFileSize(qint64 n)
{
    if (n < 1024) return QString::number(n) + QStringLiteral("B");
    if (n < 1048576) return QString::number(double(n) / 1024, 'f', 2) + QStringLiteral("KB");
    if (n < 1073741824) return QString::number(double(n) / 1048576, 'f', 2) + QStringLiteral("MB");
    return QString::number(double(n) / 1073741824, 'f', 2) + QStringLiteral("GB");
}

QString getFileType(const QString &ext)
{
    static const struct
    {
        const char *type;
        QStringList extensions;
    } kTable[] = {
        {"video", {"mp4", "m4v", "mkv", "avi", "mov", "wmv", "flv", "webm", "mpeg", "mpg", "m2v", "3gp"}},
        {"image", {"jpg", "jpeg", "png", "gif", "bmp", "svg", "webp", "heif", "tiff", "jfif"}},
        {"audio", {"mp3", "m4a", "wav", "wma", "aac", "ogg", "flac", "alac", "aiff", "opus"}},
        {"document",
            {"doc", "docx", "pdf", "txt", "rtf", "odt", "xls", "xlsx", "ppt", "pptx", "csv", "html", "xml", "json"}},
    };
    const QString lower = ext.toLower();
    for (const auto &row : kTable) {
        if (row.extensions.contains(lower)) return QString::fromLatin1(row.type);
    }
    return QStringLiteral("other");
}

QString _formatTime(const QDateTime &t)
{
    const int hour = t.time().hour();
    const int h = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(h)
        .arg(t.time().minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("am") : QStringLiteral("pm"));
}

QString formatDateTime(const QDateTime &t, const QDateTime &now)
{
    const qint64 seconds = t.secsTo(now);
    const qint64 minutes = seconds / 60;
    const qint64 hours = seconds / 3600;
    const qint64 days = seconds / 86400;
    if (minutes < 2) return QStringLiteral("just now");
    if (minutes < 60) return QString::number(minutes) + QStringLiteral(" minutes ago");
    if (hours < 24) return QString::number(hours) + QStringLiteral(" hours ago");
    if (days <= 3) return QString::number(days) + QStringLiteral(" days ago");
    return QStringLiteral("%1-%2 %3").arg(t.date().month()).arg(t.date().day()).arg(_formatTime(t));
}

bool isHiddenFormatCharacter(char16_t c)
{
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
        || c == 0xFEFF || c == 0x061C;
}

QString shownName(const QString &text)
{
    const auto plain = [](char16_t u) {
        return !(u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) && !isHiddenFormatCharacter(u);
    };
    // Most texts have nothing to escape: they are returned as they are, without a copy.
    if (std::all_of(text.cbegin(), text.cend(), [&](QChar c) { return plain(c.unicode()); })) return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (plain(u))
            out += c;
        else if (u <= 0xff)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
    }
    return out;
}

bool isSuitableFileName(const QString &name)
{
    for (QChar c : name) {
        if (QStringView(u"<>:\"/|?*").contains(c)) return false;
    }
    return true;
}

// --- Error log --------------------------------------------------------------------------

namespace {
struct EarlyError
{
    QString message, title, clue;
};
QList<EarlyError> &earlyErrors()
{
    static QList<EarlyError> held;
    return held;
}
} // namespace

void newError(const QString &message, const QString &title, const QString &clue)
{
    SettingsProvider *settings = deviceData.core ? deviceData.core->settingsProvider() : nullptr;
    if (!settings) {
        qCWarning(lcFunctions).noquote() << "error before start-up finished:" << title << "-" << message;
        earlyErrors().append({message, title, clue});
        return;
    }
    settings->addError(message, title, clue);
}

void flushEarlyErrors()
{
    SettingsProvider *settings = deviceData.core ? deviceData.core->settingsProvider() : nullptr;
    if (!settings) return;
    const QList<EarlyError> held = std::exchange(earlyErrors(), {});
    for (const EarlyError &e : held)
        settings->addError(e.message, e.title, e.clue);
}

QString formatRate(double bytesPerSecond, qint64 secondsLeft)
{
    if (!(bytesPerSecond > 0)) return QString();
    QString text;
    if (bytesPerSecond < 1024) {
        text = QString::number(qint64(bytesPerSecond)) + QStringLiteral(" B/s");
    } else {
        static const char *const kUnits[] = {"KB/s", "MB/s", "GB/s"};
        double value = bytesPerSecond / 1024;
        int unit = 0;
        // Rounded before the unit is chosen, so 1023.96 KB/s reads "1.0 MB/s", not "1024.0 KB/s".
        while (unit < 2 && qRound64(value * 10) >= 1024 * 10) {
            value /= 1024;
            ++unit;
        }
        text = QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
    }
    if (secondsLeft < 0) return text;
    text += QStringLiteral(", ");
    if (secondsLeft < 60) {
        text += QStringLiteral("%1 s").arg(secondsLeft);
    } else if (secondsLeft < 3600) {
        const qint64 seconds = secondsLeft % 60;
        text += QStringLiteral("%1 min").arg(secondsLeft / 60);
        if (seconds) text += QStringLiteral(" %1 s").arg(seconds);
    } else {
        const qint64 minutes = secondsLeft / 60 % 60;
        text += QStringLiteral("%1 h").arg(secondsLeft / 3600);
        if (minutes) text += QStringLiteral(" %1 min").arg(minutes);
    }
    return text + QStringLiteral(" left");
}

} // namespace vantrel
