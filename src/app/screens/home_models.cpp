#include "app/screens/home_models.h"

#include "platform/platform.h"
#include "app/state/app_context.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "app/state/open_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcHome, "vantrel.home")

namespace vantrel {

namespace {

IndexProvider *indexProvider()
{
    return AppContext::current() ? AppContext::current()->indexProvider() : nullptr;
}

void showToast(const QString &text, bool isError = true)
{
    if (AppContext::current()) AppContext::current()->showAppToast(text, isError);
}

void openSheet(const QString &sheet)
{
    if (AppContext::current()) AppContext::current()->showAppBottomSheet(sheet);
}

// A callback handed over from QML; anything that is not a function is ignored.
void call(QJSValue callback, bool value)
{
    if (callback.isCallable()) callback.call({QJSValue(value)});
}

} // namespace

// --- HomeFunctions ----------------------------------------------------------------------

QString HomeFunctions::formatDateTime(const QDateTime &date) const
{
    return vantrel::formatDateTime(date);
}

QString HomeFunctions::getFileType(const QString &ext) const
{
    return vantrel::getFileType(ext);
}

bool HomeFunctions::isSuitableFileName(const QString &name) const
{
    return vantrel::isSuitableFileName(name);
}

void HomeFunctions::newError(const QString &message, const QString &title, const QString &clue) const
{
    vantrel::newError(message, title, clue);
}

bool HomeFunctions::copyText(const QString &text) const
{
    if (!Platform::isRegistered()) return false;
    Platform &platform = Platform::instance();
    platform.setClipboardText(text);
    return platform.clipboardText() == text;
}

QString HomeFunctions::shownName(const QString &text)
{
    return vantrel::shownName(text);
}

QString HomeFunctions::displayName(const QString &data)
{
    QString name = data;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name.section(QLatin1Char('/'), -1);
}

QString HomeFunctions::fileTypeOf(const QString &data, bool isFile)
{
    if (!isFile) return QStringLiteral("folder");
    return vantrel::getFileType(displayName(data).section(QLatin1Char('.'), -1));
}

QString HomeFunctions::folderLine(const QString &path)
{
    QString line = path;
    line.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QLatin1Char('/') + line;
}

QString HomeFunctions::progressName(const QString &name)
{
    if (name.size() < 25) return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(18) + QStringLiteral("...") + (dot < 0 ? name : name.mid(dot + 1));
}

QString HomeFunctions::deleteSubject(const QVariantList &files)
{
    auto dataOf = [&](qsizetype i) { return files.at(i).toMap().value(QStringLiteral("data")).toString(); };
    if (files.isEmpty()) return QString();
    if (files.size() == 1) return dataOf(0);
    if (files.size() == 2) return dataOf(0) + QStringLiteral(" and ") + dataOf(1);
    return dataOf(0) + QStringLiteral(" and ") + QString::number(files.size() - 1) + QStringLiteral(" other files");
}

QString HomeFunctions::fileUrl(const QString &data) const
{
    // Percent-encoded, so a name with "#", "?" or "%" still names its file.
    return vantrel::currentShareFileUrl(data);
}

QString HomeFunctions::wallpaperUrl(const QString &ipAddress) const
{
    return vantrel::peerWallpaperUrl(ipAddress);
}

void HomeFunctions::removeFromShareGroup(const QString &ipAddress, const QJSValue &onDone) const
{
    IndexProvider *provider = indexProvider();
    if (!provider) return;
    [](IndexProvider *provider, QString ipAddress, QJSValue onDone) -> QCoro::Task<void> {
        const bool empty = co_await provider->removeFromShareGroup(ipAddress);
        call(onDone, empty);
    }(provider, ipAddress, onDone);
}

void HomeFunctions::disconnectAll() const
{
    Host::disconnectAll();
}

// --- FileSystemPaneState ----------------------------------------------------------------

FileSystemPaneState::FileSystemPaneState(QObject *parent)
    : QAbstractListModel(parent)
{
    // Many changes in one turn of the event loop (a join sets the current share and notifies
    // twice) make one refresh, after the views have taken them in.
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(0);
    connect(&m_refresh, &QTimer::timeout, this, &FileSystemPaneState::refreshAfterFrame);
    if (IndexProvider *provider = indexProvider())
        connect(provider, &IndexProvider::changed, this, &FileSystemPaneState::scheduleRefresh);
}

int FileSystemPaneState::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant FileSystemPaneState::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size()) return {};
    const ListingEntry &entry = m_entries[index.row()];
    const QString data = entry.path();
    const bool isFile = entry.isFile;
    switch (role) {
    case NameRole:
        return HomeFunctions::displayName(data);
    case DataRole:
        return data;
    case IsFileRole:
        return isFile;
    case FileTypeRole:
        return HomeFunctions::fileTypeOf(data, isFile);
    case SelectedRole: {
        const Record &record = m_records[index.row()];
        return record && m_selected.contains(record);
    }
    }
    return {};
}

QHash<int, QByteArray> FileSystemPaneState::roleNames() const
{
    return {{NameRole, "name"}, {DataRole, "entryPath"}, {IsFileRole, "isFile"}, {FileTypeRole, "fileType"},
        {SelectedRole, "selected"}};
}

void FileSystemPaneState::setPath(const QString &path)
{
    if (m_path == path) return;
    m_path = path;
    Q_EMIT pathChanged();
}

void FileSystemPaneState::setMounted(bool mounted)
{
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    Q_EMIT changed();
    if (mounted) {
        getPaths(QString());
        scheduleRefresh();
    }
}

QString FileSystemPaneState::pathLine() const
{
    if (selectionMode()) {
        const int n = selectedCount();
        return QString::number(n) + QStringLiteral(" ") + (n < 2 ? QStringLiteral("file") : QStringLiteral("files"))
            + QStringLiteral(" selected");
    }
    return HomeFunctions::folderLine(currentFolder());
}

int FileSystemPaneState::fileCount() const
{
    return int(std::count_if(
        m_entries.cbegin(), m_entries.cend(), [](const ListingEntry &entry) { return entry.isFile; }));
}

void FileSystemPaneState::getPaths(const QString &folder, bool addToHistory)
{
    fetch(folder, addToHistory);
}

QCoro::Task<void> FileSystemPaneState::fetch(QString folder, bool addToHistory)
{
    const quint64 request = ++m_newestRequest;
    ++m_pending;
    ++m_requestCount;
    Q_EMIT changed();
    QPointer<FileSystemPaneState> self(this);
    const std::optional<PeerListing> reply = co_await Host::requestListing(m_path, folder);
    if (!self) co_return;
    --m_pending;
    Q_EMIT changed();
    // A newer request (another folder, or a reload) was sent meanwhile: its answer decides.
    if (request != m_newestRequest) co_return;
    if (!reply) {
        // No answer, a refused or broken connection, another status, a body that is no object,
        // or no answer within the request time limit: the peer is treated as gone.
        if (m_mounted) openSheet(QStringLiteral("LostConnection"));
        co_return;
    }
    const QString &status = reply->status;
    if (status == QLatin1String("accessDenied")) {
        if (IndexProvider *provider = indexProvider())
            provider->showError(QStringLiteral("Access denied for folder (") + folder + QStringLiteral(")"), 3);
    } else if (status == QLatin1String("directory")) {
        setEntries(reply->entries);
        // The root listed twice (the set-up and a new current share) stands once in history.
        if (addToHistory && (m_history.isEmpty() || m_history.last() != folder)) m_history.append(folder);
        Q_EMIT changed();
        Q_EMIT listed();
    }
    // "error" (nothing at that path) and any other word leave the pane as it is.
}

void FileSystemPaneState::setEntries(const QList<ListingEntry> &data)
{
    beginResetModel();
    m_entries = data;
    m_records = QList<Record>(m_entries.size());
    endResetModel();
}

Record FileSystemPaneState::recordAt(int row) const
{
    if (row < 0 || row >= m_entries.size()) return nullptr;
    Record &record = m_records[row];
    if (!record) {
        const ListingEntry &entry = m_entries[row];
        record = std::make_shared<QVariantMap>(
            QVariantMap {{QStringLiteral("isFile"), entry.isFile}, {QStringLiteral("data"), entry.path()}});
    }
    return record;
}

void FileSystemPaneState::open(int row)
{
    if (row < 0 || row >= m_entries.size()) return;
    if (!m_entries[row].isFile) getPaths(m_entries[row].path());
}

void FileSystemPaneState::previous()
{
    if (!m_history.isEmpty()) m_history.removeLast();
    Q_EMIT changed();
    reload();
}

void FileSystemPaneState::home()
{
    m_history.clear();
    Q_EMIT changed();
    getPaths(QString(), false);
}

void FileSystemPaneState::_trySelect(int row)
{
    if (row < 0 || row >= m_entries.size()) return;
    if (m_entries[row].isFile) {
        const Record entry = recordAt(row);
        if (!m_selected.removeOne(entry)) m_selected.append(entry);
    }
    selectionChanged();
}

void FileSystemPaneState::selectAll()
{
    const bool all = allSelected();
    m_selected.clear();
    if (!all) {
        for (int row = 0; row < m_entries.size(); ++row)
            if (m_entries[row].isFile) m_selected.append(recordAt(row));
    }
    selectionChanged();
}

void FileSystemPaneState::cancelSelection()
{
    m_selected.clear();
    selectionChanged();
}

void FileSystemPaneState::selectionChanged()
{
    if (!m_entries.isEmpty()) Q_EMIT dataChanged(index(0), index(int(m_entries.size()) - 1), {SelectedRole});
    Q_EMIT changed();
}

void FileSystemPaneState::downloadSelected()
{
    IndexProvider *provider = indexProvider();
    const QList<Record> picked = m_selected;
    if (provider) {
        for (const Record &entry : picked)
            if (entry->value(QStringLiteral("isFile")).toBool()) provider->addDownload(entry);
    }
    cancelSelection();
}

void FileSystemPaneState::download(int row)
{
    IndexProvider *provider = indexProvider();
    if (provider && row >= 0 && row < m_entries.size()) provider->addDownload(recordAt(row));
}

QVariantMap FileSystemPaneState::entryAt(int row) const
{
    return row >= 0 && row < m_entries.size() ? *recordAt(row) : QVariantMap();
}

QVariantList FileSystemPaneState::selectedEntries() const
{
    QVariantList list;
    for (const Record &entry : m_selected)
        list.append(*entry);
    return list;
}

void FileSystemPaneState::scheduleRefresh()
{
    if (m_mounted) m_refresh.start();
}

void FileSystemPaneState::refreshAfterFrame()
{
    IndexProvider *provider = indexProvider();
    if (!provider || !m_mounted) return;
    if (provider->isConnected()) {
        m_history.clear();
        getPaths(QString());
        provider->resetIsConnected(false);
    }
    if (const std::optional<QString> updated = provider->updatedPathIfAny()) {
        if (*updated == currentFolder()) reload();
        provider->unsetUpdatedPath();
    }
}

// --- NewFolderState ---------------------------------------------------------------------

void NewFolderState::_createFolder(const QString &folder)
{
    if (m_isLoading) return;
    run(folder);
}

QCoro::Task<void> NewFolderState::run(QString folder)
{
    setLoading(true);
    QPointer<NewFolderState> self(this);
    const QJSValue onDone = m_onDone;
    // A backslash is a separator on a Windows peer, and an empty name names no new folder.
    if (folder.trimmed().isEmpty() || !vantrel::isSuitableFileName(folder) || folder.contains(QLatin1Char('\\'))) {
        showToast(QStringLiteral("invalid folder name"));
    } else {
        const QString ipAddress = m_ipAddress;
        const std::optional<QJsonObject> reply = co_await Host::createFolder(ipAddress, folder, m_path);
        if (!reply) {
            if (self) openSheet(QStringLiteral("LostConnection"));
            vantrel::newError(QStringLiteral("no answer to the new-folder request from ") + ipAddress,
                QStringLiteral("lost connection error"), QStringLiteral("modals > NewFolder() > _createFolder()"));
        } else {
            const QString message = reply->value(QStringLiteral("message")).toString();
            if (message == QLatin1String("created")) {
                showToast(QStringLiteral("Folder Created"), false);
                call(onDone, true);
                if (self) Q_EMIT self->created();
            } else if (message == QLatin1String("exists")) {
                showToast(QStringLiteral("Folder \" ") + folder + QStringLiteral(" \" already exists"));
            } else if (message == QLatin1String("error")) {
                showToast(QStringLiteral("Error creating folder"));
            }
        }
    }
    if (self) setLoading(false);
}

// --- DeleteFilesState -------------------------------------------------------------------

void DeleteFilesState::deleteFiles()
{
    if (m_isLoading) return;
    run();
}

QCoro::Task<void> DeleteFilesState::run()
{
    setLoading(true);
    QPointer<DeleteFilesState> self(this);
    const QJSValue onDone = m_onDone;
    const std::optional<QJsonObject> reply
        = co_await Host::deleteFiles(m_ipAddress, QJsonArray::fromVariantList(m_files));
    if (!reply) {
        showToast(QStringLiteral("an error occurred"));
    } else {
        qCDebug(lcHome).noquote() << "data is "
                + QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact));
        const QJsonValue error = reply->value(QStringLiteral("error"));
        if (!error.isUndefined() && !error.isNull()) {
            showToast(
                error.isString() ? error.toString() : QString::fromUtf8(QJsonDocument(QJsonArray {error}).toJson()));
        } else if (reply->contains(QStringLiteral("success"))) {
            if (IndexProvider *provider = indexProvider())
                provider->showSuccess(reply->value(QStringLiteral("success")).toString());
            call(onDone, true);
            if (self) Q_EMIT self->deleted();
        }
    }
    if (self) setLoading(false);
}

} // namespace vantrel
