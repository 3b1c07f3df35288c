#include "box/value_codec.h"

#include "box/box.h"

#include <QList>
#include <QStringList>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel::box {

namespace {

void setError(QString *error, const QString &text)
{
    if (error) *error = text;
}

void putTag(QByteArray *out, ValueTag tag)
{
    out->append(char(tag));
}

void putU32(QByteArray *out, quint32 v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    out->append(bytes, 4);
}

void putDouble(QByteArray *out, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    char bytes[8];
    qToLittleEndian(bits, bytes);
    out->append(bytes, 8);
}

bool putCount(QByteArray *out, qsizetype count, QString *error)
{
    if (count < 0 || quint64(count) > std::numeric_limits<quint32>::max()) {
        setError(error, QStringLiteral("a value holds more than 2^32 - 1 elements"));
        return false;
    }
    putU32(out, quint32(count));
    return true;
}

bool putUtf8(QByteArray *out, const QString &text, QString *error)
{
    const QByteArray utf8 = text.toUtf8();
    if (!putCount(out, utf8.size(), error)) return false;
    out->append(utf8);
    return true;
}

template <typename Number> void putNumbers(QByteArray *out, const QList<Number> &list)
{
    for (Number n : list)
        putDouble(out, double(n));
}

bool encodeAt(const QVariant &value, int depth, QByteArray *out, QString *error);

bool encodeMapEntries(const OrderedMap &map, int depth, QByteArray *out, QString *error)
{
    if (!putCount(out, map.entries.size(), error)) return false;
    for (const auto &[key, entryValue] : map.entries) {
        if (!encodeAt(key, depth + 1, out, error) || !encodeAt(entryValue, depth + 1, out, error)) return false;
    }
    return true;
}

bool encodeAt(const QVariant &value, int depth, QByteArray *out, QString *error)
{
    if (depth > kMaxValueNesting) {
        setError(error, QStringLiteral("a value is nested deeper than %1 levels").arg(kMaxValueNesting));
        return false;
    }
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QList<qint64>>() || type == QMetaType::fromType<QList<int>>()) {
        putTag(out, ValueTag::IntegerList);
        if (type == QMetaType::fromType<QList<int>>()) {
            const auto &list = *static_cast<const QList<int> *>(value.constData());
            if (!putCount(out, list.size(), error)) return false;
            putNumbers(out, list);
        } else {
            const auto &list = *static_cast<const QList<qint64> *>(value.constData());
            if (!putCount(out, list.size(), error)) return false;
            putNumbers(out, list);
        }
        return true;
    }
    if (type == QMetaType::fromType<QList<double>>()) {
        const auto &list = *static_cast<const QList<double> *>(value.constData());
        putTag(out, ValueTag::RealList);
        if (!putCount(out, list.size(), error)) return false;
        putNumbers(out, list);
        return true;
    }
    if (type == QMetaType::fromType<QList<bool>>()) {
        const auto &list = *static_cast<const QList<bool> *>(value.constData());
        putTag(out, ValueTag::BooleanList);
        if (!putCount(out, list.size(), error)) return false;
        for (bool b : list)
            out->append(char(b ? 1 : 0));
        return true;
    }
    if (type == QMetaType::fromType<OrderedMap>()) {
        putTag(out, ValueTag::Map);
        return encodeMapEntries(*static_cast<const OrderedMap *>(value.constData()), depth, out, error);
    }

    switch (type.id()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        putTag(out, ValueTag::Nothing);
        return true;
    case QMetaType::Bool:
        putTag(out, ValueTag::Boolean);
        out->append(char(value.toBool() ? 1 : 0));
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        putTag(out, ValueTag::Integer);
        putDouble(out, double(value.toLongLong()));
        return true;
    case QMetaType::ULongLong:
        putTag(out, ValueTag::Integer);
        putDouble(out, double(value.toULongLong()));
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        putTag(out, ValueTag::Real);
        putDouble(out, value.toDouble());
        return true;
    case QMetaType::QString:
        putTag(out, ValueTag::String);
        return putUtf8(out, *static_cast<const QString *>(value.constData()), error);
    case QMetaType::QByteArray: {
        const auto &bytes = *static_cast<const QByteArray *>(value.constData());
        putTag(out, ValueTag::Bytes);
        if (!putCount(out, bytes.size(), error)) return false;
        out->append(bytes);
        return true;
    }
    case QMetaType::QStringList: {
        const auto &list = *static_cast<const QStringList *>(value.constData());
        putTag(out, ValueTag::StringList);
        if (!putCount(out, list.size(), error)) return false;
        for (const QString &s : list) {
            if (!putUtf8(out, s, error)) return false;
        }
        return true;
    }
    case QMetaType::QVariantList: {
        const auto &list = *static_cast<const QVariantList *>(value.constData());
        putTag(out, ValueTag::List);
        if (!putCount(out, list.size(), error)) return false;
        for (const QVariant &element : list) {
            if (!encodeAt(element, depth + 1, out, error)) return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const auto &map = *static_cast<const QVariantMap *>(value.constData());
        putTag(out, ValueTag::Map);
        if (!putCount(out, map.size(), error)) return false;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            putTag(out, ValueTag::String);
            if (!putUtf8(out, it.key(), error) || !encodeAt(it.value(), depth + 1, out, error)) return false;
        }
        return true;
    }
    default:
        setError(error, QStringLiteral("a box cannot store a value of type %1").arg(QLatin1String(type.name())));
        return false;
    }
}

// Bounds-checked cursor over one frame's value bytes.
struct Reader
{
    const char *data;
    qsizetype size;
    qsizetype pos;

    bool has(qint64 n) const { return n >= 0 && qint64(size - pos) >= n; }

    bool u8(quint8 *v)
    {
        if (!has(1)) return false;
        *v = quint8(data[pos++]);
        return true;
    }
    bool u32(quint32 *v)
    {
        if (!has(4)) return false;
        *v = qFromLittleEndian<quint32>(data + pos);
        pos += 4;
        return true;
    }
    bool f64(double *v)
    {
        if (!has(8)) return false;
        const quint64 bits = qFromLittleEndian<quint64>(data + pos);
        std::memcpy(v, &bits, sizeof bits);
        pos += 8;
        return true;
    }
    // A count, checked against the bytes left given that each element takes at least
    // `minElementBytes`: a damaged count must never size an allocation.
    bool count(quint32 *n, qint64 minElementBytes) { return u32(n) && has(qint64(*n) * minElementBytes); }
    bool utf8(QString *out)
    {
        quint32 n;
        if (!count(&n, 1)) return false;
        *out = QString::fromUtf8(data + pos, n);
        pos += n;
        return true;
    }
};

// The integer kind travels as a double; NaN and out-of-range doubles have no defined
// conversion, so they saturate instead.
qint64 truncateToInteger(double d)
{
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(d)) return 0;
    if (d >= kTwoTo63) return std::numeric_limits<qint64>::max();
    if (d < -kTwoTo63) return std::numeric_limits<qint64>::min();
    return qint64(d);
}

bool decodeAt(Reader &r, int depth, QVariant *out, QString *error)
{
    const auto truncated = [error] {
        setError(error, QStringLiteral("a value runs past the end of its frame"));
        return false;
    };
    if (depth > kMaxValueNesting) {
        setError(error, QStringLiteral("a value is nested deeper than %1 levels").arg(kMaxValueNesting));
        return false;
    }
    quint8 tag;
    if (!r.u8(&tag)) return truncated();

    switch (ValueTag(tag)) {
    case ValueTag::Nothing:
        *out = QVariant();
        return true;
    case ValueTag::Integer: {
        double d;
        if (!r.f64(&d)) return truncated();
        *out = QVariant::fromValue<qint64>(truncateToInteger(d));
        return true;
    }
    case ValueTag::Real: {
        double d;
        if (!r.f64(&d)) return truncated();
        *out = QVariant(d);
        return true;
    }
    case ValueTag::Boolean: {
        quint8 b;
        if (!r.u8(&b)) return truncated();
        *out = QVariant(b != 0);
        return true;
    }
    case ValueTag::String: {
        QString s;
        if (!r.utf8(&s)) return truncated();
        *out = QVariant(s);
        return true;
    }
    case ValueTag::Bytes: {
        quint32 n;
        if (!r.count(&n, 1)) return truncated();
        *out = QVariant(QByteArray(r.data + r.pos, n));
        r.pos += n;
        return true;
    }
    case ValueTag::IntegerList: {
        quint32 n;
        if (!r.count(&n, 8)) return truncated();
        QList<qint64> list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            double d;
            r.f64(&d);
            list.append(truncateToInteger(d));
        }
        *out = QVariant::fromValue(list);
        return true;
    }
    case ValueTag::RealList: {
        quint32 n;
        if (!r.count(&n, 8)) return truncated();
        QList<double> list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            double d;
            r.f64(&d);
            list.append(d);
        }
        *out = QVariant::fromValue(list);
        return true;
    }
    case ValueTag::BooleanList: {
        quint32 n;
        if (!r.count(&n, 1)) return truncated();
        QList<bool> list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i)
            list.append(r.data[r.pos + i] != 0);
        r.pos += n;
        *out = QVariant::fromValue(list);
        return true;
    }
    case ValueTag::StringList: {
        quint32 n;
        if (!r.count(&n, 4)) return truncated();
        QStringList list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            QString s;
            if (!r.utf8(&s)) return truncated();
            list.append(s);
        }
        *out = QVariant(list);
        return true;
    }
    case ValueTag::List: {
        quint32 n;
        if (!r.count(&n, 1)) return truncated();
        QVariantList list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            QVariant element;
            if (!decodeAt(r, depth + 1, &element, error)) return false;
            list.append(element);
        }
        *out = QVariant(list);
        return true;
    }
    case ValueTag::Map: {
        quint32 n;
        if (!r.count(&n, 2)) return truncated();
        OrderedMap map;
        map.entries.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            QVariant key, value;
            if (!decodeAt(r, depth + 1, &key, error) || !decodeAt(r, depth + 1, &value, error)) return false;
            // Kept as stored: the entries are ours to read, and a writer never repeats a key.
            map.entries.append({key, value});
        }
        *out = QVariant::fromValue(map);
        return true;
    }
    }
    setError(error, QStringLiteral("unknown value tag %1").arg(tag));
    return false;
}

} // namespace

bool encodeValue(const QVariant &value, QByteArray *out, QString *error)
{
    return encodeAt(value, 0, out, error);
}

bool decodeValue(const char *data, qsizetype size, qsizetype *pos, QVariant *out, QString *error)
{
    Reader r {data, size, *pos};
    if (!decodeAt(r, 0, out, error)) return false;
    *pos = r.pos;
    return true;
}

QVariant OrderedMap::value(const QVariant &key) const
{
    for (const auto &[k, v] : entries) {
        if (k == key) return v;
    }
    return {};
}

void OrderedMap::insert(const QVariant &key, const QVariant &value)
{
    for (auto &entry : entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries.append({key, value});
}

} // namespace vantrel::box
