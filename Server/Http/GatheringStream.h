#pragma once
// A stream layer under the WebSocket stream that gathers frames written back to back and sends
// them together with one system call: a logon's initial state or a burst of notices leaves in a
// few writes instead of one per message. Everything the WebSocket stream writes (messages, pings,
// pongs, the close frame) passes through here, in order; so do the runs of whole frames the
// session writes itself (never while the WebSocket stream writes a message).
//
// The writer above says before a message whether more follow at once (gather_next). On a plain
// TCP stream a frame with nothing before or after it is written to the socket at once, uncopied
// (what the socket does not take is gathered): a lone answer costs what it costs without this
// layer. Any other frame is copied into the gathering buffer. Each write is taken whole (sent or
// gathered) before the call returns, so writes never interleave. A write completes at once while the
// buffer holds at most kGatherLimit bytes; past it, it completes once its bytes have gone out, so a
// peer that does not read still holds the writer back. What was gathered goes out with the last
// frame of its run, or once the earlier write is done, or at the end of the strand's turn at the
// latest. A failure of the next layer fails every
// later write. The teardown waits until everything gathered has gone out.
//
// Strand only, like the stream it serves (included by WebSocketSession.h only).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ws_detail {

template <class Next>
class gathering_stream {
public:
    using executor_type = typename Next::executor_type;
    static constexpr std::size_t kGatherLimit = 262144;

    template <class... Args>
    explicit gathering_stream(Args&&... args) : next_(std::forward<Args>(args)...)
    {
    }

    // The object that owns this stream: kept alive while bytes are on their way.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // More frames follow the next one at once: it is gathered rather than sent alone. Holds for
    // the next write only.
    void gather_next(bool more) { gather_next_ = more; }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler)
    {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler)
    {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            initiate_write{this}, handler, buffers);
    }

    // Runs `done(ec)` once nothing waits and nothing is on its way.
    template <class Handler>
    void when_idle(Handler&& done)
    {
        if (!busy_ && !flush_due_ && gathered_.empty())
            return boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(done), error_));
        idle_waiter_ = std::make_unique<waiter_of<std::decay_t<Handler>, boost::beast::error_code>>(std::move(done));
    }

private:
    template <class... Args>
    struct waiter {
        virtual ~waiter() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class Handler, class... Args>
    struct waiter_of final : waiter<Args...> {
        explicit waiter_of(Handler&& h) : handler(std::move(h)) {}
        void complete(Args... args) override { std::move(handler)(args...); }
        Handler handler;
    };

    struct initiate_write {
        gathering_stream* self;
        template <class Handler, class ConstBufferSequence>
        void operator()(Handler&& handler, const ConstBufferSequence& buffers) const
        {
            self->start_write(std::forward<Handler>(handler), buffers);
        }
    };

    template <class Handler, class ConstBufferSequence>
    void start_write(Handler&& handler, const ConstBufferSequence& buffers)
    {
        namespace net = boost::asio;
        const bool gather = std::exchange(gather_next_, false);
        const std::size_t size = net::buffer_size(buffers);
        std::size_t sent = 0;
        if (!error_ && !busy_ && gathered_.empty() && !gather)
            sent = send_now(buffers);
        if (error_)
            return net::post(get_executor(), boost::beast::bind_front_handler(std::move(handler), error_, 0));
        if (sent < size) {
            boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
            rest.consume(sent);
            const std::size_t at = gathered_.size();
            gathered_.resize(at + size - sent);
            net::buffer_copy(net::buffer(gathered_.data() + at, size - sent), rest);
        }
        if (gathered_.size() <= kGatherLimit) {
            net::post(get_executor(), boost::beast::bind_front_handler(std::move(handler), error_, size));
        } else {
            // Each writer above writes one thing at a time: at most one write of each waits here.
            parked& slot = waiting_[0].done ? waiting_[1] : waiting_[0];
            slot.size = size;
            slot.done = std::make_unique<waiter_of<std::decay_t<Handler>, boost::beast::error_code, std::size_t>>(
                std::move(handler));
        }
        if (busy_ || gathered_.empty())
            return;  // all sent, or it goes out once the write on its way is done
        if (!gather)
            return flush();  // the last of its run
        ++announced_;
        if (!flush_due_) {
            flush_due_ = true;
            flush_unless_more(announced_);
        }
    }

    // More were announced: what was gathered goes out once a turn of the strand has passed
    // without another frame (the announced one may have been dropped).
    void flush_unless_more(std::uint64_t seen)
    {
        boost::asio::post(get_executor(), [this, keep = owner_.lock(), seen] {
            if (announced_ != seen)
                return flush_unless_more(announced_);
            flush_due_ = false;
            flush();
        });
    }

    // A frame with nothing before or after it, on a plain TCP stream: as much of it as the socket
    // takes now, written without waiting and without a copy. Zero on a stream of another kind.
    template <class ConstBufferSequence>
    std::size_t send_now(const ConstBufferSequence& buffers)
    {
        if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) {
            auto& socket = next_.socket();
            boost::beast::error_code ec;
            if (!non_blocking_) {
                if (!socket.non_blocking())
                    socket.non_blocking(true, ec);
                if (ec)
                    return 0;
                non_blocking_ = true;
            }
            const std::size_t n = socket.write_some(buffers, ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                return 0;
            if (ec)
                error_ = ec;
            return n;
        } else {
            return 0;
        }
    }

    void flush()
    {
        if (busy_ || gathered_.empty())
            return finish_idle();
        busy_ = true;
        sending_.swap(gathered_);
        gathered_.clear();
        boost::asio::async_write(next_, boost::asio::buffer(sending_),
                                 [this, keep = owner_.lock(), carried = std::move(waiting_)](
                                     boost::beast::error_code ec, std::size_t) mutable {
                                     busy_ = false;
                                     sending_.clear();
                                     if (ec && !error_)
                                         error_ = ec;
                                     if (error_) {
                                         gathered_.clear();
                                         for (parked& p : std::exchange(waiting_, {}))
                                             if (p.done)
                                                 p.done->complete(error_, 0);
                                     }
                                     for (parked& p : carried)
                                         if (p.done)
                                             p.done->complete(error_, error_ ? 0 : p.size);
                                     flush();
                                 });
    }

    void finish_idle()
    {
        if (busy_ || flush_due_ || !gathered_.empty())
            return;
        if (auto idle = std::move(idle_waiter_))
            idle->complete(error_);
    }

    Next next_;
    std::weak_ptr<void> owner_;
    bool busy_ = false;                // a write to the next layer is on its way
    bool flush_due_ = false;           // a flush is posted
    bool gather_next_ = false;         // the next frame is not the last of its run
    std::uint64_t announced_ = 0;      // frames gathered with more announced after them
    bool non_blocking_ = false;        // the socket's own writes return rather than wait
    boost::beast::error_code error_;   // the next layer failed: every later write fails so
    std::vector<char> gathered_;       // frames not yet handed to the next layer
    std::vector<char> sending_;        // frames on their way
    // Writes past the limit, completed once their bytes are out: the WebSocket stream's (its
    // messages and control frames) and the session's runs of frames.
    struct parked {
        std::unique_ptr<waiter<boost::beast::error_code, std::size_t>> done;
        std::size_t size = 0;
    };
    std::array<parked, 2> waiting_;
    std::unique_ptr<waiter<boost::beast::error_code>> idle_waiter_;
};

// The WebSocket stream tears the connection down through the layer below, once what was gathered
// has gone out.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, gathering_stream<Next>& stream, TeardownHandler&& handler)
{
    stream.when_idle([&stream, role, h = std::move(handler)](boost::beast::error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(h));
    });
}

template <class Next>
void teardown(boost::beast::role_type role, gathering_stream<Next>& stream, boost::beast::error_code& ec)
{
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace ws_detail
