#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace vantrel::box {

// The kind byte in front of every stored value. Payload integers are little-endian; counts
// and byte counts are unsigned 32-bit.
enum class ValueTag : quint8 {
    Nothing = 0, // no payload
    Integer = 1, // 8-byte double; read back truncated to qint64
    Real = 2, // 8-byte double
    Boolean = 3, // 1 byte, non-zero reads as true
    String = 4, // byte count + UTF-8
    Bytes = 5, // count + bytes
    IntegerList = 6, // count + doubles
    RealList = 7, // count + doubles
    BooleanList = 8, // count + bytes
    StringList = 9, // count + (byte count + UTF-8) each
    List = 10, // count + tagged values
    Map = 11, // count + (tagged key, tagged value) each, in the map's iteration order
};

// Lists and maps nest at most this deep. A frame's checksum proves only that its bytes are
// intact, not that they make sense: without a cap, a run of list tags would recurse once per
// byte and exhaust the stack while opening.
constexpr int kMaxValueNesting = 64;

// Appends `value` to `out` as a tagged value. Returns false, with a reason in `error`, for a
// type a box cannot hold; `out` may then hold a partial value and is to be discarded.
bool encodeValue(const QVariant &value, QByteArray *out, QString *error = nullptr);

// Reads one tagged value starting at `*pos` in `data[0, size)` and advances `*pos` past it.
// Never reads outside that range: a count running past it, an unknown tag or too deep a
// nesting returns false with a reason in `error`.
bool decodeValue(const char *data, qsizetype size, qsizetype *pos, QVariant *out, QString *error = nullptr);

} // namespace vantrel::box
