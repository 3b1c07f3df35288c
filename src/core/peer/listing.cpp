#include "core/peer/listing.h"

#include <optional>

namespace vantrel {

namespace {

// Deeper than any listing needs; a peer nesting further is not sending a listing.
constexpr int kMaxDepth = 512;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The reader is a push parser: a lexer whose state carries over from one piece of bytes to the
// next (inside a string, an escape, a UTF-8 sequence, a number or a word), and a stack of the
// containers open. What a value means follows from where it stands: a member of the top object,
// an element of its "data" array, a field of such an element.
struct ListingReader::State
{
    enum class Lex : quint8 { Between, String, Escape, Unicode, Number, Word };
    // Where a number's grammar (RFC 8259 section 6) has got; a number may end in Zero, Int,
    // Fraction or Exponent.
    enum class Num : quint8 { Sign, Zero, Int, Point, Fraction, E, ESign, Exponent };
    enum class Expect : quint8 { KeyOrEnd, Key, Colon, Value, ValueOrEnd, CommaOrEnd };
    enum class Role : quint8 { Other, Top, DataArray, Entry };
    enum class Key : quint8 { Other, Status, Data, IsFile };

    struct Frame
    {
        bool object = false;
        Expect expect = Expect::Value;
        Role role = Role::Other;
    };

    qsizetype maxEntries = 0;
    qint64 offset = 0; // bytes taken before the current piece
    ListingRead::Outcome failed = ListingRead::Read; // Read: not failed
    QString error;

    Lex lex = Lex::Between;
    Num num = Num::Sign;
    QByteArrayView word;
    qsizetype wordAt = 0;
    int unicodeDigits = 0;
    int utf8Need = 0; // continuation bytes still due in a UTF-8 sequence
    quint8 utf8Low = 0x80, utf8High = 0xBF; // the range of the next one
    // The string being read, kept only when it means something (a key that may name "status",
    // "data" or "isFile", a status, an entry's path), escapes and all.
    bool keep = false;
    bool escaped = false;
    bool isKey = false;
    QByteArray text;

    QList<Frame> stack;
    bool topSeen = false; // the top value has begun
    bool topDone = false;
    bool topIsObject = false;
    Key topKey = Key::Other; // the member of the top object being read
    Key entryKey = Key::Other; // the field of the entry being read
    std::optional<bool> entryIsFile;
    std::optional<QByteArray> entryData;
    qsizetype count = 0; // elements of "data"
    PeerListing listing;

    bool fail(const char *what, qsizetype at)
    {
        if (failed == ListingRead::Read) {
            failed = ListingRead::NotJson;
            error = QStringLiteral("%1 at byte %2").arg(QLatin1String(what)).arg(offset + at);
        }
        return false;
    }

    static QString decode(const QByteArray &raw);
    static Key keyOf(const QByteArray &raw, bool escaped);
    bool take(QByteArrayView bytes);
    bool beginValue(char c, qsizetype at);
    void endValue();
    bool endString();
    bool structural(char c, qsizetype at);
};

QString ListingReader::State::decode(const QByteArray &raw)
{
    QString text;
    text.reserve(raw.size());
    const char *p = raw.constData();
    const char *end = p + raw.size();
    while (p < end) {
        const char *run = p;
        while (p < end && *p != '\\')
            ++p;
        if (p > run) text += QString::fromUtf8(run, p - run);
        if (p == end) break;
        switch (p[1]) {
        case 'u': {
            char16_t unit = 0;
            for (int i = 2; i < 6; ++i)
                unit = char16_t(unit * 16 + hexValue(p[i]));
            // Escapes come out as JSON decoders give them, a lone surrogate included.
            text += QChar(unit);
            p += 6;
            continue;
        }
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
            text += QLatin1Char(p[1]); // " \ /
        }
        p += 2;
    }
    return text;
}

ListingReader::State::Key ListingReader::State::keyOf(const QByteArray &raw, bool escaped)
{
    const QString decoded = escaped ? decode(raw) : QString();
    const auto is = [&](QLatin1String name) { return escaped ? decoded == name : raw == QByteArrayView(name); };
    if (is(QLatin1String("status"))) return Key::Status;
    if (is(QLatin1String("data"))) return Key::Data;
    if (is(QLatin1String("isFile"))) return Key::IsFile;
    return Key::Other;
}

// A value has ended: the container holding it expects a comma or its end.
void ListingReader::State::endValue()
{
    if (stack.isEmpty())
        topDone = true;
    else
        stack.last().expect = Expect::CommaOrEnd;
}

bool ListingReader::State::endString()
{
    lex = Lex::Between;
    if (isKey) {
        isKey = false;
        Frame &frame = stack.last();
        frame.expect = Expect::Colon;
        const Key key = keep ? keyOf(text, escaped) : Key::Other;
        if (frame.role == Role::Top) topKey = key;
        if (frame.role == Role::Entry) entryKey = key;
        text.clear();
        return true;
    }
    if (keep) {
        const Role holder = stack.isEmpty() ? Role::Other : stack.last().role;
        if (holder == Role::Top && topKey == Key::Status) listing.status = escaped ? decode(text) : QString::fromUtf8(text);
        if (holder == Role::Entry && entryKey == Key::Data) {
            // Kept as UTF-8 at its size: a path grown by appending would keep room to grow.
            entryData = escaped ? decode(text).toUtf8() : QByteArray(text.constData(), text.size());
        }
        text.clear();
    }
    endValue();
    return true;
}

bool ListingReader::State::beginValue(char c, qsizetype at)
{
    const Role holder = stack.isEmpty() ? Role::Other : stack.last().role;
    const Key key = holder == Role::Top ? topKey : holder == Role::Entry ? entryKey : Key::Other;
    if (stack.isEmpty()) {
        topSeen = true;
        topIsObject = c == '{';
    }
    // What a member of the top object or a field of an entry holds when it is not what it
    // should be: nothing (of a member named twice the last counts, as decoders generally do).
    if (holder == Role::Top && key == Key::Status && c != '"') listing.status.clear();
    if (holder == Role::Top && key == Key::Data) {
        listing.entries.clear();
        count = 0;
    }
    if (holder == Role::Entry && key == Key::IsFile) entryIsFile.reset();
    if (holder == Role::Entry && key == Key::Data) entryData.reset();
    if (holder == Role::DataArray && ++count > maxEntries) {
        failed = ListingRead::TooManyEntries;
        error = QStringLiteral("more than %1 entries").arg(maxEntries);
        return false;
    }

    switch (c) {
    case '{':
    case '[': {
        if (stack.size() >= kMaxDepth) return fail("values nested too deep", at);
        Frame frame;
        frame.object = c == '{';
        frame.expect = frame.object ? Expect::KeyOrEnd : Expect::ValueOrEnd;
        if (stack.isEmpty() && frame.object)
            frame.role = Role::Top;
        else if (holder == Role::Top && key == Key::Data && !frame.object)
            frame.role = Role::DataArray;
        else if (holder == Role::DataArray && frame.object) {
            frame.role = Role::Entry;
            entryIsFile.reset();
            entryData.reset();
            entryKey = Key::Other;
        }
        stack.append(frame);
        return true;
    }
    case '"':
        lex = Lex::String;
        keep = (holder == Role::Top && key == Key::Status) || (holder == Role::Entry && key == Key::Data);
        escaped = false;
        return true;
    case 't':
    case 'f':
    case 'n':
        lex = Lex::Word;
        word = c == 't' ? QByteArrayView("true") : c == 'f' ? QByteArrayView("false") : QByteArrayView("null");
        wordAt = 1;
        return true;
    default:
        if (c != '-' && !isDigit(c)) return fail("an unknown value", at);
        lex = Lex::Number;
        num = c == '-' ? Num::Sign : c == '0' ? Num::Zero : Num::Int;
        return true;
    }
}

// A byte between tokens: blank, a bracket, a comma, a colon, or the start of a value or key.
bool ListingReader::State::structural(char c, qsizetype at)
{
    if (isSpace(c)) return true;
    if (stack.isEmpty()) {
        if (topDone) return fail("text after the end", at);
        return beginValue(c, at);
    }
    Frame &frame = stack.last();
    switch (frame.expect) {
    case Expect::KeyOrEnd:
    case Expect::Key:
        if (c == '}' && frame.expect == Expect::KeyOrEnd) break;
        if (c != '"') return fail("a missing key", at);
        lex = Lex::String;
        isKey = true;
        escaped = false;
        keep = frame.role == Role::Top || frame.role == Role::Entry;
        return true;
    case Expect::Colon:
        if (c != ':') return fail("a missing colon", at);
        frame.expect = Expect::Value;
        return true;
    case Expect::ValueOrEnd:
        if (c == ']') break;
        [[fallthrough]];
    case Expect::Value:
        return beginValue(c, at);
    case Expect::CommaOrEnd:
        if (c == ',') {
            frame.expect = frame.object ? Expect::Key : Expect::Value;
            return true;
        }
        if (c != (frame.object ? '}' : ']')) return fail("a missing comma", at);
        break;
    }
    // The container closes.
    if (c != (frame.object ? '}' : ']')) return fail("a mismatched bracket", at);
    const Frame closed = stack.takeLast();
    if (closed.role == Role::Entry && entryIsFile && entryData)
        listing.entries.append({std::move(*entryData), *entryIsFile});
    endValue();
    return true;
}

bool ListingReader::State::take(QByteArrayView bytes)
{
    const char *const base = bytes.data();
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = base[i];
        switch (lex) {
        case Lex::Between:
            if (!structural(c, i)) return false;
            break;
        case Lex::String: {
            // The plain run up to the next quote, escape, control or non-ASCII byte, at once.
            qsizetype j = i;
            if (utf8Need == 0) {
                while (j < n && base[j] != '"' && base[j] != '\\' && quint8(base[j]) >= 0x20 && quint8(base[j]) < 0x80)
                    ++j;
                if (keep && j > i) text.append(base + i, j - i);
                if (j == n) return true;
                i = j;
            }
            const quint8 b = quint8(base[i]);
            if (utf8Need > 0) {
                if (b < utf8Low || b > utf8High) return fail("invalid UTF-8", i);
                --utf8Need;
                utf8Low = 0x80;
                utf8High = 0xBF;
            } else if (b == '"') {
                if (!endString()) return false;
                break;
            } else if (b == '\\') {
                lex = Lex::Escape;
                escaped = true;
            } else if (b < 0x20) {
                return fail("a control character in a string", i);
            } else if (b >= 0xC2 && b <= 0xDF) {
                utf8Need = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                utf8Need = 2;
                if (b == 0xE0) utf8Low = 0xA0; // no overlong form
                if (b == 0xED) utf8High = 0x9F; // no surrogate
            } else if (b >= 0xF0 && b <= 0xF4) {
                utf8Need = 3;
                if (b == 0xF0) utf8Low = 0x90;
                if (b == 0xF4) utf8High = 0x8F; // nothing past U+10FFFF
            } else {
                return fail("invalid UTF-8", i);
            }
            if (keep) text.append(char(b));
            break;
        }
        case Lex::Escape:
            if (c == 'u') {
                lex = Lex::Unicode;
                unicodeDigits = 0;
            } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
                lex = Lex::String;
            } else {
                return fail("a bad escape", i);
            }
            if (keep) text.append(c); // after the backslash, kept with the string
            break;
        case Lex::Unicode:
            if (hexValue(c) < 0) return fail("a bad \\u escape", i);
            if (keep) text.append(c);
            if (++unicodeDigits == 4) lex = Lex::String;
            break;
        case Lex::Word:
            if (c != word[wordAt]) return fail("an unknown value", i);
            if (++wordAt == word.size()) {
                lex = Lex::Between;
                if (!stack.isEmpty() && stack.last().role == Role::Entry && entryKey == Key::IsFile && word != "null")
                    entryIsFile = word == "true";
                endValue();
            }
            break;
        case Lex::Number: {
            const bool digit = isDigit(c);
            switch (num) {
            case Num::Sign:
                if (!digit) return fail("a bad number", i);
                num = c == '0' ? Num::Zero : Num::Int;
                continue;
            case Num::Point:
                if (!digit) return fail("a bad number", i);
                num = Num::Fraction;
                continue;
            case Num::E:
                if (c == '+' || c == '-') {
                    num = Num::ESign;
                    continue;
                }
                [[fallthrough]];
            case Num::ESign:
                if (!digit) return fail("a bad number", i);
                num = Num::Exponent;
                continue;
            case Num::Int:
            case Num::Fraction:
            case Num::Exponent:
                if (digit) continue;
                [[fallthrough]];
            case Num::Zero:
                if (c == '.' && (num == Num::Zero || num == Num::Int)) {
                    num = Num::Point;
                    continue;
                }
                if ((c == 'e' || c == 'E') && num != Num::Exponent) {
                    num = Num::E;
                    continue;
                }
                if (digit) return fail("a bad number", i); // a leading zero
                break;
            }
            // The byte after the number is a byte between tokens.
            lex = Lex::Between;
            endValue();
            if (!structural(c, i)) return false;
            break;
        }
        }
    }
    return true;
}

ListingReader::ListingReader(qsizetype maxEntries)
    : m_state(std::make_unique<State>())
{
    m_state->maxEntries = maxEntries;
}

ListingReader::~ListingReader() = default;

bool ListingReader::feed(QByteArrayView bytes)
{
    State &s = *m_state;
    if (s.failed != ListingRead::Read) return false;
    const bool ok = s.take(bytes);
    s.offset += bytes.size();
    return ok;
}

ListingRead ListingReader::finish()
{
    State &s = *m_state;
    ListingRead result;
    if (s.failed == ListingRead::Read && s.lex == State::Lex::Number) {
        using Num = State::Num;
        if (s.num == Num::Zero || s.num == Num::Int || s.num == Num::Fraction || s.num == Num::Exponent) {
            s.lex = State::Lex::Between;
            s.endValue();
        }
    }
    if (s.failed == ListingRead::Read && !s.topSeen) s.fail("a missing value", 0);
    if (s.failed == ListingRead::Read && (!s.topDone || s.lex != State::Lex::Between))
        s.fail("an unterminated value", 0);
    if (s.failed != ListingRead::Read) {
        result.outcome = s.failed;
        result.error = s.error;
        return result;
    }
    result.outcome = s.topIsObject ? ListingRead::Read : ListingRead::NotObject;
    if (s.topIsObject) result.listing = std::move(s.listing);
    return result;
}

ListingRead readListing(QByteArrayView json, qsizetype maxEntries)
{
    ListingReader reader(maxEntries);
    reader.feed(json);
    return reader.finish();
}

} // namespace vantrel
