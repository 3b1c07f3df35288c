// Feeds bytes through the connection's request reader, in pieces cut where the input's first bytes
// say, the way a socket hands them over: unconsumed bytes are offered again with newer ones. Body
// sinks alternate between taking everything, discarding and stopping early.
//
// With the high bit of the first byte set, the rest of the input is not sent raw but framed as a
// chunked request: its first part becomes chunks (sizes and extensions taken from the input), its
// second part the trailer, repeated up to some 500 KiB so that over-long trailer fields and lines
// are reached, followed by a second request on the same connection.

#include "http/request_reader.h"

#include <cstddef>
#include <cstdint>

using vantrel::http::RequestReader;

namespace {

QByteArray chunkedRequest(const std::uint8_t *data, std::size_t size, unsigned seed)
{
    QByteArray out = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t split = size == 0 ? 0 : (seed * 131u) % (size + 1);
    std::size_t at = 0;
    while (at < split) {
        const std::size_t length = std::min<std::size_t>(split - at, 1 + data[at] % 61);
        out += QByteArray::number(qulonglong(length), 16);
        if (data[at] & 1) out += ";e=" + QByteArray::number(data[at]);
        out += "\r\n";
        out.append(reinterpret_cast<const char *>(data + at), qsizetype(length));
        out += "\r\n";
        at += length;
    }
    out += "0\r\n";
    const QByteArray trailer(reinterpret_cast<const char *>(data + split), qsizetype(size - split));
    if (!trailer.isEmpty()) {
        const int repeats = 1 + int(seed & 0x7f) * (1 + int(seed & 0x7f)) * 32 / qMax<qsizetype>(1, trailer.size());
        out += trailer.repeated(qMin(repeats, int(512 * 1024 / trailer.size()) + 1));
    }
    out += "\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    return out;
}

void run(const char *data, std::size_t size, unsigned seed, std::size_t step)
{
    RequestReader reader(4096);
    QByteArray pending;
    std::size_t at = 0;
    int requests = 0;
    qsizetype bodyBytes = 0;
    while (at < size || !pending.isEmpty()) {
        const std::size_t take = std::min(size - at, step + (seed * at) % 97);
        pending.append(data + at, qsizetype(take));
        at += take;
        bool progress = true;
        while (progress) {
            qsizetype consumed = 0;
            const auto event = reader.feed(pending.constData(), pending.size(), consumed);
            if (consumed < 0 || consumed > pending.size()) __builtin_trap();
            pending.remove(0, consumed);
            // Whatever the framing (head, chunk line, trailer), the reader holds back at most a head.
            if (event == RequestReader::Event::NeedMore && pending.size() > 4096) __builtin_trap();
            progress = false;
            switch (event) {
            case RequestReader::Event::Head: {
                const auto head = reader.takeHead();
                (void)head.header("content-type");
                switch ((seed + unsigned(requests)) % 3) {
                case 0:
                    reader.setBodySink([&](QByteArrayView piece) {
                        bodyBytes += piece.size();
                        return true;
                    });
                    break;
                case 1:
                    reader.setBodySink({});
                    break;
                default:
                    reader.setBodySink([&](QByteArrayView piece) {
                        bodyBytes += piece.size();
                        return bodyBytes < 64;
                    });
                }
                progress = true;
                break;
            }
            case RequestReader::Event::Message:
                ++requests;
                progress = true;
                break;
            case RequestReader::Event::NeedMore:
            case RequestReader::Event::Waiting:
                break;
            case RequestReader::Event::Stopped:
            case RequestReader::Event::Error:
                return;
            }
        }
        if (at >= size) break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const unsigned seed = data[0];
    const std::size_t step = std::size_t(data[1]) * 37 + 1;
    data += 2;
    size -= 2;
    if (seed & 0x80) {
        const QByteArray request = chunkedRequest(data, size, seed);
        run(request.constData(), std::size_t(request.size()), seed, step * 13);
    } else {
        run(reinterpret_cast<const char *>(data), size, seed, step);
    }
    return 0;
}
