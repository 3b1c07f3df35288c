#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// The DNS message format as multicast DNS uses it (RFC 1035 section 4, RFC 6762 section 18):
// a reader that takes any bytes from the network and either yields a whole message within the
// caps below or nothing, and a writer for the few record kinds nearby discovery sends.
namespace vantrel::mdns {

// RFC 6762 section 17: a multicast DNS packet, headers excluded, is at most 9000 bytes. A
// larger datagram is not one a conforming responder sends, so it is dropped unread.
constexpr qsizetype kMaxPacketBytes = 9000;
// Questions plus records of all sections. The smallest record takes 11 bytes, so 9000 bytes
// could claim about 800; a responder answering for a whole busy host sends a few dozen.
// Beyond this the packet is refused, so one datagram cannot make us hold hundreds of records.
constexpr int kMaxEntriesPerMessage = 256;
// RFC 1035 section 2.3.4: a label is at most 63 bytes, a name at most 255 on the wire.
constexpr qsizetype kMaxLabelBytes = 63;
constexpr qsizetype kMaxNameBytes = 255;
// Compression pointers must point backwards (so no loop), and a 255-byte name has at most
// 127 labels, so a chain of more jumps than that is forged.
constexpr int kMaxPointerJumps = 127;
// A TXT record is a list of strings of at most 255 bytes each; we read three keys. More
// strings than this in one record is not a service description worth keeping.
constexpr int kMaxTxtStrings = 64;

enum RecordType : quint16 { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
constexpr quint16 kClassIn = 1;
// RFC 6762 sections 10.2 and 5.4: the top bit of the class is the cache-flush bit in records
// and the unicast-response bit in questions.
constexpr quint16 kClassTopBit = 0x8000;

// A domain name as its labels, without the root; labels may hold any byte, a dot included
// (an instance name like "Anna's PC v2.1" is one label).
using Name = QList<QByteArray>;

// DNS names compare without regard to ASCII case (RFC 1035 section 2.3.3).
bool sameName(const Name &a, const Name &b);
Name nameFrom(QByteArrayView dotted);
QByteArray dottedName(const Name &name);

struct Question
{
    Name name;
    quint16 type = 0;
    bool unicastResponse = false;
};

struct Record
{
    Name name;
    quint16 type = 0;
    quint16 recordClass = kClassIn;
    bool cacheFlush = false;
    quint32 ttl = 0;
    QByteArray rdata; // as received, names in it expanded for PTR and SRV

    // Decoded for the kinds nearby discovery reads; empty for other kinds.
    Name target; // PTR: the instance; SRV: the host
    quint16 port = 0; // SRV
    QList<QByteArray> texts; // TXT
    QByteArray ipv4; // A: four bytes

    bool operator==(const Record &) const = default;
};

struct Message
{
    quint16 id = 0;
    quint16 flags = 0;
    QList<Question> questions;
    QList<Record> answers;
    QList<Record> authorities;
    QList<Record> additionals;

    bool isResponse() const { return flags & 0x8000; }
};

// The whole datagram, or nothing when it is larger than kMaxPacketBytes, claims more entries
// than kMaxEntriesPerMessage, runs short, has a name over the limits, a compression pointer
// that does not point backwards, a record whose data does not match its kind, or bytes left
// over. Nothing partial is returned: a malformed packet has no effect.
std::optional<Message> parseMessage(QByteArrayView packet);

// The message in wire form, names compressed. Rdata of PTR, SRV, TXT and A records is written
// from the decoded fields; other kinds from `rdata`.
QByteArray buildMessage(const Message &message);

Record ptrRecord(const Name &name, const Name &target, quint32 ttl);
Record srvRecord(const Name &name, const Name &host, quint16 port, quint32 ttl);
Record txtRecord(const Name &name, const QList<QByteArray> &texts, quint32 ttl);
Record aRecord(const Name &name, quint32 ipv4, quint32 ttl);

// RFC 6763 section 6.3: "key=value"; the value of the first string with that key (keys
// compare without case), or nothing.
std::optional<QByteArray> txtValue(const QList<QByteArray> &texts, QByteArrayView key);

} // namespace vantrel::mdns
