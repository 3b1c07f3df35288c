// The mDNS message reader against what a hostile or broken host on the network can send:
// every row is a datagram that must either parse to the expected records or be dropped whole.

#include "core/nearby/dns_message.h"

#include <QTest>
#include <QtEndian>

using namespace vantrel::mdns;

namespace {

QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray header(int questions, int answers, int authorities = 0, int additionals = 0, quint16 flags = 0x8400)
{
    return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(authorities) + u16(additionals);
}

QByteArray wireName(const QList<QByteArray> &labels)
{
    QByteArray out;
    for (const QByteArray &l : labels)
        out += char(l.size()) + l;
    return out + '\0';
}

QByteArray rr(const QByteArray &name, quint16 type, const QByteArray &rdata, quint32 ttl = 120)
{
    return name + u16(type) + u16(kClassIn) + u32(ttl) + u16(quint16(rdata.size())) + rdata;
}

const QByteArray kService = wireName({"_vantrel", "_tcp", "local"});
const QByteArray kInstance = wireName({"Anna's PC", "_vantrel", "_tcp", "local"});

// A response as a peer of ours sends it: PTR, then SRV, TXT and A in the additionals.
QByteArray announcement()
{
    return header(0, 1, 0, 3) + rr(kService, PTR, kInstance)
        + rr(kInstance, SRV, u16(0) + u16(0) + u16(5051) + wireName({"vantrel-192-168-77-2", "local"}))
        + rr(kInstance, TXT, QByteArray("\x09name=Anna", 10) + QByteArray("\x08os=Linux", 9) + "\x03v=1")
        + rr(wireName({"vantrel-192-168-77-2", "local"}), A, QByteArray("\xC0\xA8\x4D\x02", 4));
}

} // namespace

class TestDnsMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsAnnouncement()
    {
        const auto m = parseMessage(announcement());
        QVERIFY(m);
        QVERIFY(m->isResponse());
        QCOMPARE(m->answers.size(), 1);
        QVERIFY(sameName(m->answers[0].target, nameFrom("anna's pc._VANTREL._tcp.local")));
        QCOMPARE(m->additionals.size(), 3);
        QCOMPARE(m->additionals[0].port, 5051);
        QCOMPARE(txtValue(m->additionals[1].texts, "NAME"), QByteArray("Anna"));
        QCOMPARE(txtValue(m->additionals[1].texts, "os"), QByteArray("Linux"));
        QVERIFY(!txtValue(m->additionals[1].texts, "password"));
        QCOMPARE(m->additionals[2].ipv4, QByteArray("\xC0\xA8\x4D\x02", 4));
    }

    // What we write reads back the same, and a dot inside an instance label stays one label.
    void roundTrip()
    {
        Message m;
        m.flags = 0x8400;
        const Name instance {"PC v2.1", "_vantrel", "_tcp", "local"};
        m.answers << ptrRecord(nameFrom("_vantrel._tcp.local"), instance, 120);
        m.additionals << srvRecord(instance, nameFrom("h.local"), 5051, 120)
                      << txtRecord(instance, {"name=PC v2.1", "v=1"}, 120)
                      << aRecord(nameFrom("h.local"), 0x7F000001, 0);
        const auto back = parseMessage(buildMessage(m));
        QVERIFY(back);
        QCOMPARE(back->answers, m.answers);
        QCOMPARE(back->additionals, m.additionals);
        QCOMPARE(back->answers[0].target.size(), 4);
    }

    // What we write points back at names written before, in record data too, and reads back
    // byte for byte: a name that differs only in case is written out, not pointed at.
    void compressesNames()
    {
        const auto plain = parseMessage(announcement());
        QVERIFY(plain);
        Message m = *plain;
        m.additionals[2].name = nameFrom("VANTREL-192-168-77-2.local");
        const QByteArray written = buildMessage(m);
        QVERIFY2(written.size() < announcement().size() - 80, qPrintable(QString::number(written.size())));
        const auto back = parseMessage(written);
        QVERIFY(back);
        QCOMPARE(back->answers, m.answers);
        QCOMPARE(back->additionals, m.additionals);
        QCOMPARE(back->additionals[2].name.first(), QByteArray("VANTREL-192-168-77-2"));
    }

    // Names compressed by pointers into earlier parts of the packet are followed.
    void followsBackwardPointers()
    {
        // The PTR data points at offset 12 (the service name) after its own first label.
        const QByteArray packet = header(0, 1)
            + rr(kService, PTR,
                QByteArray("\x04"
                           "Anna",
                    5)
                    + QByteArray("\xC0\x0C", 2));
        const auto m = parseMessage(packet);
        QVERIFY(m);
        QVERIFY(sameName(m->answers[0].target, nameFrom("Anna._vantrel._tcp.local")));
    }

    void dropsMalformed_data()
    {
        QTest::addColumn<QByteArray>("packet");
        const QByteArray good = announcement();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("header cut") << good.left(11);
        QTest::newRow("record cut") << good.chopped(1);
        QTest::newRow("bytes left over") << good + '\0';
        QTest::newRow("over 9000 bytes") << header(0, 1) + rr(kService, 99, QByteArray(8980, 'x'));
        QTest::newRow("counts claim more than is there") << header(0, 5) + rr(kService, PTR, kInstance);
        QTest::newRow("counts over the cap") << header(200, 0, 0, 57) + QByteArray(257 * 5, '\0');
        QTest::newRow("label of 64 bytes, old label kind")
            << header(1, 0) + char(0x40) + QByteArray(64, 'a') + '\0' + u16(PTR) + u16(1);
        QTest::newRow("name over 255 bytes")
            << header(1, 0) + (char(63) + QByteArray(63, 'a')).repeated(4) + '\0' + u16(PTR) + u16(1);
        QTest::newRow("label past the end") << header(1, 0) + QByteArray("\x20short", 6);
        QTest::newRow("pointer to itself") << header(1, 0) + QByteArray("\xC0\x0C", 2) + u16(PTR) + u16(1);
        QTest::newRow("pointer forward") << header(1, 0) + QByteArray("\xC0\x20", 2) + u16(PTR) + u16(1)
                + QByteArray(20, '\0');
        QTest::newRow("pointer loop via two names") << header(2, 0)
                + QByteArray("\x01"
                             "a\xC0\x14",
                    4)
                + u16(PTR) + u16(1)
                + QByteArray("\x01"
                             "b\xC0\x0C",
                    4)
                + u16(PTR) + u16(1);
        QTest::newRow("pointer cut") << header(1, 0) + QByteArray("\xC0", 1);
        QTest::newRow("A of 5 bytes") << header(0, 1) + rr(kService, A, QByteArray(5, '\1'));
        QTest::newRow("A of 3 bytes") << header(0, 1) + rr(kService, A, QByteArray(3, '\1'));
        QTest::newRow("SRV without target") << header(0, 1) + rr(kInstance, SRV, u16(0) + u16(0) + u16(5051));
        QTest::newRow("SRV name past its data")
            << header(0, 1) + rr(kInstance, SRV, u16(0) + u16(0) + u16(1) + "\x01") + "a" + '\0';
        QTest::newRow("PTR data longer than its name") << header(0, 1) + rr(kService, PTR, kInstance + "xx");
        QTest::newRow("TXT string past its data") << header(0, 1) + rr(kInstance, TXT, "\x09name");
        QTest::newRow("TXT of 65 strings") << header(0, 1) + rr(kInstance, TXT, QByteArray(65, '\0'));
        QTest::newRow("rdata length past the end") << header(0, 1) + kService + u16(99) + u16(1) + u32(1) + u16(100);
    }

    void dropsMalformed()
    {
        QFETCH(QByteArray, packet);
        QVERIFY(!parseMessage(packet));
    }

    // Every cut of a good packet is either refused or a different whole message; none crashes.
    void everyTruncationRefused()
    {
        const QByteArray good = announcement();
        for (qsizetype n = 0; n < good.size(); ++n)
            QVERIFY2(!parseMessage(good.left(n)), qPrintable(QString::number(n)));
    }

    void txtValues()
    {
        const QList<QByteArray> texts {"v=1", "flag", "name=", "name=second", "os=a=b"};
        QCOMPARE(txtValue(texts, "flag"), QByteArray());
        QCOMPARE(txtValue(texts, "name"), QByteArray()); // the first one counts
        QCOMPARE(txtValue(texts, "os"), QByteArray("a=b"));
        QVERIFY(!txtValue(texts, "missing"));
    }
};

QTEST_GUILESS_MAIN(TestDnsMessage)
#include "test_dns_message.moc"
