#include "core/nearby/dns_message.h"

#include <QHash>
#include <QtEndian>

namespace vantrel::mdns {

namespace {

constexpr qsizetype kHeaderBytes = 12;

// Reads from the whole packet, so compression pointers can reach back into it. Every read
// checks what is left; the first failure makes the reader fail for good.
class Reader
{
public:
    explicit Reader(QByteArrayView packet)
        : m_packet(packet)
    {
    }

    bool ok() const { return m_ok; }
    qsizetype position() const { return m_pos; }
    bool atEnd() const { return m_pos == m_packet.size(); }
    void fail() { m_ok = false; }

    quint8 u8()
    {
        if (!has(1)) return 0;
        return quint8(m_packet[m_pos++]);
    }

    quint16 u16()
    {
        if (!has(2)) return 0;
        const quint16 v = qFromBigEndian<quint16>(m_packet.data() + m_pos);
        m_pos += 2;
        return v;
    }

    quint32 u32()
    {
        if (!has(4)) return 0;
        const quint32 v = qFromBigEndian<quint32>(m_packet.data() + m_pos);
        m_pos += 4;
        return v;
    }

    QByteArray bytes(qsizetype n)
    {
        if (!has(n)) return {};
        const QByteArray v = m_packet.sliced(m_pos, n).toByteArray();
        m_pos += n;
        return v;
    }

    Name name()
    {
        Name labels;
        qsizetype wireBytes = 1; // the root label
        qsizetype pos = m_pos;
        qsizetype resume = -1; // where reading goes on after the first pointer
        qsizetype lowestTarget = m_pos; // each pointer must point below the last one
        int jumps = 0;
        while (true) {
            if (pos >= m_packet.size()) return failed();
            const quint8 length = quint8(m_packet[pos]);
            if (length == 0) {
                ++pos;
                break;
            }
            if ((length & 0xC0) == 0xC0) {
                if (pos + 1 >= m_packet.size()) return failed();
                const qsizetype target = ((length & 0x3F) << 8) | quint8(m_packet[pos + 1]);
                if (target >= lowestTarget || ++jumps > kMaxPointerJumps) return failed();
                if (resume < 0) resume = pos + 2;
                lowestTarget = target;
                pos = target;
                continue;
            }
            // 0x40 and 0x80 are label kinds that were never deployed (RFC 6891 section 5).
            if (length & 0xC0) return failed();
            if (pos + 1 + length > m_packet.size()) return failed();
            wireBytes += 1 + length;
            if (wireBytes > kMaxNameBytes) return failed();
            labels.append(m_packet.sliced(pos + 1, length).toByteArray());
            pos += 1 + length;
        }
        m_pos = resume >= 0 ? resume : pos;
        return labels;
    }

private:
    bool has(qsizetype n)
    {
        if (m_ok && n >= 0 && m_packet.size() - m_pos >= n) return true;
        m_ok = false;
        return false;
    }

    Name failed()
    {
        m_ok = false;
        return {};
    }

    QByteArrayView m_packet;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

void putU16(QByteArray &out, quint16 v)
{
    out.append(char(v >> 8)).append(char(v & 0xFF));
}

void putU32(QByteArray &out, quint32 v)
{
    putU16(out, quint16(v >> 16));
    putU16(out, quint16(v & 0xFFFF));
}

// Labels longer than a DNS label allows are cut; callers keep names within the limits.
void putName(QByteArray &out, const Name &name)
{
    for (const QByteArray &label : name) {
        const QByteArray cut = label.left(kMaxLabelBytes);
        out.append(char(cut.size())).append(cut);
    }
    out.append('\0');
}

// Writes a message with each name that ends like one written before it ending in a pointer
// to that one (RFC 1035 section 4.1.4), in record data too as RFC 6762 section 18.14 allows:
// our packets, and so our answers to a stranger's query, stay close to the size of the names
// they hold. Suffixes match byte for byte, so every name reads back exactly as it was given.
class Writer
{
public:
    QByteArray out;

    void name(const Name &name)
    {
        for (qsizetype i = 0; i < name.size(); ++i) {
            QByteArray suffix;
            putName(suffix, name.sliced(i));
            if (const auto it = m_written.constFind(suffix); it != m_written.constEnd()) {
                putU16(out, quint16(0xC000 | *it));
                return;
            }
            // A pointer holds 14 bits of offset.
            if (out.size() < 0x4000) m_written.insert(suffix, quint16(out.size()));
            const QByteArray cut = name[i].left(kMaxLabelBytes);
            out.append(char(cut.size())).append(cut);
        }
        out.append('\0');
    }

private:
    QHash<QByteArray, quint16> m_written; // a name's wire form, uncompressed, to where it starts
};

QByteArray encodedRdata(const Record &r)
{
    QByteArray data;
    switch (r.type) {
    case PTR:
        putName(data, r.target);
        break;
    case SRV:
        putU16(data, 0); // priority
        putU16(data, 0); // weight
        putU16(data, r.port);
        putName(data, r.target);
        break;
    case TXT:
        // RFC 6763 section 6.1: a TXT record is never empty; no keys is one empty string.
        if (r.texts.isEmpty()) data.append('\0');
        for (const QByteArray &text : r.texts) {
            const QByteArray cut = text.left(255);
            data.append(char(cut.size())).append(cut);
        }
        break;
    case A:
        data = r.ipv4;
        break;
    default:
        data = r.rdata;
    }
    return data;
}

// The record's data decoded from its place in the packet; false when it does not match its kind.
bool readRdata(Reader &reader, Record &r, qsizetype length)
{
    const qsizetype end = reader.position() + length;
    switch (r.type) {
    case PTR:
        r.target = reader.name();
        break;
    case SRV:
        reader.u16();
        reader.u16();
        r.port = reader.u16();
        r.target = reader.name();
        break;
    case TXT:
        while (reader.ok() && reader.position() < end) {
            if (r.texts.size() >= kMaxTxtStrings) return false;
            const quint8 n = reader.u8();
            if (reader.position() + n > end) return false;
            r.texts.append(reader.bytes(n));
        }
        // RFC 6763 section 6.1: one empty string stands for no keys at all.
        if (r.texts.size() == 1 && r.texts.first().isEmpty()) r.texts.clear();
        break;
    case A:
        if (length != 4) return false;
        r.ipv4 = reader.bytes(4);
        break;
    default:
        r.rdata = reader.bytes(length);
        return reader.ok();
    }
    if (!reader.ok() || reader.position() != end) return false;
    r.rdata = encodedRdata(r);
    return true;
}

bool readRecords(Reader &reader, int count, QList<Record> &into)
{
    for (int i = 0; i < count; ++i) {
        Record r;
        r.name = reader.name();
        r.type = reader.u16();
        const quint16 cls = reader.u16();
        r.cacheFlush = cls & kClassTopBit;
        r.recordClass = cls & ~kClassTopBit;
        r.ttl = reader.u32();
        const quint16 length = reader.u16();
        if (!reader.ok() || !readRdata(reader, r, length)) return false;
        into.append(std::move(r));
    }
    return true;
}

void putRecords(Writer &w, const QList<Record> &records)
{
    for (const Record &r : records) {
        w.name(r.name);
        putU16(w.out, r.type);
        putU16(w.out, r.recordClass | (r.cacheFlush ? kClassTopBit : 0));
        putU32(w.out, r.ttl);
        const qsizetype lengthAt = w.out.size();
        putU16(w.out, 0);
        switch (r.type) {
        case PTR:
            w.name(r.target);
            break;
        case SRV:
            putU16(w.out, 0); // priority
            putU16(w.out, 0); // weight
            putU16(w.out, r.port);
            w.name(r.target);
            break;
        default:
            w.out.append(encodedRdata(r));
        }
        qToBigEndian(quint16(w.out.size() - lengthAt - 2), w.out.data() + lengthAt);
    }
}

} // namespace

bool sameName(const Name &a, const Name &b)
{
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].compare(b[i], Qt::CaseInsensitive) != 0) return false;
    }
    return true;
}

Name nameFrom(QByteArrayView dotted)
{
    Name name;
    for (const QByteArray &label : dotted.toByteArray().split('.')) {
        if (!label.isEmpty()) name.append(label);
    }
    return name;
}

QByteArray dottedName(const Name &name)
{
    QByteArray text;
    for (const QByteArray &label : name)
        text += QByteArray(label).replace('.', "\\.") + '.';
    return text;
}

std::optional<Message> parseMessage(QByteArrayView packet)
{
    if (packet.size() < kHeaderBytes || packet.size() > kMaxPacketBytes) return std::nullopt;
    Reader reader(packet);
    Message m;
    m.id = reader.u16();
    m.flags = reader.u16();
    const int questions = reader.u16();
    const int answers = reader.u16();
    const int authorities = reader.u16();
    const int additionals = reader.u16();
    if (questions + answers + authorities + additionals > kMaxEntriesPerMessage) return std::nullopt;
    for (int i = 0; i < questions; ++i) {
        Question q;
        q.name = reader.name();
        q.type = reader.u16();
        const quint16 cls = reader.u16();
        q.unicastResponse = cls & kClassTopBit;
        if (!reader.ok()) return std::nullopt;
        m.questions.append(std::move(q));
    }
    if (!readRecords(reader, answers, m.answers) || !readRecords(reader, authorities, m.authorities)
        || !readRecords(reader, additionals, m.additionals) || !reader.atEnd())
        return std::nullopt;
    return m;
}

QByteArray buildMessage(const Message &m)
{
    Writer w;
    putU16(w.out, m.id);
    putU16(w.out, m.flags);
    putU16(w.out, quint16(m.questions.size()));
    putU16(w.out, quint16(m.answers.size()));
    putU16(w.out, quint16(m.authorities.size()));
    putU16(w.out, quint16(m.additionals.size()));
    for (const Question &q : m.questions) {
        w.name(q.name);
        putU16(w.out, q.type);
        putU16(w.out, kClassIn | (q.unicastResponse ? kClassTopBit : 0));
    }
    putRecords(w, m.answers);
    putRecords(w, m.authorities);
    putRecords(w, m.additionals);
    return w.out;
}

namespace {
Record record(const Name &name, quint16 type, quint32 ttl, bool unique)
{
    Record r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    r.cacheFlush = unique;
    return r;
}
} // namespace

Record ptrRecord(const Name &name, const Name &target, quint32 ttl)
{
    Record r = record(name, PTR, ttl, false); // shared: many instances answer for one service
    r.target = target;
    r.rdata = encodedRdata(r);
    return r;
}

Record srvRecord(const Name &name, const Name &host, quint16 port, quint32 ttl)
{
    Record r = record(name, SRV, ttl, true);
    r.target = host;
    r.port = port;
    r.rdata = encodedRdata(r);
    return r;
}

Record txtRecord(const Name &name, const QList<QByteArray> &texts, quint32 ttl)
{
    Record r = record(name, TXT, ttl, true);
    r.texts = texts;
    r.rdata = encodedRdata(r);
    return r;
}

Record aRecord(const Name &name, quint32 ipv4, quint32 ttl)
{
    Record r = record(name, A, ttl, true);
    r.ipv4.resize(4);
    qToBigEndian(ipv4, r.ipv4.data());
    r.rdata = r.ipv4;
    return r;
}

std::optional<QByteArray> txtValue(const QList<QByteArray> &texts, QByteArrayView key)
{
    for (const QByteArray &text : texts) {
        const qsizetype eq = text.indexOf('=');
        const QByteArrayView k = eq < 0 ? QByteArrayView(text) : QByteArrayView(text).first(eq);
        if (k.compare(key, Qt::CaseInsensitive) == 0) return eq < 0 ? QByteArray() : text.mid(eq + 1);
    }
    return std::nullopt;
}

} // namespace vantrel::mdns
