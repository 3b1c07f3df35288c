#pragma once

#include <QAbstractListModel>
#include <QQmlEngine>
#include <QVariantList>

namespace vantrel::qml {

// The rows of a transfer list, kept by identity. The provider hands out a new snapshot of its
// records on every change (each progress step of a running transfer); given that snapshot, this
// model tells the view which rows changed, came or went, so the rows stay the same items: a
// focused cancel button keeps its focus, a screen reader keeps its place, and a list of
// thousands is not rebuilt ten times a second.
class TransferRecordsModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    // The records in the order shown. A record is known by its "id"; records without one (files
    // received) by their name, folder and sender.
    Q_PROPERTY(QVariantList records READ records WRITE setRecords NOTIFY recordsChanged)
    Q_PROPERTY(int count READ count NOTIFY recordsChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    QVariantList records() const { return m_records; }
    void setRecords(const QVariantList &records);
    int count() const { return int(m_records.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    // One role, "modelData": the record's map, as a delegate of a plain list would see it.
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void recordsChanged();

private:
    static QString keyOf(const QVariant &record);

    QVariantList m_records;
    QStringList m_keys;
};

} // namespace vantrel::qml
