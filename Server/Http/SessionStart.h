#pragma once
// Hand-over points between the front end's stages (detection -> HTTP session -> WebSocket
// session). Each is defined beside its session type, so the heavy templates of one stream type
// compile in one file.
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "Server/Http/FrontSettings.h"

namespace Processor {
class IProcessor;
}

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using ssl_tcp_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Starts a plain HTTP session; the buffer holds the first bytes the peer sent.
void start_plain_http_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                              Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings);
// Starts a TLS HTTP session: the handshake consumes the buffered bytes first.
void start_ssl_http_session(boost::beast::tcp_stream&& stream, boost::asio::ssl::context& ctx,
                            boost::beast::flat_buffer&& buffer, Processor::IProcessor& hub,
                            std::shared_ptr<const front_settings> settings);

// The peer's address and port as text, read once per connection by the HTTP session.
struct peer_endpoint {
    std::string ip;
    std::string port;
};

// Creates the WebSocket session of the stream's kind and runs its handshake with the request.
void make_websocket_session(boost::beast::tcp_stream&& stream, http_request&& req, peer_endpoint peer,
                            Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings);
void make_websocket_session(ssl_tcp_stream&& stream, http_request&& req, peer_endpoint peer,
                            Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings);
