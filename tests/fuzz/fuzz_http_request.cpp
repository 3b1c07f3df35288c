// Feeds arbitrary bytes through the connection's request reader, in pieces cut where the input's
// first bytes say, the way a socket hands them over: unconsumed bytes are offered again with
// newer ones. Body sinks alternate between taking everything, discarding and stopping early.

#include "http/request_reader.h"

#include <cstddef>
#include <cstdint>

using vantrel::http::RequestReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const unsigned seed = data[0];
    const std::size_t step = std::size_t(data[1]) * 37 + 1;
    data += 2;
    size -= 2;

    RequestReader reader(4096);
    QByteArray pending;
    std::size_t at = 0;
    int requests = 0;
    qsizetype bodyBytes = 0;
    while (at < size || !pending.isEmpty()) {
        const std::size_t take = std::min(size - at, step + (seed * at) % 97);
        pending.append(reinterpret_cast<const char *>(data + at), qsizetype(take));
        at += take;
        bool progress = true;
        while (progress) {
            qsizetype consumed = 0;
            const auto event = reader.feed(pending.constData(), pending.size(), consumed);
            if (consumed < 0 || consumed > pending.size()) __builtin_trap();
            pending.remove(0, consumed);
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
                return 0;
            }
        }
        if (at >= size) break;
    }
    return 0;
}
