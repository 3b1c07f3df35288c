// Input: one datagram as it arrives on the mDNS port. The reader must refuse it or return a
// message within its caps, and a message it returns must write out and read back the same.

#include "core/nearby/dns_message.h"

#include <cstdint>
#include <cstdlib>

using namespace vantrel::mdns;

namespace {

void checkNames(const QList<Record> &records)
{
    for (const Record &r : records) {
        if (dottedName(r.name).size() > 4 * kMaxNameBytes || r.texts.size() > kMaxTxtStrings) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto message = parseMessage(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!message) return 0;
    const qsizetype entries = message->questions.size() + message->answers.size() + message->authorities.size()
        + message->additionals.size();
    if (entries > kMaxEntriesPerMessage) std::abort();
    checkNames(message->answers);
    checkNames(message->authorities);
    checkNames(message->additionals);
    // The writer points only at names it wrote itself, so a packet that compressed more
    // (into record data of other kinds, say) grows when written out; only a rewrite within
    // the size cap can be read again.
    const QByteArray rewritten = buildMessage(*message);
    if (rewritten.size() > kMaxPacketBytes) return 0;
    const auto again = parseMessage(rewritten);
    if (!again || again->answers != message->answers || again->authorities != message->authorities
        || again->additionals != message->additionals || again->questions.size() != message->questions.size())
        std::abort();
    return 0;
}
