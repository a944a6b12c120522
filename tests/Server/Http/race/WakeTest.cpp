// Bursts from other threads onto one quiet WebSocket session, as a conference writes them to a
// participant that sends nothing itself: a member's state (a notice that waits for company), the
// conference list (a spaced notice, parked when it comes too soon) and a device announcement (a
// plain message), from several threads at once, with the pauses between bursts that let the
// session's strand go idle. Every plain message must leave at once: nothing else would wake the
// session (keep-alive ticks are off), so a message handed over while the strand goes idle and left
// there shows as a stall. Run under ThreadSanitizer in CI; a real Beast client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "Server/Http/Listener.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "seam/IWSSession.h"
#include "tests/Server/Http/NullProcessor.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// As a conference writes them: member states linger for company, the list is spaced.
constexpr IWSSession::NoticeTiming kMemberState{std::chrono::milliseconds(0), std::chrono::milliseconds(50)};
constexpr IWSSession::NoticeTiming kList{std::chrono::milliseconds(250), std::chrono::milliseconds(0)};
constexpr std::uint64_t kListKey = std::uint64_t{1} << 62;

constexpr int kWriters = 3;
constexpr int kBursts = 400;  // per writer

std::int64_t Micros(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The first command starts the writers; the last of them writes the end.
struct BurstHub final : zvtest::NullProcessor {
    explicit BurstHub(int pause_us) : pause_us(pause_us) {}
    const int pause_us;  // the longest pause between a writer's bursts
    std::vector<std::thread> writers;
    std::thread joiner;

    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command&) override
    {
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([s, w, longest = pause_us] {
                std::mt19937 rng(static_cast<unsigned>(w + 1));
                std::uniform_int_distribution<int> pause(0, longest);  // microseconds
                for (int i = 0; i < kBursts; ++i) {
                    const auto member = static_cast<std::uint64_t>(w * 100 + i % 7);
                    s->write_notice(member, std::make_shared<const std::string>(json{{"state", w}}.dump()),
                                    kMemberState);
                    if (i % 3 == w % 3)
                        s->write_notice(kListKey, std::make_shared<const std::string>(json{{"list", i}}.dump()),
                                        kList);
                    s->write(json{{"w", w}, {"i", i}, {"at", Micros(Clock::now())}}.dump());
                    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
                }
            });
        joiner = std::thread([this, s] {
            for (auto& t : writers)
                t.join();
            s->write(R"({"end":1})");
        });
    }
};

}  // namespace

struct WakeCase {
    int pause_us;
    std::chrono::seconds idle_timeout;  // 0: no keep-alive ticks
};

class WebSocketWake : public ::testing::TestWithParam<WakeCase> {};

// Bursts close together with no keep-alive at all; bursts further apart while the keep-alive
// pings the quiet client every second (a ping is no wake either).
INSTANTIATE_TEST_SUITE_P(Bursts, WebSocketWake,
                         ::testing::Values(WakeCase{2000, std::chrono::seconds(0)},
                                           WakeCase{12000, std::chrono::seconds(2)}));

TEST_P(WebSocketWake, EveryMessageOfABurstLeavesWithoutAnotherWake)
{
    BurstHub hub(GetParam().pause_us);
    net::ssl::context ctx{net::ssl::context::sslv23_server};
    net::io_context ioc;
    front_settings settings;
    settings.ws_idle_timeout = GetParam().idle_timeout;
    settings.logon_timeout = std::chrono::seconds(0);  // the client never logs on
    auto l = std::make_shared<listener>(ioc, ctx, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0), hub,
                                        std::move(settings));
    const auto port = l->local_endpoint().port();
    l->do_accept();
    std::vector<std::thread> io;
    for (int i = 0; i < 2; ++i)
        io.emplace_back([&ioc] { ioc.run(); });

    net::io_context client_ioc;
    beast::websocket::stream<beast::tcp_stream> ws{client_ioc};
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    ws.write(net::buffer(std::string(R"({"set_max_bitrate":{"bitrate":1000}})")));

    int plain = 0;
    double slowest_ms = 0;
    for (;;) {
        // A message handed over and left unwritten stalls the session for good.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        ASSERT_FALSE(ec) << "stalled after " << plain << " plain messages: " << ec.message();
        const json m = json::parse(beast::buffers_to_string(buffer.data()));
        if (m.contains("end"))
            break;
        if (!m.contains("w"))
            continue;
        ++plain;
        slowest_ms = std::max(slowest_ms, (Micros(Clock::now()) - m["at"].get<std::int64_t>()) / 1000.0);
    }
    EXPECT_EQ(plain, kWriters * kBursts);
    std::printf("slowest plain message: %.1f ms\n", slowest_ms);

    hub.joiner.join();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    ioc.stop();
    for (auto& t : io)
        t.join();
}
