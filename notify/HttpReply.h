#pragma once
// Reading one HTTP/1.1 reply from an outbound connection, within limits on its header and body.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace Transport {

class Connection;

struct HttpReply {
    int status = 0;
    std::string reason;  // as the peer wrote it (may be empty)
    std::string body;
};

// Where a reply's bytes come from: reads at most `size` bytes into `data` and tells how many in
// `received` (at least one unless it fails); the end of the stream is an error that
// IsEndOfStream (notify/Connection.h) recognises, as Connection::ReadSome reports it.
using ReadSomeBytes = std::function<std::error_code(char* data, std::size_t size, std::size_t& received)>;

// Reads one reply (Content-Length, chunked or up to the end of the stream). A failure is the
// connection's own error, or the HTTP library's (a header or body over its limit included).
std::error_code ReadHttpReply(Connection& conn, std::size_t header_limit, std::size_t body_limit, HttpReply& reply);
// The same from any source of bytes.
std::error_code ReadHttpReply(const ReadSomeBytes& read, std::size_t header_limit, std::size_t body_limit,
                              HttpReply& reply);

// The status code on the first line of a reply's header: the three digits that follow the version
// and the spaces or tabs after it; 0 when they are not there.
int ReplyStatus(std::string_view head);

// The standard reason phrase of a status code ("Bad Request" for 400); "" for unknown codes.
std::string StandardReason(int status);

}  // namespace Transport
