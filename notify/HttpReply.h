#pragma once
// Reading one HTTP/1.1 reply from an outbound connection, within limits on its header and body.
#include <cstddef>
#include <string>
#include <system_error>

namespace Transport {

class Connection;

struct HttpReply {
    int status = 0;
    std::string reason;  // as the peer wrote it (may be empty)
    std::string body;
};

// Reads one reply (Content-Length, chunked or up to the end of the stream). A failure is the
// connection's own error, or the HTTP library's (a header or body over its limit included).
std::error_code ReadHttpReply(Connection& conn, std::size_t header_limit, std::size_t body_limit, HttpReply& reply);

// The standard reason phrase of a status code ("Bad Request" for 400); "" for unknown codes.
std::string StandardReason(int status);

}  // namespace Transport
