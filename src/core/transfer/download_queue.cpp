// The download queue of IndexProvider: what is queued from a peer's listing, and the runner
// that takes each in turn, tries it again after a network failure and says how it ended.

#include "core/share/index.h"

#include "core/transfer/download.h"
#include "core/peer/host.h"
#include "core/transfer/resume.h"
#include "core/transfer/transfer_queue.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace vantrel {

using namespace transfer_queue;

void IndexProvider::addDownload(const Record &entry)
{
    if (!entry) return;
    const QString name = fileNameOf(entry->value(kData).toString());
    // A record is queued once while it is listed; the lookup by its id keeps this cheap in a
    // long queue.
    const QVariant id = entry->value(kId);
    const Transfer queued = id.isValid() ? m_downloadsById.value(id.toInt()) : Transfer();
    if (queued && queued->entry() == entry) {
        showWarning(QStringLiteral("Already downloaded ") + name, 3);
    } else {
        const Transfer record = std::make_shared<TransferRecord>(entry);
        record->insert(kIpAddress, m_currentShare->value(kIpAddress));
        record->insert(kFrom, m_currentShare->value(QStringLiteral("name")));
        enqueue(downloadQueue(), record);
        Q_EMIT downloadEvent(record);
        showSuccess(QStringLiteral("Added ") + name + QStringLiteral(" to the download queue"));
    }
    notify();
}

Transfer IndexProvider::addDownload(const QString &data)
{
    const Transfer record = std::make_shared<TransferRecord>();
    record->insert(kIsFile, true);
    record->insert(kData, data);
    record->insert(kIpAddress, m_currentShare->value(kIpAddress));
    record->insert(kFrom, m_currentShare->value(QStringLiteral("name")));
    enqueue(downloadQueue(), record);
    Q_EMIT downloadEvent(record);
    showSuccess(QStringLiteral("Added ") + fileNameOf(data) + QStringLiteral(" to the download queue"));
    notify();
    return record;
}

bool IndexProvider::retryDownload(int id)
{
    if (!retryTransfer(downloadQueue(), id)) return false;
    Q_EMIT downloadEvent(m_downloadsById.value(id));
    notify();
    return true;
}

QCoro::Task<void> IndexProvider::runDownloads()
{
    QPointer<IndexProvider> self(this);
    m_downloadRunning = true;
    while (const Transfer record = nextWaiting(downloadQueue())) {
        const int id = record->id();
        record->insert(kState, kRunning);
        const QString data = record->value(QStringLiteral("data")).toString();
        const QString name = fileNameOf(data);
        // The percentage keeps the last download's figure until this one reports.
        m_downloadProgress.insert(QStringLiteral("name"), name);
        m_downloadProgress.insert(QStringLiteral("from"), record->value(QStringLiteral("from")));
        resetRate(m_downloadProgress, m_downloadRate, id, 0);
        m_downloadBeat.start();
        notify();
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(record->value(QStringLiteral("ipAddress")).toString());
        url.setPort(Host::kPort);
        url.setPath(QLatin1Char('/') + data, QUrl::DecodedMode);
        const QString encoded = url.toString(QUrl::FullyEncoded);
        const CancelHandle cancel = std::make_shared<TransferCancel>();
        m_downloadCancel = cancel;
        const std::function<void(int)> onProgress = [self, cancel](int percent) {
            if (!self || cancel->isCancelled()) return;
            self->m_downloadProgress.insert(QStringLiteral("progress"), percent);
            // The whole file is shown by the end of the transfer, in the same turn of the event
            // loop: one redraw per file of a long queue of small ones, not two.
            if (percent >= 100) return;
            // Between two shown steps the beat shows what moved.
            if (!progressDue(self->m_downloadShown, percent)) return;
            fillRate(self->m_downloadProgress, self->m_downloadRate);
            self->notify();
        };
        DownloadControl control;
        control.cancel = cancel;
        control.onBytes = [self, cancel](qint64 bytes, qint64 total) {
            if (self && !cancel->isCancelled()) self->m_downloadRate.update(bytes, total);
        };
        // What an earlier attempt kept (a retry by hand goes on from there too).
        std::shared_ptr<DownloadResume> &resume = m_downloadResumes[id];
        if (!resume) resume = std::make_shared<DownloadResume>();
        control.resume = resume;
        control.logFailures = false; // only the failure reported is logged, not every attempt
        const QString target = record->value(kTarget).toString();
        DownloadOutcome outcome;
        // A network failure is tried again after growing pauses, each attempt asking only for
        // what is missing; the last failure is the one reported.
        for (std::size_t attempt = 0;; ++attempt) {
            outcome = co_await download(encoded, onProgress, target.isEmpty() ? name : target, false, control);
            if (!self) co_return;
            if (cancel->isCancelled() || outcome.kind != DownloadOutcome::Failed || !outcome.retryable
                || attempt >= kRetryPausesSeconds.size())
                break;
            if (!co_await retryPause(record, int(kRetryPausesSeconds[attempt]), cancel, &m_downloadProgress)) break;
            if (!self) co_return;
        }
        if (!self) co_return;
        if (outcome.kind == DownloadOutcome::Failed && !cancel->isCancelled()) logDownloadFailure(outcome);
        record->remove(kRetryIn);
        m_downloadProgress.remove(kRetryIn);
        if (cancel->isCancelled() || outcome.kind != DownloadOutcome::Failed) {
            // Nothing is left to go on from; a failure keeps its part file for a retry by hand.
            if (const auto kept = m_downloadResumes.take(id); kept && !kept->partFile.isEmpty())
                removePartFile(kept->partFile);
        }
        if (m_downloadCancel == cancel) m_downloadCancel.reset();
        m_downloadBeat.stop();
        // Cancelled: the record ended when it was cancelled, and may be queued again already.
        if (cancel->isCancelled()) {
            endRate(m_downloadProgress, m_downloadRate, false);
            notify();
            continue;
        }
        // The record says how it ended, for the lists and the terminal peer: "file" is where
        // the download is on this device, "error" why it failed.
        if (outcome.kind == DownloadOutcome::Failed || outcome.kind == DownloadOutcome::Cancelled) {
            endTransfer(downloadQueue(), record, kFailed, outcome.error);
            showError(QStringLiteral("Error downloading ") + name + QStringLiteral(": ") + outcome.error, 4);
        } else {
            record->insert(kFile, outcome.file);
            endTransfer(downloadQueue(), record, kDone, QString());
            if (outcome.renamed)
                showWarning(QStringLiteral("A different file named %1 is already here; saved this one as %2")
                                .arg(name, QFileInfo(outcome.file).fileName()),
                    4);
        }
        endRate(m_downloadProgress, m_downloadRate, outcome.kind != DownloadOutcome::Failed);
        notify();
    }
    m_downloadRunning = false;
}
} // namespace vantrel
