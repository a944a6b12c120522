#pragma once
// An HTTP body that streams a byte range of an open file in chunks of at most 4096 bytes.
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/message.hpp>

struct ranged_file_body {
    struct value_type {
        boost::beast::file_posix file;  // positioned at the first byte to send; closed on destruction
        std::uint64_t remaining = 0;    // bytes still to send
    };

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body)
        {
        }

        void init(boost::beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

    private:
        value_type& body_;
        char buf_[4096];
    };
};
