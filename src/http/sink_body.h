#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace vantrel::http {

// A Beast body that stores nothing: each decoded piece goes straight to its owner as a view of
// the bytes the parser was given, so streaming costs no copy. The owner is a pointer set as the
// message's body and provides `bool deliver(const char *data, std::size_t size)`; returning
// false stops the parser with operation_canceled. A null owner stops it as well.
template <class Owner> struct SinkBody
{
    using value_type = Owner *;

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields> &, value_type &owner)
            : m_owner(owner)
        {
        }
        void init(const boost::optional<std::uint64_t> &, boost::beast::error_code &ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence &buffers, boost::beast::error_code &ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                if (!m_owner || !m_owner->deliver(static_cast<const char *>(b.data()), b.size())) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
                    return taken;
                }
                taken += b.size();
            }
            return taken;
        }
        void finish(boost::beast::error_code &ec) { ec = {}; }

    private:
        value_type &m_owner;
    };
};

} // namespace vantrel::http
