// Sessions of the WebSocket media relay coming and going while datagrams flow both ways.
#include "media/WSMServer.h"

#include "tests/media/Peer.h"
#include "tests/media/WSMSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using mediatest::Frame;
using mediatest::Peer;
using mediatest::RecordingSession;
using mediatest::Rtp;
using mediatest::SessionPtr;
using Processor::WSMServer;

namespace {

// Sessions log on, use and end sockets while datagrams flow both ways (for the thread sanitizer);
// one SSRC cannot be bound. The relay has fewer sockets than the sessions that want one at once,
// from two addresses: channels give way to each other's logons while they send and receive.
TEST(WSMServerConcurrency, SessionsComeAndGoWhileMediaFlows)
{
    Peer translator;
    std::atomic<int> released{0};
    WSMServer server([&](uint16_t p) { return p == translator.port(); }, [](const SessionPtr&, uint32_t) { return true; },
                     [](const SessionPtr&, uint32_t ssrc, uint16_t) { return ssrc != 2; }, nullptr,
                     [&](const SessionPtr&) { ++released; });
    server.SetSocketLimit(3);
    std::atomic<bool> stop{false};

    // The translator answers every datagram to where it came from.
    std::thread echo([&] {
        while (!stop) {
            uint16_t from = 0;
            if (auto d = translator.Receive(20, &from))
                translator.SendTo(from, *d);
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                auto session = std::make_shared<RecordingSession>(t % 2 ? "127.0.0.2" : "127.0.0.3");
                server.Open(session, std::to_string(t));
                for (int i = 0; i < 30; ++i)
                    server.Send(session, Frame(uint32_t(i % 3), translator.port(), Rtp(uint32_t(i % 3), uint32_t(t * 100 + i))));
                server.EndSession(session);
            }
        });
    for (auto& c : clients)
        c.join();
    stop = true;
    echo.join();
    EXPECT_EQ(server.GetSocketCount(), 0u);
    EXPECT_GT(released.load(), 0);
}

}  // namespace
