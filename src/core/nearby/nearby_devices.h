#pragma once

#include "core/nearby/mdns_service.h"

#include <QAbstractListModel>

namespace vantrel::nearby {

// The devices nearby that announce themselves, in the order they were first seen, for the
// screens and the terminal. At most kMaxNearbyDevices rows; each row's connection code is the
// one the user would otherwise type to pair with it.
class NearbyDevices : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { NameRole = Qt::UserRole + 1, SystemRole, AddressRole, ConnectionCodeRole };

    explicit NearbyDevices(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_devices.size()); }
    const QList<NearbyDevice> &devices() const { return m_devices; }
    // The row as a map with the role names as keys; empty outside the list.
    Q_INVOKABLE QVariantMap get(int row) const;

    // A device seen for the first time is appended; a known one (same key) is updated in place.
    void upsert(const NearbyDevice &device);
    void remove(const QString &key);
    void clear();

    // The ten-digit code of an IPv4 address, as the pairing screens take it; empty otherwise.
    static QString connectionCode(const QString &address);

Q_SIGNALS:
    void countChanged();

private:
    QList<NearbyDevice> m_devices;
};

} // namespace vantrel::nearby
