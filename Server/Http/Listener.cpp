#include "Server/Http/Listener.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <spdlog/spdlog.h>

#include "Server/Http/Fail.h"
#include "Server/Http/SessionStart.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Looks at the first bytes of a connection and passes it on as TLS or plain HTTP.
class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    detect_session(tcp::socket&& socket, net::ssl::context& ctx, Processor::IProcessor& hub,
                   std::shared_ptr<const front_settings> settings)
        : stream_(std::move(socket)), ctx_(ctx), hub_(hub), settings_(std::move(settings))
    {
    }

    void run()
    {
        // A peer that connects and says nothing is dropped after the detection limit.
        if (settings_->detect_timeout.count() > 0)
            stream_.expires_after(settings_->detect_timeout);
        else
            stream_.expires_never();
        beast::async_detect_ssl(stream_, buffer_,
                                beast::bind_front_handler(&detect_session::on_detect, shared_from_this()));
    }

private:
    void on_detect(beast::error_code ec, bool is_tls)
    {
        if (ec)
            return fail(ec, "detect");
        stream_.expires_never();
        if (is_tls)
            start_ssl_http_session(std::move(stream_), ctx_, std::move(buffer_), hub_, std::move(settings_));
        else
            start_plain_http_session(std::move(stream_), std::move(buffer_), hub_, std::move(settings_));
    }

    beast::tcp_stream stream_;
    net::ssl::context& ctx_;
    Processor::IProcessor& hub_;
    std::shared_ptr<const front_settings> settings_;
    beast::flat_buffer buffer_;
};

// Connections taken off the backlog per accept completion.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

listener::listener(net::io_context& ioc, net::ssl::context& ctx, tcp::endpoint endpoint, Processor::IProcessor& hub)
    : listener(ioc, ctx, endpoint, hub, front_settings::Load(Common::ServerConfig::Read()))
{
}

listener::listener(net::io_context& ioc, net::ssl::context& ctx, tcp::endpoint endpoint, Processor::IProcessor& hub,
                   front_settings settings)
    : ioc_(ioc),
      ctx_(ctx),
      acceptor_(net::make_strand(ioc)),
      timer_(acceptor_.get_executor()),
      hub_(hub),
      settings_(std::make_shared<const front_settings>(std::move(settings))),
      endpoint_(endpoint)
{
    open();
}

bool listener::open()
{
    if (open_)
        return true;
    beast::error_code ec;
    if (acceptor_.is_open())
        acceptor_.close(ec);  // what a failed attempt left
    const char* step = "open";
    acceptor_.open(endpoint_.protocol(), ec);
    if (!ec) {
        step = "set_option";
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        acceptor_.bind(endpoint_, ec);
    }
    if (!ec) {
        step = "listen";
        // As deep as the system allows: a burst of connections waits there instead of being
        // dropped and retried by the peers seconds later.
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        step = "non_blocking";
        acceptor_.non_blocking(true, ec);  // the accepts after a completed one return when none waits
    }
    if (ec) {
        std::string failure = std::string(step) + ": " + ec.message();
        if (failure != last_failure_)
            fail(ec, step);
        last_failure_ = std::move(failure);
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    last_failure_.clear();
    open_ = true;
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

listener::~listener()
{
    if (reserve_fd_ >= 0)
        ::close(reserve_fd_);
}

net::ip::tcp::endpoint listener::local_endpoint() const
{
    beast::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void listener::do_accept()
{
    // A socket that failed to open, bind or listen would fail every accept at once: accept
    // nothing instead of spinning.
    if (!open_)
        return;
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, tcp::socket socket)
{
    if (ec) {
        if ((ec.value() == EMFILE || ec.value() == ENFILE) && !shed_connection()) {
            // Nothing could be freed: wait a moment instead of spinning on the full backlog.
            timer_.expires_after(std::chrono::milliseconds(100));
            timer_.async_wait([self = shared_from_this()](beast::error_code e) {
                if (!e)
                    self->do_accept();
            });
            return;
        }
        if (ec.value() != EMFILE && ec.value() != ENFILE)
            fail(ec, "accept");
    } else {
        shedding_ = false;
        start_session(std::move(socket));
        // Every completion waits its turn behind the sessions' work on the I/O threads: under
        // load, one accept per completion would leave the backlog full. The connections already
        // waiting are taken now (a failure here comes back to the next asynchronous accept).
        for (int i = 1; i < kAcceptsPerTurn; ++i) {
            beast::error_code next_ec;
            tcp::socket next = acceptor_.accept(net::make_strand(ioc_), next_ec);
            if (next_ec)
                break;
            start_session(std::move(next));
        }
    }
    do_accept();
}

void listener::start_session(tcp::socket socket)
{
    // Replies go out as several small messages at once; none may wait for the peer's delayed
    // acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Every operation on it is asynchronous or must not wait (the sessions' direct writes): the
    // socket is made non-blocking once, here, instead of by the first of each kind.
    socket.non_blocking(true, ignored);
    std::make_shared<detect_session>(std::move(socket), ctx_, hub_, settings_)->run();
}

// No descriptor is left for the waiting connection: the reserve one makes room to take it off the
// backlog and close it at once; the connections already served go on.
bool listener::shed_connection()
{
    if (!shedding_) {
        shedding_ = true;
        Common::ErrorLog()->warn("accept: the process's descriptor limit is reached; new connections are closed "
                                 "until descriptors are free again");
    }
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
        reserve_fd_ = -1;
    }
    beast::error_code ignored;
    acceptor_.native_non_blocking(true, ignored);  // an empty backlog must not block the strand
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (fd >= 0)
        ::close(fd);
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 || err == EAGAIN || err == EWOULDBLOCK;
}
