#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace vantrel::box {

// One frame on file:
//   u32 length L (whole frame)  u8 key type  key  [tagged value]  u32 CRC-32 of bytes [0, L-4)
// A frame that ends right after its key deletes that key.
constexpr qsizetype kFrameLengthSize = 4;
constexpr qsizetype kFrameChecksumSize = 4;
constexpr quint32 kMinFrameLength = kFrameLengthSize + kFrameChecksumSize;
// The key's byte count is stored in one byte.
constexpr qsizetype kMaxStringKeyBytes = 255;

enum class KeyType : quint8 {
    Integer = 0, // unsigned 32-bit key; only read, kept as its own key space
    String = 1, // one byte n, then n bytes of UTF-8
};

struct FrameKey
{
    KeyType type = KeyType::String;
    QString name; // for KeyType::String
    quint32 number = 0; // for KeyType::Integer

    static FrameKey string(const QString &name) { return {KeyType::String, name, 0}; }
    static FrameKey integer(quint32 number) { return {KeyType::Integer, {}, number}; }
};

struct DecodedFrame
{
    FrameKey key;
    bool deletion = false;
    QVariant value; // invalid for a deletion
    quint32 length = 0; // bytes on file
};

enum class FrameStatus {
    Ok,
    Invalid, // torn or checksum mismatch: the file's usable part ends in front of it
    Malformed, // intact bytes that do not form a frame we know: the file is not ours to repair
};

// Builds a whole frame for `key`; a null `value` makes a deletion frame. Returns false, with a
// reason in `error`, when the key is longer than kMaxStringKeyBytes or the value cannot be
// stored.
bool encodeFrame(const FrameKey &key, const QVariant *value, QByteArray *out, QString *error = nullptr);

// Reads the frame at the start of `data[0, available)`. On Ok, `out` holds it and
// `out->length` bytes were consumed. Never reads past `available`.
FrameStatus decodeFrame(const char *data, qsizetype available, DecodedFrame *out, QString *error = nullptr);

} // namespace vantrel::box
