// The layer under the WebSocket stream: a run of frames announced by the writer leaves in one
// write, a lone frame on a TCP socket is on the wire before the call returns, and what the socket
// does not take at once still arrives whole and in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "Server/Http/GatheringStream.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Writes the texts one after another, each from the completion of the one before (as the
// WebSocket stream does), announcing more while any follow.
template <class Stream>
void write_run(Stream& out, const std::vector<std::string>& texts, std::vector<std::size_t>& done,
               std::size_t i = 0)
{
    if (i == texts.size())
        return;
    out.gather_next(i + 1 < texts.size());
    out.async_write_some(net::buffer(texts[i]), [&out, &texts, &done, i](beast::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        done.push_back(n);
        write_run(out, texts, done, i + 1);
    });
}

TEST(GatheringStream, AnnouncedRunLeavesInOneWrite)
{
    net::io_context ioc;
    ws_detail::gathering_stream<beast::test::stream> out(ioc);
    beast::test::stream peer(ioc);
    out.next_layer().connect(peer);

    const std::vector<std::string> run{"first ", "second ", "third ", "last"};
    std::vector<std::size_t> done;
    write_run(out, run, done);
    ioc.run();
    EXPECT_EQ(done, (std::vector<std::size_t>{6, 7, 6, 4}));
    EXPECT_EQ(peer.str(), "first second third last");
    EXPECT_EQ(out.next_layer().nwrite(), 1u);

    // A lone frame afterwards goes by itself.
    done.clear();
    write_run(out, {"alone"}, done);
    ioc.restart();
    ioc.run();
    EXPECT_EQ(peer.str(), "first second third lastalone");
    EXPECT_EQ(out.next_layer().nwrite(), 2u);
}

struct TcpPair {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, {net::ip::address_v4::loopback(), 0}};
    ws_detail::gathering_stream<beast::tcp_stream> out{ioc};
    tcp::socket in{ioc};

    TcpPair()
    {
        out.next_layer().connect(acceptor.local_endpoint());
        acceptor.accept(in);
    }
};

TEST(GatheringStream, LoneFrameIsOnTheWireAtOnce)
{
    TcpPair p;
    const std::string text = "a lone answer";
    std::size_t done = 0;
    p.out.async_write_some(net::buffer(text), [&](beast::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        done = n;
    });
    // Readable before the I/O context has run anything.
    std::string got(text.size(), '\0');
    net::read(p.in, net::buffer(got));
    EXPECT_EQ(got, text);
    EXPECT_EQ(done, 0u);
    p.ioc.run();
    EXPECT_EQ(done, text.size());
}

TEST(GatheringStream, WhatTheSocketDoesNotTakeFollowsInOrder)
{
    TcpPair p;
    // Far more than the socket buffers hold while nobody reads, then a lone frame behind it.
    const std::vector<std::string> texts{std::string(8 << 20, 'x'), "tail"};
    std::vector<std::size_t> done;
    std::function<void(std::size_t)> next = [&](std::size_t i) {
        if (i == texts.size())
            return;
        p.out.async_write_some(net::buffer(texts[i]), [&, i](beast::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            done.push_back(n);
            next(i + 1);
        });
    };
    next(0);
    std::string got;
    std::thread reader([&] {
        std::string chunk(65536, '\0');
        beast::error_code ec;
        while (got.size() < texts[0].size() + texts[1].size()) {
            const std::size_t n = p.in.read_some(net::buffer(chunk), ec);
            if (ec)
                break;
            got.append(chunk.data(), n);
        }
    });
    p.ioc.run();
    reader.join();
    EXPECT_EQ(done, (std::vector<std::size_t>{texts[0].size(), 4}));
    ASSERT_EQ(got.size(), texts[0].size() + 4);
    EXPECT_EQ(got.substr(got.size() - 4), "tail");
    EXPECT_EQ(got.find_first_not_of('x'), texts[0].size());
}

}  // namespace
