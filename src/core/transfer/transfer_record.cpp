#include "core/transfer/transfer_record.h"

#include "core/transfer/transfer_queue.h"

namespace vantrel {

using namespace transfer_queue;

namespace {

const QString &stateText(TransferRecord::State state)
{
    static const QString none;
    switch (state) {
    case TransferRecord::State::Waiting:
        return kWaiting;
    case TransferRecord::State::Running:
        return kRunning;
    case TransferRecord::State::Done:
        return kDone;
    case TransferRecord::State::Failed:
        return kFailed;
    case TransferRecord::State::Cancelled:
        return kCancelled;
    case TransferRecord::State::None:
        break;
    }
    return none;
}

TransferRecord::State stateNamed(const QString &text)
{
    for (const auto state : {TransferRecord::State::Waiting, TransferRecord::State::Running,
             TransferRecord::State::Done, TransferRecord::State::Failed, TransferRecord::State::Cancelled}) {
        if (text == stateText(state)) return state;
    }
    return TransferRecord::State::None;
}

// The keys a transfer keeps itself, in the order of kKnownKeys: four members, then texts.
enum Known {
    KnownId,
    KnownState,
    KnownRetryIn,
    KnownIsFile,
    KnownError,
    KnownFile,
    KnownData,
    KnownTarget,
    KnownIpAddress,
    KnownFrom,
    KnownDeviceName,
    KnownPath,
    KnownCount
};
constexpr int KnownFirstText = KnownError;
const QString *const kKnownKeys[KnownCount] = {
    &kId, &kState, &kRetryIn, &kIsFile, &kError, &kFile, &kData, &kTarget, &kIpAddress, &kFrom, &kDeviceName, &kPath};
// The peer a transfer goes to or comes from, which it keeps itself even when it reads through to
// a record: a listing's entry does not need to know it.
bool isPeerKey(int known)
{
    return known == KnownIpAddress || known == KnownFrom || known == KnownDeviceName;
}
} // namespace

int TransferRecord::knownKey(const QString &key)
{
    for (int i = 0; i < KnownCount; ++i) {
        if (key == *kKnownKeys[i]) return i;
    }
    return -1;
}

bool TransferRecord::keptInTexts(int known) const
{
    return known >= KnownFirstText && (!m_entry || isPeerKey(known));
}

QVariant TransferRecord::value(const QString &key) const
{
    const int known = knownKey(key);
    switch (known) {
    case KnownId:
        return m_id ? QVariant(m_id) : QVariant();
    case KnownState:
        return m_state != State::None ? QVariant(stateText(m_state)) : QVariant();
    case KnownRetryIn:
        return m_retryIn >= 0 ? QVariant(int(m_retryIn)) : QVariant();
    case KnownIsFile:
        if (m_isFile >= 0) return bool(m_isFile);
        break;
    default:
        for (const Text &t : m_texts) {
            if (t.key == known) return t.text;
        }
    }
    return m_entry ? m_entry->value(key) : m_extra.value(key);
}

void TransferRecord::insert(const QString &key, const QVariant &value)
{
    changed();
    const int known = knownKey(key);
    if (m_entry && !isPeerKey(known)) m_entry->insert(key, value);
    switch (known) {
    case KnownId:
        m_id = value.toInt();
        return;
    case KnownState:
        m_state = stateNamed(value.toString());
        return;
    case KnownRetryIn:
        m_retryIn = value.toInt();
        return;
    case KnownIsFile:
        m_isFile = value.toBool() ? 1 : 0;
        return;
    default:
        break;
    }
    if (keptInTexts(known)) {
        for (Text &t : m_texts) {
            if (t.key == known) {
                t.text = value.toString();
                return;
            }
        }
        m_texts.push_back({quint8(known), value.toString()});
    } else if (!m_entry) {
        m_extra.insert(key, value);
    }
}

void TransferRecord::remove(const QString &key)
{
    changed();
    const int known = knownKey(key);
    if (m_entry && !isPeerKey(known)) m_entry->remove(key);
    switch (known) {
    case KnownId:
        m_id = 0;
        return;
    case KnownState:
        m_state = State::None;
        return;
    case KnownRetryIn:
        m_retryIn = -1;
        return;
    case KnownIsFile:
        m_isFile = -1;
        return;
    default:
        break;
    }
    if (keptInTexts(known))
        std::erase_if(m_texts, [known](const Text &t) { return t.key == known; });
    else if (!m_entry)
        m_extra.remove(key);
}

QVariantMap TransferRecord::toMap() const
{
    if (!m_shown.isEmpty()) return m_shown;
    QVariantMap map = m_entry ? *m_entry : m_extra;
    for (const Text &t : m_texts)
        map.insert(*kKnownKeys[t.key], t.text);
    if (m_id) map.insert(kId, m_id);
    if (m_state != State::None) map.insert(kState, stateText(m_state));
    if (m_retryIn >= 0) map.insert(kRetryIn, int(m_retryIn));
    if (m_isFile >= 0) map.insert(kIsFile, bool(m_isFile));
    m_shown = map;
    return map;
}

} // namespace vantrel
