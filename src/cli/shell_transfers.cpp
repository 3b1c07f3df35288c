// The shell's transfer commands: queueing downloads and uploads, the transfer list with each
// transfer's number, cancel and retry by that number, waiting for the queues to drain, the
// reports of ended transfers and, on a terminal, one live progress line.

#include "cli/shell.h"
#include "cli/shell_common.h"
#include "cli/transfer_view.h"
#include "core/functions.h"
#include "core/global.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace std::chrono_literals;

namespace vantrel::cli {

namespace {

// `wait` gives up after this long unless told otherwise, so a script never hangs for good.
constexpr int kDefaultWaitSeconds = 600;
// The live progress line is redrawn this often: enough to see it move, little enough that a
// slow terminal (or one over ssh) is not flooded.
constexpr auto kProgressRedraw = 250ms;
// How often `wait` looks at the queues.
constexpr auto kWaitPoll = 100ms;

const QString kDownload = QStringLiteral("download");
const QString kUpload = QStringLiteral("upload");

struct Row
{
    Transfer record;
    TransferView view;
    bool isUpload = false;
};

// Whether the queue has ended this record (done, failed or cancelled), from the state the queue
// keeps on the record itself: looking it up in the ended list cost a walk of up to 10 000
// records per row, on every change of the queue.
bool hasEndedRecord(const Transfer &record)
{
    return record->hasEnded();
}

// What the view of a transfer reads of its record, without building the record's whole map.
QVariantMap viewKeys(const Transfer &record)
{
    QVariantMap keys;
    for (const QString &key :
        {QStringLiteral("id"), QStringLiteral("state"), QStringLiteral("error"), QStringLiteral("retryIn")}) {
        if (const QVariant value = record->value(key); value.isValid()) keys.insert(key, value);
    }
    return keys;
}

QList<Row> downloadRows(const IndexProvider &index)
{
    QList<Row> rows;
    const QVariantMap progress = index.downloadProgress();
    for (qsizetype i = 0; i < index.downloads().size(); ++i) {
        const Transfer &record = index.downloads().at(i);
        QString state = QStringLiteral("waiting");
        if (hasEndedRecord(record))
            state = record->value(QStringLiteral("error")).toString().isEmpty() ? QStringLiteral("done")
                                                                                : QStringLiteral("failed");
        else if (i == index.downloadIndex())
            state = QStringLiteral("running");
        rows.append({record, transferView(viewKeys(record), state, QString(), progress), false});
    }
    return rows;
}

QList<Row> uploadRows(const IndexProvider &index)
{
    QList<Row> rows;
    const QVariantMap progress = index.uploadProgress();
    for (qsizetype i = 0; i < index.uploads().size(); ++i) {
        const Transfer &record = index.uploads().at(i);
        const bool replied = hasEndedRecord(record);
        QString state = QStringLiteral("waiting");
        QString error;
        if (i < index.uploadIndex()) {
            error = replied ? record->value(QStringLiteral("error")).toString() : QStringLiteral("no reply");
            state = error.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed");
        } else if (i == index.uploadIndex() && !replied) {
            state = QStringLiteral("running");
        }
        rows.append({record, transferView(viewKeys(record), state, error, progress), true});
    }
    return rows;
}

QList<Row> allRows(const IndexProvider &index)
{
    return downloadRows(index) + uploadRows(index);
}

// The transfer numbered `id`: numbers are unique across both queues, so one names one transfer.
std::optional<Row> rowWithId(const IndexProvider &index, int id)
{
    for (const Row &row : allRows(index)) {
        if (row.view.id == id) return row;
    }
    return std::nullopt;
}

// The one argument of cancel and retry: a transfer's number.
std::optional<int> transferNumber(const CommandLine &call)
{
    bool ok = false;
    const int id = call.args.value(0).toInt(&ok);
    if (call.args.size() != 1 || !ok) return std::nullopt;
    return id;
}

// The transfer that the one argument of cancel and retry names. Nothing, with `failure` empty
// when the argument is not a number (the command's usage is due) or saying which number is unknown.
std::optional<Row> namedTransfer(const IndexProvider &index, const CommandLine &call, QString *failure)
{
    const std::optional<int> id = transferNumber(call);
    if (!id) return std::nullopt;
    std::optional<Row> row = rowWithId(index, *id);
    if (!row) *failure = QStringLiteral("no transfer %1; see \"transfers\"").arg(*id);
    return row;
}

QString nameOf(const Row &row)
{
    return displayName(row.record->value(row.isUpload ? QStringLiteral("file") : kData).toString());
}

// The fields every transfer's JSON carries, known or not: a script tests for the key.
void addViewFields(QJsonObject &object, const TransferView &view)
{
    if (view.id) object.insert(QStringLiteral("id"), *view.id);
    object.insert(QStringLiteral("state"), view.state);
    object.insert(QStringLiteral("progress"), view.percent.value_or(0));
    if (!view.error.isEmpty()) object.insert(QStringLiteral("error"), view.error);
    if (view.bytes) object.insert(QStringLiteral("bytes"), double(*view.bytes));
    if (view.total) object.insert(QStringLiteral("total"), double(*view.total));
    if (view.speed) object.insert(QStringLiteral("speed"), *view.speed);
    if (view.secondsLeft) object.insert(QStringLiteral("secondsLeft"), *view.secondsLeft);
    if (!view.rateText.isEmpty()) object.insert(QStringLiteral("rateText"), view.rateText);
    if (view.retryIn) object.insert(QStringLiteral("retryIn"), *view.retryIn);
}

QString numbered(const TransferView &view)
{
    return view.id ? QStringLiteral("%1  ").arg(*view.id, 3) : QStringLiteral("  ");
}

} // namespace

QCoro::Task<void> Shell::get(CommandLine call)
{
    if (call.args.isEmpty()) {
        usage(call.name);
        co_return;
    }
    if (!requireShare(call.name)) co_return;
    if (call.args.first() == QLatin1String("-r")) {
        // Whole folders: each walked on the peer, its tree made here and its files queued.
        if (call.args.size() < 2) {
            usage(call.name);
            co_return;
        }
        QPointer<IndexProvider> index(m_index);
        for (const QString &folder : call.args.mid(1)) {
            QCoro::Task<int> walking = m_index->addFolderDownload(folder);
            // Its walk is the newest one until the call first waits; reportWalks shows it.
            const Record walk = m_index->folderWalks().last();
            const int queued = co_await std::move(walking);
            if (!index) co_return;
            const QString state = walk->value(QStringLiteral("state")).toString();
            if (state == QLatin1String("cancelled")) continue; // as asked; the walk's report says so
            if (queued < 0) {
                fail(QStringLiteral("could not download the folder %1: %2")
                         .arg(folder, walk->value(QStringLiteral("message")).toString()),
                    call.name);
                continue;
            }
            m_out.print(QStringLiteral("queued"),
                {{QStringLiteral("kind"), QStringLiteral("folder download")}, {kData, folder},
                    {QStringLiteral("files"), queued}},
                QStringLiteral("queued %1 downloads from the folder %2").arg(queued).arg(folder));
        }
        drawProgress();
        co_return;
    }
    for (const QString &path : std::as_const(call.args)) {
        const Record entry = listedEntry(path);
        if (entry && !entry->value(kIsFile).toBool()) {
            fail(QStringLiteral("\"%1\" is a folder").arg(path), call.name);
            continue;
        }
        // A path not listed here is queued as it is; the queue holds it without a map of its own.
        QVariant queuedId;
        if (entry) {
            m_index->addDownload(entry);
            queuedId = entry->value(QStringLiteral("id"));
        } else {
            queuedId = m_index->addDownload(path)->id();
        }
        QJsonObject fields {{QStringLiteral("kind"), kDownload}, {kData, path}};
        const std::optional<int> id = transferView({{QStringLiteral("id"), queuedId}}, {}, {}, {}).id;
        if (id) fields.insert(QStringLiteral("id"), *id);
        m_out.print(QStringLiteral("queued"), fields,
            id ? QStringLiteral("queued download %1 of %2").arg(*id).arg(path)
               : QStringLiteral("queued download of ") + path);
    }
    drawProgress();
}

QCoro::Task<void> Shell::put(CommandLine call)
{
    const QStringList &args = call.args;
    if (args.isEmpty() || args.size() > (args.first() == QLatin1String("-r") ? 3 : 2)) {
        usage(call.name);
        co_return;
    }
    const Record share = requireShare(call.name);
    if (!share) co_return;
    if (args.first() == QLatin1String("-r")) {
        if (args.size() < 2 || args.size() > 3) {
            usage(call.name);
            co_return;
        }
        const QFileInfo folder(args[1]);
        if (!folder.isDir() || folder.isSymLink()) {
            fail(QStringLiteral("no folder at ") + args[1], call.name);
            co_return;
        }
        QPointer<IndexProvider> index(m_index);
        const QString destination = args.value(2);
        const int queued = co_await m_index->addFolderUpload(QDir::fromNativeSeparators(folder.absoluteFilePath()),
            share->value(kIpAddress).toString(), share->value(kName).toString(), destination);
        if (!index) co_return;
        if (queued < 0) {
            fail(QStringLiteral("could not upload the folder ") + args[1], call.name);
            co_return;
        }
        m_out.print(QStringLiteral("queued"),
            {{QStringLiteral("kind"), QStringLiteral("folder upload")},
                {QStringLiteral("file"), folder.absoluteFilePath()}, {QStringLiteral("path"), destination},
                {QStringLiteral("files"), queued}},
            QStringLiteral("queued %1 uploads from the folder %2 to %3:/%4")
                .arg(queued)
                .arg(folder.absoluteFilePath(), share->value(kName).toString(), destination));
        drawProgress();
        co_return;
    }
    const QFileInfo file(args.first());
    if (!file.isFile() || !file.isReadable()) {
        fail(QStringLiteral("no readable file at ") + args.first(), call.name);
        co_return;
    }
    const QString path = QDir::fromNativeSeparators(file.absoluteFilePath());
    const QString folder = args.value(1);
    const Transfer record
        = m_index->addUpload(path, share->value(kIpAddress).toString(), share->value(kName).toString(), folder);
    QJsonObject fields {
        {QStringLiteral("kind"), kUpload}, {QStringLiteral("file"), path}, {QStringLiteral("path"), folder}};
    const std::optional<int> id = transferView(viewKeys(record), {}, {}, {}).id;
    if (id) fields.insert(QStringLiteral("id"), *id);
    m_out.print(QStringLiteral("queued"), fields,
        QStringLiteral("queued upload %1of %2 to %3:/%4")
            .arg(id ? QString::number(*id) + QLatin1Char(' ') : QString(), path, share->value(kName).toString(),
                folder));
    drawProgress();
}

QCoro::Task<void> Shell::transfers(CommandLine)
{
    QJsonArray downloads;
    QStringList text {QStringLiteral("downloads:")};
    for (const Row &row : downloadRows(*m_index)) {
        const QString name = nameOf(row);
        const QString from = row.record->value(QStringLiteral("from")).toString();
        QJsonObject object {
            {kName, name}, {kData, row.record->value(kData).toString()}, {QStringLiteral("from"), from}};
        addViewFields(object, row.view);
        downloads.append(object);
        text.append(QStringLiteral("  %1%2 from %3: %4").arg(numbered(row.view), name, from, statusText(row.view)));
    }
    QJsonArray uploads;
    text.append(QStringLiteral("uploads:"));
    for (const Row &row : uploadRows(*m_index)) {
        const QString file = row.record->value(QStringLiteral("file")).toString();
        const QString to = row.record->value(QStringLiteral("deviceName")).toString();
        QJsonObject object {{QStringLiteral("file"), file}, {QStringLiteral("to"), to},
            {QStringLiteral("path"), row.record->value(QStringLiteral("path")).toString()}};
        addViewFields(object, row.view);
        uploads.append(object);
        text.append(
            QStringLiteral("  %1%2 to %3: %4").arg(numbered(row.view), displayName(file), to, statusText(row.view)));
    }
    const QJsonArray walks = walksListed(text);
    QJsonArray received;
    text.append(QStringLiteral("received:"));
    const QVariantMap receiveProgress = m_index->receiveProgress();
    for (const Record &record : m_index->received()) {
        const QString fileName = record->value(QStringLiteral("fileName")).toString();
        const QString path = record->value(QStringLiteral("path")).toString();
        const bool latest = receiveProgress.value(QStringLiteral("fileName")).toString() == fileName
            && receiveProgress.value(QStringLiteral("path")).toString() == path;
        int done = 0;
        for (const Record &d : m_index->receivedDone()) {
            if (d->value(QStringLiteral("fileName")) == fileName && d->value(QStringLiteral("path")) == path) ++done;
        }
        const int progress = latest ? receiveProgress.value(QStringLiteral("progress")).toInt() : done ? 100 : 0;
        received.append(QJsonObject {{QStringLiteral("fileName"), fileName}, {QStringLiteral("path"), path},
            {QStringLiteral("from"), record->value(QStringLiteral("deviceName")).toString()},
            {QStringLiteral("progress"), progress}, {QStringLiteral("completed"), done}});
        text.append(QStringLiteral("  %1 in /%2 from %3: %4%")
                        .arg(fileName, path, record->value(QStringLiteral("deviceName")).toString())
                        .arg(progress));
    }
    m_out.print(QStringLiteral("transfers"),
        {{QStringLiteral("downloads"), downloads}, {QStringLiteral("uploads"), uploads},
            {QStringLiteral("walks"), walks}, {QStringLiteral("received"), received}},
        text);
    co_return;
}

QCoro::Task<void> Shell::cancel(CommandLine call)
{
    if (cancelWalk(call)) co_return;
    QString failure;
    const std::optional<Row> row = namedTransfer(*m_index, call, &failure);
    if (!row) {
        if (failure.isEmpty())
            usage(call.name);
        else
            fail(failure, call.name);
        co_return;
    }
    const int id = *row->view.id; // the number it was found by
    if (row->view.ended()) {
        fail(QStringLiteral("transfer %1 has ended (%2); nothing to cancel").arg(id).arg(statusText(row->view)),
            call.name);
        co_return;
    }
    const bool cancelled = row->isUpload ? m_index->cancelUpload(id) : m_index->cancelDownload(id);
    if (!cancelled) {
        fail(QStringLiteral("transfer %1 could not be cancelled").arg(id), call.name);
        co_return;
    }
    // On a terminal the queue's own report ("download of a.txt cancelled") has said it.
    if (!m_out.isJson() && m_endReported.contains(row->record.get())) co_return;
    const QString kind = row->isUpload ? kUpload : kDownload;
    m_out.print(QStringLiteral("cancelled"),
        {{QStringLiteral("id"), id}, {QStringLiteral("kind"), kind}, {kName, nameOf(*row)}},
        QStringLiteral("cancelled %1 %2 of %3").arg(kind).arg(id).arg(nameOf(*row)));
}

QCoro::Task<void> Shell::retry(CommandLine call)
{
    QString failure;
    const std::optional<Row> row = namedTransfer(*m_index, call, &failure);
    if (!row) {
        if (failure.isEmpty())
            usage(call.name);
        else
            fail(failure, call.name);
        co_return;
    }
    const int id = *row->view.id; // the number it was found by
    const bool retried = row->isUpload ? m_index->retryUpload(id) : m_index->retryDownload(id);
    if (!retried) {
        fail(QStringLiteral("transfer %1 is %2; only a failed or cancelled one is retried")
                 .arg(id)
                 .arg(statusText(row->view)),
            call.name);
        co_return;
    }
    const QString kind = row->isUpload ? kUpload : kDownload;
    m_out.print(QStringLiteral("retried"),
        {{QStringLiteral("id"), id}, {QStringLiteral("kind"), kind}, {kName, nameOf(*row)}},
        QStringLiteral("queued %1 %2 of %3 again").arg(kind).arg(id).arg(nameOf(*row)));
    drawProgress();
}

bool Shell::transfersPending() const
{
    // The queues' own counts: `wait` asks ten times a second, and building a row for every
    // record of a long queue each time cost its memory twice over.
    return m_index->downloadsPending() > 0 || m_index->uploadsPending() > 0 || m_index->folderWalksRunning() > 0;
}

int Shell::newFailures()
{
    int failures = 0;
    for (const Row &row : allRows(*m_index)) {
        if (row.view.failed() && !m_failureCounted.contains(row.record.get())) {
            m_failureCounted.insert(row.record.get());
            ++failures;
        }
    }
    return failures;
}

QCoro::Task<void> Shell::waitForTransfers(CommandLine call)
{
    bool ok = true;
    const int seconds = call.args.isEmpty() ? kDefaultWaitSeconds : call.args.first().toInt(&ok);
    if (!ok || seconds <= 0 || call.args.size() > 1) {
        usage(call.name);
        co_return;
    }
    QElapsedTimer clock;
    clock.start();
    drawProgress();
    while (transfersPending() && clock.elapsed() < qint64(seconds) * 1000 && !m_quitting)
        co_await QCoro::sleepFor(kWaitPoll);
    if (m_quitting) co_return; // interrupted: leaving says enough
    if (transfersPending()) {
        fail(QStringLiteral("transfers still running after %1 s").arg(seconds), call.name);
        co_return;
    }
    // A script's `get` then `wait` learns from the wait whether what it fetched arrived.
    if (const int failures = newFailures()) {
        fail(QStringLiteral("%1 transfer(s) failed; see \"transfers\"").arg(failures), call.name);
        co_return;
    }
    m_out.print(QStringLiteral("idle"), {{QStringLiteral("seconds"), clock.elapsed() / 1000.0}},
        QStringLiteral("every queued transfer has ended"));
}

void Shell::drawProgress()
{
    if (!m_out.isTerminal() || m_left) return;
    QStringList parts;
    int waiting = 0;
    for (const Row &row : allRows(*m_index)) {
        if (row.view.state == QLatin1String("running"))
            parts.append(QStringLiteral("%1 %2 %3")
                             .arg(row.isUpload ? QStringLiteral("put") : QStringLiteral("get"), nameOf(row),
                                 statusText(row.view)));
        else if (!row.view.ended())
            ++waiting;
    }
    if (waiting) parts.append(QStringLiteral("%1 waiting").arg(waiting));
    parts += walkStatus();
    m_out.setStatus(parts.join(QStringLiteral(" | ")));
    if (parts.isEmpty()) {
        m_progressTimer.stop();
        return;
    }
    if (!m_progressTimer.isActive()) {
        m_progressTimer.setInterval(kProgressRedraw);
        connect(&m_progressTimer, &QTimer::timeout, this, &Shell::drawProgress, Qt::UniqueConnection);
        m_progressTimer.start();
    }
}

void Shell::reportTransfers()
{
    QList<Row> ended;
    // Called on every change of the queues, so it looks only at what changed since the last
    // call: the records queued since (news again when they end) and those ended since, which
    // are the newest of the ended list. Walking every row each time cost a long queue (or a
    // long history) a walk per change. A retry (the ended count going down) or a first call
    // walks everything once.
    const auto advance
        = [&](const QList<Transfer> &all, const QList<Transfer> &done, int endedCount, QueueMark &mark, bool isUpload) {
              const qsizetype dropped = endedCount - done.size();
              const qsizetype listed = all.size() + dropped;
              const qsizetype queued = listed - mark.listed;
              const qsizetype newlyEnded = endedCount - mark.ended;
              if (!mark.valid || queued < 0 || newlyEnded < 0 || queued > all.size() || newlyEnded > done.size())
                  return false;
              for (qsizetype i = all.size() - queued; i < all.size(); ++i) {
                  m_endReported.remove(all[i].get());
                  m_failureCounted.remove(all[i].get());
              }
              const QVariantMap progress = isUpload ? m_index->uploadProgress() : m_index->downloadProgress();
              for (qsizetype i = done.size() - newlyEnded; i < done.size(); ++i) {
                  const Transfer &record = done[i];
                  if (m_endReported.contains(record.get())) continue;
                  TransferView view = transferView(viewKeys(record), QStringLiteral("done"), QString(), progress);
                  if (!view.ended()) continue;
                  m_endReported.insert(record.get());
                  ended.append({record, std::move(view), isUpload});
              }
              mark = {true, listed, endedCount};
              return true;
          };
    const int downloadsEnded = m_index->downloadsEnded();
    const int uploadsEnded = m_index->uploadsEnded();
    const auto markOf = [](const QList<Transfer> &all, const QList<Transfer> &done, int endedCount) {
        return QueueMark {true, all.size() + endedCount - done.size(), endedCount};
    };
    // Both run, so that each queue's mark moves on.
    const bool downloadsQuick
        = advance(m_index->downloads(), m_index->downloadsDone(), downloadsEnded, m_downloadMark, false);
    const bool uploadsQuick = advance(m_index->uploads(), m_index->uploadsDone(), uploadsEnded, m_uploadMark, true);
    const bool quick = downloadsQuick && uploadsQuick;
    if (!quick) {
        m_downloadMark = markOf(m_index->downloads(), m_index->downloadsDone(), downloadsEnded);
        m_uploadMark = markOf(m_index->uploads(), m_index->uploadsDone(), uploadsEnded);
    }
    for (const Row &row : quick ? QList<Row>() : allRows(*m_index)) {
        const TransferRecord *key = row.record.get();
        if (!row.view.ended()) {
            // Queued again after a failure or a cancel: its next end is news again.
            m_endReported.remove(key);
            m_failureCounted.remove(key);
            continue;
        }
        if (m_endReported.contains(key)) continue;
        m_endReported.insert(key);
        ended.append(row);
    }
    // The progress line moves on first, so the report is not followed by a stale one.
    if (!ended.isEmpty() && m_progressTimer.isActive()) drawProgress();
    for (const Row &row : std::as_const(ended)) {
        const Transfer &record = row.record;
        const TransferView &view = row.view;
        const bool cancelled = view.state == QLatin1String("cancelled");
        if (!row.isUpload) {
            const QString name = nameOf(row);
            const QString file = record->value(QStringLiteral("file")).toString();
            const QFileInfo target(file.isEmpty() ? deviceData.dataFolder + QLatin1Char('/') + name : file);
            const bool saved = view.state == QLatin1String("done") && target.isFile();
            // Saved beside a different file of the same name, under a numbered one.
            const bool renamed = saved && target.fileName() != name;
            const QString error = saved || cancelled ? view.error
                : view.error.isEmpty()               ? QStringLiteral("see \"logs\"")
                                                     : view.error;
            QJsonObject fields {{kName, name}, {kData, record->value(kData).toString()},
                {QStringLiteral("from"), record->value(QStringLiteral("from")).toString()},
                {QStringLiteral("file"), target.filePath()}, {QStringLiteral("exists"), saved},
                {QStringLiteral("size"), saved ? double(target.size()) : 0.0}, {QStringLiteral("renamed"), renamed},
                {QStringLiteral("state"), saved || cancelled ? view.state : QStringLiteral("failed")}};
            if (view.id) fields.insert(QStringLiteral("id"), *view.id);
            if (!view.error.isEmpty()) fields.insert(QStringLiteral("error"), view.error);
            QString text;
            if (cancelled)
                text = QStringLiteral("download of %1 cancelled").arg(name);
            else if (!saved)
                text = QStringLiteral("download of %1 failed: %2").arg(name, error);
            else if (renamed)
                text = QStringLiteral("downloaded %1 (%2); a different file named %3 was already there")
                           .arg(target.filePath(), formatFileSize(target.size()), name);
            else
                text = QStringLiteral("downloaded %1 (%2)").arg(target.filePath(), formatFileSize(target.size()));
            m_out.print(QStringLiteral("downloaded"), fields, text);
            continue;
        }
        const QString file = record->value(QStringLiteral("file")).toString();
        const QString to = record->value(QStringLiteral("deviceName")).toString();
        const bool ok = view.state == QLatin1String("done");
        QJsonObject fields {{QStringLiteral("file"), file}, {QStringLiteral("to"), to},
            {QStringLiteral("path"), record->value(QStringLiteral("path")).toString()}, {QStringLiteral("ok"), ok},
            {QStringLiteral("state"), view.state}};
        if (view.id) fields.insert(QStringLiteral("id"), *view.id);
        if (!ok) fields.insert(QStringLiteral("error"), cancelled ? QStringLiteral("cancelled") : view.error);
        m_out.print(QStringLiteral("uploaded"), fields,
            ok              ? QStringLiteral("uploaded %1 to %2").arg(file, to)
                : cancelled ? QStringLiteral("upload of %1 cancelled").arg(file)
                            : QStringLiteral("upload of %1 failed: %2").arg(file, view.error));
    }

    const QList<Record> &receivedDone = m_index->receivedDone();
    for (; m_receivedReported < receivedDone.size(); ++m_receivedReported) {
        const Record &record = receivedDone.at(m_receivedReported);
        const QString fileName = record->value(QStringLiteral("fileName")).toString();
        const QString path = record->value(QStringLiteral("path")).toString();
        const QString from = record->value(QStringLiteral("deviceName")).toString();
        m_out.print(QStringLiteral("received"),
            {{QStringLiteral("fileName"), fileName}, {QStringLiteral("path"), path},
                {kIpAddress, record->value(kIpAddress).toString()}, {QStringLiteral("deviceName"), from}},
            QStringLiteral("received \"%1\" from \"%2\" into /%3").arg(fileName, from, path));
    }
}

} // namespace vantrel::cli
