#include "app/screens/transfer_records_model.h"

namespace vantrel::qml {

QString TransferRecordsModel::keyOf(const QVariant &record)
{
    const QVariantMap map = record.toMap();
    const QVariant id = map.value(QStringLiteral("id"));
    if (id.isValid()) return QStringLiteral("#") + id.toString();
    return map.value(QStringLiteral("fileName")).toString() + QLatin1Char('\n')
        + map.value(QStringLiteral("path")).toString() + QLatin1Char('\n')
        + map.value(QStringLiteral("ipAddress")).toString() + QLatin1Char('\n')
        + map.value(QStringLiteral("file")).toString() + map.value(QStringLiteral("data")).toString();
}

void TransferRecordsModel::setRecords(const QVariantList &records)
{
    QStringList keys;
    keys.reserve(records.size());
    for (const QVariant &record : records)
        keys.append(keyOf(record));

    // New records come in at the top (newest first) or at the bottom, and the rows already shown
    // keep their order. Anything else (a retried record moving up, the oldest ones leaving) is
    // rare and is shown anew.
    const auto shownFrom = [&](qsizetype offset) {
        if (keys.size() - offset < m_keys.size()) return false;
        for (qsizetype i = 0; i < m_keys.size(); ++i) {
            if (keys[offset + i] != m_keys[i]) return false;
        }
        return true;
    };
    // Only a few records arrive between two notifications: no long search.
    constexpr qsizetype kMaxArrivals = 64;
    qsizetype offset = -1;
    for (qsizetype o = 0; o <= std::min(keys.size() - m_keys.size(), kMaxArrivals); ++o) {
        if (shownFrom(o)) {
            offset = o;
            break;
        }
    }
    if (offset < 0) {
        beginResetModel();
        m_records = records;
        m_keys = keys;
        endResetModel();
        Q_EMIT recordsChanged();
        return;
    }
    if (offset > 0) {
        beginInsertRows({}, 0, int(offset - 1));
        m_records = records.mid(0, offset) + m_records;
        m_keys = keys.mid(0, offset) + m_keys;
        endInsertRows();
    }
    if (keys.size() > m_keys.size()) {
        const qsizetype first = m_keys.size();
        beginInsertRows({}, int(first), int(keys.size() - 1));
        m_records += records.mid(first);
        m_keys += keys.mid(first);
        endInsertRows();
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (m_records[i] != records[i]) {
            m_records[i] = records[i];
            const QModelIndex at = index(int(i));
            Q_EMIT dataChanged(at, at);
        }
    }
    Q_EMIT recordsChanged();
}

int TransferRecordsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant TransferRecordsModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::UserRole || !index.isValid() || index.row() >= m_records.size()) return {};
    return m_records[index.row()];
}

QHash<int, QByteArray> TransferRecordsModel::roleNames() const
{
    return {{Qt::UserRole, QByteArrayLiteral("modelData")}};
}

} // namespace vantrel::qml
