// The upload queue of IndexProvider: the files the user sends to peers, and the runner that sends
// each in turn, again after a network failure, without storing a file twice.

#include "core/share/index.h"

#include "core/core.h"
#include "core/functions.h"
#include "core/peer/host.h"
#include "core/transfer/resume.h"
#include "core/transfer/transfer_queue.h"
#include "core/transfer/upload_client.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

using namespace transfer_queue;

namespace {

void toast(const QString &text)
{
    notice(text, FrontEnd::Tone::Error);
}

} // namespace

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
