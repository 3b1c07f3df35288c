#pragma once

#include "core/share/index.h"
#include "core/peer/listing.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace vantrel {

// The common functions and the share-group commands as the home screen's views call them.
// Stateless; every call reads the current share and settings afresh.
class HomeFunctions : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString formatDateTime(const QDateTime &date) const;
    Q_INVOKABLE QString getFileType(const QString &ext) const;
    Q_INVOKABLE bool isSuitableFileName(const QString &name) const;
    Q_INVOKABLE void newError(const QString &message, const QString &title, const QString &clue) const;

    // Puts the text on this device's clipboard; true when the clipboard holds it afterwards.
    Q_INVOKABLE bool copyText(const QString &text) const;

    // A peer's text as a name is shown (vantrel::shownName): control and hidden format
    // characters as escapes, so that no name reads backwards or hides what follows it.
    Q_INVOKABLE static QString shownName(const QString &text);
    // A listing entry's last path piece, whichever separator the peer wrote.
    Q_INVOKABLE static QString displayName(const QString &data);
    // "folder" for a folder; for a file the type of its extension (its whole name without one).
    Q_INVOKABLE static QString fileTypeOf(const QString &data, bool isFile);
    // A folder as the screens show it: "/" and the path with "/" separators.
    Q_INVOKABLE static QString folderLine(const QString &path);
    // The download indicator's name: whole below 25 characters, else the first 18, "..." and
    // the extension.
    Q_INVOKABLE static QString progressName(const QString &name);
    // What the delete dialog names: one path, two joined by " and ", or the first and a count.
    Q_INVOKABLE static QString deleteSubject(const QVariantList &files);
    // The address of a file on the current share.
    Q_INVOKABLE QString fileUrl(const QString &data) const;
    // The address of a peer's wallpaper ("" for no peer); for a pinned peer one on the media
    // relay, so the picture too travels encrypted.
    Q_INVOKABLE QString wallpaperUrl(const QString &ipAddress) const;

    // Drops the peer (telling it first) and calls `onDone` with true when the group is empty
    // afterwards. `onDone` may be undefined.
    Q_INVOKABLE void removeFromShareGroup(const QString &ipAddress, const QJSValue &onDone) const;
    // Tells every peer, then empties the group; does not wait.
    Q_INVOKABLE void disconnectAll() const;
};

// The file system pane's state: the folder shown (`entries`, as a list model of tiles), the
// folders walked (`history`) and the files picked (`selected`, the very entry records of
// `entries`). Only the answer to the newest listing request applies; an answer to an older
// one is dropped, so the pane never shows a folder the user has left. The entries are kept as
// the listing gave them; an entry's record (a map, shared by identity with the download it
// becomes) is made when it is first picked, queued or asked for, since a folder may hold
// 100 000 entries and a map each cost more than the listing itself.
class FileSystemPaneState : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool mounted READ mounted WRITE setMounted NOTIFY changed)
    Q_PROPERTY(QStringList history READ history NOTIFY changed)
    Q_PROPERTY(QString currentFolder READ currentFolder NOTIFY changed)
    Q_PROPERTY(QString pathLine READ pathLine NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(int fileCount READ fileCount NOTIFY changed)
    Q_PROPERTY(bool selectionMode READ selectionMode NOTIFY changed)
    Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(int requestCount READ requestCount NOTIFY changed)

public:
    enum Role { NameRole = Qt::UserRole + 1, DataRole, IsFileRole, FileTypeRole, SelectedRole };

    explicit FileSystemPaneState(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString path() const { return m_path; }
    void setPath(const QString &path);
    bool mounted() const { return m_mounted; }
    // Set by the view once it is shown: the set-up opens the root then. A pane that is gone
    // opens no sheet for a failed request.
    void setMounted(bool mounted);
    QStringList history() const { return m_history; }
    QString currentFolder() const { return m_history.isEmpty() ? QString() : m_history.last(); }
    QString pathLine() const;
    int selectedCount() const { return int(m_selected.size()); }
    int fileCount() const;
    bool selectionMode() const { return !m_selected.isEmpty(); }
    bool allSelected() const { return fileCount() == selectedCount(); }
    bool loading() const { return m_pending > 0; }
    // Listing requests sent so far, for the views' tests.
    int requestCount() const { return m_requestCount; }
    const QList<ListingEntry> &entries() const { return m_entries; }
    const QList<Record> &selected() const { return m_selected; }
    // The record of the entry at `row`, made on first use; null for a row out of range.
    Record recordAt(int row) const;

    Q_INVOKABLE void getPaths(const QString &folder, bool addToHistory = true);
    Q_INVOKABLE void reload() { getPaths(currentFolder(), false); }
    Q_INVOKABLE void open(int row);
    Q_INVOKABLE void previous();
    Q_INVOKABLE void home();
    Q_INVOKABLE void _trySelect(int row);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void cancelSelection();
    // Queues every selected file for download, in selection order, then clears the selection.
    Q_INVOKABLE void downloadSelected();
    Q_INVOKABLE void download(int row);
    Q_INVOKABLE QVariantMap entryAt(int row) const;
    Q_INVOKABLE QVariantList selectedEntries() const;
    // The refresh after each change of the share state: a new current share restarts the pane
    // at the root; an upload into the folder shown reloads it.
    Q_INVOKABLE void refreshAfterFrame();

Q_SIGNALS:
    void pathChanged();
    void changed();
    // A listing came in: the tiles go back to the top and the path line to its end.
    void listed();

private:
    QCoro::Task<void> fetch(QString folder, bool addToHistory);
    void scheduleRefresh();
    void setEntries(const QList<ListingEntry> &data);
    void selectionChanged();

    QString m_path;
    bool m_mounted = false;
    QList<ListingEntry> m_entries;
    // The record of each entry, in step with m_entries; null until it is first needed.
    mutable QList<Record> m_records;
    QStringList m_history;
    QList<Record> m_selected;
    quint64 m_newestRequest = 0;
    int m_pending = 0;
    int m_requestCount = 0;
    QTimer m_refresh;
};

// What the new-folder and delete dialogs share: the peer they ask, the callback the dialog was
// given, and whether their request runs. The dialog owns the state; once the dialog has gone,
// an answer still reaches `whenDone`, the toasts and the error log, but opens no sheet.
class DialogRequestState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString ipAddress MEMBER m_ipAddress NOTIFY changed)
    Q_PROPERTY(QJSValue whenDone READ whenDone WRITE setWhenDone NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)

public:
    using QObject::QObject;

    bool isLoading() const { return m_isLoading; }
    QJSValue whenDone() const { return m_onDone; }
    void setWhenDone(const QJSValue &callback) { m_onDone = callback; }

Q_SIGNALS:
    void changed();

protected:
    void setLoading(bool loading)
    {
        m_isLoading = loading;
        Q_EMIT changed();
    }

    QString m_ipAddress;
    QJSValue m_onDone;
    bool m_isLoading = false;
};

// The new-folder dialog's request.
class NewFolderState : public DialogRequestState
{
    Q_OBJECT
    Q_PROPERTY(QString path MEMBER m_path NOTIFY changed)

public:
    using DialogRequestState::DialogRequestState;

    // Ignored while a request runs: Enter pressed twice sends one request.
    Q_INVOKABLE void _createFolder(const QString &folder);

Q_SIGNALS:
    // The folder was made: the dialog closes itself.
    void created();

private:
    QCoro::Task<void> run(QString folder);

    QString m_path;
};

// The delete dialog's request.
class DeleteFilesState : public DialogRequestState
{
    Q_OBJECT
    Q_PROPERTY(QVariantList files MEMBER m_files NOTIFY changed)

public:
    using DialogRequestState::DialogRequestState;

    Q_INVOKABLE void deleteFiles();

Q_SIGNALS:
    void deleted();

private:
    QCoro::Task<void> run();

    QVariantList m_files;
};

} // namespace vantrel
