// Input: one byte choosing the piece size (1 to 256 bytes), then a multipart body read with
// the boundary kBoundary. The body is read twice, whole and in pieces, and both readings must
// report the same events; the reader's buffer must stay within its cap throughout.

#include "http/multipart.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

using vantrel::http::MultipartReader;

namespace {

const QByteArray kBoundary = "fuzzb0undary";

// Events as a list, adjacent data pieces merged, so that readings split differently compare equal.
QList<QByteArray> read(QByteArrayView body, qsizetype pieceSize)
{
    MultipartReader reader(kBoundary);
    QList<QByteArray> events;
    bool inData = false;
    bool ended = false;
    const auto event = [&](QByteArray text) {
        if (ended) std::abort();
        inData = false;
        events << std::move(text);
    };
    reader.onPartBegin = [&](const MultipartReader::Part &part) {
        QByteArray text = "begin";
        for (const auto &[name, value] : part.headers) {
            text += "\n" + name + ":" + value;
            if (name == "content-disposition") vantrel::http::parseContentDisposition(value);
        }
        event(text);
    };
    reader.onPartData = [&](QByteArrayView piece) {
        if (ended || piece.isEmpty()) std::abort();
        if (!inData) events << "data:";
        inData = true;
        events.back().append(piece);
        return true;
    };
    reader.onPartEnd = [&] { event("end"); };
    reader.onFormEnd = [&] {
        event("form end");
        ended = true;
    };
    reader.onError = [&](const QString &text) {
        event("error: " + text.toUtf8());
        ended = true;
    };
    for (qsizetype at = 0; at < body.size(); at += pieceSize) {
        reader.feed(body.sliced(at, std::min(pieceSize, body.size() - at)));
        if (reader.bufferedBytes() > 2 + MultipartReader::kMaxPartHeadBytes) std::abort();
    }
    reader.finish();
    if (reader.isDone() == reader.hasError()) std::abort();
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const qsizetype pieceSize = qsizetype(data[0]) + 1;
    const QByteArrayView body(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);

    if (read(body, std::max<qsizetype>(1, body.size())) != read(body, pieceSize)) std::abort();

    // Any bytes survive quoting in a Content-Type parameter.
    QByteArray quoted;
    for (char c : body) {
        if (c == '"' || c == '\\') quoted.append('\\');
        quoted.append(c);
    }
    const std::optional<QByteArray> boundary
        = vantrel::http::boundaryFromContentType("multipart/form-data; boundary=\"" + quoted + "\"");
    if (!boundary || *boundary != body) std::abort();
    vantrel::http::boundaryFromContentType(body);
    return 0;
}
