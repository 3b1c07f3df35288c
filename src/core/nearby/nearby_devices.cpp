#include "core/nearby/nearby_devices.h"

#include "core/functions.h"

namespace vantrel::nearby {

NearbyDevices::NearbyDevices(QObject *parent)
    : QAbstractListModel(parent)
{
}

int NearbyDevices::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant NearbyDevices::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_devices.size()) return {};
    const NearbyDevice &d = m_devices.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return d.name;
    case SystemRole:
        return d.system;
    case AddressRole:
        return d.address;
    case ConnectionCodeRole:
        return connectionCode(d.address);
    default:
        return {};
    }
}

QHash<int, QByteArray> NearbyDevices::roleNames() const
{
    return {
        {NameRole, "name"}, {SystemRole, "system"}, {AddressRole, "address"}, {ConnectionCodeRole, "connectionCode"}};
}

QVariantMap NearbyDevices::get(int row) const
{
    QVariantMap map;
    if (row < 0 || row >= m_devices.size()) return map;
    const auto names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        map.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
    return map;
}

void NearbyDevices::upsert(const NearbyDevice &device)
{
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        if (m_devices[i].key != device.key) continue;
        if (m_devices[i] == device) return;
        m_devices[i] = device;
        Q_EMIT dataChanged(index(int(i)), index(int(i)));
        return;
    }
    if (m_devices.size() >= kMaxNearbyDevices) return;
    beginInsertRows({}, int(m_devices.size()), int(m_devices.size()));
    m_devices.append(device);
    endInsertRows();
    Q_EMIT countChanged();
}

void NearbyDevices::remove(const QString &key)
{
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        if (m_devices[i].key != key) continue;
        beginRemoveRows({}, int(i), int(i));
        m_devices.removeAt(i);
        endRemoveRows();
        Q_EMIT countChanged();
        return;
    }
}

void NearbyDevices::clear()
{
    if (m_devices.isEmpty()) return;
    beginResetModel();
    m_devices.clear();
    endResetModel();
    Q_EMIT countChanged();
}

QString NearbyDevices::connectionCode(const QString &address)
{
    const std::optional<quint32> n = ipToInt(address);
    return n ? QString::number(*n) : QString();
}

} // namespace vantrel::nearby
