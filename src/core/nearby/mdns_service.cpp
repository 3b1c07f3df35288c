#include "core/nearby/mdns_service.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <tuple>

Q_LOGGING_CATEGORY(lcNearby, "vantrel.nearby")

namespace vantrel::nearby {

using namespace mdns;

namespace {

// Our records live two minutes. RFC 6762 section 10 suggests 75 minutes for service records,
// but a device that vanishes without its goodbye (power cut, lost Wi-Fi) should leave the
// list while the user still looks at it; the cost is one refresh query per peer every
// hundred seconds or so.
constexpr quint32 kRecordTtl = 120;
// RFC 6762 section 6.7: answers to a one-shot (legacy) query carry at most ten seconds.
constexpr quint32 kLegacyTtl = 10;
// RFC 6762 section 10.1: a goodbye leaves the record for one more second, in case it is
// corrected.
constexpr qint64 kGoodbyeGraceMs = 1000;
// RFC 6762 section 8.1: three probes 250 ms apart.
constexpr int kProbes = 3;
constexpr int kProbeIntervalMs = 250;
// RFC 6762 section 8.2: the loser of a simultaneous probe waits one second and tries again.
constexpr int kTieBreakDelayMs = 1000;
// A name taken on the network is given up for the next one (RFC 6762 section 9), and a probe
// that loses to another is repeated; a host that claims every name we pick, or outbids every
// probe, would have us do that for as long as it likes. Past this many of either in a minute
// the name in hand is kept and announced, until the claims have stopped for a minute. A few
// devices of one default name starting together need a rename or two each.
constexpr int kMaxRenamesPerMinute = 4;
constexpr int kMaxProbeRetriesPerMinute = 5;
constexpr qint64 kContestWindowMs = 60'000;
// RFC 6762 section 8.3: the second announcement one second after the first.
constexpr int kAnnounceRepeatMs = 1000;
// RFC 6762 section 5.2: browse queries start a second apart and double, up to an hour.
constexpr int kFirstBrowseIntervalMs = 1000;
constexpr int kMaxBrowseIntervalMs = 3600 * 1000;
// RFC 6762 section 6: answers to shared records wait 20 to 120 ms, so the many answers to
// one query do not collide.
constexpr int kMinSharedDelayMs = 20;
constexpr int kMaxSharedDelayMs = 120;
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
// RFC 6762 section 6: a record is multicast at most once a second (four times a second when
// defending a probed name), however often it is asked for.
constexpr qint64 kMinAnswerIntervalMs = 1000;
constexpr qint64 kMinDefenceIntervalMs = 250;
// Direct answers to one-shot resolvers, at most this many a second.
constexpr int kMaxLegacyAnswersPerSecond = 20;
// Nothing checks where a one-shot query came from, so a forged one aims our direct answer at
// whoever it names: that answer is at most this many times the query's size. One record with
// its question repeated fits; more than that goes to the multicast group instead, at its own
// rate, where a one-shot resolver may not hear it.
constexpr qsizetype kMaxLegacyAmplification = 2;
// A display name beyond this is cut in the TXT record (a TXT string is at most 255 bytes,
// "name=" included).
constexpr qsizetype kMaxTxtNameBytes = 200;

const Name kServicesEnumeration = nameFrom("_services._dns-sd._udp.local");

QByteArray keyOf(const Name &name)
{
    return dottedName(name).toLower();
}

Name serviceName()
{
    return nameFrom(kServiceType);
}

// The longest prefix of `text` that fits `maxBytes` of UTF-8 without cutting a character.
QByteArray utf8Prefix(const QString &text, qsizetype maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes) return bytes;
    qsizetype cut = maxBytes;
    while (cut > 0 && (quint8(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return bytes.left(cut);
}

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

bool lessRecord(const Record &a, const Record &b)
{
    if (a.recordClass != b.recordClass) return a.recordClass < b.recordClass;
    if (a.type != b.type) return a.type < b.type;
    return std::lexicographical_compare(a.rdata.begin(), a.rdata.end(), b.rdata.begin(), b.rdata.end(),
        [](char x, char y) { return quint8(x) < quint8(y); });
}

int randomDelay(int low, int high)
{
    return low + int(QRandomGenerator::global()->bounded(high - low + 1));
}

} // namespace

MdnsService::MdnsService(Transport *transport, quint32 ownAddress, int prefixLength, QObject *parent)
    : QObject(parent)
    , m_transport(transport)
    , m_ownAddress(ownAddress)
    , m_prefixLength(prefixLength)
{
    m_probeTimer.setSingleShot(true);
    m_announceTimer.setSingleShot(true);
    m_browseTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, &MdnsService::probeStep);
    connect(&m_announceTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Announced) sendMulticast({0, 0x8400, {}, ownRecords(kRecordTtl), {}, {}});
    });
    connect(&m_browseTimer, &QTimer::timeout, this, [this] {
        sendBrowseQuery();
        m_browseIntervalMs = std::min(m_browseIntervalMs * 2, kMaxBrowseIntervalMs);
        m_browseTimer.start(m_browseIntervalMs);
    });
    m_maintainTimer.setInterval(1000);
    connect(&m_maintainTimer, &QTimer::timeout, this, &MdnsService::maintain);
}

MdnsService::~MdnsService()
{
    sayGoodbye();
}

qint64 MdnsService::now() const
{
    if (m_clock) return m_clock();
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.elapsed();
}

Name MdnsService::instanceFullName() const
{
    Name name = serviceName();
    name.prepend(m_label.toUtf8());
    return name;
}

Name MdnsService::hostName() const
{
    // One name per address, so it never clashes with the system's own host name records.
    const QHostAddress address(m_ownAddress);
    return {QByteArray("vantrel-") + address.toString().toLatin1().replace('.', '-'), "local"};
}

QString MdnsService::instanceName() const
{
    return m_state == State::Announced ? m_label : QString();
}

QList<Record> MdnsService::ownRecords(quint32 ttl) const
{
    const Name full = instanceFullName();
    QList<QByteArray> texts {"name=" + utf8Prefix(m_announcement.displayName, kMaxTxtNameBytes),
        "os=" + utf8Prefix(m_announcement.system, kMaxTxtNameBytes), "v=1"};
    return {ptrRecord(serviceName(), full, ttl), srvRecord(full, hostName(), m_announcement.port, ttl),
        txtRecord(full, texts, ttl), aRecord(hostName(), m_ownAddress, ttl)};
}

void MdnsService::send(const Message &message, const QHostAddress &to, quint16 port)
{
    const QByteArray packet = buildMessage(message);
    if (packet.size() > kMaxPacketBytes) {
        qCWarning(lcNearby) << "not sending an mDNS packet of" << packet.size() << "bytes";
        return;
    }
    m_transport->send(packet, to, port);
}

void MdnsService::sendMulticast(const Message &message)
{
    send(message, QHostAddress(QString::fromLatin1(kMulticastGroup)), kMdnsPort);
}

// --- Announcing -------------------------------------------------------------------------

void MdnsService::setAnnouncement(const Announcement &announcement)
{
    if (m_hasAnnouncement && announcement.displayName == m_announcement.displayName
        && announcement.system == m_announcement.system && announcement.port == m_announcement.port)
        return;
    sayGoodbye();
    m_announcement = announcement;
    m_hasAnnouncement = true;
    m_label = QString::fromUtf8(utf8Prefix(announcement.displayName.trimmed(), kMaxLabelBytes));
    if (m_label.isEmpty()) m_label = QStringLiteral("Vantrel device");
    m_renames = {};
    m_probeRetries = {};
    if (m_visible) startProbing(randomDelay(0, kProbeIntervalMs));
}

void MdnsService::setVisible(bool visible)
{
    if (visible == m_visible) return;
    m_visible = visible;
    if (!visible)
        sayGoodbye();
    else if (m_hasAnnouncement)
        startProbing(randomDelay(0, kProbeIntervalMs));
}

void MdnsService::startProbing(int delayMs)
{
    m_state = State::Probing;
    m_probesSent = 0;
    m_announceTimer.stop();
    m_probeTimer.start(delayMs);
}

void MdnsService::probeStep()
{
    if (m_state != State::Probing) return;
    if (m_probesSent == kProbes) {
        announce();
        return;
    }
    ++m_probesSent;
    Message probe;
    probe.questions.append({instanceFullName(), ANY, true});
    const QList<Record> own = ownRecords(kRecordTtl);
    probe.authorities = {own[1], own[2]};
    sendMulticast(probe);
    m_probeTimer.start(kProbeIntervalMs);
}

void MdnsService::announce()
{
    m_state = State::Announced;
    qCDebug(lcNearby).noquote() << "announcing" << m_label;
    sendMulticast({0, 0x8400, {}, ownRecords(kRecordTtl), {}, {}});
    m_announceTimer.start(kAnnounceRepeatMs);
    Q_EMIT instanceNameChanged(m_label);
}

void MdnsService::sayGoodbye()
{
    m_probeTimer.stop();
    m_announceTimer.stop();
    const bool wasAnnounced = m_state == State::Announced;
    m_state = State::Idle;
    if (wasAnnounced) sendMulticast({0, 0x8400, {}, ownRecords(0), {}, {}});
}

bool MdnsService::allowContest(ContestBudget &budget, int max, const char *what)
{
    const qint64 t = now();
    if (budget.spent && t - budget.lastMs < kContestWindowMs) {
        budget.lastMs = t;
        return false;
    }
    budget.spent = false;
    budget.lastMs = t;
    budget.times.removeIf([&](qint64 at) { return t - at >= kContestWindowMs; });
    if (budget.times.size() < max) {
        budget.times.append(t);
        return true;
    }
    budget.spent = true;
    qCWarning(lcNearby).noquote() << what << "more than" << max << "times in a minute; keeping the name" << m_label
                                  << "until that stops for a minute";
    return false;
}

void MdnsService::onConflict()
{
    // A storm of claims: the name stays, and probing (if under way) goes on to announce it.
    if (!allowContest(m_renames, kMaxRenamesPerMinute, "another device claimed this device's name")) return;
    // RFC 6762 section 9: another host holds the name; pick the next one and probe again. The
    // goodbye, if the name was announced, still names the old one.
    sayGoodbye();
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((\\d+)\\)$"));
    QString base = m_label;
    int n = 1;
    if (const QRegularExpressionMatch match = numbered.match(m_label); match.hasMatch()) {
        base = match.captured(1);
        n = match.captured(2).toInt();
    }
    const QString suffix = QStringLiteral(" (%1)").arg(n + 1);
    m_label = QString::fromUtf8(utf8Prefix(base, kMaxLabelBytes - suffix.toUtf8().size())) + suffix;
    qCDebug(lcNearby).noquote() << "name taken on the network; trying" << m_label;
    startProbing(randomDelay(0, kProbeIntervalMs));
}

bool MdnsService::conflictsWithUs(const Record &record) const
{
    if (m_state == State::Idle || record.ttl == 0) return false;
    if (record.type != SRV && record.type != TXT) return false;
    if (!sameName(record.name, instanceFullName())) return false;
    // Our own announcement, looped back by the network, is no conflict.
    for (const Record &own : ownRecords(kRecordTtl)) {
        if (own.type == record.type && own.rdata == record.rdata) return false;
    }
    return true;
}

bool MdnsService::lostProbeTieBreak(const Message &probe) const
{
    QList<Record> theirs;
    for (const Record &r : probe.authorities) {
        if (sameName(r.name, instanceFullName())) theirs.append(r);
    }
    if (theirs.isEmpty()) return false;
    const QList<Record> own = ownRecords(kRecordTtl);
    QList<Record> ours {own[1], own[2]};
    std::sort(theirs.begin(), theirs.end(), lessRecord);
    std::sort(ours.begin(), ours.end(), lessRecord);
    // RFC 6762 section 8.2: the lexicographically later set wins; equal sets are our own probe.
    for (qsizetype i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        if (lessRecord(ours[i], theirs[i])) return true;
        if (lessRecord(theirs[i], ours[i])) return false;
    }
    return ours.size() < theirs.size();
}

// --- Incoming packets -------------------------------------------------------------------

void MdnsService::receive(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    // RFC 6762 section 11: only packets from the local link count.
    bool isV4 = false;
    const quint32 from = sender.toIPv4Address(&isV4);
    if (!isV4 || !QHostAddress(from).isInSubnet(QHostAddress(m_ownAddress), m_prefixLength)) {
        if (m_dropped++ == 0) qCDebug(lcNearby) << "ignoring mDNS packets from" << sender << "off the link";
        return;
    }
    const std::optional<Message> message = parseMessage(datagram);
    // RFC 6762 section 18: opcode and response code other than zero are dropped.
    if (!message || (message->flags & 0x780F) != 0) {
        ++m_dropped;
        qCDebug(lcNearby) << "dropped a malformed mDNS packet of" << datagram.size() << "bytes from" << sender;
        return;
    }
    if (message->isResponse()) {
        // RFC 6762 section 6: a response not from the mDNS port is not a multicast DNS one.
        if (senderPort != kMdnsPort) {
            ++m_dropped;
            return;
        }
        handleResponse(*message, from);
    } else {
        handleQuery(*message, datagram.size(), sender, senderPort);
    }
}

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

void MdnsService::handleQuery(
    const Message &message, qsizetype queryBytes, const QHostAddress &sender, quint16 senderPort)
{
    const Name full = instanceFullName();
    if (m_state == State::Probing) {
        for (const Question &q : message.questions) {
            if (sameName(q.name, full) && lostProbeTieBreak(message)) {
                if (!allowContest(m_probeRetries, kMaxProbeRetriesPerMinute,
                        "another device outbid this device's probe for its name"))
                    return;
                qCDebug(lcNearby) << "another device probes for the same name; trying again in a second";
                startProbing(kTieBreakDelayMs);
                return;
            }
        }
        return;
    }
    if (m_state != State::Announced || !m_visible) return;

    const QList<Record> own = ownRecords(kRecordTtl);
    const Record &ptr = own[0], &srv = own[1], &txt = own[2], &a = own[3];
    QList<Record> answers, additionals;
    const auto add = [](QList<Record> &list, const Record &r) {
        if (!list.contains(r)) list.append(r);
    };
    const auto asks = [](const Question &q, quint16 type) { return q.type == type || q.type == ANY; };
    for (const Question &q : message.questions) {
        if (sameName(q.name, serviceName()) && asks(q, PTR)) {
            add(answers, ptr);
            add(additionals, srv);
            add(additionals, txt);
            add(additionals, a);
        }
        if (sameName(q.name, full)) {
            if (asks(q, SRV)) add(answers, srv);
            if (asks(q, TXT)) add(answers, txt);
            if (asks(q, SRV) || asks(q, TXT)) add(additionals, a);
        }
        if (sameName(q.name, a.name) && asks(q, A)) add(answers, a);
        if (sameName(q.name, kServicesEnumeration) && asks(q, PTR))
            add(answers, ptrRecord(kServicesEnumeration, serviceName(), kRecordTtl));
    }
    // RFC 6762 section 7.1: an answer the querier already holds with at least half its TTL left
    // is not sent again.
    answers.removeIf([&](const Record &r) {
        return std::any_of(message.answers.begin(), message.answers.end(), [&](const Record &known) {
            return known.type == r.type && sameName(known.name, r.name) && known.rdata == r.rdata
                && known.ttl >= r.ttl / 2;
        });
    });
    if (answers.isEmpty()) return;
    additionals.removeIf([&](const Record &r) { return answers.contains(r); });

    Message response {0, 0x8400, {}, answers, {}, additionals};
    const qint64 t = now();
    if (senderPort != kMdnsPort) {
        if (t - m_legacyWindowStartMs >= 1000) {
            m_legacyWindowStartMs = t;
            m_legacyAnswers = 0;
        }
        if (++m_legacyAnswers > kMaxLegacyAnswersPerSecond) return;
        // RFC 6762 section 6.7: a one-shot resolver gets its answer directly, its question
        // repeated, with short TTLs and no cache-flush bits; the records it did not ask for
        // stay out (it asks for them in turn).
        Message direct {message.id, 0x8400, message.questions, answers, {}, {}};
        for (Record &r : direct.answers) {
            r.ttl = std::min(r.ttl, kLegacyTtl);
            r.cacheFlush = false;
        }
        const QByteArray packet = buildMessage(direct);
        if (packet.size() <= kMaxLegacyAmplification * queryBytes && packet.size() <= kMaxPacketBytes) {
            m_transport->send(packet, sender, senderPort);
            return;
        }
        // Too large to send where a query says it came from: to the group, as any answer.
    }
    // A probe for our name is defended sooner than an ordinary question is answered.
    const bool probe = std::any_of(message.authorities.begin(), message.authorities.end(),
        [&](const Record &r) { return sameName(r.name, full); });
    const qint64 interval = probe ? kMinDefenceIntervalMs : kMinAnswerIntervalMs;
    const auto rateKey = [](const Record &r) { return keyOf(r.name) + '/' + QByteArray::number(r.type); };
    response.answers.removeIf([&](const Record &r) {
        const auto last = m_lastAnsweredMs.constFind(rateKey(r));
        return last != m_lastAnsweredMs.constEnd() && t - *last < interval;
    });
    if (response.answers.isEmpty()) return;
    for (const Record &r : std::as_const(response.answers))
        m_lastAnsweredMs.insert(rateKey(r), t);
    const bool onlyUnique
        = std::all_of(response.answers.begin(), response.answers.end(), [](const Record &r) { return r.type != PTR; });
    if (onlyUnique) {
        sendMulticast(response);
        return;
    }
    QTimer::singleShot(randomDelay(kMinSharedDelayMs, kMaxSharedDelayMs), this, [this, response] {
        if (m_state == State::Announced && m_visible) sendMulticast(response);
    });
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
