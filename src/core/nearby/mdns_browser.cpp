// The browser of MdnsService: the other devices of the service found, resolved to an address,
// kept while they answer and dropped when they leave or never resolve.

#include "core/nearby/mdns_service.h"

#include "core/nearby/mdns_service_parts.h"

#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace vantrel::nearby {

using namespace mdns;
using namespace service_parts;

namespace {

// RFC 6762 section 10.1: a goodbye leaves the record for one more second, in case it is
// corrected.
constexpr qint64 kGoodbyeGraceMs = 1000;
// Queries for the SRV, TXT and address of an instance seen without them; a host that never
// answers is asked this many times per announcement, not forever.
constexpr int kMaxResolveQueries = 3;
// A record kept longer than this is asked for again anyway; a forged record with a TTL of
// years must not hold a place in the list for good.
constexpr quint32 kMaxAcceptedTtl = 4500;
// An instance whose service and address have not come this long after it was first named is
// dropped, so names that never resolve (a forged flood of PTR records) hold no place for long.
constexpr qint64 kResolveWindowMs = 10'000;
// A name asked for its records this recently may still be answered, so it gives way to a new
// name only after those that were asked longer ago, or not at all: responders answer within
// 120 ms (RFC 6762 section 6), a link under load a little later.
constexpr qint64 kResolveAnswerWaitMs = 1000;
// Resolve queries are sent together, at most this many questions a second (one packet of
// about 1.5 KB): one packet naming hundreds of instances cannot make us send hundreds.
constexpr int kMaxResolveQuestionsPerTick = 32;

QString fromNetworkText(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    // Control characters would reach terminal output and list rows as they are.
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    return text;
}

bool isInstanceOfService(const Name &instance)
{
    const Name service = serviceName();
    return instance.size() == service.size() + 1 && !instance.first().isEmpty()
        && sameName(instance.sliced(1), service);
}

} // namespace

void MdnsService::handleResponse(const Message &message, quint32 sender)
{
    QList<Record> records = message.answers;
    records += message.additionals;
    for (const Record &r : std::as_const(records)) {
        if (conflictsWithUs(r)) {
            onConflict();
            break;
        }
    }
    if (!m_browsing) return;

    const qint64 t = now();
    for (Record &r : records)
        r.ttl = std::min(r.ttl, kMaxAcceptedTtl);
    const Name service = serviceName();
    QSet<QByteArray> touched;
    for (const Record &r : std::as_const(records)) {
        if (r.type != PTR || !sameName(r.name, service) || !isInstanceOfService(r.target)) continue;
        if (m_state != State::Idle && sameName(r.target, instanceFullName())) continue;
        const QByteArray key = keyOf(r.target);
        auto it = m_instances.find(key);
        if (it == m_instances.end()) {
            if (r.ttl == 0 || (m_instances.size() >= kMaxNearbyDevices && !makeRoom(t))) continue;
            it = m_instances.insert(key, Instance {});
            it->name = r.target;
            it->sender = sender;
            it->firstSeenMs = t;
        }
        it->ptrReceivedMs = t;
        if (r.ttl == 0) {
            it->ptrTtl = 0;
            it->ptrReceivedMs = t + kGoodbyeGraceMs;
            it->refreshesSent = 4;
        } else {
            it->ptrTtl = r.ttl;
            it->refreshesSent = 0;
            it->resolveQueries = 0;
        }
        touched.insert(key);
    }
    for (const Record &r : std::as_const(records)) {
        if (r.type != SRV && r.type != TXT) continue;
        const QByteArray key = keyOf(r.name);
        const auto it = m_instances.find(key);
        if (it == m_instances.end()) continue;
        const qint64 expires = r.ttl == 0 ? t + kGoodbyeGraceMs : t + qint64(r.ttl) * 1000;
        if (r.type == SRV) {
            it->hasSrv = true;
            it->host = r.target;
            it->port = r.port;
            it->srvExpiresMs = expires;
        } else {
            it->hasTxt = true;
            // Only what the list shows is kept.
            it->texts.clear();
            for (const QByteArrayView key : {QByteArrayView("name"), QByteArrayView("os")}) {
                if (const std::optional<QByteArray> value = txtValue(r.texts, key))
                    it->texts.append(key.toByteArray() + '=' + *value);
            }
            it->txtExpiresMs = expires;
        }
        touched.insert(key);
    }
    for (const Record &r : std::as_const(records)) {
        if (r.type != A) continue;
        const quint32 ipv4 = (quint32(quint8(r.ipv4[0])) << 24) | (quint32(quint8(r.ipv4[1])) << 16)
            | (quint32(quint8(r.ipv4[2])) << 8) | quint32(quint8(r.ipv4[3]));
        // An address off this link could not be paired with anyway.
        if (!QHostAddress(ipv4).isInSubnet(QHostAddress(m_ownAddress), m_prefixLength)) continue;
        for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
            if (!it->hasSrv || !sameName(it->host, r.name)) continue;
            m_hosts.insert(keyOf(r.name), {ipv4, r.ttl == 0 ? t + kGoodbyeGraceMs : t + qint64(r.ttl) * 1000});
            touched.insert(it.key());
        }
    }
    for (const QByteArray &key : std::as_const(touched))
        update(key);
}

// --- Browsing ---------------------------------------------------------------------------

void MdnsService::startBrowsing()
{
    if (m_browsing) return;
    m_browsing = true;
    m_browseIntervalMs = kFirstBrowseIntervalMs;
    m_browseTimer.start(randomDelay(kMinSharedDelayMs, kMaxSharedDelayMs));
    m_maintainTimer.start();
}

void MdnsService::stop()
{
    sayGoodbye();
    m_hasAnnouncement = false;
    m_browsing = false;
    m_browseTimer.stop();
    m_maintainTimer.stop();
    const QList<QByteArray> keys = m_instances.keys();
    for (const QByteArray &key : keys)
        forget(key);
    m_hosts.clear();
}

void MdnsService::sendBrowseQuery()
{
    Message query;
    query.questions.append({serviceName(), PTR, false});
    // RFC 6762 section 7.1: the answers we hold with more than half their TTL left, and our
    // own, so that nobody repeats them (our own query loops back to us too).
    const qint64 t = now();
    if (m_state == State::Announced && m_visible) query.answers.append(ownRecords(kRecordTtl).first());
    for (const Instance &instance : std::as_const(m_instances)) {
        const qint64 leftMs = instance.ptrReceivedMs + qint64(instance.ptrTtl) * 1000 - t;
        if (instance.reported && instance.ptrTtl > 0 && leftMs > qint64(instance.ptrTtl) * 500)
            query.answers.append(ptrRecord(serviceName(), instance.name, quint32(leftMs / 1000)));
    }
    // A full list of long names does not fit one packet: the known answers beyond it are left
    // out (their holders answer again, at worst), rather than the query not going out at all.
    while (query.answers.size() > 1 && buildMessage(query).size() > kMaxPacketBytes)
        query.answers.resize(query.answers.size() * 3 / 4);
    sendMulticast(query);
}

QHash<quint32, int> MdnsService::unresolvedBySender() const
{
    QHash<quint32, int> counts;
    for (const Instance &instance : m_instances) {
        if (!instance.reported) ++counts[instance.sender];
    }
    return counts;
}

bool MdnsService::makeRoom(qint64 t)
{
    // Listed devices stay. Of the rest, the first to go is a name that was asked for its
    // records and did not answer, then one not asked yet, then one whose answer may be on its
    // way; within each, one from the sender with the most names waiting, the oldest first. A
    // flood of names that never resolve then pushes out its own, and a device that answers
    // when asked is listed before its turn to go comes.
    const QHash<quint32, int> waiting = unresolvedBySender();
    const auto rank = [&](const Instance &instance) {
        // 0: asked and silent since; 1: not asked yet; 2: asked, its answer may be on its way.
        const int stage
            = instance.resolveQueries == 0 ? 1 : (t - instance.lastResolveMs >= kResolveAnswerWaitMs ? 0 : 2);
        return std::make_tuple(stage, -waiting.value(instance.sender), instance.firstSeenMs);
    };
    auto victim = m_instances.end();
    for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
        if (!it->reported && (victim == m_instances.end() || rank(*it) < rank(*victim))) victim = it;
    }
    if (victim == m_instances.end()) return false;
    m_instances.erase(victim);
    return true;
}

bool MdnsService::addResolveQuestions(Instance &instance, QList<Question> &questions, qint64 t) const
{
    QList<Question> asked;
    if (!instance.hasSrv) asked.append({instance.name, SRV, false});
    if (!instance.hasTxt) asked.append({instance.name, TXT, false});
    if (instance.hasSrv && !m_hosts.contains(keyOf(instance.host))) asked.append({instance.host, A, false});
    if (questions.size() + asked.size() > kMaxResolveQuestionsPerTick) return false;
    questions += asked;
    ++instance.resolveQueries;
    instance.lastResolveMs = t;
    return true;
}

void MdnsService::maintain()
{
    const qint64 t = now();
    bool refresh = false;
    for (auto it = m_hosts.begin(); it != m_hosts.end();) {
        it = t >= it->expiresMs ? m_hosts.erase(it) : std::next(it);
    }
    QList<Question> resolve;
    QList<QByteArray> keys = m_instances.keys();
    // The questions of one tick go first to names asked least, from senders with the fewest
    // names waiting, the oldest first: a device that announces its name alone is asked at
    // once, however many names another host claims.
    const QHash<quint32, int> waiting = unresolvedBySender();
    const auto order = [&](const Instance &instance) {
        return std::make_tuple(instance.resolveQueries, waiting.value(instance.sender), instance.firstSeenMs);
    };
    std::sort(keys.begin(), keys.end(), [&](const QByteArray &a, const QByteArray &b) {
        return order(*m_instances.constFind(a)) < order(*m_instances.constFind(b));
    });
    for (const QByteArray &key : keys) {
        Instance &instance = m_instances[key];
        const qint64 lifeMs = qint64(instance.ptrTtl) * 1000;
        const qint64 elapsed = t - instance.ptrReceivedMs;
        if (elapsed >= lifeMs || (!instance.reported && t - instance.firstSeenMs > kResolveWindowMs)) {
            forget(key);
            continue;
        }
        // RFC 6762 section 5.2: ask again at 80, 85, 90 and 95 % of the TTL.
        if (instance.refreshesSent < 4 && elapsed >= lifeMs * (80 + 5 * instance.refreshesSent) / 100) {
            ++instance.refreshesSent;
            refresh = true;
        }
        if (instance.hasSrv && t >= instance.srvExpiresMs) instance.hasSrv = false;
        if (instance.hasTxt && t >= instance.txtExpiresMs) {
            instance.hasTxt = false;
            instance.texts.clear();
        }
        const bool resolved = instance.hasSrv && instance.hasTxt && m_hosts.contains(keyOf(instance.host));
        if (!resolved && instance.resolveQueries < kMaxResolveQueries) addResolveQuestions(instance, resolve, t);
        update(key);
    }
    if (!resolve.isEmpty()) sendMulticast({0, 0, resolve, {}, {}, {}});
    if (refresh) sendBrowseQuery();
}

void MdnsService::update(const QByteArray &key)
{
    const auto it = m_instances.find(key);
    if (it == m_instances.end()) return;
    // An instance on our own host name is this device, under a name it has given up.
    const bool usable = it->hasSrv && !sameName(it->host, hostName());
    const auto host = usable ? m_hosts.constFind(keyOf(it->host)) : m_hosts.constEnd();
    if (host == m_hosts.constEnd()) {
        if (it->reported) {
            it->reported = false;
            Q_EMIT deviceGone(key);
        }
        return;
    }
    NearbyDevice device;
    device.key = QString::fromUtf8(key);
    const std::optional<QByteArray> name = txtValue(it->texts, "name");
    device.name = fromNetworkText(name && !name->isEmpty() ? *name : it->name.first());
    device.system = fromNetworkText(txtValue(it->texts, "os").value_or(QByteArray()));
    device.address = QHostAddress(host->ipv4).toString();
    device.port = it->port;
    if (it->reported && it->last == device) return;
    it->reported = true;
    it->last = device;
    Q_EMIT deviceChanged(device);
}

void MdnsService::forget(const QByteArray &key)
{
    const auto it = m_instances.find(key);
    if (it == m_instances.end()) return;
    const bool reported = it->reported;
    m_instances.erase(it);
    if (reported) Q_EMIT deviceGone(QString::fromUtf8(key));
}

QList<NearbyDevice> MdnsService::devices() const
{
    QList<NearbyDevice> list;
    for (const Instance &instance : m_instances) {
        if (instance.reported) list.append(instance.last);
    }
    return list;
}

} // namespace vantrel::nearby
