#pragma once
// The HTTP session shared by the TLS and the plain connection (included by HttpSessionPlain.cpp
// and HttpSessionSsl.cpp only: each instantiates it for its stream).
//
// It reads requests one after another, routes each and writes the answers in request order;
// up to 8 answers may wait, after which reading pauses until one is written. An upgrade request
// hands the connection to a WebSocket session. A body must arrive within the body limit of the
// settings. It is given body memory as its bytes arrive (ArrivingBody.h), beginning with a small
// first reservation at its header, from the memory all bodies share and from its address's share
// of it: a body that finds no room is answered 503 and the connection closed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <spdlog/spdlog.h>

#include "Server/Http/ArrivingBody.h"
#include "Server/Http/Fail.h"
#include "Server/Http/Router.h"
#include "Server/Http/SessionStart.h"
#include "Server/Http/WorkLine.h"
#include "foundation/AddressKey.h"
#include "foundation/Log.h"
#include "foundation/LogText.h"
#include "foundation/WorkerPool.h"

namespace http_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline void endpoint_text(beast::tcp_stream& s, std::string& ip, std::string& port)
{
    beast::error_code ec;
    const auto ep = s.socket().remote_endpoint(ec);
    if (ec)
        return;
    ip = Common::CanonicalAddress(ep.address().to_string());
    port = std::to_string(ep.port());
}

// The one answer the router gives a request handled on the worker pool, kept until it is back on
// the connection's strand.
class captured_answer final : public response_queue {
public:
    void operator()(string_response&& res) override { answer_ = std::move(res); }
    void operator()(file_response&& res) override { answer_ = std::move(res); }

    void pass_to(response_queue& queue)
    {
        if (auto* s = std::get_if<string_response>(&answer_))
            queue(std::move(*s));
        else if (auto* f = std::get_if<file_response>(&answer_))
            queue(std::move(*f));
    }

private:
    std::variant<std::monostate, string_response, file_response> answer_;
};

template <class Derived>
class http_session {
public:
    static constexpr size_t kQueueLimit = 8;
    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = kRequestBodyLimit;
    // What a body's header takes of the body memory at once (its length when shorter); the rest
    // as its bytes arrive.
    static constexpr std::uint64_t kFirstBodyReservation = 65536;

    // The answers of this connection, first in first out; the front one is being written.
    class queue final : public response_queue {
    public:
        explicit queue(http_session& self) : self_(self) { items_.reserve(kQueueLimit); }

        bool is_full() const { return items_.size() >= kQueueLimit; }
        bool empty() const { return items_.empty(); }

        // After a write: drops the written answer and starts the next; true when the queue was
        // full before (reading had paused).
        bool on_write()
        {
            const bool was_full = is_full();
            items_.erase(items_.begin());
            if (!items_.empty())
                (*items_.front())();
            return was_full;
        }

        void operator()(string_response&& res) override { push(std::move(res)); }
        void operator()(file_response&& res) override { push(std::move(res)); }

    private:
        struct work {
            virtual ~work() = default;
            virtual void operator()() = 0;
        };

        template <class Body>
        void push(http::response<Body>&& res)
        {
            struct work_impl final : work {
                http_session& self;
                http::response<Body> msg;  // the file of a file answer closes with it

                work_impl(http_session& s, http::response<Body>&& m) : self(s), msg(std::move(m)) {}
                void operator()() override
                {
                    Derived& d = self.derived();
                    // No write limit; a header-wait limit set earlier must not cut this write.
                    // A body being read keeps its own limit.
                    if (!self.body_)
                        d.lowest().expires_never();
                    http::async_write(d.stream(), msg,
                                      beast::bind_front_handler(&http_session::on_write, d.shared_from_this(),
                                                                msg.need_eof()));
                }
            };
            items_.push_back(std::make_unique<work_impl>(self_, std::move(res)));
            if (items_.size() == 1)
                (*items_.front())();
        }

        http_session& self_;
        std::vector<std::unique_ptr<work>> items_;
    };

    http_session(beast::tcp_stream& tcp, beast::flat_buffer&& buffer, Processor::IProcessor& hub,
                 std::shared_ptr<const front_settings> settings)
        : hub_(hub),
          queue_(*this),
          buffer_(std::move(buffer)),
          settings_(std::move(settings)),
          header_timer_(tcp.get_executor())
    {
        endpoint_text(tcp, ip_, port_);
    }

    void do_read()
    {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        derived().lowest().expires_never();
        arm_header_timer();
        http::async_read_header(derived().stream(), buffer_, *parser_,
                                beast::bind_front_handler(&http_session::on_header, derived().shared_from_this()));
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    Processor::IProcessor& hub_;
    queue queue_;
    std::optional<http::request_parser<arriving_body>> parser_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const front_settings> settings_;
    std::string ip_, port_;
    std::string client_;     // who sent the request being read (request_client)
    std::string limit_key_;  // the client's address as its shares count it (Common::LimitKey)

private:
    // The wait for a request's header block is limited; while answers are still being written
    // the peer is busy reading them, so the limit starts again. The limit of each request moves the
    // deadline only: the timer waits on until the deadline it was set to, then for the rest.
    void arm_header_timer()
    {
        header_wait_ = true;
        if (settings_->header_timeout.count() <= 0)
            return;
        header_deadline_ = std::chrono::steady_clock::now() + settings_->header_timeout;
        if (!header_timer_armed_)
            wait_header_deadline();
    }

    void wait_header_deadline()
    {
        header_timer_armed_ = true;
        header_timer_.expires_at(header_deadline_);
        header_timer_.async_wait([weak = std::weak_ptr<Derived>(derived().shared_from_this())](beast::error_code ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->header_timer_armed_ = false;
            if (!ec)
                self->on_header_timer();
        });
    }

    void on_header_timer()
    {
        if (!header_wait_)
            return;
        if (std::chrono::steady_clock::now() < header_deadline_)
            return wait_header_deadline();
        if (!queue_.empty())
            return arm_header_timer();
        fail(beast::error::timeout, "read");
        header_wait_ = false;
        derived().lowest().close();
    }

    void stop_header_timer() { header_wait_ = false; }

    void on_header(beast::error_code ec, std::size_t bytes)
    {
        stop_header_timer();
        // Who sent it, once per request: the body's memory, the worker line and the routes count
        // the request by it.
        if (!ec && (client_.empty() || !settings_->trusted_proxies.empty())) {
            client_ = request_client(ip_, parser_->get(), *settings_);
            limit_key_ = Common::LimitKey(client_);
        }
        if (ec || parser_->is_done())
            return on_read(ec, bytes);
        // A first reservation now; the rest as the body arrives.
        const auto length = parser_->content_length();
        body_ = settings_->limits->claim_body(client_, std::min(length.value_or(kFirstBodyReservation),
                                                                kFirstBodyReservation));
        if (!body_)
            return refuse_body();
        parser_->get().body().claim = &body_;
        if (settings_->body_timeout.count() > 0)
            derived().lowest().expires_after(settings_->body_timeout);
        http::async_read(derived().stream(), buffer_, *parser_,
                         beast::bind_front_handler(&http_session::on_read, derived().shared_from_this()));
    }

    void refuse_body()
    {
        Common::ErrorLog()->warn(
            "HTTP body refused: {}:{} the memory for request bodies is in use ({} bytes, {} of them by {})", client_,
            port_, settings_->limits->body_bytes(), settings_->limits->body_bytes(client_), limit_key_);
        body_.release();
        string_response res{http::status::service_unavailable, parser_->get().version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::retry_after, "5");
        res.keep_alive(false);
        res.body() = "Service Unavailable";
        res.prepare_payload();
        parser_.reset();
        stopped_ = true;
        queue_(std::move(res));
    }

    void on_read(beast::error_code ec, std::size_t)
    {
        derived().lowest().expires_never();
        if (ec == http::error::end_of_stream)
            return begin_eof();
        if (ec == boost::system::errc::not_enough_memory)
            return refuse_body();
        if (ec) {
            parser_.reset();
            body_.release();
            // Malformed, over a limit, reset: answers already queued still go out.
            stopped_ = true;
            fail(ec, "read");
            return;
        }

        if (beast::websocket::is_upgrade(parser_->get())) {
            const auto& req = parser_->get();
            const auto ua = req[http::field::user_agent];
            Common::SystemLog()->info("HTTP upgrade request: {}:{} target={} ua={}", ip_, port_,
                                      Common::RedactTarget(std::string_view(req.target().data(), req.target().size())),
                                      ua.empty() ? std::string_view("-") : std::string_view(ua.data(), ua.size()));
            stopped_ = true;
            upgrade_ = take_request();
            // The stream changes hands only when no answer is being written on it.
            if (queue_.empty())
                do_upgrade();
            return;
        }

        const bool keep_alive = parser_->get().keep_alive();
        const request_context ctx{*settings_, ip_, client_};
        Common::WorkerPool* pool = settings_->workers;
        http_request request = take_request();
        if (pool && request_needs_worker(hub_, request)) {
            // Answered on the pool; the next request is read once the answer is queued, so the
            // answers keep the order of the requests.
            // They take their turn in their address's line, within the shares of the address and
            // of the account.
            auto req = std::make_shared<http_request>(std::move(request));
            struct http_work {
                std::shared_ptr<Derived> self;
                std::shared_ptr<http_request> req;
                bool keep_alive;
                std::string client;
                void operator()()
                {
                    captured_answer answer;
                    handle_request(self->hub_, std::move(*req), answer,
                                   request_context{*self->settings_, self->ip_, client});
                    net::post(self->derived().stream().get_executor(),
                              [s = self, keep = keep_alive, a = std::move(answer)]() mutable {
                                  a.pass_to(s->queue_);
                                  s->after_answer(keep);
                              });
                }
                // Its place went to a newcomer: answered 503 on the connection's strand.
                void gave_way(const work_line::refusal& why)
                {
                    net::post(self->derived().stream().get_executor(),
                              [s = self, r = req, keep = keep_alive, t = why.text()] { s->busy(*r, keep, t); });
                }
            };
            http_work work{derived().shared_from_this(), req, keep_alive, client_};
            std::string why = "the worker queue is full";
            bool queued = false;
            if (settings_->worker_line) {
                // Within its address it counts under the account whose live session carries the
                // token it presents (none: under no account).
                const std::string token = get_request_token(*req, ctx).token;
                const std::string account = token.empty() ? std::string() : hub_.SessionLoginOfToken(token);
                const auto posted =
                    settings_->worker_line->try_post(limit_key_, account, req->body().size(), std::move(work));
                queued = posted.queued;
                if (!queued)
                    why = posted.why.text();
            } else {
                queued = pool->try_post(std::move(work));
            }
            if (queued)
                return;
            return busy(*req, keep_alive, why);
        }
        handle_request(hub_, std::move(request), queue_, ctx);
        after_answer(keep_alive);
    }

    // A request the line in front of the worker pool refused, or whose place went to a newcomer:
    // answered 503 with Retry-After, and logged with why.
    void busy(const http_request& req, bool keep_alive, const std::string& why)
    {
        Common::ErrorLog()->warn("HTTP request refused, worker queue full ({}): {}:{} (address: {}) {} {}", why, client_,
                                 port_, limit_key_,
                                 std::string_view(req.method_string().data(), req.method_string().size()),
                                 Common::RedactTarget(std::string_view(req.target().data(), req.target().size())));
        queue_(service_unavailable(req, request_context{*settings_, ip_, client_}));
        after_answer(keep_alive);
    }

    // The complete request as the router takes it (its text moved, not copied).
    http_request take_request()
    {
        auto message = parser_->release();
        std::string text = std::move(message.body().text);
        return http_request(std::move(message.base()), std::move(text));
    }

    void after_answer(bool keep_alive)
    {
        body_.release();
        // After an answer that ends the connection nothing more is read.
        if (keep_alive && !queue_.is_full())
            do_read();
        else if (!keep_alive)
            stopped_ = true;
    }

    void on_write(bool close, beast::error_code ec, std::size_t)
    {
        if (ec)
            return fail(ec, "write");
        if (close)
            return derived().do_eof();
        const bool was_full = queue_.on_write();
        if (queue_.empty()) {
            if (upgrade_)
                return do_upgrade();
            if (eof_pending_)
                return derived().do_eof();
        }
        if (was_full && !stopped_)
            do_read();
    }

    void begin_eof()
    {
        stopped_ = true;
        // A TLS shutdown must not overlap a write: finish the queued answers first.
        if (queue_.empty())
            derived().do_eof();
        else
            eof_pending_ = true;
    }

    void do_upgrade()
    {
        derived().lowest().expires_never();
        make_websocket_session(derived().release_stream(), std::move(*upgrade_), peer_endpoint{ip_, port_}, hub_,
                               settings_);
        upgrade_.reset();
    }

    net::steady_timer header_timer_;
    std::chrono::steady_clock::time_point header_deadline_;
    bool header_timer_armed_ = false;  // a wait on header_timer_ is pending
    front_limits::body_claim body_;  // the memory share of the body being read, the client's
    std::optional<http_request> upgrade_;
    bool header_wait_ = false;
    bool stopped_ = false;      // no further request is read
    bool eof_pending_ = false;  // the peer ended the stream while answers were queued
};

}  // namespace http_detail
