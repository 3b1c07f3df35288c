#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace vantrel::cli {

// What the terminal shows of one queued download or upload, read from its record and, while it
// runs, from the queue's progress map. A key the core has not filled in stays unknown and is
// left out of the text rather than shown as zero.
struct TransferView
{
    std::optional<int> id;
    QString state; // "waiting", "running", "done", "failed" or "cancelled"
    QString error;
    std::optional<qint64> bytes;
    std::optional<qint64> total;
    std::optional<double> speed; // bytes per second
    std::optional<int> secondsLeft;
    std::optional<int> percent;
    QString rateText; // "12.4 MB/s, 1 min 20 s left"
    std::optional<int> retryIn; // seconds until the next attempt of a transfer cut by the network

    bool ended() const;
    bool failed() const { return state == QLatin1String("failed"); }
};

// `fallbackState` and `fallbackError` are what the record's place in its queue says, for
// records that do not carry their own "state"; `progress` is the queue's progress map, which
// only counts for the running record it names (or, naming none, the running one).
TransferView transferView(
    const QVariantMap &record, const QString &fallbackState, const QString &fallbackError, const QVariantMap &progress);

// "45% 12.4 MB/s, 1 min 20 s left", "waiting", "done", "failed: why", "cancelled".
QString statusText(const TransferView &view);

} // namespace vantrel::cli
