#pragma once
// The body of a request being read, given memory as its bytes arrive rather than as its header
// announces them. The text starts with what the body's claim on the shared body memory holds (the
// session's first reservation, never more than the announced length) and grows by doubling, never
// past the announced length nor the largest body; each step is taken from the claim before it is
// allocated. A step the claim cannot take stops the read with errc::not_enough_memory.
#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "Server/Http/FrontLimits.h"

struct arriving_body {
    struct value_type {
        std::string text;
        front_limits::body_claim* claim = nullptr;  // set by the session before the body is read
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec)
        {
            length_ = length;
            ec = {};
            if (length && *length > body_.text.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            std::uint64_t first = body_.claim ? body_.claim->bytes() : 0;
            if (length)
                first = std::min(first, *length);
            body_.text.reserve(static_cast<std::size_t>(first));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            std::string& text = body_.text;
            const std::size_t extra = boost::beast::buffer_bytes(buffers), size = text.size();
            if (extra > text.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            const std::size_t need = size + extra;
            if (need > text.capacity() && !grow(need)) {
                ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
                return 0;
            }
            text.resize(need);
            char* out = text.data() + size;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                std::copy_n(static_cast<const char*>(b.data()), b.size(), out);
                out += b.size();
            }
            ec = {};
            return extra;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        bool grow(std::size_t need)
        {
            std::string& text = body_.text;
            std::uint64_t capacity = std::max<std::uint64_t>(need, 2 * static_cast<std::uint64_t>(text.capacity()));
            capacity = std::min(capacity, std::max<std::uint64_t>(need, length_ ? *length_ : kRequestBodyLimit));
            if (body_.claim && !body_.claim->grow(capacity))
                return false;
            // A fresh string gets exactly what it reserves (a reserve in place may double).
            std::string grown;
            grown.reserve(static_cast<std::size_t>(capacity));
            grown.append(text);
            text.swap(grown);
            return true;
        }

        value_type& body_;
        boost::optional<std::uint64_t> length_;
    };
};
