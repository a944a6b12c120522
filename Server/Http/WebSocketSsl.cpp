/*
 * Holds the TLS side of the WebSocket sessions: the session class owns the encrypted stream, and
 * the factory below moves a connected stream into a new session and starts it with the upgrade
 * request.
 */
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Server/Http/WebSocketSession.h"

namespace {

using namespace ws_detail;

class ssl_websocket_session final : public websocket_session<ssl_websocket_session>,
                                    public std::enable_shared_from_this<ssl_websocket_session> {
public:
    // The base is built before ws_, so it reads the lowest layer before the stream is moved from.
    ssl_websocket_session(ssl_tcp_stream&& stream, peer_endpoint&& peer, Processor::IProcessor& hub,
                          std::shared_ptr<const front_settings> settings)
        : websocket_session(beast::get_lowest_layer(stream), std::move(peer), hub, std::move(settings)),
          ws_(std::move(stream))
    {
    }

    websocket::stream<gathering_stream<ssl_tcp_stream>>& ws() { return ws_; }

private:
    websocket::stream<gathering_stream<ssl_tcp_stream>> ws_;
};

}  // namespace

void make_websocket_session(ssl_tcp_stream&& stream, http_request&& req, peer_endpoint peer,
                            Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings)
{
    // This pointer ends with the statement; only shared pointers taken during run() keep the
    // session alive.
    std::make_shared<ssl_websocket_session>(std::move(stream), std::move(peer), hub, std::move(settings))
        ->run(std::move(req));
}
