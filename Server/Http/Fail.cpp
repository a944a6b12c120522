/*
 * Sorts network errors into ordinary disconnects, which are dropped silently, and the rest, which
 * reach the log as warnings.
 */
#include "Server/Http/Fail.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"

bool is_expected_stream_close(const boost::system::error_code& ec)
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    // Errno values mean something only in these two categories; other categories number their
    // errors independently.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        const int v = ec.value();
        // A broken pipe (EPIPE) isn't listed, so it gets logged.
        return v == ECONNRESET || v == ECONNABORTED || v == ECANCELED;
    }
    return ec == net::error::misc_errors::eof || ec == net::ssl::error::stream_truncated ||
           ec == beast::http::error::end_of_stream || ec == beast::websocket::error::closed;
}

void fail(const boost::system::error_code& ec, const char* what)
{
    // A success code isn't filtered here, so call this only with a real error.
    if (is_expected_stream_close(ec))
        return;
    Common::ErrorLog()->warn("{0} error: {1}", what, ec.message());
}
