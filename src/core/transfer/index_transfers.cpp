// The transfer queues of IndexProvider, as both its runners use them: queueing, cancelling and
// retrying a record, the ended records kept, the progress figures and their beat, and the pause
// before another attempt. The runners by job are download_queue.cpp and upload_queue.cpp; the
// records are transfer_record.cpp.

#include "core/share/index.h"

#include "core/core.h"
#include "core/transfer/download.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/transfer/upload_client.h"
#include "core/transfer/resume.h"
#include "core/transfer/transfer_queue.h"

#include <QCoroTimer>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

using namespace transfer_queue;

namespace {

QVariantList snapshot(const QList<Transfer> &records)
{
    QVariantList list;
    list.reserve(records.size());
    for (const Transfer &record : records)
        list.append(record->toMap());
    return list;
}

QString stateOf(const Transfer &record)
{
    return record->value(kState).toString();
}

// The progress maps are refreshed on this beat while a transfer runs: often enough that the
// speed reads live, rarely enough that the screens are not redrawn per read.
constexpr int kProgressBeatMs = 250;

} // namespace

namespace transfer_queue {

// The display name of a path: the last "/"-separated piece, backslashes read as "/".
QString fileNameOf(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.section(QLatin1Char('/'), -1);
}

// The figures of a transfer that is starting: nothing moved, nothing known.
void resetRate(QVariantMap &progress, TransferRate &rate, int id, qint64 total)
{
    rate.reset();
    progress.insert(kId, id);
    progress.insert(QStringLiteral("bytes"), qint64(0));
    progress.insert(QStringLiteral("total"), std::max<qint64>(total, 0));
    progress.insert(QStringLiteral("speed"), 0.0);
    progress.insert(QStringLiteral("secondsLeft"), qint64(-1));
    progress.insert(QStringLiteral("rateText"), QString());
}

// The figures of a transfer that has ended: no speed, and nothing left once it is whole.
void endRate(QVariantMap &progress, const TransferRate &rate, bool whole)
{
    progress.insert(QStringLiteral("bytes"), rate.bytes());
    progress.insert(QStringLiteral("speed"), 0.0);
    progress.insert(QStringLiteral("secondsLeft"), whole ? qint64(0) : qint64(-1));
    progress.insert(QStringLiteral("rateText"), QString());
}

} // namespace transfer_queue

QVariantList IndexProvider::downloadsForDisplay() const
{
    return snapshot(m_downloads);
}

QVariantList IndexProvider::downloadsDoneForDisplay() const
{
    return snapshot(m_downloadsDone);
}

QVariantList IndexProvider::uploadsForDisplay() const
{
    return snapshot(m_uploads);
}

QVariantList IndexProvider::uploadsDoneForDisplay() const
{
    return snapshot(m_uploadsDone);
}

IndexProvider::Queue IndexProvider::downloadQueue()
{
    return {
        m_downloads, m_downloadsDone, m_downloadIndex, m_downloadsDropped, m_downloadsById, m_downloadProgress, true};
}

IndexProvider::Queue IndexProvider::uploadQueue()
{
    return {m_uploads, m_uploadsDone, m_uploadIndex, m_uploadsDropped, m_uploadsById, m_uploadProgress, false};
}

void IndexProvider::enqueue(Queue q, const Transfer &record)
{
    const int id = ++m_lastTransferId;
    record->insert(kId, id);
    record->insert(kState, kWaiting);
    record->remove(kError);
    if (q.fileIsOutcome) record->remove(kFile);
    q.all.append(record);
    q.byId.insert(id, record);
    advanceIndex(q);
}

Transfer IndexProvider::nextWaiting(Queue q) const
{
    for (qsizetype i = q.index; i < q.all.size(); ++i) {
        if (q.all[i]->state() == TransferRecord::State::Waiting) return q.all[i];
    }
    return nullptr;
}

void IndexProvider::advanceIndex(Queue q)
{
    while (q.index < q.all.size() && q.all[q.index]->hasEnded())
        ++q.index;
}

void IndexProvider::endTransfer(Queue q, const Transfer &record, const QString &state, const QString &error)
{
    record->insert(kState, state);
    if (error.isEmpty())
        record->remove(kError);
    else
        record->insert(kError, error);
    q.done.append(record);
    while (q.done.size() > kMaxEndedTransfers) {
        const Transfer oldest = q.done.takeFirst();
        const qsizetype at = q.all.indexOf(oldest);
        if (at >= 0) {
            q.all.removeAt(at);
            if (at < q.index) --q.index;
        }
        q.byId.remove(oldest->id());
        ++q.dropped;
    }
    advanceIndex(q);
}

bool IndexProvider::cancelTransfer(Queue q, int id, CancelHandle running)
{
    const Transfer record = q.byId.value(id);
    if (!record) return false;
    const QString state = stateOf(record);
    if (state != kWaiting && state != kRunning) return false;
    endTransfer(q, record, kCancelled, kCancelled);
    // The runner sees its handle cancelled and takes the next one without touching this record.
    // `running` is a copy: the runner may replace its handle inside cancel().
    if (state == kRunning && running) running->cancel();
    notify();
    return true;
}

bool IndexProvider::retryTransfer(Queue q, int id)
{
    const Transfer record = q.byId.value(id);
    if (!record) return false;
    const QString state = stateOf(record);
    if (state != kFailed && state != kCancelled) return false;
    q.done.removeOne(record);
    const qsizetype at = q.all.indexOf(record);
    if (at >= 0) {
        q.all.removeAt(at);
        if (at < q.index) --q.index;
    }
    q.all.append(record);
    record->insert(kState, kWaiting);
    record->remove(kError);
    if (q.fileIsOutcome) record->remove(kFile);
    advanceIndex(q);
    return true;
}

bool IndexProvider::fillRate(QVariantMap &progress, const TransferRate &rate)
{
    const double speed = rate.speed();
    const qint64 left = rate.secondsLeft();
    const QString text = formatRate(speed, left);
    const bool changed = progress.value(QStringLiteral("bytes")).toLongLong() != rate.bytes()
        || progress.value(QStringLiteral("rateText")).toString() != text;
    progress.insert(QStringLiteral("bytes"), rate.bytes());
    progress.insert(QStringLiteral("total"), std::max<qint64>(rate.total(), 0));
    progress.insert(QStringLiteral("speed"), speed);
    progress.insert(QStringLiteral("secondsLeft"), left);
    progress.insert(QStringLiteral("rateText"), text);
    return changed;
}

// Every change redraws the screens that show transfers; a fast transfer moves a percent every
// few milliseconds, so its steps are shown at most this often (the last one always).
constexpr qint64 kMinProgressGapMs = 100;

bool IndexProvider::progressDue(QElapsedTimer &shown, int percent)
{
    if (percent < 100 && shown.isValid() && shown.elapsed() < kMinProgressGapMs) return false;
    shown.start();
    return true;
}

void IndexProvider::setUpTransferBeats()
{
    m_downloadBeat.setInterval(kProgressBeatMs);
    m_uploadBeat.setInterval(kProgressBeatMs);
    connect(&m_downloadBeat, &QTimer::timeout, this, [this] {
        if (fillRate(m_downloadProgress, m_downloadRate)) notify();
    });
    connect(&m_uploadBeat, &QTimer::timeout, this, [this] {
        if (fillRate(m_uploadProgress, m_uploadRate)) notify();
    });
}
bool IndexProvider::cancelDownload(int id)
{
    return cancelTransfer(downloadQueue(), id, m_downloadCancel);
}

bool IndexProvider::cancelUpload(int id)
{
    return cancelTransfer(uploadQueue(), id, m_uploadCancel);
}

// Each runner takes the waiting records in queue order and hands the turn on the moment a
// transfer ends, so a queue of many small files costs no waiting between them. A runner starts
// one event-loop turn after the record is announced, so the operation that queued it has
// finished first.
void IndexProvider::handleStreams()
{
    if (m_streamsHandled) return;
    m_streamsHandled = true;
    // One start is scheduled at a time: a thousand files queued in one go cost one timer.
    const auto startDownloads = [this] {
        if (m_downloadStartScheduled) return;
        m_downloadStartScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_downloadStartScheduled = false;
            if (!m_downloadRunning) runDownloads();
        });
    };
    const auto startUploads = [this] {
        if (m_uploadStartScheduled) return;
        m_uploadStartScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_uploadStartScheduled = false;
            if (!m_uploadRunning) runUploads();
        });
    };
    connect(this, &IndexProvider::downloadEvent, this, startDownloads);
    connect(this, &IndexProvider::uploadEvent, this, startUploads);
    connect(this, &IndexProvider::receivedEvent, this, [this](const Record &record) {
        m_receivedDone.append(record);
        notify();
    });
    startDownloads();
    startUploads();
}

// Counts down the pause before the next attempt of a transfer, one second at a time, showing
// "retrying in N s" on its row (`progress` is its queue's map). False when the transfer was
// cancelled meanwhile.
QCoro::Task<bool> IndexProvider::retryPause(Transfer record, int seconds, CancelHandle cancel, QVariantMap *progress)
{
    QPointer<IndexProvider> self(this);
    const DownloadLimits limits = downloadLimits();
    for (int left = seconds; left > 0; --left) {
        record->insert(kRetryIn, left);
        progress->insert(kRetryIn, left);
        notify();
        const std::chrono::milliseconds second
            = limits.retrySecond ? limits.retrySecond(left) : std::chrono::milliseconds(1000);
        QTimer timer;
        timer.setSingleShot(true);
        cancel->setOnCancel([&timer] { timer.start(0); });
        timer.start(second);
        // The timer's own awaiter: awaiting its timeout signal as a signal would bind a reference
        // to the private-signal tag that the signal never passes.
        co_await timer;
        if (!self) co_return false;
        cancel->setOnCancel({});
        if (cancel->isCancelled()) co_return false;
    }
    record->remove(kRetryIn);
    progress->remove(kRetryIn);
    co_return true;
}
} // namespace vantrel
