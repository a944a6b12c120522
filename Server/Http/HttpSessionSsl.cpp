/*
 * Puts TLS beneath the shared HTTP session base. The start function creates the session and calls
 * run, which performs the server side of the handshake; only its success leads to do_read. Closing
 * goes through a TLS shutdown. Both asynchronous steps hold a shared pointer to the session and
 * use the handshake limit.
 */
#include <boost/asio/ssl/stream.hpp>

#include "Server/Http/HttpSession.h"

namespace {

using namespace http_detail;

class ssl_http_session final : public http_session<ssl_http_session>,
                               public std::enable_shared_from_this<ssl_http_session> {
public:
    ssl_http_session(beast::tcp_stream&& stream, net::ssl::context& ctx, beast::flat_buffer&& buffer,
                     Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings)
        : http_session(stream, std::move(buffer), hub, std::move(settings)), stream_(std::move(stream), ctx)
    {
    }

    ssl_tcp_stream& stream() { return stream_; }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    ssl_tcp_stream release_stream() { return std::move(stream_); }

    // The handshake reads the bytes detection already took from the socket first.
    void run()
    {
        set_limit(settings_->handshake_timeout);
        stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                                beast::bind_front_handler(&ssl_http_session::on_handshake, shared_from_this()));
    }

    void do_eof()
    {
        // The shutdown also waits for the peer's closing message, so a positive limit keeps a
        // silent peer from holding the session.
        set_limit(settings_->handshake_timeout);
        stream_.async_shutdown(beast::bind_front_handler(&ssl_http_session::on_shutdown, shared_from_this()));
    }

private:
    // A limit of 30 sets a deadline 30 seconds ahead; zero or less means none.
    void set_limit(std::chrono::seconds limit)
    {
        if (limit.count() > 0)
            lowest().expires_after(limit);
        else
            lowest().expires_never();
    }

    void on_handshake(beast::error_code ec, std::size_t used)
    {
        if (ec)
            return fail(ec, "handshake");
        lowest().expires_never();
        // These bytes were handshake records; left in buffer_, they would stand ahead of the first
        // request.
        buffer_.consume(used);
        do_read();
    }

    void on_shutdown(beast::error_code ec)
    {
        if (ec)
            fail(ec, "shutdown");
    }

    ssl_tcp_stream stream_;
};

}  // namespace

void start_ssl_http_session(beast::tcp_stream&& stream, net::ssl::context& ctx, beast::flat_buffer&& buffer,
                            Processor::IProcessor& hub, std::shared_ptr<const front_settings> settings)
{
    std::make_shared<ssl_http_session>(std::move(stream), ctx, std::move(buffer), hub, std::move(settings))->run();
}
