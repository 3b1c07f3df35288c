#pragma once

// Streaming reader of multipart/form-data bodies (RFC 7578, framing of RFC 2046 §5.1.1).
//
// The body is fed in pieces of any size; the reader calls back, in order, onPartBegin (with
// the part's head), onPartData (zero or more pieces of the part's content), onPartEnd, and
// finally onFormEnd at the close delimiter. Content is never gathered: apart from a part head
// (at most kMaxPartHeadBytes) the reader holds back only the few bytes at the end of a piece
// that could still be the start of a delimiter, so bufferedBytes() stays below
// kMaxPartHeadBytes + 2 whatever the input.
//
// Line endings must be CRLF as RFC 7578 requires (browsers, curl and our own client all send
// them); a body written with bare LF is rejected as malformed rather than guessed at, since a
// guess could cut a CR off the end of a file's content.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace vantrel::http {

class MultipartReader
{
public:
    // RFC 2046 §5.1.1: a boundary is 1 to 70 characters.
    static constexpr qsizetype kMaxBoundaryLength = 70;
    // A part head is a handful of short header lines; 16 KiB leaves room for long file names
    // while keeping what a peer can make us buffer small.
    static constexpr qsizetype kMaxPartHeadBytes = 16 * 1024;
    // Our upload form has four parts; 64 is generous for any form a peer has reason to send.
    static constexpr int kMaxParts = 64;

    struct Part
    {
        // In the order sent; names lower-cased, values with surrounding white space removed and
        // otherwise raw (not decoded), so callers can match a value by its exact prefix.
        QList<std::pair<QByteArray, QByteArray>> headers;

        // Value of the first header with that (lower-case) name; a null QByteArray when absent.
        QByteArray header(QByteArrayView lowerName) const;
    };

    // The boundary as given in the Content-Type parameter, without the leading "--". An empty
    // one or one over kMaxBoundaryLength puts the reader into the error state at once.
    explicit MultipartReader(QByteArray boundary);

    // Callbacks run synchronously inside feed(); they must not call feed() or finish() nor
    // destroy the reader. Any of them may be left empty. The Part reference and the data views
    // are valid only during the call: a data piece points into the bytes given to feed() (or
    // into the reader's small hold-back buffer), so copy what must outlive it.
    std::function<void(const Part &)> onPartBegin;
    // Return false to stop reading: the reader then fails with the error text "stopped".
    std::function<bool(QByteArrayView)> onPartData;
    std::function<void()> onPartEnd;
    std::function<void()> onFormEnd;
    // Called once, when the reader enters the error state; no other callback follows it. A part
    // that was begun gets no onPartEnd then.
    std::function<void(const QString &)> onError;

    // Consumes the next bytes of the body. Ignored once done or failed (bytes after the close
    // delimiter are the epilogue).
    void feed(QByteArrayView bytes);
    // The body has ended: fails with "body ended before the close delimiter" unless the close
    // delimiter has been seen.
    void finish();

    bool isDone() const { return m_state == State::Done; }
    bool hasError() const { return m_state == State::Failed; }
    QString errorText() const { return m_error; }
    // Parts begun so far.
    int partCount() const { return m_partCount; }
    // Bytes of input held inside the reader right now (a part head being read, or a tail that
    // may start a delimiter).
    qsizetype bufferedBytes() const { return m_buf.size(); }

private:
    enum class State {
        Preamble, // looking for the first delimiter; bytes are dropped
        AfterBoundary, // right after "--boundary": "--", padding or CRLF follows
        CloseDash, // seen the first '-' of the close delimiter
        Padding, // transport padding (SP / HT) before the CRLF ending the delimiter line
        DelimiterCr, // seen the CR ending the delimiter line
        PartHead,
        PartData,
        Done,
        Failed,
    };

    void scanForDelimiter(QByteArrayView &in);
    bool deliver(QByteArrayView piece);
    void delimiterFound();
    void readDelimiterTail(QByteArrayView &in);
    void readPartHead(QByteArrayView &in);
    bool parseHead(QByteArrayView text);
    void fail(const QString &text);

    QByteArray m_delimiter; // CRLF "--" boundary
    QByteArray m_buf;
    qsizetype m_headScanFrom = 0;
    State m_state = State::Preamble;
    int m_partCount = 0;
    Part m_part;
    QString m_error;
};

// The "boundary" parameter of a Content-Type value such as
// `multipart/form-data; boundary="abc"` (parameter names case-insensitive, value quoted or
// not; quoted values have their backslash escapes undone). The media type itself is not
// checked. Nothing when the parameter is absent or the parameter list is malformed; an empty
// value is returned as an empty QByteArray so the reader can report it.
std::optional<QByteArray> boundaryFromContentType(QByteArrayView contentType);

// A content-disposition value (RFC 7578 §4.2, RFC 6266 syntax): `form-data; name="file";
// filename="a.txt"`. name and filename are the raw bytes (UTF-8 by RFC 7578) with quoting and
// escapes undone; the has* flags tell an absent parameter from an empty one.
struct ContentDisposition
{
    QByteArray type; // lower-cased, e.g. "form-data"
    QByteArray name;
    QByteArray filename;
    bool hasName = false;
    bool hasFilename = false;
};

// Nothing when the value is malformed (no type, an unterminated quoted string, junk after a
// parameter).
std::optional<ContentDisposition> parseContentDisposition(QByteArrayView value);

} // namespace vantrel::http
