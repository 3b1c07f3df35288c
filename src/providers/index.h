#pragma once

#include <QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vantrel {

// A record shared by identity: the peer record that is the current share is the very record
// the share group holds, so a change to one is a change to the other. Compare handles, not
// contents.
using Record = std::shared_ptr<QVariantMap>;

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
    Q_PROPERTY(QVariantList received READ receivedForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantList receivedDone READ receivedDoneForDisplay NOTIFY changed)
    Q_PROPERTY(QVariantMap receiveProgress READ receiveProgress NOTIFY changed)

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
    // Downloads and uploads each run one at a time in the order queued; the next one starts
    // as soon as the previous one has ended, whatever its outcome. Lists only grow.

    // Queues a listing entry (the very record the listing holds) for download from the
    // current share, unless this record is queued already.
    void addDownload(const Record &entry);
    // Queues an upload record ("file", "ipAddress", "deviceName", "path").
    void addUpload(const Record &record);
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
    // "rateText" ("12.4 MB/s, 1 min 20 s left", "" until known).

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

    const QList<Record> &downloads() const { return m_downloads; }
    const QList<Record> &downloadsDone() const { return m_downloadsDone; }
    int downloadIndex() const { return m_downloadIndex; }
    QVariantMap downloadProgress() const { return m_downloadProgress; }
    const QList<Record> &uploads() const { return m_uploads; }
    const QList<Record> &uploadsDone() const { return m_uploadsDone; }
    int uploadIndex() const { return m_uploadIndex; }
    QVariantMap uploadProgress() const { return m_uploadProgress; }

    QVariantList downloadsForDisplay() const;
    QVariantList downloadsDoneForDisplay() const;
    QVariantList uploadsForDisplay() const;
    QVariantList uploadsDoneForDisplay() const;
    QVariantList receivedForDisplay() const;
    QVariantList receivedDoneForDisplay() const;

Q_SIGNALS:
    void changed();
    // A record was queued; the runners registered by handleStreams() take it from here.
    void downloadEvent(const vantrel::Record &record);
    void uploadEvent(const vantrel::Record &record);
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
    static void forgetVerificationCode(const QString &ipAddress);
    QCoro::Task<void> runDownloads();
    QCoro::Task<void> runUploads();
    QCoro::Task<void> uploadOne(Record record);

    QList<Record> m_downloads;
    QList<Record> m_downloadsDone;
    int m_downloadIndex = 0;
    QVariantMap m_downloadProgress;
    QList<Record> m_uploads;
    QList<Record> m_uploadsDone;
    int m_uploadIndex = 0;
    QVariantMap m_uploadProgress;
    bool m_streamsHandled = false;
    bool m_downloadRunning = false;
    bool m_uploadRunning = false;

    bool m_isWifi = false;
    bool m_isConnected = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_successMessage;
    std::optional<QString> m_warningMessage;
    std::optional<QString> m_updatedPath;
};

} // namespace vantrel
