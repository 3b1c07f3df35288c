// The transfer queues of IndexProvider: downloads from peers, uploads to peers, and the files
// that peers upload here.

#include "providers/index.h"

#include "utils/app_context.h"
#include "utils/download.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host.h"
#include "utils/host/upload_client.h"
#include "utils/resume.h"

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

namespace {

// The display name of a path: the last "/"-separated piece, backslashes read as "/".
QString fileNameOf(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.section(QLatin1Char('/'), -1);
}

QVariantList snapshot(const QList<Transfer> &records)
{
    QVariantList list;
    list.reserve(records.size());
    for (const Transfer &record : records)
        list.append(record->toMap());
    return list;
}

void toast(const QString &text)
{
    if (deviceData.context) deviceData.context->showAppToast(text, true);
}

// The keys and states every transfer record carries. Static strings: a record shares them
// instead of holding copies, which keeps a queued record small.
const QString kId = QStringLiteral("id");
const QString kState = QStringLiteral("state");
const QString kError = QStringLiteral("error");
const QString kFile = QStringLiteral("file");
const QString kWaiting = QStringLiteral("waiting");
const QString kRunning = QStringLiteral("running");
const QString kDone = QStringLiteral("done");
const QString kFailed = QStringLiteral("failed");
const QString kCancelled = QStringLiteral("cancelled");
// Set on a download waiting out the pause before its next attempt: the seconds left.
const QString kRetryIn = QStringLiteral("retryIn");
// A file of a folder download: where it goes below the data folder ("photos/2024/a.jpg").
const QString kTarget = QStringLiteral("target");

const QString kIsFile = QStringLiteral("isFile");
const QString kData = QStringLiteral("data");
const QString kIpAddress = QStringLiteral("ipAddress");
const QString kFrom = QStringLiteral("from");
const QString kDeviceName = QStringLiteral("deviceName");
const QString kPath = QStringLiteral("path");

QString stateOf(const Transfer &record)
{
    return record->value(kState).toString();
}

const QString &stateText(TransferRecord::State state)
{
    static const QString none;
    switch (state) {
    case TransferRecord::State::Waiting:
        return kWaiting;
    case TransferRecord::State::Running:
        return kRunning;
    case TransferRecord::State::Done:
        return kDone;
    case TransferRecord::State::Failed:
        return kFailed;
    case TransferRecord::State::Cancelled:
        return kCancelled;
    case TransferRecord::State::None:
        break;
    }
    return none;
}

TransferRecord::State stateNamed(const QString &text)
{
    for (const auto state : {TransferRecord::State::Waiting, TransferRecord::State::Running,
             TransferRecord::State::Done, TransferRecord::State::Failed, TransferRecord::State::Cancelled}) {
        if (text == stateText(state)) return state;
    }
    return TransferRecord::State::None;
}

// The progress maps are refreshed on this beat while a transfer runs: often enough that the
// speed reads live, rarely enough that the screens are not redrawn per read.
constexpr int kProgressBeatMs = 250;

// The keys a transfer keeps itself, in the order of kKnownKeys: four members, then texts.
enum Known {
    KnownId,
    KnownState,
    KnownRetryIn,
    KnownIsFile,
    KnownError,
    KnownFile,
    KnownData,
    KnownTarget,
    KnownIpAddress,
    KnownFrom,
    KnownDeviceName,
    KnownPath,
    KnownCount
};
constexpr int KnownFirstText = KnownError;
const QString *const kKnownKeys[KnownCount] = {
    &kId, &kState, &kRetryIn, &kIsFile, &kError, &kFile, &kData, &kTarget, &kIpAddress, &kFrom, &kDeviceName, &kPath};
// The peer a transfer goes to or comes from, which it keeps itself even when it reads through to
// a record: a listing's entry does not need to know it.
bool isPeerKey(int known)
{
    return known == KnownIpAddress || known == KnownFrom || known == KnownDeviceName;
}
} // namespace

int TransferRecord::knownKey(const QString &key)
{
    for (int i = 0; i < KnownCount; ++i) {
        if (key == *kKnownKeys[i]) return i;
    }
    return -1;
}

bool TransferRecord::keptInTexts(int known) const
{
    return known >= KnownFirstText && (!m_entry || isPeerKey(known));
}

QVariant TransferRecord::value(const QString &key) const
{
    const int known = knownKey(key);
    switch (known) {
    case KnownId:
        return m_id ? QVariant(m_id) : QVariant();
    case KnownState:
        return m_state != State::None ? QVariant(stateText(m_state)) : QVariant();
    case KnownRetryIn:
        return m_retryIn >= 0 ? QVariant(int(m_retryIn)) : QVariant();
    case KnownIsFile:
        if (m_isFile >= 0) return bool(m_isFile);
        break;
    default:
        for (const Text &t : m_texts) {
            if (t.key == known) return t.text;
        }
    }
    return m_entry ? m_entry->value(key) : m_extra.value(key);
}

void TransferRecord::insert(const QString &key, const QVariant &value)
{
    changed();
    const int known = knownKey(key);
    if (m_entry && !isPeerKey(known)) m_entry->insert(key, value);
    switch (known) {
    case KnownId:
        m_id = value.toInt();
        return;
    case KnownState:
        m_state = stateNamed(value.toString());
        return;
    case KnownRetryIn:
        m_retryIn = value.toInt();
        return;
    case KnownIsFile:
        m_isFile = value.toBool() ? 1 : 0;
        return;
    default:
        break;
    }
    if (keptInTexts(known)) {
        for (Text &t : m_texts) {
            if (t.key == known) {
                t.text = value.toString();
                return;
            }
        }
        m_texts.push_back({quint8(known), value.toString()});
    } else if (!m_entry) {
        m_extra.insert(key, value);
    }
}

void TransferRecord::remove(const QString &key)
{
    changed();
    const int known = knownKey(key);
    if (m_entry && !isPeerKey(known)) m_entry->remove(key);
    switch (known) {
    case KnownId:
        m_id = 0;
        return;
    case KnownState:
        m_state = State::None;
        return;
    case KnownRetryIn:
        m_retryIn = -1;
        return;
    case KnownIsFile:
        m_isFile = -1;
        return;
    default:
        break;
    }
    if (keptInTexts(known))
        std::erase_if(m_texts, [known](const Text &t) { return t.key == known; });
    else if (!m_entry)
        m_extra.remove(key);
}

QVariantMap TransferRecord::toMap() const
{
    if (!m_shown.isEmpty()) return m_shown;
    QVariantMap map = m_entry ? *m_entry : m_extra;
    for (const Text &t : m_texts)
        map.insert(*kKnownKeys[t.key], t.text);
    if (m_id) map.insert(kId, m_id);
    if (m_state != State::None) map.insert(kState, stateText(m_state));
    if (m_retryIn >= 0) map.insert(kRetryIn, int(m_retryIn));
    if (m_isFile >= 0) map.insert(kIsFile, bool(m_isFile));
    m_shown = map;
    return map;
}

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

namespace {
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
} // namespace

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

bool IndexProvider::cancelDownload(int id)
{
    return cancelTransfer(downloadQueue(), id, m_downloadCancel);
}

bool IndexProvider::cancelUpload(int id)
{
    return cancelTransfer(uploadQueue(), id, m_uploadCancel);
}

bool IndexProvider::retryDownload(int id)
{
    if (!retryTransfer(downloadQueue(), id)) return false;
    Q_EMIT downloadEvent(m_downloadsById.value(id));
    notify();
    return true;
}

bool IndexProvider::retryUpload(int id)
{
    if (!retryTransfer(uploadQueue(), id)) return false;
    Q_EMIT uploadEvent(m_uploadsById.value(id));
    notify();
    return true;
}

void IndexProvider::addUpload(const Record &entry)
{
    if (!entry) return;
    const Transfer record = std::make_shared<TransferRecord>(entry);
    enqueue(uploadQueue(), record);
    Q_EMIT uploadEvent(record);
    notify();
}

Transfer IndexProvider::addUpload(
    const QString &file, const QString &ipAddress, const QString &deviceName, const QString &path)
{
    const Transfer record = std::make_shared<TransferRecord>();
    record->insert(kFile, file);
    record->insert(kIpAddress, ipAddress);
    record->insert(kDeviceName, deviceName);
    record->insert(kPath, path);
    enqueue(uploadQueue(), record);
    Q_EMIT uploadEvent(record);
    notify();
    return record;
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

QCoro::Task<void> IndexProvider::runUploads()
{
    QPointer<IndexProvider> self(this);
    m_uploadRunning = true;
    while (const Transfer record = nextWaiting(uploadQueue())) {
        co_await uploadOne(record);
        if (!self) co_return;
    }
    m_uploadRunning = false;
}

QCoro::Task<void> IndexProvider::uploadOne(Transfer record)
{
    QPointer<IndexProvider> self(this);
    const int id = record->id();
    record->insert(kState, kRunning);
    const QString file = record->value(kFile).toString();
    const QString name = fileNameOf(file);
    const QString deviceName = record->value(QStringLiteral("deviceName")).toString();
    const QString path = record->value(QStringLiteral("path")).toString();
    const qint64 fileSize = QFileInfo(file).size();

    const CancelHandle cancel = std::make_shared<TransferCancel>();
    m_uploadCancel = cancel;
    UploadClient::Form form;
    form.host = record->value(QStringLiteral("ipAddress")).toString();
    form.port = Host::kPort;
    form.target = QByteArrayLiteral("/.zephyrin/file_upload");
    form.fields = {
        {"path", path.toUtf8()},
        {"size", QByteArray::number(fileSize)},
        {"name", name.toUtf8()},
    };
    form.filePath = file;
    form.fileName = file.section(QLatin1Char('/'), -1);

    m_uploadProgress = {
        {QStringLiteral("progress"), 0},
        {kFile, record->value(kFile)},
        {QStringLiteral("to"), deviceName},
    };
    resetRate(m_uploadProgress, m_uploadRate, id, fileSize);
    m_uploadBeat.start();
    notify();
    int lastPercent = 0;
    const std::function<void(qint64, qint64)> onProgress
        = [self, cancel, fileSize, &lastPercent](qint64 sent, qint64 total) {
              if (!self || total <= 0 || cancel->isCancelled()) return;
              // The request is the file and a few hundred bytes of form around it; the rows count the
              // file's bytes, exact at both ends.
              self->m_uploadRate.update(qint64(double(sent) * double(fileSize) / double(total)), fileSize);
              const int percent = int(sent * 100 / total);
              if (percent != lastPercent) {
                  lastPercent = percent;
                  self->m_uploadProgress.insert(QStringLiteral("progress"), percent);
                  if (!progressDue(self->m_uploadShown, percent)) return;
                  fillRate(self->m_uploadProgress, self->m_uploadRate);
                  self->notify();
              }
          };
    // Where the peer lists the file once stored, to ask whether an earlier attempt stored it.
    QUrl listed;
    listed.setPath(QLatin1Char('/') + (path.isEmpty() ? name : path + QLatin1Char('/') + name), QUrl::DecodedMode);
    const QByteArray listedTarget = listed.path(QUrl::FullyEncoded).toUtf8();
    const auto storedAlready = [&]() -> QCoro::Task<std::optional<UploadOutcome>> {
        const UploadClient::Presence presence
            = co_await UploadClient::findFile(form.host, form.port, listedTarget, cancel);
        if (presence.kind == UploadClient::Presence::Present && presence.size == fileSize)
            co_return UploadOutcome {PeerReply {200, QByteArrayLiteral(R"({"success":"file saved!"})")}, {}};
        // Another file of that name is the peer's to refuse.
        if (presence.kind != UploadClient::Presence::Unknown) co_return std::nullopt;
        co_return UploadOutcome {std::nullopt, presence.error, presence.cancelled, presence.retryable};
    };
    UploadOutcome outcome;
    // A network failure is sent again after the downloads' growing pauses, each time from the
    // first byte: the receiving side keeps nothing of a cut upload. An attempt that had handed
    // over the whole request may have been stored with only the reply lost; the peer would
    // refuse the next one as a file that exists, so the next attempt first asks whether the
    // file is there with this size, and sends only when it is not.
    bool mayBeStored = false, everMayBeStored = false;
    for (std::size_t attempt = 0;; ++attempt) {
        std::optional<UploadOutcome> stored;
        if (mayBeStored) {
            stored = co_await storedAlready();
            if (!self) co_return;
        }
        if (stored) {
            outcome = *stored;
        } else {
            if (attempt > 0) {
                lastPercent = 0;
                m_uploadProgress.insert(QStringLiteral("progress"), 0);
                resetRate(m_uploadProgress, m_uploadRate, id, fileSize);
                notify();
            }
            outcome = co_await UploadClient::send(form, onProgress, cancel);
            if (!self) co_return;
            mayBeStored = outcome.retryable && outcome.requestSent;
            everMayBeStored = everMayBeStored || mayBeStored;
        }
        if (cancel->isCancelled() || !outcome.retryable || attempt >= kRetryPausesSeconds.size()) break;
        if (!co_await retryPause(record, int(kRetryPausesSeconds[attempt]), cancel, &m_uploadProgress)) break;
        if (!self) co_return;
    }
    // The peer may still have been storing the earlier attempt when it was asked: a later one
    // refused as existing is that file when the sizes agree.
    if (everMayBeStored && !cancel->isCancelled() && outcome.reply
        && QJsonDocument::fromJson(outcome.reply->body).object().value(kError).toString()
            == QLatin1String("file already exists")) {
        if (std::optional<UploadOutcome> stored = co_await storedAlready(); stored && stored->reply) outcome = *stored;
        if (!self) co_return;
    }
    record->remove(kRetryIn);
    m_uploadProgress.remove(kRetryIn);
    if (m_uploadCancel == cancel) m_uploadCancel.reset();
    m_uploadBeat.stop();
    if (cancel->isCancelled()) {
        // Ended when it was cancelled; the peer drops the cut request.
        endRate(m_uploadProgress, m_uploadRate, false);
        notify();
        co_return;
    }

    QString failure = outcome.error;
    QJsonObject reply;
    if (outcome.reply) {
        const int status = outcome.reply->status;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(outcome.reply->body, &parseError);
        if (status < 200 || status > 299)
            failure = QStringLiteral("the peer replied with status %1").arg(status);
        else if (!doc.isObject())
            failure = QStringLiteral("the reply is not a JSON object");
        else
            reply = doc.object();
    }
    if (!failure.isEmpty()) {
        qCDebug(lcHost).noquote() << "file upload client error: " + failure;
        const QString message = QStringLiteral("Error uploading file: ") + name;
        toast(message);
        endTransfer(uploadQueue(), record, kFailed, message);
        endRate(m_uploadProgress, m_uploadRate, false);
        notify();
        co_return;
    }
    if (reply.contains(kError)) {
        const QString error = reply.value(kError).toVariant().toString();
        toast(error);
        endTransfer(uploadQueue(), record, kFailed, error);
    } else if (reply.contains(QStringLiteral("success"))) {
        showSuccess(QStringLiteral("uploaded ") + name + QStringLiteral(" to ") + deviceName);
        endTransfer(uploadQueue(), record, kDone, QString());
    } else {
        toast(QStringLiteral("file upload error!"));
        endTransfer(uploadQueue(), record, kFailed, QStringLiteral("file upload error!"));
    }
    endRate(m_uploadProgress, m_uploadRate, !record->contains(kError));
    setUpdatedPath(path);
    notify();
}

} // namespace vantrel
