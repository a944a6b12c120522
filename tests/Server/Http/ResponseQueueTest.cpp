// The response queue bounds what a pipelining client can make the server hold: while 8 answers
// wait, the session reads no further request. The front end runs in process here so the test can
// count the requests that reached the hub.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Server/Http/Listener.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/Server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

struct BigFiles final : zvtest::NullProcessor {
    mutable std::atomic<int> served{0};
    StaticContent GetStaticContent(std::string_view path) const override
    {
        ++served;
        // 4 MiB per answer, its number first so the order can be checked.
        std::string body = std::string(path) + ";";
        body.resize(4 << 20, 'b');
        return {std::move(body), "text/plain", "max-age=0"};
    }
};

}  // namespace

TEST(ResponseQueue, AtMostEightAnswersWaitPerConnection)
{
    BigFiles hub;
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::sslv23_server);
    auto l = std::make_shared<listener>(ioc, ctx, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0), hub,
                                        front_settings{});
    const int port = l->local_endpoint().port();
    l->do_accept();
    l.reset();
    std::thread worker([&] { ioc.run(); });

    zvtest::Conn c(port);
    ASSERT_TRUE(c.connected());
    std::string batch;
    for (int i = 0; i < 30; ++i)
        batch += "GET /assets/" + std::to_string(i) + ".js HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(batch));

    // The client reads nothing: the session stops at 8 queued answers (plus what the kernel's
    // socket buffers took of the first ones), however long it is given.
    for (int i = 0; i < 600 && hub.served.load() < 8; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1500ms);
    const int held = hub.served.load();
    EXPECT_GE(held, 8);
    EXPECT_LE(held, 12);

    // Reading resumes the session; every answer arrives, in order.
    const std::string all = c.ReadUntil(" 200 OK", 30, 60s);
    size_t pos = 0;
    for (int i = 0; i < 30; ++i) {
        const size_t at = all.find("\r\n\r\n/assets/" + std::to_string(i) + ".js;", pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at;
    }
    EXPECT_EQ(hub.served.load(), 30);

    ioc.stop();
    worker.join();
}
