#pragma once
// The TCP listener of the service port. Every accepted connection gets a strand of its own and a
// detection step that hands it to a TLS or a plain HTTP session. At the process's descriptor
// limit a new connection is closed at once (through a descriptor kept in reserve for it), so the
// backlog never fills with connections nobody serves.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "Server/Http/FrontSettings.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace Processor {
class IProcessor;
}

class listener : public std::enable_shared_from_this<listener> {
public:
    // Opens, configures, binds and listens; a failing step is logged with its name and leaves the
    // listener closed (do_accept then does nothing).
    listener(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx, boost::asio::ip::tcp::endpoint endpoint,
             Processor::IProcessor& hub);
    listener(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx, boost::asio::ip::tcp::endpoint endpoint,
             Processor::IProcessor& hub, front_settings settings);

    // Tries the steps again on a closed listener (the port was taken); true once it listens. A
    // failure is logged only when it differs from the one before. Not while accepting.
    bool open();

    // Starts one asynchronous accept; each completed accept takes the connections waiting behind
    // it and starts the next.
    void do_accept();
    bool is_open() const { return open_; }
    // The bound address (its port when the endpoint asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void start_session(boost::asio::ip::tcp::socket socket);
    // False when not even the reserve descriptor was left to take the connection off the backlog.
    bool shed_connection();

    boost::asio::io_context& ioc_;
    boost::asio::ssl::context& ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer timer_;  // a pause before the next accept when shedding failed
    Processor::IProcessor& hub_;
    std::shared_ptr<const front_settings> settings_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::string last_failure_;  // step and error of the last failed open, logged once
    bool open_ = false;
    int reserve_fd_ = -1;       // spent to accept and close a connection when no other is left
    bool shedding_ = false;     // warned once until an accept succeeds again
public:
    ~listener();
};
