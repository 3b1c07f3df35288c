#pragma once

#include "core/nearby/dns_message.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace vantrel::nearby {

// The DNS-SD service type every instance announces and browses (RFC 6763 section 7), and the
// multicast DNS group and port (RFC 6762 section 3).
inline constexpr const char *kServiceType = "_vantrel._tcp.local";
inline constexpr const char *kMulticastGroup = "224.0.0.251";
constexpr quint16 kMdnsPort = 5353;

// The list of nearby devices is kept to this many, names still being resolved included. A link
// with more instances of this app is not one a person picks from; the cap keeps forged
// announcements from growing memory, and when it is reached a name that has not resolved
// gives way to a new one, so forged names cannot keep a real device out.
constexpr int kMaxNearbyDevices = 256;

// One device that announces the service, as far as its records have been seen.
struct NearbyDevice
{
    QString key; // the instance's full name, lower case: stable while the device keeps its name
    QString name; // the display name it announces
    QString system; // the system it says it runs ("Linux", "Windows", ...)
    QString address; // its IPv4 address
    quint16 port = 0;

    bool operator==(const NearbyDevice &) const = default;
};

// What this device announces. Nothing in it is secret: anyone on the link may read it.
struct Announcement
{
    QString displayName;
    QString system;
    quint16 port = 0;
};

// Where the responder's packets go. The real one is a UDP socket on the mDNS port of one
// interface; tests record the packets instead.
class Transport
{
public:
    virtual ~Transport() = default;
    virtual void send(const QByteArray &packet, const QHostAddress &to, quint16 port) = 0;
};

// The embedded multicast DNS responder and browser for the one service type: it probes for a
// unique instance name, announces it, answers queries for it and says goodbye (TTL 0) when
// stopped; and it keeps the instances others announce, expiring them by their TTL.
//
// Datagrams come in through receive(); whoever owns the socket hands them over. Only packets
// from `ownAddress`'s subnet are taken (RFC 6762 section 11). The transport is not owned and
// must outlive this object. All calls on the event loop.
class MdnsService : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // milliseconds, never going back

    MdnsService(Transport *transport, quint32 ownAddress, int prefixLength, QObject *parent = nullptr);
    // Says goodbye when announced.
    ~MdnsService() override;

    // Starts (or, with another name, restarts) announcing: probe, then announce. A name that
    // is taken on the link becomes "Name (2)", "Name (3)", ... (RFC 6762 section 9), at most
    // four times a minute; past that the name in hand is kept, and a warning says so.
    void setAnnouncement(const Announcement &announcement);
    // Not visible: goodbye sent, queries for this device go unanswered; browsing goes on.
    void setVisible(bool visible);
    bool isVisible() const { return m_visible; }
    void startBrowsing();
    // Goodbye and silence; the list empties.
    void stop();

    void receive(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);
    // Expires records and sends the refresh and resolve queries due; a timer calls it each second.
    void maintain();

    QList<NearbyDevice> devices() const;
    // The instance label in use, once probing chose it; empty while not announcing.
    QString instanceName() const;
    bool isAnnounced() const { return m_state == State::Announced; }
    int droppedPackets() const { return m_dropped; }

    // Tests run the clock and the timers by hand.
    void setClock(Clock clock) { m_clock = std::move(clock); }

Q_SIGNALS:
    void deviceChanged(const NearbyDevice &device); // seen for the first time, or changed
    void deviceGone(const QString &key);
    void instanceNameChanged(const QString &name);

private:
    enum class State { Idle, Probing, Announced };

    // Renames, or repeated probes, within the last minute. Once spent it stays spent until a
    // minute passes without one asked for.
    struct ContestBudget
    {
        QList<qint64> times;
        qint64 lastMs = 0;
        bool spent = false;
    };

    struct Instance
    {
        mdns::Name name;
        quint32 sender = 0; // the IPv4 address its name first came from
        qint64 firstSeenMs = 0;
        qint64 ptrReceivedMs = 0;
        quint32 ptrTtl = 0;
        int refreshesSent = 0; // of the four at 80, 85, 90 and 95 % of the TTL
        bool hasSrv = false;
        mdns::Name host;
        quint16 port = 0;
        qint64 srvExpiresMs = 0;
        bool hasTxt = false;
        QList<QByteArray> texts;
        qint64 txtExpiresMs = 0;
        int resolveQueries = 0;
        qint64 lastResolveMs = 0; // when its records were last asked for
        bool reported = false;
        NearbyDevice last;
    };
    struct Host
    {
        quint32 ipv4 = 0;
        qint64 expiresMs = 0;
    };

    qint64 now() const;
    void send(const mdns::Message &message, const QHostAddress &to, quint16 port);
    void sendMulticast(const mdns::Message &message);
    void handleResponse(const mdns::Message &message, quint32 sender);
    void handleQuery(
        const mdns::Message &message, qsizetype queryBytes, const QHostAddress &sender, quint16 senderPort);
    bool conflictsWithUs(const mdns::Record &record) const;
    bool lostProbeTieBreak(const mdns::Message &probe) const;
    // True when the budget allows one more; the first refusal is logged as `what`.
    bool allowContest(ContestBudget &budget, int max, const char *what);
    void onConflict();
    void startProbing(int delayMs);
    void probeStep();
    void announce();
    void sayGoodbye();
    QList<mdns::Record> ownRecords(quint32 ttl) const;
    void sendBrowseQuery();
    // Adds the questions that would resolve `instance`; false when they do not fit this tick.
    bool addResolveQuestions(Instance &instance, QList<mdns::Question> &questions, qint64 t) const;
    // Makes room for one more instance in a full list; false when every entry is listed.
    bool makeRoom(qint64 t);
    // How many names not resolved yet each sender has in the list.
    QHash<quint32, int> unresolvedBySender() const;
    void update(const QByteArray &key);
    void forget(const QByteArray &key);

    mdns::Name instanceFullName() const;
    mdns::Name hostName() const;

    Transport *m_transport;
    quint32 m_ownAddress;
    int m_prefixLength;
    Clock m_clock;

    Announcement m_announcement;
    bool m_hasAnnouncement = false;
    bool m_visible = true;
    State m_state = State::Idle;
    QString m_label; // the instance label being probed or announced
    ContestBudget m_renames;
    ContestBudget m_probeRetries;
    int m_probesSent = 0;
    QTimer m_probeTimer;
    QTimer m_announceTimer;

    bool m_browsing = false;
    int m_browseIntervalMs = 1000;
    QTimer m_browseTimer;
    QTimer m_maintainTimer;

    QHash<QByteArray, Instance> m_instances; // by lower-case full name
    QHash<QByteArray, Host> m_hosts; // by lower-case host name; only hosts an instance names
    int m_dropped = 0;
    // When each of our records was last multicast in an answer (at most five entries).
    QHash<QByteArray, qint64> m_lastAnsweredMs;
    qint64 m_legacyWindowStartMs = 0;
    int m_legacyAnswers = 0;
};

} // namespace vantrel::nearby

Q_DECLARE_METATYPE(vantrel::nearby::NearbyDevice)
