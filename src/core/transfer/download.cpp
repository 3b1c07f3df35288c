#include "core/transfer/download.h"

#include "core/limits.h"

#include "core/transfer/download_job.h"
#include "core/transfer/download_space.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/secure_client.h"
#include "core/transfer/kept_connections.h"
#include "core/transfer/resume.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace {


const QString kDownloadClue = QStringLiteral("functions > downloadUrl()");

// Numbered names tried beside an existing file before the download gives up.
constexpr int kMaxNumberedNames = 1000;
// Hidden names tried for a new temporary file before the download gives up.
constexpr int kMaxTemporaryNames = 100;

// "name.ext" -> "name (n).ext"; a leading dot is part of the name, not an extension.
QString numberedName(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString file = info.fileName();
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? file.left(dot) : file;
    const QString ext = dot > 0 ? file.mid(dot) : QString();
    return info.path() + QLatin1Char('/') + base + QStringLiteral(" (%1)").arg(n) + ext;
}

// Characters that would cut the name (NUL) or make it lie on a terminal (controls).
bool hasControlCharacters(const QString &name)
{
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) return true;
    }
    return false;
}

} // namespace

int transferIdleLimitMs()
{
    return int(limits().transferIdle.count());
}

DownloadLimits downloadLimits()
{
    return limits().downloads;
}

void closeKeptConnections()
{
    KeptConnections::instance()->closeAll();
}

void logDownloadFailure(const DownloadOutcome &outcome)
{
    newError(outcome.error, QStringLiteral("error downloading \"") + outcome.target + QLatin1Char('"'), kDownloadClue);
}

QString notEnoughSpaceMessage()
{
    return QStringLiteral("not enough space on this device");
}

namespace {

struct SmallFileSaved
{
    std::optional<QString> file; // the name it was saved under
    QString error; // why it could not be saved; both empty: unnamed files are not available here
};

// Saves a whole body under `target` or the first free numbered name beside it, through an
// unnamed file (Linux's O_TMPFILE) that gets its name only once written whole.
SmallFileSaved saveWhole(const QString &target, const QByteArray &body)
{
#if defined(Q_OS_LINUX) && defined(O_TMPFILE)
    const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return {}; // a file system without unnamed files
    auto fail = [fd](int code) {
        ::close(fd);
        return SmallFileSaved {std::nullopt, writeFailure(code, QString::fromLocal8Bit(std::strerror(code)))};
    };
    // Readable by all as every download, whatever the process's umask.
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    for (qsizetype at = 0; at < body.size();) {
        const ssize_t n = ::write(fd, body.constData() + at, std::size_t(body.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        at += n;
    }
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const QString candidate = n == 1 ? target : numberedName(target, n);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(), AT_SYMLINK_FOLLOW)
            == 0) {
            ::close(fd);
            return {candidate, {}};
        }
        if (errno == EEXIST) continue;
        // The file cannot be named this way here (no /proc, a file system without links): the
        // caller takes the other way, with the body still in memory.
        if (n == 1) {
            ::close(fd);
            return {};
        }
        return fail(errno);
    }
    ::close(fd);
    return {std::nullopt, QStringLiteral("too many files named like ") + target};
#else
    Q_UNUSED(target);
    Q_UNUSED(body);
    return {};
#endif
}

// What the description beside a part file lets a download go on from, when it describes a part
// of the target `name` that still holds what it says.
std::optional<DownloadResume> describedResume(const QString &partFile, const QString &name)
{
    const std::optional<PartInfo> info = readPartInfo(partFile);
    if (!info || info->name != name) return std::nullopt;
    const QFileInfo file(partFile);
    if (!file.isFile()) return std::nullopt;
    DownloadResume resume;
    resume.partFile = partFile;
    resume.lastModified = info->lastModified;
    resume.size = info->size;
    // Written in order, it is whole as far as it goes. A part as long as the file was about to
    // take its name; it is fetched again rather than asked for an empty range.
    if (file.size() <= 0 || file.size() >= info->size) return std::nullopt;
    resume.kept = file.size();
    return resume;
}

} // namespace

QCoro::Task<DownloadOutcome> download(
    QString url, std::function<void(int)> onProgress, QString name, bool absolutePath, DownloadControl control)
{
    QString target = name;
    const DownloadOutcome cancelled {DownloadOutcome::Cancelled, {}, QStringLiteral("cancelled")};
    if (control.cancel && control.cancel->isCancelled()) co_return cancelled;
    const auto failed = [&](const QString &error) {
        DownloadOutcome outcome {DownloadOutcome::Failed, {}, error};
        outcome.target = target;
        if (control.logFailures) logDownloadFailure(outcome);
        return outcome;
    };
    if (!absolutePath) {
        const QString folder = deviceData.dataFolder;
        target = folder + QLatin1Char('/') + name;
        // The name comes from the peer's listing: it must name a file in the data folder, or
        // (a file of a folder download) one below it, every piece a plain name.
        if (hasControlCharacters(name))
            co_return failed(QStringLiteral("the file name holds control characters; not saved"));
        const QStringList pieces = name.split(QLatin1Char('/'));
        for (const QString &piece : pieces) {
            if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")
                || piece.contains(QLatin1Char('\\')))
                co_return failed(QStringLiteral("not a file name; not saved"));
        }
        // One look at the file's own folder per file; the data folder is looked at only when that
        // one is missing.
        const QString parent = pieces.size() > 1 ? QFileInfo(target).absolutePath() : folder;
        // The whole path is made: the user may have removed the downloads folder itself.
        if (!QFileInfo(parent).isDir()) {
            if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
                co_return failed(QStringLiteral("cannot create the folder ") + folder);
            if (parent != folder && !QDir().mkpath(parent))
                co_return failed(QStringLiteral("cannot create the folder ") + parent);
        }
    }

    // The files that make this a repeat: the target and its numbered siblings up to the first
    // free name. With absolutePath the caller owns the name, and a file there is the download.
    QList<qint64> existing;
    if (QFileInfo(target).exists()) {
        if (absolutePath) {
            if (onProgress) onProgress(100);
            co_return DownloadOutcome {DownloadOutcome::Present, target, {}};
        }
        existing.append(QFileInfo(target).isFile() ? QFileInfo(target).size() : -1);
        for (int n = 2; n <= kMaxNumberedNames && QFileInfo::exists(numberedName(target, n)); ++n)
            existing.append(QFileInfo(numberedName(target, n)).size());
    }

    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty())
        co_return failed(QStringLiteral("not an http address: ") + url);
    // Peers are reached at the address they announced; a name is never looked up.
    if (QHostAddress(parsed.host()).isNull()) co_return failed(QStringLiteral("not a peer's address: ") + url);
    // A peer paired with encryption is fetched from over TLS only; the plain address of the URL
    // is never tried for it.
    const std::optional<SecureOffer> pin = peerPin(parsed.host());

    // The body goes to a hidden file beside the target, which gets the target's name only
    // once it is whole: a cut or refused transfer never leaves a file that looks downloaded.
    // A resumable download names its part file after its source, so the next attempt finds it.
    const QFileInfo targetInfo(target);
    std::unique_ptr<QFile> part;
    DownloadResume *resume = control.resume.get();
    qint64 offset = 0;
    if (resume) {
        const QString path = partFilePath(target, parsed.toEncoded());
        // A part must leave something to ask for: a range from the very end is refused.
        bool keep = resume->partFile == path && !resume->lastModified.isEmpty() && resume->kept > 0
            && resume->kept < resume->size && QFileInfo(path).size() == resume->kept;
        if (!keep) {
            // After a restart (or for a download queued anew): what the part file's description
            // says. A part without a sound one is started over.
            *resume = DownloadResume();
            if (const auto described = describedResume(path, targetInfo.fileName())) {
                *resume = *described;
                keep = true;
            } else {
                removePartFile(path);
            }
        }
        part = std::make_unique<QFile>(path);
        // Unbuffered: the job gathers the body into large writes itself. A fresh part file is
        // made by the job, only once the body outgrows memory.
        if (keep && (!part->open(QIODevice::Unbuffered | QIODevice::ReadWrite) || !part->seek(resume->kept)))
            co_return failed(part->errorString());
        if (keep)
            offset = resume->kept;
        else
            *resume = DownloadResume();
        resume->resumed = false;
        resume->fetched = 0;
    } else {
        // A name of this process and a counter, created only if nothing has it: one open per
        // file, where a templated temporary name costs a round of random names and checks.
        static quint32 s_counter = 0;
        const QString stem = QStringLiteral("%1-").arg(QCoreApplication::applicationPid(), 0, 16);
        for (int tries = 0; tries < kMaxTemporaryNames && !part; ++tries) {
            auto file = std::make_unique<QFile>(temporaryPartPath(target, stem + QString::number(++s_counter, 16)));
            if (file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
                part = std::move(file);
            } else if (!file->exists() || tries + 1 == kMaxTemporaryNames) {
                co_return failed(file->errorString());
            }
        }
    }

    DownloadOutcome outcome;
    qint64 matched = 0;
    bool refused = false;
    QByteArray body; // a whole body the job kept in memory
    // At most two requests: a range the peer answers with a part that does not fit is refused,
    // and the whole file is asked for once more from its first byte.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Deleted later: the job may end inside one of its socket's signals.
        auto *job = new DownloadJob(parsed, pin, part.get(), existing, onProgress, control.onBytes, offset,
            resume ? resume->lastModified : QByteArray());
        if (resume) job->setResumable(targetInfo.fileName(), offset > 0 ? resume->size : 0);
        if (control.cancel)
            control.cancel->setOnCancel([job = QPointer<DownloadJob>(job)] {
                if (job) job->cancel();
            });
        job->start();
        if (!job->isDone()) co_await qCoro(job, &DownloadJob::done);
        if (control.cancel) control.cancel->setOnCancel({});
        outcome = job->outcome();
        matched = job->matchedSize();
        const bool misfit = job->rangeMisfit();
        refused = job->refused();
        if (resume && job->bodyTaken()) {
            resume->resumed = job->resumed();
            resume->fetched += job->fetched();
            resume->kept = job->written();
            resume->lastModified = job->lastModified();
            resume->size = job->declaredSize();
        }
        if (resume) resume->partFile = part->fileName();
        body = job->takeBody();
        job->deleteLater();
        if (!misfit || (control.cancel && control.cancel->isCancelled())) break;
        if (!part->resize(0) || !part->seek(0)) break;
        offset = 0;
    }

    if (outcome.kind != DownloadOutcome::Saved) {
        // Kept for the next attempt when it can go on safely (bytes kept, and a date and a size
        // to hold the peer's file to) after a failure of the network or a refusal (after pairing
        // again, a retry goes on). Not after a full disk, a malformed reply or a peer too slow to
        // bear.
        const bool keep = resume && outcome.kind == DownloadOutcome::Failed && (outcome.retryable || refused)
            && resume->kept > 0 && !resume->lastModified.isEmpty() && resume->size > 0;
        part->close();
        if (!keep) {
            removePartFile(part->fileName());
            if (resume) *resume = DownloadResume();
        }
    }
    // A cancelled download leaves nothing, and is not an error.
    if (outcome.kind == DownloadOutcome::Cancelled) co_return outcome;
    if (outcome.kind == DownloadOutcome::Failed) {
        DownloadOutcome out = failed(outcome.error);
        out.retryable = outcome.retryable;
        co_return out;
    }
    if (outcome.kind == DownloadOutcome::Present) {
        const qsizetype at = existing.indexOf(matched);
        outcome.file = at <= 0 ? target : numberedName(target, int(at) + 1);
        if (onProgress) onProgress(100);
        co_return outcome;
    }

    const QFileDevice::Permissions mode
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (!part->isOpen()) {
        // The whole body is in memory. Where the system can, it is written to an unnamed file in
        // the target's folder which is then given the first free name (never replacing a file):
        // no hidden file made and renamed for each of a thousand small files, and still no name
        // ever shows a file that is not whole, even if the app dies during the write.
        if (resume) *resume = DownloadResume();
        const SmallFileSaved saved = saveWhole(target, body);
        if (saved.file) {
            noteWritten(QFileInfo(*saved.file).absolutePath(), body.size());
            outcome.file = *saved.file;
            outcome.renamed = *saved.file != target;
            co_return outcome;
        }
        if (!saved.error.isEmpty()) co_return failed(saved.error);
        // No unnamed files here: through the hidden part file and a rename, as a large file.
        if (!part->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
            co_return failed(part->errorString());
        if (part->write(body) != body.size() || !part->flush()) {
            const int code = errno;
            const QString error = writeFailure(code, part->errorString());
            part->close();
            removePartFile(part->fileName());
            co_return failed(error);
        }
        part->close();
    }
    part->setPermissions(mode);
    const QString partPath = part->fileName();
    // Renaming never replaces: a file that appeared under the name meanwhile is kept, and the
    // download takes the next free numbered name.
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const QString candidate = n == 1 ? target : numberedName(target, n);
        if (QFileInfo::exists(candidate)) continue;
        if (part->rename(candidate)) {
            removePartFile(partPath); // its description
            if (resume) *resume = DownloadResume();
            outcome.file = candidate;
            outcome.renamed = n > 1;
            co_return outcome;
        }
        if (!QFileInfo::exists(candidate)) {
            const QString error = part->errorString();
            removePartFile(partPath);
            if (resume) *resume = DownloadResume();
            co_return failed(
                QStringLiteral("cannot rename the downloaded file to ") + candidate + QStringLiteral(": ") + error);
        }
    }
    removePartFile(partPath);
    if (resume) *resume = DownloadResume();
    co_return failed(QStringLiteral("too many files named like ") + target);
}

QCoro::Task<void> downloadUrl(QString url, std::function<void(int)> onProgress, QString name, bool absolutePath)
{
    co_await download(std::move(url), std::move(onProgress), std::move(name), absolutePath);
}

} // namespace vantrel
