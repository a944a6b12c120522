// Media over WebSocket through the hub's areas: real logons of a control session and its media
// channel, binary messages through the relay area, the hub's own translator on loopback and plain
// UDP peers. The control session comes from another address, so media only flows when the relay
// has handed the SSRC's translator ownership to its loopback socket.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "state/ClientContainer.h"
#include "hub/logon/Passwords.h"
#include "tests/hub/HubAreas.h"
#include "media/TranslatorPool.h"
#include "media/WSMServer.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/media/Peer.h"
#include "tests/support/RecordingSession.h"

namespace {

using mediatest::App;
using mediatest::Bytes;
using mediatest::Counter;
using mediatest::Peer;
using mediatest::Rtp;
using nlohmann::json;

using Session = zvtest::RecordingSession;

std::string Frame(char kind, uint32_t ssrc, uint16_t port, const Bytes& payload)
{
    std::string f(10, '\0');
    f[0] = kind;
    for (int i = 0; i < 4; ++i)
        f[2 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    f[6] = static_cast<char>(port >> 8);
    f[7] = static_cast<char>(port);
    f.append(payload.begin(), payload.end());
    return f;
}

uint32_t FrameSSRC(const std::string& f)
{
    return mediatest::GetBE32(Bytes(f.begin(), f.end()), 2);
}

Bytes FramePayload(const std::string& f)
{
    return Bytes(f.begin() + 10, f.end());
}

class HubWSMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : {"ZV_JWT_SECRET", "ZV_ADDR", "ZV_BIND_ADDR", "ZV_TRANSLATOR_START_PORT",
                              "ZV_TRANSLATORS_COUNT"})
            ::unsetenv(v);
        const std::string db = (dir / "main.db").string();
        zvtest::MakeCurrentMainDb(db);
        zvtest::Sqlite(db, "insert into clients (id, login, password, name, number, type, grants, time_limit) "
                           "values (1, 'alice', '" + Processor::Password::Hash("alice-pw") +
                               "', 'Alice', 101, 1, 0, 0)");
        const auto ini = dir / "zv.ini";
        // Port 0: the one translator takes a port the system picks, so no other test can hold it.
        zvtest::WriteFile(ini, "[Auth]\nJwtSecret = wsm-test-secret\n[Translator]\nStartPort = 0\nCount = 1\n");
        ASSERT_TRUE(kiv::config::use_ini_file(ini.string()));
        hub = std::make_unique<zvtest::HubAreas>(db);
        port = hub->ctx.translators.GetStartPort();
        ASSERT_NE(port, 0);

        // The control session from afar, its media channel through the front end on this host.
        control = std::make_shared<Session>("10.0.0.5");
        Proto::CONNECT_REQUEST::Command logon;
        logon.login = "alice";
        logon.password = "alice-pw";
        hub->logon.Logon(control, logon);
        ASSERT_EQ(control->Reply()["result"], 1);
        media = std::make_shared<Session>("10.0.0.5");
        Proto::CONNECT_REQUEST::Command channel;
        channel.channel_type = Proto::CONNECT_REQUEST::ChannelType::Media;
        channel.access_token = control->Reply()["access_token"].get<std::string>();
        hub->logon.Logon(media, channel);
        ASSERT_EQ(media->Reply()["result"], 1);
    }
    void TearDown() override
    {
        hub.reset();
        kiv::config::use_ini_file((dir / "gone.ini").string());
    }

    Processor::ClientContainer& clients() { return hub->ctx.clients; }
    Processor::TranslatorPool& pool() { return hub->ctx.translators; }
    size_t sockets() { return hub->media_relay.SocketCount(); }

    // A UDP peer that the translator knows under the SSRC (its challenge answered, its reachability
    // test echoed).
    void Announce(const Peer& peer, uint32_t ssrc) { ASSERT_TRUE(mediatest::Introduce(peer, port, ssrc)); }

    zvtest::LogCapture logs;
    zvtest::TempDir dir;
    std::unique_ptr<zvtest::HubAreas> hub;
    uint16_t port = 0;
    std::shared_ptr<Session> control;
    std::shared_ptr<Session> media;
};

TEST_F(HubWSMedia, AuthorMediaOfTheMediaChannelReachesReceivers)
{
    // Alice's camera, announced from her control session's address; a UDP receiver.
    const uint32_t author = 0xA7000007, receiver = 0xB7000007;
    clients().AddDevice(control, 7, Proto::DeviceType::Camera, 0, "cam", "");
    ASSERT_EQ(pool().AddTranslation(7, author, Transport::MediaSource::Session(control->client_ip())), port);
    pool().AddReceiver(7, receiver, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp;
    Announce(udp, receiver);

    // Not from the control session, not with a kind byte other than 1, not for a port that is no
    // translator's: none of these is relayed, nor opens a relay socket beside the one the channel
    // opened at its logon.
    hub->media_relay.Binary(control, Frame(1, author, port, Rtp(author, 1)));
    hub->media_relay.Binary(media, Frame(3, author, port, Rtp(author, 2)));
    hub->media_relay.Binary(media, Frame(1, author, static_cast<uint16_t>(port + 1), Rtp(author, 3)));
    hub->media_relay.Binary(media, std::string());
    hub->media_relay.Binary(media, Frame(2, author, port, Bytes(30, 0)));  // a blob frame goes elsewhere
    EXPECT_EQ(sockets(), 1u);

    for (uint32_t i = 10; i < 13; ++i) {
        const Bytes rtp = Rtp(author, i, 300);
        hub->media_relay.Binary(media, Frame(1, author, port, rtp));
        auto got = udp.Receive();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(*got, rtp);
    }
    EXPECT_EQ(sockets(), 1u);

    // The receiver's feedback comes back to the channel as a frame.
    const Bytes feedback = App(receiver, 1);
    udp.SendTo(port, feedback);
    auto frame = media->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(FrameSSRC(*frame), author);
    EXPECT_EQ(FramePayload(*frame), feedback);
    EXPECT_EQ(control->PendingBinary(), 0u);
}

TEST_F(HubWSMedia, TheChannelReceivesOnItsControlSessionsReceiverSSRCs)
{
    // Another participant's microphone sent over UDP; Alice's control session receives it.
    const uint32_t author = 0xA8000008, receiver = 0xB8000008;
    ASSERT_EQ(pool().AddTranslation(8, author, Transport::MediaSource::Session("127.0.0.1")), port);
    pool().AddReceiver(8, receiver, Transport::MediaSource::Session(control->client_ip()));
    clients().AddSSRC(control, receiver);
    Peer udp_author;
    Announce(udp_author, author);

    hub->media_relay.Binary(media, Frame(1, receiver, port, Rtp(receiver)));  // the translator learns the relay socket
    const Bytes rtp = Rtp(author, 1, 1200);
    udp_author.SendTo(port, rtp);
    auto frame = media->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(FrameSSRC(*frame), receiver);
    EXPECT_EQ(FramePayload(*frame), rtp);
}

TEST_F(HubWSMedia, SSRCsTheServerDidNotGiveTheClientAreRefused)
{
    // Someone else's author and receiver SSRCs, and one nobody was given.
    const uint32_t author = 0xA9000009, receiver = 0xB9000009;
    pool().AddTranslation(9, author, Transport::MediaSource::Session("127.0.0.1"));
    pool().AddReceiver(9, receiver, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp;
    Announce(udp, receiver);
    for (uint32_t ssrc : {author, receiver, 0x12345678u})
        hub->media_relay.Binary(media, Frame(1, ssrc, port, Rtp(ssrc, 7)));
    EXPECT_EQ(sockets(), 1u);  // the channel's own, from its logon
    // The translator kept its owners: a stranger from loopback does not become the author.
    udp.SendTo(port, App(receiver, 5));
    ASSERT_TRUE(udp.Receive().has_value());
    EXPECT_FALSE(udp.Queued().has_value());
}

TEST_F(HubWSMedia, ANewMediaChannelOfTheClientTakesOverItsSSRCs)
{
    const uint32_t author = 0xAB00000B, receiver = 0xBB00000B;
    clients().AddDevice(control, 11, Proto::DeviceType::Camera, 0, "cam", "");
    pool().AddTranslation(11, author, Transport::MediaSource::Session(control->client_ip()));
    pool().AddReceiver(11, receiver, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp;
    Announce(udp, receiver);
    hub->media_relay.Binary(media, Frame(1, author, port, Rtp(author, 1)));
    ASSERT_EQ(Counter(*udp.Receive()), 1u);

    // The client opens another media channel while the first one lingers: the SSRC goes on
    // through the new channel's own socket, and the feedback follows it.
    auto again = std::make_shared<Session>("10.0.0.5");
    Proto::CONNECT_REQUEST::Command channel;
    channel.channel_type = Proto::CONNECT_REQUEST::ChannelType::Media;
    channel.access_token = control->Reply()["access_token"].get<std::string>();
    hub->logon.Logon(again, channel);
    ASSERT_EQ(again->Reply()["result"], 1);
    hub->media_relay.Binary(again, Frame(1, author, port, Rtp(author, 2)));
    ASSERT_EQ(Counter(*udp.Receive()), 2u);
    EXPECT_EQ(sockets(), 2u);
    udp.SendTo(port, App(receiver, 1));
    auto frame = again->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(FrameSSRC(*frame), author);
    EXPECT_EQ(media->PendingBinary(), 0u);
}

TEST_F(HubWSMedia, LoggingTheChannelOutClosesItsSockets)
{
    const uint32_t author = 0xAA00000A, receiver = 0xBA00000A;
    clients().AddDevice(control, 10, Proto::DeviceType::Microphone, 0, "mic", "");
    pool().AddTranslation(10, author, Transport::MediaSource::Session(control->client_ip()));
    pool().AddReceiver(10, receiver, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp;
    Announce(udp, receiver);
    hub->media_relay.Binary(media, Frame(1, author, port, Rtp(author, 1)));
    ASSERT_TRUE(udp.Receive().has_value());
    EXPECT_EQ(sockets(), 1u);

    hub->logon.Logout(media, false);  // the channel's connection ended
    EXPECT_TRUE(media->closed());
    EXPECT_EQ(sockets(), 0u);
    // Frames still in flight open nothing again: the session is no media channel any more.
    hub->media_relay.Binary(media, Frame(1, author, port, Rtp(author, 2)));
    EXPECT_EQ(sockets(), 0u);
    udp.SendTo(port, App(receiver, 1));  // feedback for the author
    udp.SendTo(port, App(receiver, 5));
    ASSERT_TRUE(udp.Receive().has_value());
    EXPECT_EQ(media->PendingBinary(), 0u);
}

}  // namespace
