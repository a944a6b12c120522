#pragma once
// The WebSocket session shared by the TLS and the plain connection (included by WebSocketPlain.cpp
// and WebSocketSsl.cpp only).
//
// Reads one whole message at a time and routes it before reading the next. Writes come from any
// thread: each is reserved against the pending limits and handed over to the connection's strand
// without a lock (outbound_queue), written one after the other, or several at once as one run of
// frames (frame_run); a peer that lets too much pile up is cut off. The lists of its logon's
// initial state (write_initial) and a conference's catch-up (write_catch_up) count for nothing
// there: they are held once for every session they go to, within a ceiling for all sessions
// together and a share per address and per account (initial_states), and a peer that takes none
// of them for the logon limit is cut off. Frames written in one turn of
// the strand leave together (gathering_stream). A command run on a worker pool wakes its own
// session's strand once, when it is over: what it wrote (a logon's answer and initial state) then
// leaves as one run.
//
// Until the hub reports the logon (logged_on), a peer is held short: its messages may be at most
// 64 KiB, it is closed when the logon limit of the settings passes, and it holds a place among the
// connections not logged on (front_limits: refused, the upgrade is answered 503). A control
// session holds a place among the sessions from the moment its credentials proved good
// (admit_logon) to its end. A connection whose place goes to a newcomer is closed with 1013 ("try
// again later") and the reason.
//
// One timer keeps every time limit of a session: the opening and the closing handshake, the logon
// and the keep-alive ticks. It waits for the earliest of them and is not cancelled when a phase
// ends: it wakes up when it was set to, does what is due by then and waits for the next one. A
// cancelled wait is one more handler to run and often one more thread woken for it; a short
// session (a logon and its logout) then costs one timer, set once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <poll.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <spdlog/spdlog.h>

#include "Server/Http/WorkLine.h"
#include "Server/Http/Dispatch.h"
#include "Server/Http/Fail.h"
#include "Server/Http/FrameRun.h"
#include "Server/Http/GatheringStream.h"
#include "Server/Http/OutboundQueue.h"
#include "seam/IProcessor.h"
#include "seam/IWSSession.h"
#include "Server/Http/Router.h"
#include "Server/Http/SessionStart.h"
#include "foundation/AddressKey.h"
#include "foundation/Log.h"
#include "foundation/Lookalike.h"
#include "foundation/LogText.h"
#include "foundation/WorkerPool.h"

namespace ws_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr size_t kMaxPendingMessages = 256;
constexpr size_t kMaxPendingBytes = 16777216;
constexpr std::uint64_t kMaxIncoming = 8388608;
constexpr std::uint64_t kMaxIncomingBeforeLogon = 65536;
// Keyed notices with nothing else to go are written at most this often: ones that come sooner
// after the session's last write wait for the rest of the window and leave together.
constexpr auto kNoticeWindow = std::chrono::milliseconds(1);
// A connection closed to make room for a newcomer is told so, and cut off if its close takes
// longer than this (what it was written first included): its place went to another already.
constexpr const char* kMadeRoomReason = "try again later";
constexpr auto kMadeRoomCloseLimit = std::chrono::seconds(5);

// The session whose command this worker-pool thread is running, if any. What that command asks of
// its own session's strand (write out, the logon's end, the close) waits for the one post that
// resumes the session's reading after the command, instead of waking the strand once for each.
inline thread_local const IWSSession* served_on_this_thread = nullptr;

class serving_scope {
public:
    explicit serving_scope(const IWSSession* session) : previous_(served_on_this_thread)
    {
        served_on_this_thread = session;
    }
    ~serving_scope() { served_on_this_thread = previous_; }
    serving_scope(const serving_scope&) = delete;
    serving_scope& operator=(const serving_scope&) = delete;

private:
    const IWSSession* previous_;
};

// The upgrade target's path, one trailing "/" removed, is exactly "/can".
inline bool is_can_target(std::string_view target)
{
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path == "/can";
}

template <class Derived>
class websocket_session : public IWSSession {
public:
    websocket_session(beast::tcp_stream& tcp, peer_endpoint&& peer, Processor::IProcessor& hub,
                      std::shared_ptr<const front_settings> settings)
        : hub_(hub), queue_(kMaxPendingMessages, kMaxPendingBytes), settings_(std::move(settings)),
          ip_(std::move(peer.ip)), port_(std::move(peer.port)), limit_timer_(tcp.get_executor()),
          notice_timer_(tcp.get_executor()), parked_timer_(tcp.get_executor())
    {
    }

    void write(std::string&& message) override
    {
        if (closing_.load(std::memory_order_relaxed))
            return;
        const size_t size = message.size();
        handed_over(queue_.push(std::move(message)), size, false);
    }

    void write_initial(std::string&& message) override { write_held(std::move(message)); }

    void write_catch_up(std::string&& message) override { write_held(std::move(message)); }

    void write_latest(std::uint64_t key, std::shared_ptr<const std::string> message) override
    {
        if (closing_.load(std::memory_order_relaxed) || !message)
            return;
        const size_t size = message->size();
        handed_over(queue_.push_latest(key, std::move(message)), size, true);
    }

    void write_notice(std::uint64_t key, std::shared_ptr<const std::string> message, NoticeTiming timing) override
    {
        if (closing_.load(std::memory_order_relaxed) || !message)
            return;
        const size_t size = message->size();
        handed_over(queue_.push_latest(key, std::move(message), timing.spacing, timing.linger), size, true);
    }

    // Posted, not run at once, so that messages written before the close go out first.
    void close() override
    {
        if (closing_.exchange(true))
            return;
        if (served_here()) {
            close_due_ = true;
            return;
        }
        net::post(derived().ws().get_executor(), [self = derived().shared_from_this()] { self->do_close(); });
    }

    // Told to try again later (1013); cut off if its close takes longer than kMadeRoomCloseLimit.
    void close_to_make_room() override { close_for(websocket::close_code::try_again_later, kMadeRoomReason); }

    // From any thread: the peer is known now; its pre-logon limits end.
    void logged_on(std::string_view account) override
    {
        if (logged_on_.exchange(true))
            return;
        {
            const std::lock_guard lock(holder_mutex_);
            holder_account_ = account;
        }
        if (served_here()) {
            logged_on_due_ = true;
            account_due_ = account;
            return;
        }
        net::post(derived().ws().get_executor(), [self = derived().shared_from_this(), a = std::string(account)]() mutable {
            self->end_logon_limits(std::move(a));
        });
    }

    // From any thread, before logged_on: the peer is a media or blob channel.
    void logged_on_channel(std::string_view account, int channel) override
    {
        channel_.store(channel);
        logged_on(account);
    }

    // From the thread running the logon: a place among the control sessions for the account,
    // whoever holds the most giving way now (the credentials proved good).
    bool admit_logon(std::string_view account) override
    {
        // A connection that closed while its logon waited or ran claims nothing.
        if (peer_gone()) {
            Common::SystemLog()->info("WS logon dropped: {}:{} the connection closed", ip_, port_);
            return false;
        }
        std::string why;
        front_limits::unit_claim claim =
            settings_->limits->claim_session(ip_, account, close_to_make_room("WS closed"), why);
        if (!claim) {
            Common::ErrorLog()->warn("WS logon refused: {}:{} {}", ip_, port_, why);
            return false;
        }
        const std::lock_guard lock(claim_mutex_);
        session_claim_ = std::move(claim);
        return true;
    }

    bool logged_on_from_here_lately(std::string_view account) override
    {
        // check_account names the account itself only for an address that logged on to it lately.
        return !account.empty() && settings_->limits->check_account(ip_, account) == Common::ComposedLogin(account);
    }

    std::string client_ip() override { return gone_.load() ? std::string() : ip_; }
    std::string client_port() override { return gone_.load() ? std::string() : port_; }

    // Ends the session at once, without a closing handshake.
    void abort()
    {
        if (closing_.exchange(true))
            return;
        aborted_ = true;
        net::dispatch(derived().ws().get_executor(), [self = derived().shared_from_this()] { self->do_abort(); });
    }

    void run(http_request&& req)
    {
        const auto uav = req[http::field::user_agent];
        const std::string_view ua = uav.empty() ? std::string_view("-") : std::string_view(uav.data(), uav.size());
        const std::string_view target(req.target().data(), req.target().size());
        ip_ = request_client(ip_, req, *settings_);
        limit_key_ = Common::LimitKey(ip_);
        can_channel_ = is_can_target(target);
        if (can_channel_)
            can_token_ = get_bearer_token(req);
        Common::SystemLog()->info("WS accept start: {}:{} target={} ua={}", ip_, port_, Common::RedactTarget(target), ua);

        auto& ws = derived().ws();
        fd_ = beast::get_lowest_layer(ws).socket().native_handle();
        ws.next_layer().set_owner(derived().shared_from_this());
        // The handshakes' and the idle limit are kept by the session's own timer: the stream's
        // would be set and cancelled for each phase, and for every message read.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket::stream_base::none();
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws.set_option(limits);
        ws.read_message_max(kMaxIncomingBeforeLogon);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
        upgrade_ = std::move(req);
        std::string why;
        logon_claim_ = settings_->limits->claim_logon(ip_, close_to_make_room("WS closed"), why);
        if (!logon_claim_)
            return refuse_upgrade(why);
        start_limits();
        accepting_ = true;
        ws.async_accept(upgrade_, beast::bind_front_handler(&websocket_session::on_accept, derived().shared_from_this()));
    }

    bool can_channel() const { return can_channel_; }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }

    // A message held to none of the pending limits (an initial state's list, a catch-up's
    // announcement): it takes room among what the front end holds unwritten, within the shares of
    // the session's account and address; one that finds none ends the session.
    void write_held(std::string&& message)
    {
        if (closing_.load(std::memory_order_relaxed))
            return;
        const size_t size = message.size();
        const initial_states& room = *settings_->initial;
        std::shared_ptr<const std::string> held = settings_->initial->hold(holder(), std::move(message));
        if (!held) {
            Common::ErrorLog()->warn("WS initial state refused: {}:{} the initial states not yet written hold {} "
                                     "bytes (limit {} bytes, {} per address, {} per user; refused: {} bytes)",
                                     ip_, port_, room.bytes(), room.ceiling(), room.per_address(), room.per_user(),
                                     size);
            abort();
            return;
        }
        handed_over(queue_.push_initial(std::move(held)), size, false);
    }

    // What the session holds unwritten, as the front end counts it (made at its first use).
    std::shared_ptr<initial_states::holder> holder()
    {
        const std::lock_guard lock(holder_mutex_);
        if (!holder_) {
            holder_ = std::make_shared<initial_states::holder>(
                limit_key_, holder_account_,
                [weak = std::weak_ptr<Derived>(derived().shared_from_this())] {
                    if (auto self = weak.lock()) {
                        Common::ErrorLog()->warn("WS initial state refused: {}:{} its unwritten initial state makes "
                                                 "room for other sessions' (its account or address holds the most)",
                                                 self->ip_, self->port_);
                        self->abort();
                    }
                });
        }
        return holder_;
    }

    // This thread runs one of the session's commands on a pool: strand work waits for resume().
    bool served_here() const { return served_on_this_thread == this; }

    // What the session does when a place it holds goes to a newcomer: it logs why and ends.
    front_limits::give_way_fn give_way(const char* what)
    {
        return [weak = std::weak_ptr<Derived>(derived().shared_from_this()), what](const std::string& why) {
            if (auto self = weak.lock()) {
                Common::ErrorLog()->warn("{}: {}:{} {}", what, self->ip_, self->port_, why);
                self->abort();
            }
        };
    }

    // What the session does when a place it holds among the connections not logged on or the
    // control sessions goes to a newcomer: it logs why and closes, telling the peer to try again
    // later (1013); a peer that does not answer the close is cut off soon.
    front_limits::give_way_fn close_to_make_room(const char* what)
    {
        return [weak = std::weak_ptr<Derived>(derived().shared_from_this()), what](const std::string& why) {
            if (auto self = weak.lock()) {
                Common::ErrorLog()->warn("{}: {}:{} {}", what, self->ip_, self->port_, why);
                self->close_for(websocket::close_code::try_again_later, kMadeRoomReason);
            }
        };
    }

    // From any thread: closes with the code and the reason; what was written before goes first,
    // all of it within kMadeRoomCloseLimit.
    void close_for(websocket::close_code code, const char* reason)
    {
        if (closing_.exchange(true))
            return;
        net::post(derived().ws().get_executor(), [self = derived().shared_from_this(), code, reason] {
            self->close_reason_ = websocket::close_reason(code, reason);
            self->handshake_deadline_ =
                std::min(self->handshake_deadline_, std::chrono::steady_clock::now() + kMadeRoomCloseLimit);
            self->set_limit_timer();
            self->do_close();
        });
    }

    // Strand only.
    void end_logon_limits(std::string&& account)
    {
        logon_deadline_ = never;
        logon_claim_.release();
        // Only a channel's logon that proved good makes another channel of its session give way.
        front_limits::unit_claim claim;
        {
            const std::lock_guard lock(claim_mutex_);
            claim = std::move(session_claim_);
        }
        if (std::string why; !claim.settle(why)) {
            Common::ErrorLog()->warn("WS closed after its logon: {}:{} {}", ip_, port_, why);
            abort();
            return;
        }
        {
            const std::lock_guard lock(claim_mutex_);
            session_claim_ = std::move(claim);
        }
        settings_->limits->note_logon(ip_, account);
        account_ = std::move(account);
        derived().ws().read_message_max(kMaxIncoming);
    }

    // Strand only, after a logon command has run: a session it did not log on gives back the
    // place it took among the sessions (or its session's channels).
    void logon_command_done()
    {
        if (logged_on_.load())
            return;
        logon_claim_.logon_runs(false);
        front_limits::unit_claim released;
        const std::lock_guard lock(claim_mutex_);
        released = std::move(session_claim_);
    }

    // Strand only: whether a client command may be placed, and where. A logon command of a
    // session logged on already is answered at once, as the registry answers it, so that no
    // password is checked again. A connect_request goes to the credential line only when it
    // carries a password to check (a control logon by password); a channel's logon checks no
    // password (its "password" carries the session's key) and goes to the worker pool, as a logon
    // by token does. A media or blob channel's logon takes a place among the channels of the
    // control session whose token it presents (kept while the logon holds, given back when it
    // fails); where that takes another's place, the other gives way only once the logon succeeded.
    // A control session takes its place once its credentials proved good (admit_logon). A logon
    // without a token (by password) of an address the ban list holds is answered as the logon
    // answers it, taking no place, unless it names an account that logged on from the address
    // lately (the logon then asks that account's own lock there); one with a token goes on, as a
    // valid token is served whatever the ban. A command of a logged-on session larger than a logon
    // may be waits in the credential line never: one that carries a password to hash is refused,
    // one that carries none goes to the worker pool. A logout of a connection not logged on has nothing to end but an abandoned
    // single-sign-on exchange: it runs here and takes no place in a line. A credential check counts
    // in its line under the account check_account names (the login it names before the logon, the
    // logon's account after it), returned in `check_account`. A command refused is answered.
    bool admit_command(message_place& where, std::string_view message, std::string& check_account)
    {
        const int type = where.type;
        // A media or blob channel carries no control command, whoever holds its token.
        if (const int channel = channel_.load(); channel != 0 && !is_connect_request(type) &&
                                                  !channel_carries(channel, type)) {
            refuse_command(*this, type, "a media or blob channel carries no control commands");
            return false;
        }
        const bool logged_on = logged_on_.load();
        if (!logged_on && is_logout(type))
            where.place = work_place::io_thread;
        logon_names named;
        if (!logged_on && is_connect_request(type)) {
            named = named_logon(message);
            if (named.channel || !named.checks_password)
                where.place = work_place::pool;
        }
        // A command that waits in the credential line holds no more than a logon may: a bigger
        // update that hashes nothing waits in the worker line, one with a password is refused.
        if (where.place == work_place::credentials && logged_on && message.size() > kMaxIncomingBeforeLogon) {
            if (!carries_password(type, message))
                where.place = work_place::pool;
            else {
                refuse_command(*this, type,
                           "larger than the credential line takes (" + std::to_string(message.size()) + " bytes, at most " +
                               std::to_string(kMaxIncomingBeforeLogon) + ")");
                return false;
            }
        }
        // A ban of the address does not refuse the password of an account known there (the
        // logon asks its own lock there).
        if (where.place == work_place::credentials && is_connect_request(type) && !logged_on &&
            named.token.empty() && hub_.IsAddressBanned(ip_) && !logged_on_from_here_lately(named.login)) {
            answer_banned_logon(*this, named.login);
            return false;
        }
        if (is_logon_command(type)) {
            if (logged_on) {
                if (is_connect_request(type)) {
                    answer_logon_again(*this);
                    return false;
                }
            } else if (named.channel) {
                const std::lock_guard lock(claim_mutex_);
                // Whoever is to give way does so only once this logon succeeds (end_logon_limits).
                if (!session_claim_)
                    session_claim_ = settings_->limits->claim_channel(named.token, give_way("WS closed"),
                                                                      front_limits::displace::once_settled);
            }
        }
        if (where.place == work_place::credentials)
            check_account = settings_->limits->check_account(ip_, logged_on ? std::string_view(account_) : named.login);
        return true;
    }

    // Strand only: a command the line in front of its pool refused, or whose place went to a
    // newcomer: answered with its busy answer and logged with why, or run here when it may not be
    // refused.
    void not_run(std::string_view message, const message_place& where, bool binary, bool can, const std::string& why)
    {
        if (where.refusable)
            refuse_busy_command(*this, where.type, "worker queue full (" + why + ")", message);
        else
            dispatch_ws_message(hub_, derived().shared_from_this(), message, binary, can);
        logon_command_done();
    }

    // Strand only: after a command that ran on a pool, what it asked of the strand, in the order
    // the separate posts took (logon limits, then its messages, or the close behind them), then
    // the next message is read.
    void resume()
    {
        command_waits_ = false;
        if (std::exchange(logged_on_due_, false))
            end_logon_limits(std::move(account_due_));
        if (std::exchange(logon_waits_, false) && !logged_on_.load() && !closing_.load()) {
            logon_deadline_ = after(settings_->logon_timeout);
            set_limit_timer();
        }
        logon_command_done();
        if (std::exchange(close_due_, false))
            do_close();
        else
            take_handed_over();
        do_read();
    }

    // After a push: a message written on the strand joins the line at once (behind whatever other
    // threads handed over before it); one from another thread wakes the strand once per batch. A
    // keyed notice handed over while the notice window is open waits for the window's end; any
    // other message wakes the strand, also when it queued behind such a notice.
    void handed_over(outbound_queue::pushed result, size_t size, bool notice)
    {
        if (result == outbound_queue::pushed::refused) {
            Common::ErrorLog()->warn(
                "WS slow consumer disconnected (pending limit: {} messages / {} bytes, rejected message: {} bytes)",
                queue_.max_messages(), queue_.max_bytes(), size);
            abort();
            return;
        }
        if (on_strand())
            return take_handed_over();
        if (served_here())
            return;
        const bool first = result == outbound_queue::pushed::first;
        if (notice != first) {
            // A plain message first in the hand-over wakes the strand; a notice behind others
            // leaves that to whoever handed over the first.
            if (first)
                wake_strand();
            return;
        }
        // Paired with the fence of end_notice_window: either this sees the window closed, or the
        // window's end takes what was just handed over.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (notice_window_.load(std::memory_order_relaxed) != notice)
            wake_strand();
    }

    void wake_strand()
    {
        net::post(derived().ws().get_executor(), [self = derived().shared_from_this()] { self->take_handed_over(); });
    }

    bool on_strand()
    {
        using strand = net::strand<net::io_context::executor_type>;
        const strand* s = derived().ws().get_executor().template target<strand>();
        return s != nullptr && s->running_in_this_thread();
    }

    // Strand only. Accepted before a close: still sent, ahead of the close frame. Dropped after an
    // abort, or once the closing handshake has begun. Keyed notices with nothing else to go that
    // come within the notice window of the last write (a burst of presence changes; longer when a
    // notice in the line lingers) wait for the window's end, so that a burst leaves in a few writes
    // instead of one each; any other message takes them along at once. Notices that come slower go
    // at once.
    //
    // Once the close has begun, nothing waits for a window: what is in the line goes ahead of the
    // close frame.
    void take_handed_over()
    {
        take_into_line();
        if (!close_started_ && queue_.only_notices()) {
            if (notice_window_.load(std::memory_order_relaxed))
                return;
            const auto window_end =
                last_write_ + std::max<std::chrono::steady_clock::duration>(kNoticeWindow, queue_.linger());
            if (std::chrono::steady_clock::now() < window_end)
                return open_notice_window(window_end);
        }
        write_front();
    }

    // Strand only: what was handed over joins the line (dropped after an abort or once the close
    // has begun), and the parked notices that are due with it; the wait for the next one due is
    // set, so that every parked notice goes out when its spacing has passed.
    void take_into_line()
    {
        queue_.take(!aborted_.load() && !close_started_);
        wait_for_parked(queue_.unpark(std::chrono::steady_clock::now()));
        // An initial state (or a catch-up) must be taken within the logon limit.
        if (initial_deadline_ == never && queue_.initial_pending() != 0 && !close_started_) {
            initial_deadline_ = after(settings_->logon_timeout);
            set_limit_timer();
        }
    }

    // Strand only: the parked notices (spaced ones that came too soon) are taken into the line when
    // the first of them is due, unless a plain message took them along before.
    void wait_for_parked(std::chrono::steady_clock::time_point due)
    {
        if (due == std::chrono::steady_clock::time_point::max() || (parked_wait_ && parked_due_ <= due))
            return;
        parked_wait_ = true;
        parked_due_ = due;
        parked_timer_.expires_at(due);
        parked_timer_.async_wait([weak = std::weak_ptr<Derived>(derived().shared_from_this())](beast::error_code ec) {
            if (ec == net::error::operation_aborted)
                return;  // set again for an earlier time (or the session is going)
            if (auto self = weak.lock()) {
                self->parked_wait_ = false;
                if (!self->aborted_.load() && !self->close_started_)
                    self->take_handed_over();
            }
        });
    }

    void open_notice_window(std::chrono::steady_clock::time_point end)
    {
        notice_window_.store(true, std::memory_order_relaxed);
        notice_timer_.expires_at(end);
        notice_timer_.async_wait([self = derived().shared_from_this()](beast::error_code) { self->end_notice_window(); });
    }

    // Once the close has begun, its own writes empty the line: the window's end writes nothing more.
    void end_notice_window()
    {
        notice_window_.store(false, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (aborted_.load() || close_started_)
            return;
        take_into_line();
        write_front();
    }

    // Several waiting messages leave as one run of frames written below the WebSocket stream,
    // their texts uncopied; a lone one, or any once the closing handshake has begun, through it.
    void write_front()
    {
        if (queue_.writing())
            return;
        auto& ws = derived().ws();
        const std::size_t count = queue_.start_run(run_.texts(), ws.is_open() ? frame_run::kMaxFrames : 1);
        if (count == 0)
            return;
        last_write_ = std::chrono::steady_clock::now();
        auto done = beast::bind_front_handler(&websocket_session::on_write, derived().shared_from_this());
        if (count > 1) {
            // One write of the layer below, which takes the whole run at once: nothing the stream
            // writes itself (a pong) can come between two of its frames.
            ws.next_layer().gather_next(false);
            ws.next_layer().async_write_some(run_.build(count), std::move(done));
            return;
        }
        const std::string_view m = run_.texts()[0];
        ws.text(!m.empty() && m.front() == '{');
        ws.next_layer().gather_next(queue_.more_after_front());
        ws.async_write(net::buffer(m.data(), m.size()), std::move(done));
    }

    // The connections not logged on are all held and this address holds its part: the upgrade
    // is answered 503.
    void refuse_upgrade(const std::string& why)
    {
        Common::ErrorLog()->warn("WS refused: {}:{} {}", ip_, port_, why);
        auto res = std::make_shared<http::response<http::string_body>>(http::status::service_unavailable,
                                                                        upgrade_.version());
        res->set(http::field::server, kServerName);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->keep_alive(false);
        res->body() = "Service Unavailable";
        res->prepare_payload();
        upgrade_ = {};
        gone_ = true;
        auto& ws = derived().ws();
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        // Past the gathering layer: the connection is cut as soon as this is written.
        http::async_write(ws.next_layer().next_layer(), *res, [self = derived().shared_from_this(), res](beast::error_code, std::size_t) {
            self->do_abort();
        });
    }

    using time_point = std::chrono::steady_clock::time_point;
    static constexpr time_point never = time_point::max();

    static time_point after(std::chrono::seconds limit)
    {
        return limit.count() > 0 ? std::chrono::steady_clock::now() + limit : never;
    }

    // Strand only. The limits known when the upgrade is accepted: the opening handshake's, the
    // logon's and the first keep-alive tick (due again from the handshake's end, a little later:
    // the timer is set once, for the earliest).
    void start_limits()
    {
        handshake_deadline_ = after(settings_->ws_handshake_timeout);
        logon_deadline_ = logged_on_.load() ? never : after(settings_->logon_timeout);
        if (settings_->ws_idle_timeout.count() > 0)
            next_tick_ = std::chrono::steady_clock::now() + tick_interval();
        set_limit_timer();
    }

    std::chrono::steady_clock::duration tick_interval() const
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_->ws_idle_timeout) / 2;
    }

    // Strand only: the timer waits for the earliest limit. A wait that ends sooner stays (it sets
    // the timer again when it ends); only a limit earlier than the wait's end sets it anew.
    void set_limit_timer()
    {
        const time_point due = std::min({handshake_deadline_, logon_deadline_, initial_deadline_, next_tick_});
        if (due == never || (limit_wait_ && limit_timer_.expiry() <= due))
            return;
        limit_wait_ = true;
        limit_timer_.expires_at(due);
        limit_timer_.async_wait([weak = std::weak_ptr<Derived>(derived().shared_from_this())](beast::error_code ec) {
            if (ec)
                return;  // set anew, or the session has ended
            if (auto self = weak.lock())
                self->on_limit_timer();
        });
    }

    void on_limit_timer()
    {
        limit_wait_ = false;
        const time_point now = std::chrono::steady_clock::now();
        if (now >= handshake_deadline_) {
            handshake_deadline_ = never;
            if (beast::get_lowest_layer(derived().ws()).socket().is_open()) {
                Common::SystemLog()->info("WS closed: {}:{} handshake not finished within {} s", ip_, port_,
                                          settings_->ws_handshake_timeout.count());
                timed_out_ = true;
                closing_ = true;
                aborted_ = true;
                do_abort();
            }
            return;
        }
        if (now >= logon_deadline_) {
            logon_deadline_ = never;
            if (!logged_on_.load()) {
                Common::SystemLog()->info("WS closed: {}:{} not logged on within {} s", ip_, port_,
                                          settings_->logon_timeout.count());
                abort();
                return;
            }
        }
        if (now >= initial_deadline_) {
            initial_deadline_ = never;
            if (queue_.initial_pending() != 0) {
                Common::SystemLog()->info("WS closed: {}:{} initial state not taken within {} s", ip_, port_,
                                          settings_->logon_timeout.count());
                abort();
                return;
            }
        }
        if (now >= next_tick_) {
            next_tick_ = never;
            if (derived().ws().is_open())
                on_idle_tick();
        }
        set_limit_timer();
    }

    // Strand only: a closing handshake, or the stream's teardown after the peer's, must end within
    // the handshake limit.
    void limit_closing()
    {
        logon_deadline_ = never;
        initial_deadline_ = never;
        next_tick_ = never;
        if (handshake_deadline_ == never)
            handshake_deadline_ = after(settings_->ws_handshake_timeout);
        set_limit_timer();
    }

    void on_accept(beast::error_code ec)
    {
        upgrade_ = {};
        accepting_ = false;
        if (ec) {
            Common::ErrorLog()->error("WS accept failed: {}:{} error={}", ip_, port_, ec.message());
            fail(ec, "accept");
            gone_ = true;
            logon_claim_.release();
            return;
        }
        Common::SystemLog()->info("WS accept ok: {}:{}", ip_, port_);
        if (std::exchange(close_after_accept_, false)) {
            // It gave way while its accept finished (the peer may have its answer already): it is
            // told why now, within the close's own limit.
            start_close();
            return;
        }
        handshake_deadline_ = never;
        start_keep_alive();
        if (can_channel_)
            hub_.CanOpen(derived().shared_from_this(), can_token_);
        do_read();
    }

    // A quiet peer gets a ping after half the idle limit; one that stays quiet for the other half
    // too is cut off (its read fails with a timeout). Any frame received, or message bytes arriving,
    // count as activity.
    void start_keep_alive()
    {
        if (settings_->ws_idle_timeout.count() <= 0)
            return;
        derived().ws().control_callback([this](websocket::frame_type, beast::string_view) { active_ = true; });
        next_idle_tick();
        set_limit_timer();
    }

    void next_idle_tick() { next_tick_ = std::chrono::steady_clock::now() + tick_interval(); }

    void on_idle_tick()
    {
        if (gone_.load() || close_started_ || aborted_.load())
            return;
        // While its command waits in a line or runs, the session reads nothing: the peer's
        // answers to pings are not seen, and it is not cut for that.
        const bool active = active_ || command_waits_ || read_buffer_.size() != idle_seen_bytes_;
        active_ = false;
        idle_seen_bytes_ = read_buffer_.size();
        if (active) {
            quiet_ticks_ = 0;
            return next_idle_tick();
        }
        if (quiet_ticks_ < 1) {
            ++quiet_ticks_;
            if (!ping_pending_) {
                ping_pending_ = true;
                derived().ws().async_ping({}, [self = derived().shared_from_this()](beast::error_code) {
                    self->ping_pending_ = false;
                });
            }
            return next_idle_tick();
        }
        timed_out_ = true;
        do_abort();
    }

    // Strand only: the message read is handled; a buffer a big one grew is given back.
    void release_read_buffer()
    {
        read_buffer_.consume(read_buffer_.size());
        if (read_buffer_.capacity() > kMaxIncomingBeforeLogon)
            read_buffer_.shrink_to_fit();
    }

    // Any thread: whether the peer is gone (the session closing or closed, or the peer's end of
    // the connection shut), though no read is pending to see it.
    bool peer_gone() const
    {
        if (gone_.load() || closing_.load() || fd_ < 0)
            return gone_.load() || closing_.load();
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    void do_read()
    {
        derived().ws().async_read(read_buffer_,
                                  beast::bind_front_handler(&websocket_session::on_read, derived().shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t)
    {
        if (ec && timed_out_)
            ec = beast::error::timeout;
        if (ec) {
            if (ec == net::error::operation_aborted) {
            } else if (ec == websocket::error::closed) {
                Common::SystemLog()->info("WS read closed: {}:{}", ip_, port_);
            } else if (is_expected_stream_close(ec)) {
                Common::SystemLog()->info("WS read disconnected: {}:{} error={}", ip_, port_, ec.message());
            } else {
                Common::ErrorLog()->error("WS read failed: {}:{} error={}", ip_, port_, ec.message());
                fail(ec, "websocket_session read");
            }
            hub_.Logout(derived().shared_from_this(), false);
            gone_ = true;
            limit_closing();
            logon_claim_.release();
            front_limits::unit_claim released;
            const std::lock_guard lock(claim_mutex_);
            released = std::move(session_claim_);
            return;
        }
        active_ = true;
        // The message is handled where it was read; only one handed to a pool is copied.
        const auto data = read_buffer_.data();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        const bool binary = derived().ws().got_binary();
        auto self = derived().shared_from_this();
        message_place where = place_ws_message(message, binary, can_channel_);
        std::string check_account;
        if (!binary && !can_channel_ && !admit_command(where, message, check_account)) {
            release_read_buffer();
            return do_read();
        }
        // Its logon runs: the connection gives way to nobody until it is answered.
        if (!binary && !can_channel_ && !logged_on_.load() && is_connect_request(where.type)) {
            logon_claim_.logon_runs(true);
            Common::SystemLog()->debug("WS logon runs: {}:{}", ip_, port_);
        }
        if (Common::WorkerPool* pool = settings_->pool_for(where.place)) {
            // Blocking commands run on a pool; the next message is read once this one is handled
            // (or refused), so a session's commands keep their order.
            struct pool_work {
                std::shared_ptr<Derived> self;
                std::string message;
                message_place where;
                bool binary, can;
                void operator()()
                {
                    // The work of a connection that closed while it waited is dropped unrun; a
                    // command that may not be refused (a logout) still runs.
                    if (where.refusable && self->peer_gone())
                        Common::SystemLog()->info("WS command dropped: {}:{} the connection closed", self->ip_,
                                                  self->port_);
                    else {
                        const serving_scope serving(self.get());
                        dispatch_ws_message(self->hub_, self, message, binary, can);
                    }
                    net::post(self->derived().ws().get_executor(), [s = self] { s->resume(); });
                }
                // A command that may not be refused (a logout) keeps its place: it never runs on
                // the session's strand for want of one.
                bool may_give_way() const { return where.refusable; }
                // Its connection closed while it waited: a newcomer of its address and account
                // (the same client trying again) that finds them at their part takes its place.
                bool gone() const { return self->peer_gone(); }
                // Its place went to a newcomer: answered on the session's strand as a command the
                // full line refused.
                void gave_way(const work_line::refusal& why)
                {
                    net::post(self->derived().ws().get_executor(),
                              [s = self, m = std::move(message), w = where, b = binary, c = can, t = why.text()] {
                                  s->command_waits_ = false;
                                  if (std::exchange(s->logon_waits_, false) && !s->logged_on_.load()) {
                                      s->logon_deadline_ = after(s->settings_->logon_timeout);
                                      s->set_limit_timer();
                                  }
                                  s->not_run(m, w, b, c, t);
                                  s->do_read();
                              });
                }
            };
            pool_work work{self, std::string(message), where, binary, can_channel_};
            // They wait in the line in front of the pool, within the shares of their address and account.
            work_line* line = settings_->line_for(where.place);
            std::string why;
            bool queued = false;
            if (line) {
                const auto posted = line->try_post(
                    limit_key_, where.place == work_place::credentials ? std::string_view(check_account) : account_,
                    message.size(), std::move(work));
                queued = posted.queued;
                if (!queued)
                    why = posted.why.text();
            } else {
                queued = pool->try_post(std::move(work));
                why = "the worker queue is full";
            }
            if (queued) {
                command_waits_ = true;
                // A logon that waits for its turn is no connection that has not logged on: the
                // logon limit starts again once it is answered.
                if (is_logon_command(where.type) && !logged_on_.load() && logon_deadline_ != never) {
                    logon_deadline_ = never;
                    logon_waits_ = true;
                }
                release_read_buffer();
                return;
            }
            not_run(message, where, binary, can_channel_, why);
            release_read_buffer();
            return do_read();
        }
        dispatch_ws_message(hub_, self, message, binary, can_channel_);
        release_read_buffer();
        logon_command_done();
        do_read();
    }

    void on_write(beast::error_code ec, std::size_t)
    {
        if (ec) {
            queue_.clear();
            fail(ec, "write");
            hub_.Logout(derived().shared_from_this(), false);
            return;
        }
        const std::size_t initial_written = queue_.pop_front();
        // What it holds beyond the pending limits goes as fast as the peer reads it: only a peer
        // that takes none of it for the logon limit is closed.
        if (initial_deadline_ != never) {
            if (queue_.initial_pending() == 0)
                initial_deadline_ = never;
            else if (initial_written != 0)
                initial_deadline_ = after(settings_->logon_timeout);
        }
        take_handed_over();
        if (close_when_drained_ && !queue_.writing()) {
            close_when_drained_ = false;
            start_close();
        }
    }

    void do_close()
    {
        // Whatever waits goes now, notices too (parked ones included), ahead of the close frame.
        queue_.take(!aborted_.load());
        queue_.unpark(std::chrono::steady_clock::time_point::max());
        write_front();
        close_started_ = true;
        if (!queue_.writing())
            start_close();
        else
            close_when_drained_ = true;
    }

    void start_close()
    {
        auto& ws = derived().ws();
        if (ws.is_open()) {
            limit_closing();
            ws.async_close(close_reason_,
                           beast::bind_front_handler(&websocket_session::on_close, derived().shared_from_this()));
            return;
        }
        // Its accept under way: the close frame follows the accept (on_accept).
        if (accepting_ && !aborted_.load()) {
            close_after_accept_ = true;
            return;
        }
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    void on_close(beast::error_code ec)
    {
        if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted)
            fail(ec, "close");
    }

    void do_abort()
    {
        auto& sock = beast::get_lowest_layer(derived().ws()).socket();
        beast::error_code ec;
        sock.cancel(ec);
        sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    Processor::IProcessor& hub_;
    outbound_queue queue_;
    frame_run run_;  // strand only: the run being written
    beast::flat_buffer read_buffer_;  // one whole message at a time; its storage is reused
    std::atomic<bool> closing_{false};   // set once by close or abort; later writes are dropped
    std::atomic<bool> aborted_{false};
    bool close_started_ = false;         // strand only: the close has begun
    bool close_when_drained_ = false;    // strand only: close once the queued messages are out
    bool accepting_ = false;             // strand only: the WebSocket accept is under way
    bool close_after_accept_ = false;    // strand only: closing, its close frame due once accepted
    bool can_channel_ = false;
    std::string can_token_;
    std::shared_ptr<const front_settings> settings_;
    std::string ip_, port_;
    std::string limit_key_;  // the address as its shares count it (Common::LimitKey)
    std::atomic<bool> gone_{false};
    int fd_ = -1;  // the connection's socket, set before the first read
    bool logon_waits_ = false;  // strand only: a logon command waits or runs, the logon limit held
    bool command_waits_ = false;  // strand only: a command waits in a line or runs on a pool
    http_request upgrade_;
    std::atomic<bool> logged_on_{false};
    std::atomic<int> channel_{0};  // 1 media, 2 blob: logged on as that channel
    // Set by the pool thread running one of the session's commands, read by its resume() post.
    bool logged_on_due_ = false;
    bool close_due_ = false;
    // Strand only, as the keep-alive state below: the time limits and the one timer that keeps
    // them (never: no such limit now).
    net::steady_timer limit_timer_;
    bool limit_wait_ = false;                // a wait of limit_timer_ is pending (until its expiry())
    time_point handshake_deadline_ = never;  // the opening or the closing handshake
    time_point logon_deadline_ = never;
    time_point initial_deadline_ = never;    // an initial state waits to go out
    time_point next_tick_ = never;           // the next keep-alive tick
    // Keyed notices wait for company until the timer ends the window (set and cleared on the
    // strand, read by the threads handing messages over).
    net::steady_timer notice_timer_;
    std::atomic<bool> notice_window_{false};
    // Strand only: the wait for the first parked notice's due time.
    net::steady_timer parked_timer_;
    bool parked_wait_ = false;
    std::chrono::steady_clock::time_point parked_due_;
    std::chrono::steady_clock::time_point last_write_;  // strand only: the last write's start
    bool active_ = false;                    // a frame came since the last tick
    std::size_t idle_seen_bytes_ = 0;        // bytes of a message being read at the last tick
    int quiet_ticks_ = 0;
    bool ping_pending_ = false;
    bool timed_out_ = false;
    front_limits::logon_claim logon_claim_;  // strand only: held until the logon or the end
    // A place among the sessions, taken by the logon once its credentials proved good (on the
    // thread running it), or a channel's among its control session's channels, taken by its logon
    // command; held from the logon to the end.
    std::mutex claim_mutex_;
    front_limits::unit_claim session_claim_;  // guarded by claim_mutex_
    websocket::close_reason close_reason_{websocket::close_code::normal};  // strand only
    std::string account_;      // strand only: the login the session logged on as
    std::string account_due_;  // set by the pool thread that logged it on, read by its resume()
    // What it holds unwritten beyond the pending limits, counted for its account and address.
    std::mutex holder_mutex_;
    std::string holder_account_;
    std::shared_ptr<initial_states::holder> holder_;
};

}  // namespace ws_detail
