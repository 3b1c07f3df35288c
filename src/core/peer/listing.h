#pragma once

// A peer's listing reply, read as its bytes arrive into the little we keep of it: the status
// word and, per entry, its path and whether it is a file. Neither the bytes nor anything else
// (a document, maps) is held on the way, and a path is kept in the UTF-8 it came in (half the
// size of a QString's), so the largest listing the caps admit costs some 18 MB of entries and
// never several copies of itself.

#include "core/peer/reply_limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>

namespace vantrel {

// One entry of a listing: its "data" (the path below the peer's root, as the peer wrote it) and
// its "isFile".
struct ListingEntry
{
    QByteArray data; // UTF-8, escapes resolved
    bool isFile = false;

    QString path() const { return QString::fromUtf8(data); }
};

// A listing reply: {"status": "directory", "data": [{"isFile": true, "data": "docs/a.txt"}, ...]}.
struct PeerListing
{
    // "directory", "accessDenied", "error" or whatever word the peer wrote; "" when it wrote none.
    QString status;
    // The entries of "data" in the peer's order. An element that is not an object holding a
    // boolean "isFile" and a string "data" is left out (it still counts towards the cap).
    QList<ListingEntry> entries;
};

struct ListingRead
{
    enum Outcome {
        Read, // `listing` holds it
        NotJson, // `error` says what is wrong, and where
        NotObject, // well-formed JSON, but not an object at the top
        TooManyEntries, // "data" has more than the cap's elements; reading stopped there
    };
    Outcome outcome = NotJson;
    PeerListing listing;
    QString error;
};

// Reads a listing reply as its bytes arrive, piece by piece, so that they need not be held:
// what it keeps is the entries. Strict JSON (RFC 8259: UTF-8, no trailing text, at most 512
// levels deep). Members other than "status" and "data", and fields of an entry other than
// "isFile" and "data", are checked and passed over without being kept; of a member named
// twice the last counts, as JSON decoders generally do. Not copyable.
class ListingReader
{
public:
    explicit ListingReader(qsizetype maxEntries = kMaxListingEntries);
    ~ListingReader();
    ListingReader(const ListingReader &) = delete;
    ListingReader &operator=(const ListingReader &) = delete;

    // Takes the next bytes. False once they cannot be the start of a listing any more (not
    // JSON, or past the entry cap): what follows need not be read.
    bool feed(QByteArrayView bytes);
    // The bytes have ended: the outcome (and the listing, taken from the reader).
    ListingRead finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The whole reply at once.
ListingRead readListing(QByteArrayView json, qsizetype maxEntries = kMaxListingEntries);

} // namespace vantrel
