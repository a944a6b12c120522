/*
 * Serves WebSocket sessions over unencrypted TCP: a session is built around the connected stream,
 * and the shared base drives it through ws().
 */
#include "Server/Http/WebSocketSession.h"

namespace {

using namespace ws_detail;

class plain_websocket_session final : public websocket_session<plain_websocket_session>,
                                      public std::enable_shared_from_this<plain_websocket_session> {
public:
    // The base is built before ws_, so it takes the executor for its timers while the stream is
    // still intact; only then is the stream moved into ws_.
    plain_websocket_session(beast::tcp_stream&& stream, peer_endpoint&& peer, Processor::IProcessor& hub,
                            std::shared_ptr<const front_settings> settings)
        : websocket_session(stream, std::move(peer), hub, std::move(settings)), ws_(std::move(stream))
    {
    }

    websocket::stream<gathering_stream<beast::tcp_stream>>& ws() { return ws_; }

private:
    websocket::stream<gathering_stream<beast::tcp_stream>> ws_;
};

}  // namespace

void make_websocket_session(beast::tcp_stream&& stream, http_request&& req, peer_endpoint peer,
                            Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings)
{
    // run() calls shared_from_this(), so a shared_ptr must own the session first; once this
    // temporary one goes, the pending handlers keep the session alive.
    std::make_shared<plain_websocket_session>(std::move(stream), std::move(peer), hub, std::move(settings))
        ->run(std::move(req));
}
