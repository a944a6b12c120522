// The one translation unit that compiles Asio, Asio SSL and Beast (separate compilation): every
// other file only includes their headers.
//
// Beast's HTTP parser (request and reply) is compiled here alone. In builds with assertions its
// check that the last chunk of a chunked body is looked at with at least 5 bytes at hand fails on
// well-formed messages whose bytes arrive a few at a time ("0\r\n" then "\r\n"): the code after
// the check handles that case, and later Beast versions relaxed it. That one check is not taken as
// a failure; every other assertion of these libraries stops the process as assert() would.
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
{
    if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr)
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr, msg ? ": " : "",
                 msg ? msg : "");
    std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
