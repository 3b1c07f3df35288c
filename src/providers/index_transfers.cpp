// The transfer queues of IndexProvider: downloads from peers, uploads to peers, and the files
// that peers upload here.

#include "providers/index.h"

#include "utils/app_context.h"
#include "utils/download.h"
#include "utils/functions.h"
#include "utils/global.h"
#include "utils/host/host.h"
#include "utils/host/upload_client.h"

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

QVariantList snapshot(const QList<Record> &records)
{
    QVariantList list;
    list.reserve(records.size());
    for (const Record &record : records)
        list.append(*record);
    return list;
}

void toast(const QString &text)
{
    if (deviceData.context) deviceData.context->showAppToast(text, true);
}

} // namespace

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

void IndexProvider::addDownload(const Record &entry)
{
    if (!entry) return;
    entry->insert(QStringLiteral("ipAddress"), m_currentShare->value(QStringLiteral("ipAddress")));
    entry->insert(QStringLiteral("from"), m_currentShare->value(QStringLiteral("name")));
    const QString name = fileNameOf(entry->value(QStringLiteral("data")).toString());
    if (m_downloads.contains(entry)) {
        showWarning(QStringLiteral("Already downloaded ") + name, 3);
    } else {
        m_downloads.append(entry);
        Q_EMIT downloadEvent(entry);
        showSuccess(QStringLiteral("Added ") + name + QStringLiteral(" to download cue"));
    }
    notify();
}

bool IndexProvider::cancelDownload(int)
{
    return false;
}

bool IndexProvider::cancelUpload(int)
{
    return false;
}

bool IndexProvider::retryDownload(int)
{
    return false;
}

bool IndexProvider::retryUpload(int)
{
    return false;
}

void IndexProvider::addUpload(const Record &record)
{
    if (!record) return;
    m_uploads.append(record);
    Q_EMIT uploadEvent(record);
    notify();
}

// Each runner takes the records in queue order and hands the turn on the moment a transfer
// ends, so a queue of many small files costs no waiting between them. A runner starts one
// event-loop turn after the record is announced, so the operation that queued it has
// finished first.
void IndexProvider::handleStreams()
{
    if (m_streamsHandled) return;
    m_streamsHandled = true;
    const auto startDownloads = [this] {
        QTimer::singleShot(0, this, [this] {
            if (!m_downloadRunning) runDownloads();
        });
    };
    const auto startUploads = [this] {
        QTimer::singleShot(0, this, [this] {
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
    while (m_downloadIndex < m_downloads.size()) {
        const Record record = m_downloads[m_downloadIndex];
        const QString data = record->value(QStringLiteral("data")).toString();
        const QString name = fileNameOf(data);
        // The progress keeps the last download's figure until this one reports.
        m_downloadProgress.insert(QStringLiteral("name"), name);
        m_downloadProgress.insert(QStringLiteral("from"), record->value(QStringLiteral("from")));
        notify();
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(record->value(QStringLiteral("ipAddress")).toString());
        url.setPort(Host::kPort);
        url.setPath(QLatin1Char('/') + data, QUrl::DecodedMode);
        const QString encoded = url.toString(QUrl::FullyEncoded);
        const std::function<void(int)> onProgress = [self](int percent) {
            if (!self) return;
            self->m_downloadProgress.insert(QStringLiteral("progress"), percent);
            self->notify();
        };
        const DownloadOutcome outcome = co_await download(encoded, onProgress, name);
        if (!self) co_return;
        // The record says how it ended, for the lists and the terminal peer: "file" is where
        // the download is on this device, "error" why it failed.
        if (outcome.kind == DownloadOutcome::Failed) {
            record->insert(QStringLiteral("error"), outcome.error);
            showError(QStringLiteral("Error downloading ") + name + QStringLiteral(": ") + outcome.error, 4);
        } else {
            record->insert(QStringLiteral("file"), outcome.file);
            record->remove(QStringLiteral("error"));
            if (outcome.renamed)
                showWarning(QStringLiteral("A different file named %1 is already here; saved this one as %2")
                                .arg(name, QFileInfo(outcome.file).fileName()),
                    4);
        }
        m_downloadsDone.append(record);
        ++m_downloadIndex;
        notify();
    }
    m_downloadRunning = false;
}

QCoro::Task<void> IndexProvider::runUploads()
{
    QPointer<IndexProvider> self(this);
    m_uploadRunning = true;
    while (m_uploadIndex < m_uploads.size()) {
        co_await uploadOne(m_uploads[m_uploadIndex]);
        if (!self) co_return;
    }
    m_uploadRunning = false;
}

QCoro::Task<void> IndexProvider::uploadOne(Record record)
{
    QPointer<IndexProvider> self(this);
    const QString file = record->value(QStringLiteral("file")).toString();
    const QString name = fileNameOf(file);
    const QString deviceName = record->value(QStringLiteral("deviceName")).toString();
    const QString path = record->value(QStringLiteral("path")).toString();

    UploadClient::Form form;
    form.host = record->value(QStringLiteral("ipAddress")).toString();
    form.port = Host::kPort;
    form.target = QByteArrayLiteral("/.zephyrin/file_upload");
    form.fields = {
        {"path", path.toUtf8()},
        {"size", QByteArray::number(QFileInfo(file).size())},
        {"name", name.toUtf8()},
    };
    form.filePath = file;
    form.fileName = file.section(QLatin1Char('/'), -1);

    m_uploadProgress = {
        {QStringLiteral("progress"), 0},
        {QStringLiteral("file"), record->value(QStringLiteral("file"))},
        {QStringLiteral("to"), deviceName},
    };
    notify();
    int lastPercent = 0;
    const std::function<void(qint64, qint64)> onProgress = [self, &lastPercent](qint64 sent, qint64 total) {
        if (!self || total <= 0) return;
        const int percent = int(sent * 100 / total);
        if (percent != lastPercent) {
            lastPercent = percent;
            self->m_uploadProgress.insert(QStringLiteral("progress"), percent);
            self->notify();
        }
    };
    const UploadOutcome outcome = co_await UploadClient::send(form, onProgress);
    if (!self) co_return;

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
        // Marked as ended with an error, so the indicators and lists can count it finished.
        qCDebug(lcHost).noquote() << "file upload client error: " + failure;
        const QString message = QStringLiteral("Error uploading file: ") + name;
        toast(message);
        record->insert(QStringLiteral("error"), message);
        m_uploadsDone.append(record);
        ++m_uploadIndex;
        notify();
        co_return;
    }
    if (reply.contains(QStringLiteral("error"))) {
        const QString error = reply.value(QStringLiteral("error")).toVariant().toString();
        toast(error);
        record->insert(QStringLiteral("error"), error);
    } else if (reply.contains(QStringLiteral("success"))) {
        showSuccess(QStringLiteral("uploaded ") + name + QStringLiteral(" to ") + deviceName);
    } else {
        toast(QStringLiteral("file upload error!"));
        record->insert(QStringLiteral("error"), QStringLiteral("file upload error!"));
    }
    m_uploadsDone.append(record);
    ++m_uploadIndex;
    setUpdatedPath(path);
    notify();
}

} // namespace vantrel
