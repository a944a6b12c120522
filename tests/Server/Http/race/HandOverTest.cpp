// Writes to one WebSocket session from many threads at once while its own strand writes too: the
// hand-over to the strand loses nothing, keeps each writer's order, and a keyed notice only ever
// gives way to a newer one of its key. Commands run on the worker pool hand their session's strand
// what they wrote, the end of the logon limits and the close all at once when they are over.
// Notices of a spaced key go out at most once per spacing, unless a plain message takes the one
// waiting along. Run under ThreadSanitizer in CI; a real Beast client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "Server/Http/Listener.h"
#include "foundation/WorkerPool.h"
#include "seam/IWSSession.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "tests/Server/Http/NullProcessor.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;

constexpr int kWriters = 3;
constexpr int kPlainPerWriter = 70;     // all of them together stay under the 256-message limit
constexpr int kNoticesPerWriter = 1500;  // keyed: they count bytes only
constexpr int kKeysPerWriter = 4;
constexpr int kCommands = 16;

// The front end on a loopback port served by `threads` I/O threads, and a WebSocket client
// connected to it; stop() ends the threads.
struct Front {
    net::ssl::context ctx{net::ssl::context::sslv23_server};
    net::io_context ioc;
    net::io_context client_ioc;
    beast::websocket::stream<beast::tcp_stream> ws{client_ioc};
    std::vector<std::thread> io;

    Front(zvtest::NullProcessor& hub, front_settings settings, int threads)
    {
        auto l = std::make_shared<listener>(ioc, ctx, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0),
                                            hub, std::move(settings));
        const auto port = l->local_endpoint().port();
        l->do_accept();
        for (int i = 0; i < threads; ++i)
            io.emplace_back([this] { ioc.run(); });
        beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
        ws.handshake("127.0.0.1", "/");
        ws.text(true);
    }
    void stop()
    {
        ioc.stop();
        for (auto& t : io)
            t.join();
    }
};

// The first command starts the writer threads; every command is answered from the strand. The
// last message follows everything else.
struct Hub final : zvtest::NullProcessor {
    std::vector<std::thread> writers;
    std::thread joiner;  // joins the writers, then writes the last message
    std::atomic<int> answered{0};
    std::atomic<int> replied{0};  // answers written

    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command&) override
    {
        const int n = answered.fetch_add(1);
        if (n == 0)
            StartWriters(s);
        s->write(json{{"answer", n}}.dump());
        replied.fetch_add(1);
    }

    void StartWriters(const Session& s)
    {
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([s, w] {
                for (int i = 0; i < kNoticesPerWriter; ++i) {
                    const int key = w * kKeysPerWriter + i % kKeysPerWriter;
                    s->write_latest(static_cast<std::uint64_t>(key),
                                    std::make_shared<const std::string>(json{{"key", key}, {"i", i}}.dump()));
                    if (i % (kNoticesPerWriter / kPlainPerWriter) == 0 && i / (kNoticesPerWriter / kPlainPerWriter) < kPlainPerWriter)
                        s->write(json{{"w", w}, {"i", i}}.dump());
                }
            });
        joiner = std::thread([this, s] {
            for (auto& t : writers)
                t.join();
            while (replied.load() < kCommands)
                std::this_thread::yield();
            s->write(R"({"end":1})");
        });
    }
};

}  // namespace

TEST(WebSocketHandOver, ConcurrentWritersKeepOrderAndLoseNothing)
{
    Hub hub;
    Front front(hub, front_settings{}, 3);
    auto& ws = front.ws;
    for (int i = 0; i < kCommands; ++i)
        ws.write(net::buffer(std::string(R"({"set_max_bitrate":{"bitrate":1000}})")));

    std::map<int, int> last_plain;   // writer -> last i
    std::map<int, int> last_notice;  // key -> last i
    int plain = 0, answers = 0;
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        const json m = json::parse(beast::buffers_to_string(buffer.data()));
        if (m.contains("end"))
            break;
        if (m.contains("answer")) {
            EXPECT_EQ(m["answer"].get<int>(), answers);
            ++answers;
        } else if (m.contains("key")) {
            const int key = m["key"], i = m["i"];
            auto [it, first] = last_notice.try_emplace(key, i);
            if (!first) {
                EXPECT_GT(i, it->second) << "key " << key;
                it->second = i;
            }
        } else {
            const int w = m["w"], i = m["i"];
            auto [it, first] = last_plain.try_emplace(w, i);
            if (!first) {
                EXPECT_GT(i, it->second) << "writer " << w;
                it->second = i;
            }
            ++plain;
        }
    }
    EXPECT_EQ(answers, kCommands);
    EXPECT_EQ(plain, kWriters * kPlainPerWriter);
    // Every key's newest notice arrived.
    ASSERT_EQ(last_notice.size(), static_cast<size_t>(kWriters * kKeysPerWriter));
    for (const auto& [key, i] : last_notice)
        EXPECT_GE(i, kNoticesPerWriter - kKeysPerWriter) << "key " << key;

    hub.joiner.join();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    front.stop();
}

namespace {

constexpr int kLogonNotices = 40;  // keyed notices the logon writes to its own session, 4 keys

constexpr int kLogonRounds = 3;

// The logon (a token: the pool) answers, writes notices and a last message; the last of the rounds
// also ends the logon limits (a session logged on is not sent to the pool again). The explicit
// logout (the pool too) writes its answer and closes.
struct PoolHub final : zvtest::NullProcessor {
    std::atomic<int> rounds{0};

    void Logon(Session s, const Proto::CONNECT_REQUEST::Command&) override
    {
        s->write(R"({"connect_response":{"result":1}})");
        if (++rounds == kLogonRounds)
            s->logged_on({});
        for (int i = 0; i < kLogonNotices; ++i)
            s->write_latest(static_cast<std::uint64_t>(i % 4),
                            std::make_shared<const std::string>(json{{"key", i % 4}, {"i", i}}.dump()));
        s->write(R"({"state":"done"})");
    }
    void Logout(Session s, bool explicit_logout) override
    {
        if (!explicit_logout)
            return;
        s->write(R"({"bye":1})");
        s->close();
    }
};

}  // namespace

TEST(WebSocketHandOver, PoolCommandsResumeTheirSessionOnce)
{
    PoolHub hub;
    Common::WorkerPool pool(2, 16);
    front_settings settings;
    settings.workers = &pool;
    Front front(hub, std::move(settings), 2);
    auto& ws = front.ws;
    const auto read = [&ws] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return json::parse(beast::buffers_to_string(buffer.data()));
    };

    // Several rounds on one connection: each logon's messages arrive in their order, the notices
    // of each key only ever newer, the last of each among them.
    for (int round = 0; round < kLogonRounds; ++round) {
        ws.write(net::buffer(std::string(R"({"connect_request":{"access_token":"t"}})")));
        EXPECT_TRUE(read().contains("connect_response"));
        std::map<int, int> last_notice;
        for (json m = read(); !m.contains("state"); m = read()) {
            ASSERT_TRUE(m.contains("key")) << m.dump();
            auto [it, first] = last_notice.try_emplace(m["key"].get<int>(), m["i"].get<int>());
            if (!first) {
                EXPECT_GT(m["i"].get<int>(), it->second);
                it->second = m["i"];
            }
        }
        ASSERT_EQ(last_notice.size(), 4u);
        for (const auto& [key, i] : last_notice)
            EXPECT_EQ(i, kLogonNotices - 4 + key);
    }
    // Logged on now: another logon is answered at once, with nothing behind it.
    ws.write(net::buffer(std::string(R"({"connect_request":{"access_token":"t"}})")));
    EXPECT_EQ(read()["connect_response"]["result"], 6);
    // The logout's answer comes before the server's close frame.
    ws.write(net::buffer(std::string(R"({"disconnect":{}})")));
    EXPECT_TRUE(read().contains("bye"));
    beast::flat_buffer rest;
    beast::error_code ec;
    ws.read(rest, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::normal);

    front.stop();
    pool.stop();
}

namespace {

constexpr int kSpacedLists = 200;
constexpr int kPlainAfter = 100;  // a plain message follows this list
constexpr std::uint64_t kListKey = 7;

// The first command starts a writer of states of one key, a few milliseconds apart, with a timing
// that holds them far longer; a plain message follows one of them and another the last.
struct SpacingHub final : zvtest::NullProcessor {
    explicit SpacingHub(IWSSession::NoticeTiming t) : timing(t) {}

    IWSSession::NoticeTiming timing;
    std::thread writer;

    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command&) override
    {
        writer = std::thread([s, timing = timing] {
            for (int i = 0; i < kSpacedLists; ++i) {
                s->write_notice(kListKey, std::make_shared<const std::string>(json{{"list", i}}.dump()), timing);
                if (i == kPlainAfter)
                    s->write(R"({"plain":1})");
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            s->write(R"({"end":1})");
        });
    }
};

}  // namespace

// Spaced notices (a large state: at most one per spacing) and lingering ones (small states in a
// burst: they wait for company after the session's last write) alike.
class WebSocketHandOverRaceTiming : public ::testing::TestWithParam<IWSSession::NoticeTiming> {};

INSTANTIATE_TEST_SUITE_P(Race, WebSocketHandOverRaceTiming,
                         ::testing::Values(IWSSession::NoticeTiming{std::chrono::milliseconds(150), {}},
                                           IWSSession::NoticeTiming{{}, std::chrono::milliseconds(50)}));

TEST_P(WebSocketHandOverRaceTiming, HeldNoticesAreReplacedOrGoAheadOfAPlainMessage)
{
    SpacingHub hub(GetParam());
    Front front(hub, front_settings{}, 2);
    auto& ws = front.ws;
    ws.write(net::buffer(std::string(R"({"set_max_bitrate":{"bitrate":1000}})")));

    std::vector<int> lists;
    int list_before_plain = -1;
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        const json m = json::parse(beast::buffers_to_string(buffer.data()));
        if (m.contains("end"))
            break;
        if (m.contains("plain")) {
            ASSERT_FALSE(lists.empty());
            list_before_plain = lists.back();
        } else {
            ASSERT_TRUE(m.contains("list")) << m.dump();
            if (!lists.empty()) {
                EXPECT_GT(m["list"].get<int>(), lists.back());
            }
            lists.push_back(m["list"]);
        }
    }
    // Those that came too soon after the last were replaced by newer ones while they waited: far
    // fewer arrive than were written. (Even the first may be replaced before the session's strand
    // takes it, on a loaded machine.)
    ASSERT_FALSE(lists.empty());
    EXPECT_LT(lists.size(), static_cast<size_t>(kSpacedLists / 2));
    // A plain message takes the list waiting before it along: the newest one written before it.
    EXPECT_EQ(list_before_plain, kPlainAfter);
    // The last one arrived, ahead of the message that followed it.
    EXPECT_EQ(lists.back(), kSpacedLists - 1);

    hub.writer.join();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    front.stop();
}

namespace {

constexpr std::uint64_t kStateKey = 8;

// Each step (the bitrate of a set_max_bitrate) writes what a hub would at that point. Lists are
// spaced and states linger far longer than the steps take, so that each step comes while the
// notice window that the one before opened is still open.
struct WindowHub final : zvtest::NullProcessor {
    static constexpr IWSSession::NoticeTiming kList{std::chrono::milliseconds(6000), {}};
    static constexpr IWSSession::NoticeTiming kState{{}, std::chrono::milliseconds(2000)};
    static constexpr int kPlainInRun = 31;  // with the state before them, one whole run of frames

    std::atomic<int> logouts{0};

    static std::shared_ptr<const std::string> Text(const json& j) { return std::make_shared<const std::string>(j.dump()); }

    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command& step) override
    {
        switch (step.bitrate) {
        case 1:  // a list goes out; a state comes while it is being written and waits for company
            s->write_notice(kListKey, Text({{"list", 1}}), kList);
            s->write_notice(kStateKey, Text({{"state", 1}}), kState);
            break;
        case 2:  // a plain message takes the state along; the window stays open
            s->write(R"({"plain":0})");
            break;
        case 3:  // a newer list, too soon after the first, from another thread while the window is open
            std::thread([s] { s->write_notice(kListKey, Text({{"list", 2}}), kList); }).join();
            break;
        case 4:  // a state goes out, another waits for company
            s->write_notice(kStateKey, Text({{"state", 0}}), kState);
            s->write_notice(kStateKey + 1, Text({{"state", 1}}), kState);
            break;
        case 5:  // from another thread: more than one run of frames, notices last, then the close
            std::thread([s] {
                for (int i = 0; i < kPlainInRun; ++i)
                    s->write(json{{"plain", i}}.dump());
                for (int k = 0; k < 4; ++k)
                    s->write_notice(kStateKey + 2 + k, Text({{"note", k}}), {});
                s->close();
            }).join();
            break;
        }
    }

    void Logout(Session, bool) override { ++logouts; }
};

void Step(beast::websocket::stream<beast::tcp_stream>& ws, int step)
{
    ws.write(net::buffer(json{{"set_max_bitrate", {{"bitrate", step}}}}.dump()));
}

// The next message; an empty object when none came within 30 s or the connection closed.
json Next(beast::websocket::stream<beast::tcp_stream>& ws)
{
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    return ec ? json::object() : json::parse(beast::buffers_to_string(buffer.data()));
}

}  // namespace

// A list that comes while the notice window is open and is parked when the window ends (too soon
// after the last one) goes out when its spacing has passed, although nothing else is written.
TEST(WebSocketHandOver, AListParkedAsTheNoticeWindowEndsGoesOutAfterItsSpacing)
{
    WindowHub hub;
    Front front(hub, front_settings{}, 2);
    auto& ws = front.ws;
    Step(ws, 1);
    EXPECT_EQ(Next(ws), json({{"list", 1}}));
    Step(ws, 2);
    EXPECT_EQ(Next(ws), json({{"state", 1}}));
    EXPECT_EQ(Next(ws), json({{"plain", 0}}));
    Step(ws, 3);
    EXPECT_EQ(Next(ws), json({{"list", 2}}));

    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    front.stop();
}

// A close with more messages waiting than one run of frames takes, while the notice window is
// open: the notices among them still go out ahead of the close frame, and the window's end
// writes nothing after the close (which would fail and end the session a second time).
TEST(WebSocketHandOver, NoticesWaitingAtACloseGoAheadOfTheCloseFrame)
{
    WindowHub hub;
    Front front(hub, front_settings{}, 2);
    auto& ws = front.ws;
    Step(ws, 4);
    EXPECT_EQ(Next(ws), json({{"state", 0}}));
    Step(ws, 5);
    std::vector<json> got;
    for (json m = Next(ws); !m.empty(); m = Next(ws))
        got.push_back(m);
    std::vector<json> expected{json({{"state", 1}})};
    for (int i = 0; i < WindowHub::kPlainInRun; ++i)
        expected.push_back({{"plain", i}});
    for (int k = 0; k < 4; ++k)
        expected.push_back({{"note", k}});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::normal);

    // Past the window's end the session has ended once.
    std::this_thread::sleep_for(WindowHub::kState.linger + std::chrono::milliseconds(500));
    EXPECT_EQ(hub.logouts.load(), 1);
    front.stop();
}
