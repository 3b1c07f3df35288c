#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace vantrel {

// A record shared by identity: the peer record that is the current share is the very record
// the share group holds, so a change to one is a change to the other. Compare handles, not
// contents.
using Record = std::shared_ptr<QVariantMap>;

// One download or upload in a queue. A queue may hold tens of thousands of them (a folder of
// photos), so a transfer keeps its keys as plain members and a short list of texts, a few hundred
// bytes in all, and the map the lists show is built only when a screen asks for it. Read and
// written by key like the maps elsewhere: "id", "state", "error", "file", "data", "target",
// "ipAddress", "from", "deviceName", "path", "isFile", "retryIn", and any other key.
//
// Queued from a record of its own (a listing entry, an upload a screen made), the transfer reads
// through to that record and writes its changes into it, so the listing sees its entry queued,
// running and ended as it always has; only the peer it goes to or comes from ("ipAddress",
// "from", "deviceName") is the transfer's own.
class TransferRecord
{
public:
    TransferRecord() = default;
    explicit TransferRecord(Record entry)
        : m_entry(std::move(entry))
    {
    }

    // An absent key reads as an invalid QVariant, as QVariantMap::value does.
    QVariant value(const QString &key) const;
    bool contains(const QString &key) const { return value(key).isValid(); }
    void insert(const QString &key, const QVariant &value);
    void remove(const QString &key);
    // Every key, as one map: what the lists and the screens read. Built once and kept until the
    // record changes, so a screen that redraws ten times a second does not rebuild it; a process
    // that shows no list (the terminal peer) never builds it.
    QVariantMap toMap() const;
    // The record it was queued from, or nothing.
    const Record &entry() const { return m_entry; }

    enum class State : quint8 { None, Waiting, Running, Done, Failed, Cancelled };
    int id() const { return m_id; }
    State state() const { return m_state; }
    bool hasEnded() const { return m_state == State::Done || m_state == State::Failed || m_state == State::Cancelled; }

private:
    struct Text
    {
        quint8 key; // an index into the known keys
        QString text;
    };
    // Where a key is kept: a member, the list of texts, or (any other key) the entry or m_extra.
    static int knownKey(const QString &key);
    bool keptInTexts(int known) const;
    void changed() { m_shown = QVariantMap(); }

    Record m_entry;
    std::vector<Text> m_texts;
    QVariantMap m_extra; // other keys of a transfer queued without a record of its own
    mutable QVariantMap m_shown; // toMap()'s last result, empty until asked for
    int m_id = 0;
    qint32 m_retryIn = -1;
    State m_state = State::None;
    qint8 m_isFile = -1;
};

using Transfer = std::shared_ptr<TransferRecord>;

} // namespace vantrel
