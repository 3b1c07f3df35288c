// Whole folders on the transfer queues of IndexProvider: a folder becomes its tree plus one
// ordinary transfer per file, so the lists, the indicators, cancel and retry work file by file.

#include "core/share/index.h"

#include "core/transfer/folder_transfer.h"
#include "core/global.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>

namespace vantrel {

namespace {

// At most this many names in one message; the rest are counted.
constexpr int kNamesShown = 3;

QString someNames(const QStringList &names)
{
    QStringList shown = names.mid(0, kNamesShown);
    for (QString &name : shown)
        name = QLatin1Char('"') + name + QLatin1Char('"');
    QString text = shown.join(QStringLiteral(", "));
    if (names.size() > kNamesShown) text += QStringLiteral(" and %1 more").arg(names.size() - kNamesShown);
    return text;
}

QString lastPiece(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

// What a folder transfer left out, in one line for the warning strip; "" when nothing.
QString leftOutText(const QString &folder, const QString &what, const QStringList &names, const QString &stopped)
{
    QStringList parts;
    if (!names.isEmpty()) parts << what + someNames(names);
    if (!stopped.isEmpty()) parts << stopped;
    return parts.isEmpty()
        ? QString()
        : QStringLiteral("Folder ") + folder + QStringLiteral(": ") + parts.join(QStringLiteral("; "));
}

QString filesText(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

QString foldersText(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(n);
}

const QString kState = QStringLiteral("state");
const QString kFolders = QStringLiteral("folders");
const QString kFiles = QStringLiteral("files");
const QString kMessage = QStringLiteral("message");
const QString kRunning = QStringLiteral("running");

// A walk's progress is notified at most this often: a fast peer answers a listing in a few
// milliseconds, and every notification redraws the screens.
constexpr qint64 kWalkShownEveryMs = 250;

} // namespace

int IndexProvider::folderWalksRunning() const
{
    return int(std::count_if(m_folderWalks.cbegin(), m_folderWalks.cend(),
        [](const Record &walk) { return walk->value(kState) == kRunning; }));
}

QVariantList IndexProvider::folderWalksForDisplay() const
{
    QVariantList list;
    for (const Record &walk : m_folderWalks)
        list.append(*walk);
    return list;
}

bool IndexProvider::cancelFolderWalk(int id)
{
    const CancelHandle cancel = m_walkCancels.take(id);
    if (!cancel) return false;
    for (const Record &walk : std::as_const(m_folderWalks)) {
        if (walk->value(QStringLiteral("id")).toInt() == id) walk->insert(kState, QStringLiteral("cancelled"));
    }
    // The walk's request is aborted on this stack, and the walk may end before this returns.
    cancel->cancel();
    notify();
    return true;
}

QCoro::Task<int> IndexProvider::addFolderDownload(QString folder)
{
    QPointer<IndexProvider> self(this);
    const QString ipAddress = m_currentShare->value(QStringLiteral("ipAddress")).toString();
    const QString from = m_currentShare->value(QStringLiteral("name")).toString();
    const QString name = lastPiece(folder);
    const int id = ++m_lastTransferId;
    const Record walk = std::make_shared<QVariantMap>(QVariantMap {{QStringLiteral("id"), id},
        {QStringLiteral("data"), folder}, {QStringLiteral("name"), name}, {QStringLiteral("from"), from},
        {QStringLiteral("ipAddress"), ipAddress}, {kState, kRunning}, {kFolders, 0}, {kFiles, 0}});
    m_folderWalks.append(walk);
    const CancelHandle cancel = std::make_shared<TransferCancel>();
    m_walkCancels.insert(id, cancel);
    // The oldest ended walks leave the list.
    for (qsizetype ended = m_folderWalks.size() - folderWalksRunning(); ended > kMaxEndedWalks; --ended) {
        const auto oldest = std::find_if(m_folderWalks.begin(), m_folderWalks.end(),
            [](const Record &w) { return w->value(kState) != kRunning; });
        m_folderWalks.erase(oldest);
    }
    showSuccess(QStringLiteral("Reading folder ") + name + QStringLiteral("..."));

    QElapsedTimer shown;
    shown.start();
    FolderWalkControl control;
    control.cancel = cancel;
    control.onProgress = [self, walk, &shown](const FolderWalkProgress &progress) {
        walk->insert(kFolders, qint64(progress.foldersListed));
        walk->insert(kFiles, qint64(progress.filesFound));
        if (self && shown.elapsed() >= kWalkShownEveryMs) {
            shown.restart();
            self->notify();
        }
    };
    const RemoteTree tree = co_await walkRemoteFolder(ipAddress, folder, control);
    if (!self) co_return -1;
    m_walkCancels.remove(id);
    walk->insert(kFolders, qint64(tree.progress.foldersListed));
    walk->insert(kFiles, qint64(tree.progress.filesFound));
    const auto end = [&](const QString &state, const QString &message, qsizetype queued) {
        walk->insert(kState, state);
        walk->insert(kMessage, message);
        walk->insert(QStringLiteral("queued"), qint64(queued));
        notify();
    };
    if (tree.stop == RemoteTree::Stop::Cancelled) {
        end(QStringLiteral("cancelled"), QStringLiteral("cancelled"), 0);
        co_return -1;
    }
    if (!tree.error.isEmpty()) {
        showError(QStringLiteral("Error downloading folder ") + name + QStringLiteral(": ") + tree.error, 4);
        end(QStringLiteral("failed"), tree.error, 0);
        co_return -1;
    }
    const QString data = deviceData.dataFolder;
    for (const QString &relative : tree.folders) {
        if (!QDir().mkpath(data + QLatin1Char('/') + relative)) {
            const QString error = QStringLiteral("cannot create the folder ") + relative;
            showError(QStringLiteral("Error downloading folder ") + name + QStringLiteral(": ") + error, 4);
            end(QStringLiteral("failed"), error, 0);
            co_return -1;
        }
    }
    for (const RemoteTree::File &file : tree.files) {
        const Transfer record = std::make_shared<TransferRecord>();
        record->insert(QStringLiteral("isFile"), true);
        record->insert(QStringLiteral("data"), file.data);
        // Most often the same text as the peer's path: then both share one string.
        record->insert(QStringLiteral("target"), file.relative == file.data ? file.data : file.relative);
        record->insert(QStringLiteral("ipAddress"), ipAddress);
        record->insert(QStringLiteral("from"), from);
        enqueue(downloadQueue(), record);
        Q_EMIT downloadEvent(record);
    }
    showSuccess(QStringLiteral("Added %1 of %2 to the download queue").arg(filesText(tree.files.size()), name));
    // How far a walk that stopped at a bound got, and that the rest was not read.
    QString stopped = walkStopText(tree);
    if (!stopped.isEmpty())
        stopped += QStringLiteral(" (%1 listed, %2 found and queued; the rest was not read)")
                       .arg(foldersText(tree.progress.foldersListed), filesText(tree.files.size()));
    const QString leftOut = leftOutText(name, QStringLiteral("the peer did not list "), tree.skipped, stopped);
    if (!leftOut.isEmpty()) showWarning(leftOut, 6);
    end(tree.stop == RemoteTree::Stop::None ? QStringLiteral("done") : QStringLiteral("stopped"), stopped,
        tree.files.size());
    co_return int(tree.files.size());
}

QCoro::Task<int> IndexProvider::addFolderUpload(
    QString localFolder, QString ipAddress, QString deviceName, QString destination)
{
    QPointer<IndexProvider> self(this);
    const QString name = lastPiece(localFolder);
    const LocalTree tree = readLocalFolder(localFolder);
    if (!tree.error.isEmpty()) {
        showError(QStringLiteral("Error uploading folder ") + name + QStringLiteral(": ") + tree.error, 4);
        co_return -1;
    }
    const QString failure = co_await createRemoteFolders(ipAddress, destination, tree.folders);
    if (!self) co_return -1;
    if (!failure.isEmpty()) {
        showError(QStringLiteral("Error uploading folder ") + name + QStringLiteral(": ") + failure, 4);
        co_return -1;
    }
    for (const LocalTree::File &file : tree.files) {
        addUpload(file.path, ipAddress, deviceName, joinPeerPath(destination, file.folder));
    }
    showSuccess(QStringLiteral("Added %1 of %2 to the upload queue").arg(filesText(tree.files.size()), name));
    QStringList names;
    for (const QString &path : tree.skipped)
        names << lastPiece(path);
    const QString leftOut = leftOutText(name, QStringLiteral("not sent (links, pipes or too deep): "), names,
        tree.truncated ? QStringLiteral("only the first %1 entries were taken").arg(kMaxFolderWalkEntries) : QString());
    if (!leftOut.isEmpty()) showWarning(leftOut, 6);
    notify();
    co_return int(tree.files.size());
}

} // namespace vantrel
