#pragma once

#include "core/transfer/transfer_record.h"
#include "core/transfer/download.h"
#include "core/peer/peer_security.h"
#include "core/transfer/transfer_cancel.h"
#include "core/transfer/transfer_rate.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vantrel {

// The observable share state: the share group, the current share, the transfers and the
// short messages of the home screen. Every change ends with one changed() signal; the few
// silent operations say so.
class IndexProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isWifi READ isWifi NOTIFY changed)
    Q_PROPERTY(bool isConnected READ isConnected WRITE resetIsConnected NOTIFY changed)
    Q_PROPERTY(QVariantList shareGroup READ shareGroupForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantMap currentShare READ currentShareForDisplay NOTIFY changed)
    Q_PROPERTY(int currentShareIndex READ currentShareIndex NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString successMessage READ successMessage NOTIFY changed)
    Q_PROPERTY(QString warningMessage READ warningMessage NOTIFY changed)
    // Null while no upload has finished since the pane last looked; "" is the root.
    Q_PROPERTY(QVariant updatedPath READ updatedPathValue NOTIFY changed)
    Q_PROPERTY(QVariantList downloads READ downloadsForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantList downloadsDone READ downloadsDoneForDisplay NOTIFY changed)
    Q_PROPERTY(int downloadIndex READ downloadIndex NOTIFY changed)
    Q_PROPERTY(QVariantMap downloadProgress READ downloadProgress NOTIFY changed)
    Q_PROPERTY(QVariantList uploads READ uploadsForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantList uploadsDone READ uploadsDoneForDisplay NOTIFY changed)
    Q_PROPERTY(int uploadIndex READ uploadIndex NOTIFY changed)
    Q_PROPERTY(QVariantMap uploadProgress READ uploadProgress NOTIFY changed)
    Q_PROPERTY(int downloadsEnded READ downloadsEnded NOTIFY changed)
    Q_PROPERTY(int downloadsPending READ downloadsPending NOTIFY changed)
    Q_PROPERTY(int uploadsEnded READ uploadsEnded NOTIFY changed)
    Q_PROPERTY(int uploadsPending READ uploadsPending NOTIFY changed)
    Q_PROPERTY(QVariantList received READ receivedForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantList receivedDone READ receivedDoneForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantMap receiveProgress READ receiveProgress NOTIFY changed)
    Q_PROPERTY(QVariantList folderWalks READ folderWalksForDisplay NOTIFY changed)

public:
    explicit IndexProvider(QObject *parent = nullptr);

    bool isWifi() const { return m_isWifi; }
    bool isConnected() const { return m_isConnected; }
    // Cleared by the file pane after it reloaded, without notifying.
    void resetIsConnected(bool value) { m_isConnected = value; }

    const QList<Record> &shareGroup() const { return m_shareGroup; }
    Record currentShare() const { return m_currentShare; }
    int currentShareIndex() const { return m_shareGroup.indexOf(m_currentShare); }
    // The peer record with this address, or nothing.
    Record findPeer(const QString &ipAddress) const;

    QString errorMessage() const { return m_errorMessage.value_or(QString()); }
    QString successMessage() const { return m_successMessage.value_or(QString()); }
    QString warningMessage() const { return m_warningMessage.value_or(QString()); }
    QString updatedPath() const { return m_updatedPath.value_or(QString()); }
    std::optional<QString> updatedPathIfAny() const { return m_updatedPath; }
    QVariant updatedPathValue() const { return m_updatedPath ? QVariant(*m_updatedPath) : QVariant(); }

    // Adds a peer unless one with that address is there, makes the last peer current,
    // notifies, and returns the group's size.
    Q_INVOKABLE int addToShareGroup(const QString &name, const QString &ipAddress, bool allowDelete);
    // Records what a pairing with this peer established: its pinned identity and TLS port, or
    // (nothing) plain HTTP. Called by both sides right after addToShareGroup; notifies. False for
    // an address outside the group.
    bool pinPeer(const QString &ipAddress, const std::optional<SecureOffer> &offer);
    void setCurrentShare(const Record &peer);
    Q_INVOKABLE void setCurrentShareAt(int index);

    Q_INVOKABLE void showSuccess(const QString &message);
    void showWarning(const QString &message, std::optional<int> seconds);
    // The two forms QML can call: until hidden, or for `seconds`.
    Q_INVOKABLE void showWarning(const QString &message) { showWarning(message, std::nullopt); }
    Q_INVOKABLE void showWarning(const QString &message, int seconds) { showWarning(message, std::optional(seconds)); }
    Q_INVOKABLE void hideWarning();
    Q_INVOKABLE void showError(const QString &message, int seconds);
    Q_INVOKABLE void setIsWifi();
    Q_INVOKABLE void unsetUpdatedPath() { m_updatedPath.reset(); }

    // The clipboard texts kept per peer: enough history for the home screen, while a peer
    // sending texts all day cannot grow our memory without end. The oldest go first.
    static constexpr int kMaxClipboardEntries = 200;

    // A peer's clipboard text arrives: appended to that peer's record with its time of
    // arrival, keeping the newest kMaxClipboardEntries. Returns false (storing nothing) for an
    // address outside the group.
    bool addClipboardData(const QString &from, const QString &data);

    // Drops the peer with this address (first telling it, when notifyPeer), and the
    // verification code shown for it; true when the group is empty afterwards.
    QCoro::Task<bool> removeFromShareGroup(QString ipAddress, bool notifyPeer = true);

    // Empties the group (forgetting its peers' verification codes); the current share becomes
    // a new empty record.
    Q_INVOKABLE void endShare();

    // The server reports each new whole percentage of an incoming upload. `record` holds
    // "fileName", "path", "ipAddress" and "deviceName"; one record is kept per file name and
    // folder. At 100 the record is announced on receivedEvent.
    void updateReceiveData(const QVariantMap &record, int percent);
    const QList<Record> &received() const { return m_received; }
    const QList<Record> &receivedDone() const { return m_receivedDone; }
    QVariantMap receiveProgress() const { return m_receiveProgress; }

    QVariantList shareGroupForDisplay() const;
    QVariantMap currentShareForDisplay() const { return *m_currentShare; }

    // --- Transfers (index_transfers.cpp) ---
    // Downloads and uploads each run one at a time in the order queued (a retried one queues
    // again at the end); the next waiting one starts as soon as the previous one has ended,
    // whatever its outcome.
    //
    // downloads / uploads hold every record in queue order, downloadsDone / uploadsDone the
    // ended ones in the order they ended. Both keep only the newest kMaxEndedTransfers ended
    // records: older ended ones leave both lists (and can no longer be retried) and are kept only
    // as a count, so a device that moves files all day holds a bounded history. The counts the
    // indicators need stay right through that: downloadsEnded counts every ended download
    // (listed or not), downloadsPending those waiting or running; the same for uploads.
    static constexpr int kMaxEndedTransfers = 10000;

    // Queues a listing entry (the very record the listing holds) for download from the
    // current share, unless this record is queued already.
    void addDownload(const Record &entry);
    // Queues the file at `data` (a path on the current share) for download; returns its transfer.
    Transfer addDownload(const QString &data);
    // Whole folders (index_folders.cpp). Downloads every file of `folder` (a listing entry's
    // "data") of the current share: its tree, empty folders included, is made in the data folder
    // and each file is queued as a download with a "target" below it. Resolves to the number of
    // files queued, or -1 when nothing was queued (the walk failed or was cancelled); the message
    // strips say how it went (folders the peer would not list are named).
    //
    // The walk of the peer's folder comes first, listing by listing, within folderWalkLimits().
    // It is a record of folderWalks from the start, appended before this call first waits (so
    // its caller finds it as folderWalks().last() right after the call): "id" (unique among
    // the transfers' numbers, so one number names a walk or a transfer), "data", "name" (the
    // folder's), "from", "ipAddress", "state" ("running", then "done", "stopped" at a bound,
    // "cancelled" or "failed"), "folders" (listed so far) and "files" (found so far), and once it
    // has ended "queued" (files queued) and "message" (why it stopped or failed). While it runs
    // its counts change after every listing and are notified at most every 250 ms.
    QCoro::Task<int> addFolderDownload(QString folder);
    Q_INVOKABLE void downloadFolder(const QString &folder) { addFolderDownload(folder); }
    // Makes the tree of `localFolder` inside `destination` on the peer at `ipAddress` (named
    // `deviceName`) and queues each file into its folder. Links are not followed. Resolves to the
    // number of files queued, or -1 when the tree could not be read or made.
    QCoro::Task<int> addFolderUpload(QString localFolder, QString ipAddress, QString deviceName, QString destination);
    Q_INVOKABLE void uploadFolder(
        const QString &localFolder, const QString &ipAddress, const QString &deviceName, const QString &destination)
    {
        addFolderUpload(localFolder, ipAddress, deviceName, destination);
    }

    // Queues an upload record ("file", "ipAddress", "deviceName", "path").
    void addUpload(const Record &record);
    // Queues `file` for upload into `path` on the peer at `ipAddress`; returns its transfer.
    Transfer addUpload(const QString &file, const QString &ipAddress, const QString &deviceName, const QString &path);
    // Starts the download and upload runners and the received-file collector; call once,
    // before anything is queued. Transfers queued earlier start then.
    void handleStreams();

    // Every download and upload record carries, from the moment it is queued:
    //   "id"     an integer unique among all transfers of this run (the terminal's numbers and
    //            the lists' buttons name a transfer by it);
    //   "state"  "waiting", "running", or how it ended: "done", "failed", "cancelled";
    //   "error"  why it failed ("cancelled" for a cancelled one), absent otherwise.
    // An ended record is in downloadsDone / uploadsDone. The progress maps also carry "id",
    // "bytes" and "total" (bytes so far and in all; total 0 while unknown), "speed" (bytes per
    // second over the last seconds, 0 until known), "secondsLeft" (-1 while unknown) and
    // "rateText" ("12.4 MB/s, 1 min 20 s left", "" until known). For an upload the bytes are
    // the file's (not the form around it). Once the transfer ends, "speed" is 0, "rateText" ""
    // and "secondsLeft" 0 when it is whole. The map changes per whole percentage and, while a
    // transfer runs, at most every 250 ms when its figures moved (so a stall shows), never per
    // read.

    // Cancels a waiting or running transfer: it ends "cancelled" at once and the queue moves on;
    // a cancelled download leaves no file, complete or partial. False for an unknown id or a
    // transfer that has ended.
    Q_INVOKABLE bool cancelDownload(int id);
    Q_INVOKABLE bool cancelUpload(int id);
    // Queues a failed or cancelled transfer again, behind those waiting: the same record, back to
    // "waiting" and out of the done list. False for an unknown id or a transfer not failed or
    // cancelled.
    Q_INVOKABLE bool retryDownload(int id);
    Q_INVOKABLE bool retryUpload(int id);
    // Stops a running folder walk: it ends "cancelled" at once, nothing of it is made or queued.
    // False for an unknown id or a walk that has ended.
    Q_INVOKABLE bool cancelFolderWalk(int id);

    // Walks running and those ended lately, oldest first: the newest kMaxEndedWalks ended ones
    // are kept.
    static constexpr int kMaxEndedWalks = 20;
    const QList<Record> &folderWalks() const { return m_folderWalks; }
    int folderWalksRunning() const;
    QVariantList folderWalksForDisplay() const;

    const QList<Transfer> &downloads() const { return m_downloads; }
    const QList<Transfer> &downloadsDone() const { return m_downloadsDone; }
    // The position in downloads of the first record that has not ended: the running one while
    // one runs (every record before it has ended), downloads().size() when none is waiting or
    // running. The lists read "state" instead; this is for walking the queue in order.
    int downloadIndex() const { return m_downloadIndex; }
    QVariantMap downloadProgress() const { return m_downloadProgress; }
    const QList<Transfer> &uploads() const { return m_uploads; }
    const QList<Transfer> &uploadsDone() const { return m_uploadsDone; }
    // As downloadIndex, for uploads.
    int uploadIndex() const { return m_uploadIndex; }
    QVariantMap uploadProgress() const { return m_uploadProgress; }
    int downloadsEnded() const { return int(m_downloadsDone.size()) + m_downloadsDropped; }
    int downloadsPending() const { return int(m_downloads.size() - m_downloadsDone.size()); }
    int uploadsEnded() const { return int(m_uploadsDone.size()) + m_uploadsDropped; }
    int uploadsPending() const { return int(m_uploads.size() - m_uploadsDone.size()); }

    QVariantList downloadsForDisplay() const;
    QVariantList downloadsDoneForDisplay() const;
    QVariantList uploadsForDisplay() const;
    QVariantList uploadsDoneForDisplay() const;
    QVariantList receivedForDisplay() const;
    QVariantList receivedDoneForDisplay() const;

Q_SIGNALS:
    void changed();
    // A record was queued; the runners registered by handleStreams() take it from here.
    void downloadEvent(const vantrel::Transfer &record);
    void uploadEvent(const vantrel::Transfer &record);
    // Announced after the operation that raised it has returned (a queued connection's
    // worth of delay), to the listeners registered at that moment.
    void receivedEvent(const vantrel::Record &record);

protected:
    void notify() { Q_EMIT changed(); }
    void setUpdatedPath(const QString &path) { m_updatedPath = path; }
    QList<Record> m_shareGroup;
    Record m_currentShare;
    QList<Record> m_received;
    QList<Record> m_receivedDone;
    QVariantMap m_receiveProgress;

private:
    // The bookkeeping one queue needs beyond its lists, which stay separate members for the
    // accessors above.
    struct Queue
    {
        QList<Transfer> &all;
        QList<Transfer> &done;
        int &index;
        int &dropped;
        QHash<int, Transfer> &byId;
        QVariantMap &progress;
        // Whether a record's "file" is an outcome (downloads) or what is sent (uploads).
        bool fileIsOutcome;
    };
    Queue downloadQueue();
    Queue uploadQueue();
    void enqueue(Queue q, const Transfer &record);
    Transfer nextWaiting(Queue q) const;
    // Marks the record ended, moves it into the done list and drops the oldest ended records
    // beyond kMaxEndedTransfers. Does not notify.
    void endTransfer(Queue q, const Transfer &record, const QString &state, const QString &error);
    void advanceIndex(Queue q);
    bool cancelTransfer(Queue q, int id, CancelHandle running);
    bool retryTransfer(Queue q, int id);
    // Copies the rate's figures into the progress map; true when what it shows changed.
    static bool fillRate(QVariantMap &progress, const TransferRate &rate);
    // Whether a new percentage is shown now (notified), or left to the next beat.
    static bool progressDue(QElapsedTimer &shown, int percent);
    void setUpTransferBeats();

    static void forgetVerificationCode(const QString &ipAddress);
    QCoro::Task<void> runDownloads();
    QCoro::Task<bool> retryPause(Transfer record, int seconds, CancelHandle cancel, QVariantMap *progress);
    QCoro::Task<void> runUploads();
    QCoro::Task<void> uploadOne(Transfer record);

    QList<Transfer> m_downloads;
    QList<Transfer> m_downloadsDone;
    int m_downloadIndex = 0;
    int m_downloadsDropped = 0;
    QHash<int, Transfer> m_downloadsById;
    // What the failed attempts of a download kept, by id, until it ends done or cancelled.
    QHash<int, std::shared_ptr<DownloadResume>> m_downloadResumes;
    QVariantMap m_downloadProgress;
    QList<Transfer> m_uploads;
    QList<Transfer> m_uploadsDone;
    int m_uploadIndex = 0;
    int m_uploadsDropped = 0;
    QHash<int, Transfer> m_uploadsById;
    QVariantMap m_uploadProgress;
    QList<Record> m_folderWalks;
    // The running walks' cancel handles, by id.
    QHash<int, CancelHandle> m_walkCancels;
    int m_lastTransferId = 0;
    bool m_streamsHandled = false;
    bool m_downloadRunning = false;
    bool m_uploadRunning = false;
    bool m_downloadStartScheduled = false;
    bool m_uploadStartScheduled = false;
    // Set while a transfer runs: cancelling it closes its connection.
    CancelHandle m_downloadCancel;
    CancelHandle m_uploadCancel;
    TransferRate m_downloadRate;
    TransferRate m_uploadRate;
    // While a transfer runs its speed is refreshed on this beat even when no byte arrives, so a
    // stall shows; a fast one is published per whole percent at most, not per read.
    QTimer m_downloadBeat;
    QTimer m_uploadBeat;
    QElapsedTimer m_downloadShown;
    QElapsedTimer m_uploadShown;
    // One timer per message strip, restarted by each message: many messages in a row (a
    // thousand files queued) cost one timer, and a message is never cleared early by the
    // timer of the one before it.
    QTimer m_successTimer;
    QTimer m_warningTimer;
    QTimer m_errorTimer;

    bool m_isWifi = false;
    bool m_isConnected = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_successMessage;
    std::optional<QString> m_warningMessage;
    std::optional<QString> m_updatedPath;
};

} // namespace vantrel
