// Whole folders on the transfer queues of IndexProvider: a folder becomes its tree plus one
// ordinary transfer per file, so the lists, the indicators, cancel and retry work file by file.

#include "providers/index.h"

#include "utils/folder_transfer.h"
#include "utils/global.h"

#include <QDir>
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
QString leftOutText(const QString &folder, const QString &what, const QStringList &names, bool truncated)
{
    QStringList parts;
    if (!names.isEmpty()) parts << what + someNames(names);
    if (truncated) parts << QStringLiteral("only the first %1 entries were taken").arg(kMaxFolderWalkEntries);
    return parts.isEmpty()
        ? QString()
        : QStringLiteral("Folder ") + folder + QStringLiteral(": ") + parts.join(QStringLiteral("; "));
}

QString filesText(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

} // namespace

QCoro::Task<int> IndexProvider::addFolderDownload(QString folder)
{
    QPointer<IndexProvider> self(this);
    const QString ipAddress = m_currentShare->value(QStringLiteral("ipAddress")).toString();
    const QString from = m_currentShare->value(QStringLiteral("name")).toString();
    const QString name = lastPiece(folder);
    showSuccess(QStringLiteral("Reading folder ") + name + QStringLiteral("..."));
    const RemoteTree tree = co_await walkRemoteFolder(ipAddress, folder);
    if (!self) co_return -1;
    if (!tree.error.isEmpty()) {
        showError(QStringLiteral("Error downloading folder ") + name + QStringLiteral(": ") + tree.error, 4);
        co_return -1;
    }
    const QString data = deviceData.dataFolder;
    for (const QString &relative : tree.folders) {
        if (!QDir().mkpath(data + QLatin1Char('/') + relative)) {
            showError(QStringLiteral("Error downloading folder ") + name + QStringLiteral(": cannot create the folder ")
                    + relative,
                4);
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
    showSuccess(QStringLiteral("Added %1 of %2 to download cue").arg(filesText(tree.files.size()), name));
    const QString leftOut = leftOutText(name, QStringLiteral("the peer did not list "), tree.skipped, tree.truncated);
    if (!leftOut.isEmpty()) showWarning(leftOut, 6);
    notify();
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
    const QString leftOut
        = leftOutText(name, QStringLiteral("not sent (links, pipes or too deep): "), names, tree.truncated);
    if (!leftOut.isEmpty()) showWarning(leftOut, 6);
    notify();
    co_return int(tree.files.size());
}

} // namespace vantrel
