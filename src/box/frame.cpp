#include "box/frame.h"

#include "box/value_codec.h"

#include <QtEndian>

#include <limits>
#include <zlib.h>

namespace vantrel::box {

namespace {

void setError(QString *error, const QString &text)
{
    if (error) *error = text;
}

// CRC-32 as zlib computes it (reflected 0xEDB88320, start 0xFFFFFFFF, result inverted), so
// files stay readable by any build that links a standard zlib.
quint32 checksum(const char *data, qsizetype size)
{
    return quint32(crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data), z_size_t(size)));
}

} // namespace

bool encodeFrame(const FrameKey &key, const QVariant *value, QByteArray *out, QString *error)
{
    QByteArray frame(kFrameLengthSize, '\0');
    frame.append(char(key.type));
    if (key.type == KeyType::String) {
        const QByteArray utf8 = key.name.toUtf8();
        if (utf8.size() > kMaxStringKeyBytes) {
            setError(error, QStringLiteral("key is longer than %1 bytes").arg(kMaxStringKeyBytes));
            return false;
        }
        frame.append(char(utf8.size()));
        frame.append(utf8);
    } else {
        char bytes[4];
        qToLittleEndian(key.number, bytes);
        frame.append(bytes, 4);
    }
    if (value && !encodeValue(*value, &frame, error)) return false;

    const qsizetype length = frame.size() + kFrameChecksumSize;
    if (quint64(length) > std::numeric_limits<quint32>::max()) {
        setError(error, QStringLiteral("value is too large for one frame"));
        return false;
    }
    qToLittleEndian(quint32(length), frame.data());
    char crc[4];
    qToLittleEndian(checksum(frame.constData(), frame.size()), crc);
    frame.append(crc, 4);
    *out = frame;
    return true;
}

FrameStatus decodeFrame(const char *data, qsizetype available, DecodedFrame *out, QString *error)
{
    if (available < kFrameLengthSize) return FrameStatus::Invalid;
    const quint32 length = qFromLittleEndian<quint32>(data);
    if (length < kMinFrameLength || qint64(length) > qint64(available)) return FrameStatus::Invalid;
    const qsizetype bodyEnd = length - kFrameChecksumSize;
    if (qFromLittleEndian<quint32>(data + bodyEnd) != checksum(data, bodyEnd)) return FrameStatus::Invalid;

    const auto malformed = [error](const QString &why) {
        setError(error, why);
        return FrameStatus::Malformed;
    };
    qsizetype pos = kFrameLengthSize;
    if (pos == bodyEnd) return malformed(QStringLiteral("frame has no key"));
    DecodedFrame frame;
    frame.length = length;
    const quint8 keyType = quint8(data[pos++]);
    if (keyType == quint8(KeyType::String)) {
        if (pos == bodyEnd) return malformed(QStringLiteral("frame has no key"));
        const qsizetype n = quint8(data[pos++]);
        if (bodyEnd - pos < n) return malformed(QStringLiteral("key runs past the end of its frame"));
        frame.key = FrameKey::string(QString::fromUtf8(data + pos, n));
        pos += n;
    } else if (keyType == quint8(KeyType::Integer)) {
        if (bodyEnd - pos < 4) return malformed(QStringLiteral("key runs past the end of its frame"));
        frame.key = FrameKey::integer(qFromLittleEndian<quint32>(data + pos));
        pos += 4;
    } else {
        return malformed(QStringLiteral("unknown key type %1").arg(keyType));
    }

    if (pos == bodyEnd) {
        frame.deletion = true;
    } else {
        QString why;
        if (!decodeValue(data, bodyEnd, &pos, &frame.value, &why)) return malformed(why);
        if (pos != bodyEnd) return malformed(QStringLiteral("frame holds %1 bytes after its value").arg(bodyEnd - pos));
    }
    *out = frame;
    return FrameStatus::Ok;
}

} // namespace vantrel::box
