// The responder and browser of nearby devices, fed datagrams by hand and sending into a
// recorder: nothing here touches a socket, so nothing leaves this process.

#include "core/nearby/mdns_service.h"
#include "core/nearby/nearby.h"
#include "core/nearby/nearby_devices.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace vantrel::nearby;
using namespace vantrel::mdns;

Q_DECLARE_METATYPE(QList<vantrel::mdns::Question>)

namespace {

const quint32 kOwn = QHostAddress(QStringLiteral("192.168.77.2")).toIPv4Address();
const QHostAddress kPeer(QStringLiteral("192.168.77.3"));

struct Sent
{
    Message message;
    QHostAddress to;
    quint16 port;
};

class Recorder : public Transport
{
public:
    void send(const QByteArray &packet, const QHostAddress &to, quint16 port) override
    {
        raw.append(packet);
        const auto m = parseMessage(packet);
        QVERIFY(m);
        sent.append({*m, to, port});
    }
    QList<Sent> sent;
    QList<QByteArray> raw;
};

Name instance(const QByteArray &label)
{
    Name n = nameFrom(kServiceType);
    n.prepend(label);
    return n;
}

// What another device of ours sends when it announces itself.
QByteArray announcementOf(const QByteArray &label, const QByteArray &name, quint32 address, quint32 ttl = 120)
{
    const Name host = nameFrom("vantrel-" + QByteArray::number(address & 0xFF) + ".local");
    Message m;
    m.flags = 0x8400;
    m.answers << ptrRecord(nameFrom(kServiceType), instance(label), ttl);
    m.additionals << srvRecord(instance(label), host, 5051, ttl)
                  << txtRecord(instance(label), {"name=" + name, "os=Windows", "v=1"}, ttl)
                  << aRecord(host, address, ttl);
    return buildMessage(m);
}

QByteArray query(const Name &name, quint16 type, QList<Record> known = {})
{
    Message m;
    m.questions.append({name, type, false});
    m.answers = known;
    return buildMessage(m);
}

const Record *findRecord(const QList<Record> &records, quint16 type)
{
    for (const Record &r : records) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

} // namespace

class TestNearby : public QObject
{
    Q_OBJECT

    qint64 m_now = 0;

    std::unique_ptr<MdnsService> makeService(Recorder &recorder)
    {
        auto service = std::make_unique<MdnsService>(&recorder, kOwn, 24);
        service->setClock([this] { return m_now; });
        return service;
    }

    void announce(MdnsService &service, Recorder &recorder, const QString &name = QStringLiteral("Anna"))
    {
        service.setAnnouncement({name, QStringLiteral("Linux"), 5051});
        QTRY_VERIFY_WITH_TIMEOUT(service.isAnnounced(), 5000);
        QTRY_VERIFY(!recorder.sent.isEmpty());
    }

private Q_SLOTS:
    void init() { m_now = 1'000'000; }

    void environmentGate_data()
    {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("unset") << std::optional<QString>() << true;
        QTest::newRow("off") << std::optional<QString>(QStringLiteral("off")) << false;
        QTest::newRow("OFF with blanks") << std::optional<QString>(QStringLiteral(" OFF ")) << false;
        QTest::newRow("0") << std::optional<QString>(QStringLiteral("0")) << false;
        QTest::newRow("no") << std::optional<QString>(QStringLiteral("no")) << false;
        QTest::newRow("false") << std::optional<QString>(QStringLiteral("false")) << false;
        QTest::newRow("on") << std::optional<QString>(QStringLiteral("on")) << true;
    }

    void environmentGate()
    {
        QFETCH(std::optional<QString>, value);
        QFETCH(bool, allowed);
        QCOMPARE(allowedByEnvironment(value), allowed);
    }

    // The suites run with discovery off; this one checks the suite itself is run that way.
    void suiteRunsWithDiscoveryOff() { QCOMPARE(qEnvironmentVariable(kNearbyVariable), QStringLiteral("off")); }

    // Three probes for the name, then the announcement: PTR, SRV on port 5051, TXT with name,
    // system and version only, and this device's address; all to the mDNS group.
    void probesThenAnnounces()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        QSignalSpy named(service.get(), &MdnsService::instanceNameChanged);
        announce(*service, recorder);
        QCOMPARE(named.size(), 1);
        QCOMPARE(service->instanceName(), QStringLiteral("Anna"));
        QVERIFY(recorder.sent.size() >= 4);
        for (int i = 0; i < 3; ++i) {
            const Message &probe = recorder.sent[i].message;
            QVERIFY(!probe.isResponse());
            QCOMPARE(probe.questions.size(), 1);
            QVERIFY(sameName(probe.questions[0].name, instance("Anna")));
            QCOMPARE(probe.questions[0].type, quint16(ANY));
            QCOMPARE(probe.authorities.size(), 2);
        }
        const Sent &announcement = recorder.sent[3];
        QCOMPARE(announcement.to, QHostAddress(QStringLiteral("224.0.0.251")));
        QCOMPARE(announcement.port, 5353);
        QVERIFY(announcement.message.isResponse());
        const QList<Record> &records = announcement.message.answers;
        QVERIFY(sameName(findRecord(records, PTR)->target, instance("Anna")));
        QCOMPARE(findRecord(records, SRV)->port, 5051);
        QCOMPARE(findRecord(records, TXT)->texts, (QList<QByteArray> {"name=Anna", "os=Linux", "v=1"}));
        QCOMPARE(findRecord(records, A)->ipv4, QByteArray("\xC0\xA8\x4D\x02", 4));
        for (const Sent &s : std::as_const(recorder.sent))
            QCOMPARE(s.to, QHostAddress(QStringLiteral("224.0.0.251")));
    }

    // Another host answering for the name while we probe: we take "Anna (2)".
    void conflictRenames()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        service->setAnnouncement({QStringLiteral("Anna"), QStringLiteral("Linux"), 5051});
        service->receive(announcementOf("Anna", "Anna", kPeer.toIPv4Address()), kPeer, 5353);
        QTRY_VERIFY_WITH_TIMEOUT(service->isAnnounced(), 5000);
        QCOMPARE(service->instanceName(), QStringLiteral("Anna (2)"));
    }

    // A stranger answers every probe with a claim on the name, or with a probe of its own
    // that wins the tie-break. A few renames or retries, then the name in hand is kept and
    // announced, with a warning; claims go on being ignored until they stop for a minute.
    void conflictStormKeepsName_data()
    {
        QTest::addColumn<bool>("outbid");
        QTest::addColumn<QStringList>("probed");
        QTest::newRow("claims every name")
            << false
            << QStringList {QStringLiteral("Anna"), QStringLiteral("Anna (2)"), QStringLiteral("Anna (3)"),
                   QStringLiteral("Anna (4)"), QStringLiteral("Anna (5)")};
        QTest::newRow("outbids every probe") << true << QStringList {QStringLiteral("Anna")};
    }

    void conflictStormKeepsName()
    {
        QFETCH(bool, outbid);
        QFETCH(QStringList, probed);
        Recorder recorder;
        auto service = makeService(recorder);
        const auto claim = [&](const QByteArray &label) {
            if (!outbid) {
                service->receive(announcementOf(label, "Mallory", kPeer.toIPv4Address()), kPeer, 5353);
                return;
            }
            Message probe;
            probe.questions.append({instance(label), ANY, true});
            probe.authorities << srvRecord(instance(label), nameFrom("zz.local"), 65535, 120);
            service->receive(buildMessage(probe), kPeer, 5353);
        };
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("keeping the name %1 ").arg(QRegularExpression::escape(probed.last()))));
        service->setAnnouncement({QStringLiteral("Anna"), QStringLiteral("Linux"), 5051});
        QStringList seen;
        qsizetype handled = 0;
        QElapsedTimer storm;
        storm.start();
        while (!service->isAnnounced() && storm.elapsed() < 20'000) {
            QTest::qWait(10);
            for (; handled < recorder.sent.size(); ++handled) {
                const Message &m = recorder.sent[handled].message;
                if (m.isResponse() || m.authorities.isEmpty()) continue;
                const QString label = QString::fromUtf8(m.questions[0].name.first());
                if (!seen.contains(label)) seen.append(label);
                claim(m.questions[0].name.first());
            }
        }
        QVERIFY(service->isAnnounced());
        QCOMPARE(seen, probed);
        QCOMPARE(service->instanceName(), probed.last());

        // Still claimed now and then: kept, also past the first minute.
        for (int i = 0; i < 4; ++i) {
            m_now += 25'000;
            claim(probed.last().toUtf8());
            QTest::qWait(300);
            QVERIFY(service->isAnnounced());
            QCOMPARE(service->instanceName(), probed.last());
        }
        // Quiet for a minute: a claim on the name counts again.
        if (!outbid) {
            m_now += 61'000;
            claim(probed.last().toUtf8());
            QTRY_VERIFY_WITH_TIMEOUT(service->isAnnounced(), 5000);
            QCOMPARE(service->instanceName(), QStringLiteral("Anna (6)"));
        }
    }

    // Our own announcement coming back through the network is no conflict.
    void ownEchoIsNoConflict()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        announce(*service, recorder);
        service->receive(recorder.raw.last(), QHostAddress(kOwn), 5353);
        service->receive(recorder.raw.first(), QHostAddress(kOwn), 5353);
        QCOMPARE(service->instanceName(), QStringLiteral("Anna"));
        QVERIFY(service->devices().isEmpty());
    }

    void answersQueries()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        announce(*service, recorder);
        recorder.sent.clear();

        // A browse gets the PTR with SRV, TXT and A alongside, after the shared-record delay.
        service->receive(query(nameFrom(kServiceType), PTR), kPeer, 5353);
        QTRY_COMPARE(recorder.sent.size(), 1);
        QCOMPARE(recorder.sent[0].message.answers.size(), 1);
        QCOMPARE(recorder.sent[0].message.additionals.size(), 3);

        // One that already holds our PTR with most of its TTL left gets nothing.
        recorder.sent.clear();
        service->receive(query(nameFrom(kServiceType), PTR, {ptrRecord(nameFrom(kServiceType), instance("Anna"), 100)}),
            kPeer, 5353);
        QTest::qWait(300);
        QVERIFY(recorder.sent.isEmpty());

        // A one-shot resolver on another port is answered directly, with its id and short TTLs.
        Message legacy;
        legacy.id = 0x1234;
        legacy.questions.append({instance("Anna"), TXT, false});
        service->receive(buildMessage(legacy), kPeer, 40000);
        QCOMPARE(recorder.sent.size(), 1);
        QCOMPARE(recorder.sent[0].to, kPeer);
        QCOMPARE(recorder.sent[0].port, 40000);
        QCOMPARE(recorder.sent[0].message.id, 0x1234);
        QVERIFY(recorder.sent[0].message.answers[0].ttl <= 10);

        // The service enumeration of RFC 6763 section 9 names our type.
        recorder.sent.clear();
        service->receive(query(nameFrom("_services._dns-sd._udp.local"), PTR), kPeer, 5353);
        QTRY_COMPARE(recorder.sent.size(), 1);
        QVERIFY(sameName(recorder.sent[0].message.answers[0].target, nameFrom(kServiceType)));
    }

    // Nothing checks where a one-shot query came from, so its direct answer is at most twice
    // its size: one record with the question repeated; what needs more goes to the group.
    void legacyAnswersStaySmall_data()
    {
        QTest::addColumn<QList<Question>>("questions");
        QTest::addColumn<bool>("direct");
        const Name host = nameFrom("vantrel-192-168-77-2.local");
        const auto ask = [](const Name &name, quint16 type) { return QList<Question> {{name, type, false}}; };
        QTest::newRow("PTR, without its additionals") << ask(nameFrom(kServiceType), PTR) << true;
        QTest::newRow("SRV") << ask(instance("Anna"), SRV) << true;
        QTest::newRow("TXT") << ask(instance("Anna"), TXT) << true;
        QTest::newRow("A") << ask(host, A) << true;
        QTest::newRow("service types") << ask(nameFrom("_services._dns-sd._udp.local"), PTR) << true;
        QTest::newRow("ANY of the instance") << ask(instance("Anna"), ANY) << false;
        QTest::newRow("SRV and TXT") << (ask(instance("Anna"), SRV) + ask(instance("Anna"), TXT)) << false;
    }

    void legacyAnswersStaySmall()
    {
        QFETCH(QList<Question>, questions);
        QFETCH(bool, direct);
        Recorder recorder;
        auto service = makeService(recorder);
        announce(*service, recorder);
        recorder.sent.clear();
        recorder.raw.clear();
        Message legacy;
        legacy.id = 0x4242;
        legacy.questions = questions;
        const QByteArray query = buildMessage(legacy);
        service->receive(query, kPeer, 40000);
        QTRY_COMPARE(recorder.sent.size(), 1);
        const Sent &answer = recorder.sent[0];
        QCOMPARE(answer.to == kPeer, direct);
        if (direct) {
            QCOMPARE(answer.port, 40000);
            QCOMPARE(answer.message.id, 0x4242);
            QCOMPARE(answer.message.answers.size(), questions.size());
            QVERIFY(answer.message.additionals.isEmpty());
            QVERIFY2(recorder.raw[0].size() <= 2 * query.size(),
                qPrintable(QStringLiteral("%1 bytes for %2").arg(recorder.raw[0].size()).arg(query.size())));
        } else {
            QCOMPARE(answer.to, QHostAddress(QStringLiteral("224.0.0.251")));
            QCOMPARE(answer.port, 5353);
            QVERIFY(answer.message.answers.size() >= 2);
        }
    }

    // Not visible: a goodbye goes out, queries go unanswered, and the others are still listed.
    void invisibleStillBrowses()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        service->startBrowsing();
        announce(*service, recorder);
        recorder.sent.clear();
        service->setVisible(false);
        QCOMPARE(recorder.sent.size(), 1);
        for (const Record &r : std::as_const(recorder.sent[0].message.answers))
            QCOMPARE(r.ttl, 0u);
        recorder.sent.clear();
        service->receive(query(nameFrom(kServiceType), PTR), kPeer, 5353);
        QTest::qWait(300);
        for (const Sent &s : std::as_const(recorder.sent))
            QVERIFY(!s.message.isResponse());
        service->receive(announcementOf("Ben", "Ben", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(service->devices().size(), 1);
    }

    // A device appears with its name, system and address; a goodbye removes it a second later;
    // one that falls silent is asked again near the end of its TTL and removed at the end.
    void browseLifecycle()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        NearbyDevices model;
        connect(service.get(), &MdnsService::deviceChanged, &model, &NearbyDevices::upsert);
        connect(service.get(), &MdnsService::deviceGone, &model, &NearbyDevices::remove);
        service->startBrowsing();
        QTRY_VERIFY(!recorder.sent.isEmpty()); // the first browse query
        QVERIFY(sameName(recorder.sent[0].message.questions[0].name, nameFrom(kServiceType)));

        service->receive(announcementOf("Ben", "Ben's PC", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(model.count(), 1);
        QCOMPARE(model.get(0).value(QStringLiteral("name")).toString(), QStringLiteral("Ben's PC"));
        QCOMPARE(model.get(0).value(QStringLiteral("system")).toString(), QStringLiteral("Windows"));
        QCOMPARE(model.get(0).value(QStringLiteral("address")).toString(), QStringLiteral("192.168.77.3"));
        QCOMPARE(model.get(0).value(QStringLiteral("connectionCode")).toString(), QStringLiteral("3232255235"));

        // Renamed in its TXT record: the same row changes.
        service->receive(announcementOf("Ben", "Benjamin", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(model.count(), 1);
        QCOMPARE(model.get(0).value(QStringLiteral("name")).toString(), QStringLiteral("Benjamin"));

        service->receive(announcementOf("Ben", "Benjamin", kPeer.toIPv4Address(), 0), kPeer, 5353);
        QCOMPARE(model.count(), 1);
        m_now += 1001;
        service->maintain();
        QCOMPARE(model.count(), 0);

        service->receive(announcementOf("Cleo", "Cleo", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(model.count(), 1);
        recorder.sent.clear();
        m_now += 96'001;
        service->maintain();
        QCOMPARE(recorder.sent.size(), 1); // the refresh at 80 % of the TTL
        QCOMPARE(model.count(), 1);
        m_now += 24'000;
        service->maintain();
        QCOMPARE(model.count(), 0);
    }

    // Packets that must have no effect at all.
    void dropsWithoutEffect_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<int>("port");
        const QByteArray good = announcementOf("Ben", "Ben", kPeer.toIPv4Address());
        QTest::newRow("from another network") << good << QStringLiteral("10.0.0.3") << 5353;
        QTest::newRow("from IPv6") << good << QStringLiteral("fe80::1") << 5353;
        QTest::newRow("response from another port") << good << QStringLiteral("192.168.77.3") << 40000;
        QTest::newRow("cut short") << good.chopped(3) << QStringLiteral("192.168.77.3") << 5353;
        QTest::newRow("oversized") << good + QByteArray(9000, '\0') << QStringLiteral("192.168.77.3") << 5353;
        QByteArray opcode = good;
        opcode[2] = char(opcode[2] | 0x08);
        QTest::newRow("opcode not zero") << opcode << QStringLiteral("192.168.77.3") << 5353;
        QByteArray rcode = good;
        rcode[3] = char(rcode[3] | 0x03);
        QTest::newRow("error response") << rcode << QStringLiteral("192.168.77.3") << 5353;
        // An address off the link would be a connection code that pairs with nobody here.
        QTest::newRow("address off the link")
            << announcementOf("Ben", "Ben", 0x0A000003) << QStringLiteral("192.168.77.3") << 5353;
    }

    void dropsWithoutEffect()
    {
        QFETCH(QByteArray, packet);
        QFETCH(QString, sender);
        QFETCH(int, port);
        Recorder recorder;
        auto service = makeService(recorder);
        service->startBrowsing();
        QSignalSpy changed(service.get(), &MdnsService::deviceChanged);
        service->receive(packet, QHostAddress(sender), quint16(port));
        service->maintain();
        QCOMPARE(changed.size(), 0);
        QVERIFY(service->devices().isEmpty());
    }

    // However many instances a host announces, the list stops at its cap.
    void listIsBounded()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        NearbyDevices model;
        connect(service.get(), &MdnsService::deviceChanged, &model, &NearbyDevices::upsert);
        service->startBrowsing();
        for (int i = 0; i < kMaxNearbyDevices + 50; ++i)
            service->receive(announcementOf("Dev " + QByteArray::number(i), "x", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(service->devices().size(), kMaxNearbyDevices);
        QCOMPARE(model.count(), kMaxNearbyDevices);
    }

    // A flood of questions gets one answer per record a second, not one per question.
    void answersAreRateLimited()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        announce(*service, recorder);
        recorder.sent.clear();
        for (int i = 0; i < 50; ++i)
            service->receive(query(nameFrom(kServiceType), PTR), kPeer, 5353);
        QTest::qWait(300);
        QCOMPARE(recorder.sent.size(), 1);
        m_now += 1000;
        service->receive(query(nameFrom(kServiceType), PTR), kPeer, 5353);
        QTRY_COMPARE(recorder.sent.size(), 2);
        // Direct answers to one-shot resolvers are capped too.
        recorder.sent.clear();
        for (int i = 0; i < 50; ++i)
            service->receive(query(instance("Anna"), TXT), kPeer, 40000);
        QCOMPARE(recorder.sent.size(), 20);
    }

    // Names that never resolve (PTR records alone, with absurd TTLs) cost one small query a
    // second, and leave room again once their resolve window has passed.
    void unresolvedNamesExpire()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        NearbyDevices model;
        connect(service.get(), &MdnsService::deviceChanged, &model, &NearbyDevices::upsert);
        service->startBrowsing();
        QTRY_VERIFY(!recorder.sent.isEmpty());
        for (int packet = 0; packet < 3; ++packet) {
            Message m;
            m.flags = 0x8400;
            for (int i = 0; i < 120; ++i)
                m.answers << ptrRecord(
                    nameFrom(kServiceType), instance("f" + QByteArray::number(packet * 1000 + i)), 0xFFFFFFFF);
            const QByteArray bytes = buildMessage(m);
            QVERIFY(bytes.size() <= kMaxPacketBytes);
            service->receive(bytes, kPeer, 5353);
        }
        recorder.sent.clear();
        service->maintain();
        QCOMPARE(recorder.sent.size(), 1);
        QVERIFY(recorder.sent[0].message.questions.size() <= 32);

        m_now += 10'001;
        service->maintain();
        recorder.sent.clear();
        service->maintain();
        QVERIFY(recorder.sent.isEmpty()); // the forged names are gone, and nobody is asked
        service->receive(announcementOf("Ben", "Ben", kPeer.toIPv4Address(), 0xFFFFFFFF), kPeer, 5353);
        QCOMPARE(model.count(), 1);
        // Its TTL is taken as at most 75 minutes.
        m_now += 4500 * 1000;
        service->maintain();
        QVERIFY(service->devices().isEmpty());
    }

    // A stranger keeps the list full of names that never resolve, and keeps sending more:
    // a device that announces itself in full gets in, so does one that announces its name
    // alone and answers when asked, and no flood pushes a listed device out.
    void forgedNamesGiveWay()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        NearbyDevices model;
        connect(service.get(), &MdnsService::deviceChanged, &model, &NearbyDevices::upsert);
        connect(service.get(), &MdnsService::deviceGone, &model, &NearbyDevices::remove);
        service->startBrowsing();
        QTRY_VERIFY(!recorder.sent.isEmpty());
        const QHostAddress stranger(QStringLiteral("192.168.77.66"));
        int forged = 0;
        const auto flood = [&](int names) {
            while (names > 0) {
                Message m;
                m.flags = 0x8400;
                for (int i = 0; i < std::min(names, 120); ++i)
                    m.answers << ptrRecord(nameFrom(kServiceType), instance("f" + QByteArray::number(forged++)), 4500);
                names -= int(m.answers.size());
                service->receive(buildMessage(m), stranger, 5353);
            }
        };
        const auto tick = [&] {
            m_now += 1000;
            recorder.sent.clear();
            service->maintain();
        };
        flood(kMaxNearbyDevices + 100);
        tick();
        flood(300);

        service->receive(announcementOf("Ben", "Ben", kPeer.toIPv4Address()), kPeer, 5353);
        QCOMPARE(model.count(), 1);

        // Cleo sends her name alone; the flood goes on, and the next tick asks for her first.
        const QHostAddress cleo(QStringLiteral("192.168.77.4"));
        Message name;
        name.flags = 0x8400;
        name.answers << ptrRecord(nameFrom(kServiceType), instance("Cleo"), 120);
        service->receive(buildMessage(name), cleo, 5353);
        flood(300);
        tick();
        QCOMPARE(recorder.sent.size(), 1);
        const QList<Question> &asked = recorder.sent[0].message.questions;
        QVERIFY(asked.size() <= 32);
        QVERIFY(std::any_of(asked.begin(), asked.end(),
            [](const Question &q) { return q.type == SRV && sameName(q.name, instance("Cleo")); }));
        flood(300);
        // Her answer names the service and the host, not the name again: it counts only if
        // her name is still held.
        Message answer;
        answer.flags = 0x8400;
        const Name host = nameFrom("cleo.local");
        answer.answers << srvRecord(instance("Cleo"), host, 5051, 120)
                       << txtRecord(instance("Cleo"), {"name=Cleo", "os=Linux"}, 120)
                       << aRecord(host, cleo.toIPv4Address(), 120);
        service->receive(buildMessage(answer), cleo, 5353);
        QCOMPARE(model.count(), 2);

        for (int i = 0; i < 12; ++i) {
            flood(300);
            tick();
        }
        QCOMPARE(model.count(), 2);
        QCOMPARE(model.get(0).value(QStringLiteral("name")).toString(), QStringLiteral("Ben"));
        QCOMPARE(model.get(1).value(QStringLiteral("name")).toString(), QStringLiteral("Cleo"));
    }

    // A display name longer than a DNS label is cut at a character boundary.
    void longNamesFit()
    {
        Recorder recorder;
        auto service = makeService(recorder);
        announce(*service, recorder, QString(70, QChar(0x00E9)));
        QCOMPARE(service->instanceName(), QString(31, QChar(0x00E9)));
    }
};

QTEST_GUILESS_MAIN(TestNearby)
#include "test_nearby.moc"
