#include "app/state/open_file.h"

#include "platform/platform.h"
#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/transfer/download.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/secure_client.h"
#include "core/transfer/media_relay.h"
#include "core/peer/peer_security.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcOpen, "vantrel.open")

namespace vantrel {

namespace {

// A URL as the log may show it: a relay URL carries this run's relay token, which must not end up
// in the error log, so it is logged as the peer's address and path instead.
QString loggableUrl(const QString &url)
{
    if (const MediaRelay *relay = MediaRelay::running()) {
        if (const auto target = relay->targetOf(QUrl(url)))
            return target->address + QLatin1Char(' ') + QString::fromLatin1(target->path);
    }
    return url;
}

const QString kUnableInApp = QStringLiteral("Unable to open File in app, try another app");
const QString kTryAnotherApp = QStringLiteral("an error occurred, try another app");
constexpr int kErrorSeconds = 4;

Platform *platformOf(AppContext *context)
{
    if (context && context->platform()) return context->platform();
    return Platform::isRegistered() ? &Platform::instance() : nullptr;
}

void showError(AppContext *context, const QString &message)
{
    if (context) context->indexProvider()->showError(message, kErrorSeconds);
}

// The built-in screen for a type, or "" when the app has none for it.
QString screenFor(const QString &type)
{
    if (type == QLatin1String("video")) return QStringLiteral("VideoPlayerScreen");
    if (type == QLatin1String("image")) return QStringLiteral("PhotoViewScreen");
    return {};
}

// The copy of the file at the decoded `path` on the peer `host` (port as the URL named it).
std::optional<QString> copyPathOf(const QString &host, int port, QString path)
{
    path.replace(u'\\', u'/');
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    const QString folder = openWithFolder();
    if (folder.isEmpty() || host.isEmpty() || pieces.isEmpty() || path.endsWith(u'/')) return std::nullopt;
    for (const QString &piece : pieces) {
        // A peer's listing names the path: nothing it sends may put the copy outside the folder.
        if (piece == QLatin1String("..") || piece == QLatin1String(".") || piece.contains(QChar(0)))
            return std::nullopt;
    }
    QString peer = host;
    peer.replace(u':', u'_'); // an IPv6 address, in a name every file system takes
    if (port != Host::kPort) peer += u'_' + QString::number(port);
    return folder + u'/' + peer + u'/' + pieces.join(u'/');
}

// The address the file's date is asked at: a relay URL's peer and path, or the URL itself.
QUrl plainUrlOf(const QUrl &url)
{
    if (const MediaRelay *relay = MediaRelay::running()) {
        if (const auto target = relay->targetOf(url))
            return QUrl::fromEncoded(
                "http://" + target->address.toLatin1() + ':' + QByteArray::number(Host::kPort) + target->path);
    }
    return url;
}

// An HTTP date ("Thu, 01 Jan 2026 00:00:00 GMT", RFC 9110 section 5.6.7), in UTC; nothing for
// any other text.
std::optional<QDateTime> httpDateOf(const QByteArray &text)
{
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    if (!date.isValid()) return std::nullopt;
    date.setTimeZone(QTimeZone::utc());
    return date;
}

QCoro::Task<void> openSavedOutside(QString path)
{
    co_await openFile(path);
    // Shown whatever the open-with service made of it: it answers before any application runs.
    if (AppContext *context = AppContext::current()) context->showAppToast(QStringLiteral("opening..."), false);
}

} // namespace

QString peerFileUrl(const QString &address, const QString &relativePath)
{
    if (peerPin(address)) {
        // Neither the media backend nor QML can check a pin: they go through the relay, and
        // never in clear, even when the relay cannot start.
        MediaRelay *relay = MediaRelay::instance();
        return relay ? relay->urlFor(address, relativePath) : QString();
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(Host::kPort);
    url.setPath(QLatin1Char('/') + relativePath, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}

QString displayNameOf(const QString &source)
{
    QString text = source;
    const QUrl url(source);
    if (url.isLocalFile())
        text = url.toLocalFile();
    else if (!url.scheme().isEmpty() && url.scheme().size() > 1) // "C:/..." is a path, not a scheme
        text = url.path(QUrl::FullyDecoded);
    text.replace(u'\\', u'/');
    return text.split(u'/').last();
}

QString openWithFolder()
{
    Platform *platform = platformOf(AppContext::current());
    const QString cache = platform ? platform->cacheFolder() : QString();
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/open-with");
}

namespace {

// Whether the folder at `path` (not followed if it is a link) is this user's and a folder.
bool isOwnFolder(const QString &path, QString *why)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *why = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        *why = path + QStringLiteral(" is a link");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *why = path + QStringLiteral(" is not a folder");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *why = path + QStringLiteral(" belongs to another user");
        return false;
    }
    return true;
}

} // namespace

bool prepareOpenWithFolder(QString *why)
{
    const QString folder = openWithFolder();
    if (folder.isEmpty()) {
        *why = QStringLiteral("no cache folder is known");
        return false;
    }
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent)) {
        *why = QStringLiteral("cannot create ") + parent;
        return false;
    }
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *why = folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Whoever owns the folder above could swap ours for another one.
    if (!isOwnFolder(parent, why) || !isOwnFolder(folder, why)) return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0 && (info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        *why = folder + QStringLiteral(" cannot be made private");
        return false;
    }
    return true;
}

std::optional<QString> networkCopyPath(const QUrl &url)
{
    if (const MediaRelay *relay = MediaRelay::running()) {
        // A relay URL names the same file of the same peer as the plain one: the same copy.
        if (const auto target = relay->targetOf(url))
            return copyPathOf(target->address, Host::kPort, QUrl::fromPercentEncoding(target->path));
    }
    if (url.scheme() != QLatin1String("http")) return std::nullopt;
    return copyPathOf(url.host(), url.port(Host::kPort), url.path(QUrl::FullyDecoded));
}

QString peerWallpaperUrl(const QString &address)
{
    return address.isEmpty() ? QString() : peerFileUrl(address, QStringLiteral(".zephyrin/request_wallpaper"));
}

QString loadFailureOf(const QString &source)
{
    const MediaRelay *relay = MediaRelay::running();
    const auto target = relay ? relay->targetOf(QUrl(source)) : std::nullopt;
    return target && relay->identityChanged(target->address) ? identityChangedMessage() : QString();
}

QString currentShareFileUrl(const QString &relativePath)
{
    AppContext *context = AppContext::current();
    const Record share = context ? context->indexProvider()->currentShare() : Record();
    const QString address = share ? share->value(QStringLiteral("ipAddress")).toString() : QString();
    return address.isEmpty() || relativePath.isEmpty() ? QString() : peerFileUrl(address, relativePath);
}

void openFileInApp(const QString &path, const QString &type)
{
    AppContext *context = AppContext::current();
    if (!context) return;
    const QString url = currentShareFileUrl(path);
    if (url.isEmpty()) {
        showError(context, kTryAnotherApp);
        return;
    }
    const QString screen = screenFor(type);
    if (screen.isEmpty()) {
        showError(context, kUnableInApp);
        return;
    }
    context->to(screen, {{QStringLiteral("source"), url}});
}

void openSavedFile(const QString &name, const QString &type, bool inApp)
{
    const QString path = deviceData.dataFolder + u'/' + name;
    if (!inApp) {
        openSavedOutside(path);
        return;
    }
    AppContext *context = AppContext::current();
    if (!context) return;
    const QString screen = screenFor(type);
    if (screen.isEmpty()) {
        context->showAppToast(kUnableInApp, true);
        return;
    }
    context->to(screen, {{QStringLiteral("source"), QUrl::fromLocalFile(path).toString()}});
}

QCoro::Task<void> openFile(QString path)
{
    const QString absolute = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toLocalFile();
    if (QFileInfo(absolute).isFile()) co_await openFileMobile(absolute);
}

QCoro::Task<void> openFileMobile(QString path)
{
    Platform *platform = platformOf(AppContext::current());
    QString error = QStringLiteral("no open-with service");
    if (!platform || !platform->openWithDefaultApp(path, &error))
        qCDebug(lcOpen).noquote() << "Failed to open file: " + error;
    co_return;
}

QCoro::Task<bool> openNetworkFile(QString url, QString name)
{
    QPointer<AppContext> context = AppContext::current();
    const std::optional<QString> copy = networkCopyPath(QUrl(url));
    QString why = QStringLiteral("not a file of a peer");
    if (!copy || !prepareOpenWithFolder(&why) || !QDir().mkpath(QFileInfo(*copy).absolutePath())) {
        qCWarning(lcOpen).noquote() << "no place to fetch" << loggableUrl(url) << "into:" << why;
        showError(context, kTryAnotherApp);
        co_return false;
    }
    // The copy stays only while the peer's file carries the date it was fetched at.
    const Host::FileDate date = co_await Host::fileDate(plainUrlOf(QUrl(url)));
    if (!context) co_return false;
    if (!date.answered) {
        showError(context, date.failure == identityChangedMessage() ? date.failure : kTryAnotherApp);
        co_return false;
    }
    const std::optional<QDateTime> modified = httpDateOf(date.lastModified);
    const QFileInfo existing(*copy);
    if (existing.exists() && !(modified && existing.isFile() && existing.lastModified().toUTC() == *modified)
        && !QFile::remove(*copy)) {
        qCWarning(lcOpen).noquote() << "cannot replace the copy of" << loggableUrl(url);
        showError(context, kTryAnotherApp);
        co_return false;
    }
    const auto onProgress = [context, name](int percent) {
        if (context && percent != 100)
            context->indexProvider()->showWarning(
                QStringLiteral("preparing to open file %1 (%2)%").arg(name).arg(percent));
    };
    // A copy left above is the whole fetch of this very version: it is opened without a GET.
    const DownloadOutcome outcome = co_await download(url, onProgress, *copy, true);
    if (outcome.kind == DownloadOutcome::Failed) {
        if (context) {
            context->indexProvider()->hideWarning();
            const QString reason = loadFailureOf(url);
            showError(context, reason.isEmpty() ? kTryAnotherApp : reason);
        }
        co_return false;
    }
    if (outcome.kind == DownloadOutcome::Saved && modified) {
        QFile saved(*copy);
        if (!saved.open(QIODevice::ReadOnly) || !saved.setFileTime(*modified, QFileDevice::FileModificationTime))
            qCDebug(lcOpen).noquote() << "the copy of" << loggableUrl(url) << "keeps its own date";
    }
    if (context) context->indexProvider()->showWarning(QStringLiteral("opening (%1)...").arg(name));
    co_await openFile(*copy);
    if (context) context->indexProvider()->hideWarning();
    co_return true;
}

} // namespace vantrel
