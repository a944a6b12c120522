/*
 * Supplies the unencrypted transport for the shared HTTP session base. The start function builds a
 * session around a connected stream and the bytes already read from it, then goes straight to
 * reading, since no handshake has to come first.
 */
#include "Server/Http/HttpSession.h"

namespace {

using namespace http_detail;

class plain_http_session final : public http_session<plain_http_session>,
                                 public std::enable_shared_from_this<plain_http_session> {
public:
    // The base is initialised before stream_, so it receives the stream while the socket is still
    // in it.
    plain_http_session(beast::tcp_stream&& stream, beast::flat_buffer&& buffer, Processor::IProcessor& hub,
                       std::shared_ptr<const front_settings> settings)
        : http_session(stream, std::move(buffer), hub, std::move(settings)), stream_(std::move(stream))
    {
    }

    beast::tcp_stream& stream() { return stream_; }
    beast::tcp_stream& lowest() { return stream_; }
    beast::tcp_stream release_stream() { return std::move(stream_); }

    // The peer ended its side, or an answer ended the connection: end ours.
    void do_eof()
    {
        // Passing ec keeps shutdown from throwing when the peer is already gone; the result is
        // ignored.
        beast::error_code ec;
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    }

private:
    beast::tcp_stream stream_;
};

}  // namespace

void start_plain_http_session(beast::tcp_stream&& stream, beast::flat_buffer&& buffer, Processor::IProcessor& hub,
                              std::shared_ptr<const front_settings> settings)
{
    std::make_shared<plain_http_session>(std::move(stream), std::move(buffer), hub, std::move(settings))->do_read();
}
