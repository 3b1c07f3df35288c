#include "cli/transfer_view.h"

#include <QStringList>

namespace vantrel::cli {

namespace {

const QString kRunning = QStringLiteral("running");

template <typename T> std::optional<T> number(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    const double n = value.toDouble(&ok);
    if (!ok) return std::nullopt;
    return T(n);
}

} // namespace

bool TransferView::ended() const
{
    return state == QLatin1String("done") || state == QLatin1String("failed") || state == QLatin1String("cancelled");
}

TransferView transferView(
    const QVariantMap &record, const QString &fallbackState, const QString &fallbackError, const QVariantMap &progress)
{
    TransferView view;
    view.id = number<int>(record, QStringLiteral("id"));
    const QString state = record.value(QStringLiteral("state")).toString();
    view.state = state.isEmpty() ? fallbackState : state;
    view.error = record.value(QStringLiteral("error")).toString();
    if (view.error.isEmpty() && view.state == QLatin1String("failed")) view.error = fallbackError;
    // A cancelled record carries "cancelled" as its error; its state says it already.
    if (view.state == QLatin1String("cancelled")) view.error.clear();

    if (view.state == QLatin1String("done")) view.percent = 100;
    if (view.state != kRunning) return view;
    view.retryIn = number<int>(record, QStringLiteral("retryIn"));
    const std::optional<int> progressId = number<int>(progress, QStringLiteral("id"));
    if (progressId && view.id && *progressId != *view.id) return view;
    view.bytes = number<qint64>(progress, QStringLiteral("bytes"));
    view.total = number<qint64>(progress, QStringLiteral("total"));
    if (view.total && *view.total <= 0) view.total.reset(); // 0: not known yet
    view.speed = number<double>(progress, QStringLiteral("speed"));
    if (view.speed && *view.speed <= 0) view.speed.reset();
    view.secondsLeft = number<int>(progress, QStringLiteral("secondsLeft"));
    if (view.secondsLeft && *view.secondsLeft < 0) view.secondsLeft.reset();
    view.rateText = progress.value(QStringLiteral("rateText")).toString();
    if (view.bytes && view.total)
        view.percent = int(std::min<qint64>(100, *view.bytes * 100 / *view.total));
    else
        view.percent = number<int>(progress, QStringLiteral("progress"));
    return view;
}

QString statusText(const TransferView &view)
{
    if (view.state == QLatin1String("failed"))
        return view.error.isEmpty() ? view.state : QStringLiteral("failed: ") + view.error;
    if (view.state != kRunning) return view.state;
    if (view.retryIn) return QStringLiteral("retrying in %1 s").arg(*view.retryIn);
    QStringList parts;
    if (view.percent) parts.append(QStringLiteral("%1%").arg(*view.percent));
    if (!view.rateText.isEmpty()) parts.append(view.rateText);
    return parts.isEmpty() ? kRunning : parts.join(QLatin1Char(' '));
}

} // namespace vantrel::cli
