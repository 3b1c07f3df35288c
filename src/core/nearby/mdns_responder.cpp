// The responder of MdnsService: this device's name probed, announced, defended and given up
// when taken, and the queries for it answered.

#include "core/nearby/mdns_service.h"

#include "core/nearby/mdns_service_parts.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <tuple>

Q_DECLARE_LOGGING_CATEGORY(lcNearby)

namespace vantrel::nearby {

using namespace mdns;
using namespace service_parts;

namespace {

// RFC 6762 section 6.7: answers to a one-shot (legacy) query carry at most ten seconds.
constexpr quint32 kLegacyTtl = 10;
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

const Name kServicesEnumeration = nameFrom("_services._dns-sd._udp.local");

bool lessRecord(const Record &a, const Record &b)
{
    if (a.recordClass != b.recordClass) return a.recordClass < b.recordClass;
    if (a.type != b.type) return a.type < b.type;
    return std::lexicographical_compare(a.rdata.begin(), a.rdata.end(), b.rdata.begin(), b.rdata.end(),
        [](char x, char y) { return quint8(x) < quint8(y); });
}

} // namespace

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

} // namespace vantrel::nearby
