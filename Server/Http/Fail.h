#pragma once
// Reporting of asynchronous network failures of the front end.
#include <boost/system/error_code.hpp>

// True for the ordinary ways a peer goes away (reset, abort, cancel, end of file, TLS truncation,
// HTTP end of stream, WebSocket closed): these are not worth a log line.
bool is_expected_stream_close(const boost::system::error_code& ec);

// Logs "<what> error: <message>" as a warning on "Error" unless the failure is an expected close.
void fail(const boost::system::error_code& ec, const char* what);
