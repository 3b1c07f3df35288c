#include "utils/host/listing.h"

#include <optional>

namespace vantrel {

namespace {

// Deeper than any listing needs, shallow enough that skipping a nested value by recursion never
// strains the stack.
constexpr int kMaxDepth = 512;

class Reader
{
public:
    Reader(QByteArrayView json, qsizetype maxEntries)
        : m_begin(json.data())
        , m_p(json.data())
        , m_end(json.data() + json.size())
        , m_maxEntries(maxEntries)
    {
    }

    ListingRead read()
    {
        ListingRead result;
        skipSpace();
        if (m_p < m_end && *m_p == '{') {
            if (readTop(result.listing)) {
                skipSpace();
                if (m_p == m_end) {
                    result.outcome = ListingRead::Read;
                    return result;
                }
                fail("text after the end");
            }
        } else if (skipValue(0)) {
            skipSpace();
            if (m_p == m_end) {
                result.outcome = ListingRead::NotObject;
                return result;
            }
            fail("text after the end");
        }
        result.outcome = m_tooMany ? ListingRead::TooManyEntries : ListingRead::NotJson;
        result.listing = {};
        result.error = m_error;
        return result;
    }

private:
    // A string as it stands in the text: its bytes between the quotes, and whether any of them
    // is an escape, which only a decode resolves.
    struct RawString
    {
        QByteArrayView bytes;
        bool escaped = false;
    };

    bool fail(const char *what)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1 at byte %2").arg(QLatin1String(what)).arg(qint64(m_p - m_begin));
        return false;
    }

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool expect(char c, const char *what)
    {
        skipSpace();
        if (m_p == m_end || *m_p != c) return fail(what);
        ++m_p;
        return true;
    }

    // A whole UTF-8 sequence starting at m_p (its first byte at 0x80 or above): no overlong form,
    // no surrogate, nothing past U+10FFFF.
    bool skipUtf8()
    {
        const auto byte = [this](qsizetype i) { return quint8(m_p[i]); };
        const quint8 lead = byte(0);
        qsizetype length = 0;
        quint8 low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return fail("invalid UTF-8");
        }
        if (m_end - m_p < length || byte(1) < low || byte(1) > high) return fail("invalid UTF-8");
        for (qsizetype i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) return fail("invalid UTF-8");
        }
        m_p += length;
        return true;
    }

    // The string at m_p (its opening quote), checked and passed over.
    bool rawString(RawString *out)
    {
        ++m_p; // the quote
        const char *start = m_p;
        bool escaped = false;
        while (m_p < m_end) {
            const quint8 c = quint8(*m_p);
            if (c == '"') {
                out->bytes = QByteArrayView(start, m_p - start);
                out->escaped = escaped;
                ++m_p;
                return true;
            }
            if (c < 0x20) return fail("a control character in a string");
            if (c == '\\') {
                escaped = true;
                if (m_end - m_p < 2) break;
                const char e = m_p[1];
                if (e == 'u') {
                    if (m_end - m_p < 6) break;
                    for (int i = 2; i < 6; ++i) {
                        if (!isxdigit(quint8(m_p[i]))) return fail("a bad \\u escape");
                    }
                    m_p += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r'
                    || e == 't') {
                    m_p += 2;
                } else {
                    return fail("a bad escape");
                }
            } else if (c >= 0x80) {
                if (!skipUtf8()) return false;
            } else {
                ++m_p;
            }
        }
        return fail("an unterminated string");
    }

    // The text of a string already checked by rawString. Escapes come out as JSON decoders
    // give them, a lone surrogate included.
    static QString decoded(const RawString &raw)
    {
        if (!raw.escaped) return QString::fromUtf8(raw.bytes);
        QString text;
        text.reserve(raw.bytes.size());
        const char *p = raw.bytes.data();
        const char *end = p + raw.bytes.size();
        while (p < end) {
            const char *run = p;
            while (p < end && *p != '\\')
                ++p;
            if (p > run) text += QString::fromUtf8(run, p - run);
            if (p == end) break;
            const char e = p[1];
            switch (e) {
            case 'u':
                text += QChar(char16_t(QByteArrayView(p + 2, 4).toUShort(nullptr, 16)));
                p += 6;
                continue;
            case 'b':
                text += QLatin1Char('\b');
                break;
            case 'f':
                text += QLatin1Char('\f');
                break;
            case 'n':
                text += QLatin1Char('\n');
                break;
            case 'r':
                text += QLatin1Char('\r');
                break;
            case 't':
                text += QLatin1Char('\t');
                break;
            default:
                text += QLatin1Char(e); // " \ /
            }
            p += 2;
        }
        return text;
    }

    static bool sameKey(const RawString &key, QByteArrayView name)
    {
        return key.escaped ? decoded(key) == QLatin1String(name) : key.bytes == name;
    }

    bool literal(QByteArrayView word)
    {
        if (m_end - m_p < word.size() || QByteArrayView(m_p, word.size()) != word) return fail("an unknown value");
        m_p += word.size();
        return true;
    }

    bool number()
    {
        const auto digits = [this] {
            const char *start = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            return m_p > start;
        };
        if (m_p < m_end && *m_p == '-') ++m_p;
        if (m_p < m_end && *m_p == '0')
            ++m_p;
        else if (!digits())
            return fail("a bad number");
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (!digits()) return fail("a bad number");
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            if (!digits()) return fail("a bad number");
        }
        return true;
    }

    // `onItem` reads each element of the array at m_p (its opening bracket), or each member of
    // the object there with its key; false stops the read.
    template <typename Item> bool elements(char close, Item onItem)
    {
        ++m_p;
        skipSpace();
        if (m_p < m_end && *m_p == close) {
            ++m_p;
            return true;
        }
        for (;;) {
            if (!onItem()) return false;
            skipSpace();
            if (m_p == m_end) return fail("an unterminated array or object");
            if (*m_p == close) {
                ++m_p;
                return true;
            }
            if (*m_p != ',') return fail("a missing comma");
            ++m_p;
        }
    }

    // A member's key and colon; the value follows.
    bool key(RawString *out)
    {
        skipSpace();
        if (m_p == m_end || *m_p != '"') return fail("a missing key");
        return rawString(out) && expect(':', "a missing colon");
    }

    bool skipValue(int depth)
    {
        skipSpace();
        if (m_p == m_end) return fail("a missing value");
        if (depth > kMaxDepth) return fail("values nested too deep");
        RawString ignored;
        switch (*m_p) {
        case '"':
            return rawString(&ignored);
        case '{':
            return elements('}', [&] { return key(&ignored) && skipValue(depth + 1); });
        case '[':
            return elements(']', [&] { return skipValue(depth + 1); });
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool readTop(PeerListing &listing)
    {
        return elements('}', [&] {
            RawString name;
            if (!key(&name)) return false;
            skipSpace();
            if (sameKey(name, "status")) {
                RawString status;
                if (m_p < m_end && *m_p == '"') {
                    if (!rawString(&status)) return false;
                    listing.status = decoded(status);
                    return true;
                }
                listing.status.clear();
                return skipValue(1);
            }
            if (sameKey(name, "data")) {
                listing.entries.clear();
                m_count = 0;
                if (m_p < m_end && *m_p == '[') return elements(']', [&] { return readEntry(listing.entries); });
                return skipValue(1);
            }
            return skipValue(1);
        });
    }

    bool readEntry(QList<ListingEntry> &entries)
    {
        if (++m_count > m_maxEntries) {
            m_tooMany = true;
            return fail("too many entries");
        }
        skipSpace();
        if (m_p == m_end || *m_p != '{') return skipValue(2);
        std::optional<bool> isFile;
        std::optional<RawString> data;
        const bool read = elements('}', [&] {
            RawString name;
            if (!key(&name)) return false;
            skipSpace();
            if (sameKey(name, "isFile")) {
                isFile.reset();
                if (m_p < m_end && *m_p == 't' && literal("true")) {
                    isFile = true;
                    return true;
                }
                if (m_p < m_end && *m_p == 'f' && literal("false")) {
                    isFile = false;
                    return true;
                }
                return m_error.isEmpty() && skipValue(3);
            }
            if (sameKey(name, "data")) {
                data.reset();
                if (m_p < m_end && *m_p == '"') {
                    RawString text;
                    if (!rawString(&text)) return false;
                    data = text;
                    return true;
                }
                return skipValue(3);
            }
            return skipValue(3);
        });
        if (read && isFile && data) entries.append({decoded(*data), *isFile});
        return read;
    }

    const char *m_begin;
    const char *m_p;
    const char *m_end;
    const qsizetype m_maxEntries;
    qsizetype m_count = 0;
    bool m_tooMany = false;
    QString m_error;
};

} // namespace

ListingRead readListing(QByteArrayView json, qsizetype maxEntries)
{
    return Reader(json, maxEntries).read();
}

} // namespace vantrel
