// Media through RTC worker nodes on hosts of their own, against the real server and its
// translators: a node's WebSocket on "/can" and its media socket come from 127.0.0.2 (another
// node's from 127.0.0.6), the browser client they serve from 127.0.0.3, a client on plain UDP from
// 127.0.0.4 and one with a WebSocket media channel from 127.0.0.5. What a node relays for its
// browser reaches both receivers, what they send reaches the node, and the translators refuse none
// of it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using conftest::Route;
using nlohmann::json;

constexpr const char* kToken = "rtc-node-media-token";
constexpr const char* kNodeHost = "127.0.0.2";
constexpr const char* kOtherNodeHost = "127.0.0.6";

using conftest::ChannelFrame;
using conftest::ReachabilityTest;

bool Holds(const std::vector<std::string>& messages, const std::string& marker)
{
    for (const auto& m : messages)
        if (m.find(marker) != std::string::npos)
            return true;
    return false;
}

class RtcNodeMedia : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        server.ini()["CAN"]["ServiceToken"] = kToken;
        server.ini()["WebRTC"]["ExternalRtcEnabled"] = "1";
        AddRoomOfSpeakers({1, 2, 3});
        Start();
    }

    // An RTC node that said hello on "/can" from `host`.
    std::unique_ptr<conftest::WsConnection> Node(const std::string& id, const char* host)
    {
        auto node = std::make_unique<conftest::WsConnection>(
            server.port(), "/can", std::string("Authorization: Bearer ") + kToken + "\r\n", false, host);
        EXPECT_TRUE(node->ok());
        EXPECT_TRUE(node->SendText(
            json{{"type", "hello"}, {"node_id", id}, {"role", "rtc-translator"}, {"capabilities", {"rtc"}}}.dump()));
        EXPECT_TRUE(NodeMessage(*node, "hello_ok").is_object());
        return node;
    }

    // The node's next message of this type (null when none came).
    static json NodeMessage(conftest::WsConnection& node, const std::string& type)
    {
        for (const auto& text : node.Until("\"type\":\"" + type + "\"")) {
            const json j = json::parse(text, nullptr, false);
            if (j.is_object() && j.value("type", "") == type)
                return j;
        }
        ADD_FAILURE() << "the node got no " << type;
        return json();
    }

    // The client offers; the node takes the start job and answers it; the client gets the answer.
    // The start job's payload.
    json Negotiate(conftest::WsConnection& node, conftest::Peer& client, const json& offer)
    {
        client.Send({{"webrtc_offer", offer}});
        const json job = NodeMessage(node, "job");
        EXPECT_EQ(job.value("job_type", ""), "rtc.endpoint.start") << job.dump();
        if (!job.is_object())
            return json();
        const json payload = job["payload"];
        EXPECT_TRUE(node.SendText(json{{"type", "job_event"},
                                       {"job_id", job["job_id"]},
                                       {"status", "answer"},
                                       {"data", {{"endpoint_id", payload["endpoint_id"]}, {"sdp", "v=0 answer"}}}}
                                      .dump()));
        const auto answered = client.ws.Until("webrtc_answer");
        EXPECT_TRUE(Holds(answered, "v=0 answer")) << server.Log();
        return payload;
    }
};

TEST_F(RtcNodeMedia, ANodeOnAHostOfItsOwnRelaysItsBrowsersMediaBothWays)
{
    // A node works on one start job at a time: Alice's publication takes the one on 127.0.0.2, her
    // subscription the one on 127.0.0.6.
    auto node = Node("rtc-a", kNodeHost);
    auto other_node = Node("rtc-b", kOtherNodeHost);
    ASSERT_FALSE(HasFailure());
    conftest::UdpPeer node_media(kNodeHost), other_node_media(kOtherNodeHost);

    auto alice = Logon("alice", "", Route::At("127.0.0.3"));  // the browser the node serves
    auto bob = Logon("bob", "", Route::At("127.0.0.4"));      // plain UDP
    auto carol = Logon("carol", "", Route::At("127.0.0.5"));  // a WebSocket media channel
    conftest::WsConnection channel(server.port(), "/", "", false, "127.0.0.5");
    ASSERT_TRUE(channel.SendText(
        json{{"connect_request", {{"channel_type", 1}, {"access_token", carol->access_token}}}}.dump()));
    ASSERT_TRUE(Holds(channel.Until("connect_response"), "\"result\":1")) << server.Log();

    std::map<std::uint32_t, conftest::Reception> alice_sees, bob_sees, carol_sees;
    for (auto* p : {alice.get(), bob.get(), carol.get()})
        p->Do(Join("room", true));
    std::vector<json> announced;
    const conftest::Device camera = conftest::Announce(*alice, conftest::kCamera, announced);
    ASSERT_NE(camera.port, 0) << server.Log();
    const conftest::Device bob_camera = conftest::Announce(*bob, conftest::kCamera, announced);
    ASSERT_NE(bob_camera.port, 0) << server.Log();
    // Bob's first datagram binds his camera: Alice is told of it.
    conftest::SendFirst(*bob, bob_camera, {alice.get()});
    conftest::Collect(alice->Sync(), alice_sees);
    carol->Sync();
    ASSERT_TRUE(alice_sees.count(bob_camera.id)) << server.Log();

    // Alice publishes her camera through the node, which sends it from its own host.
    const json published = Negotiate(*node, *alice,
                                     {{"peer_id", "pub"},
                                      {"rtc_node_id", "rtc-a"},
                                      {"conference_tag", "room"},
                                      {"scope", "video"},
                                      {"sdp", "v=0 offer"},
                                      {"device_id", camera.id},
                                      {"author_ssrc", camera.ssrc},
                                      {"port", camera.port}});
    EXPECT_EQ(published.value("translator_port", 0), camera.port);
    // The node's first datagram of her camera binds it: Bob and Carol are told of it.
    node_media.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 1, "hello, translator"));
    for (auto* viewer : {bob.get(), carol.get()})
        ASSERT_TRUE(viewer->Told(camera.id)) << viewer->name << "\n" << server.Log();
    conftest::Collect(bob->Sync(), bob_sees);
    conftest::Collect(carol->Sync(), carol_sees);
    ASSERT_TRUE(bob_sees.count(camera.id) && carol_sees.count(camera.id)) << server.Log();

    // Bob (UDP from his session's host) and Carol (her channel), both asked nothing, make themselves
    // known on the camera's translator.
    const conftest::Reception at_bob = bob_sees[camera.id], at_carol = carol_sees[camera.id];
    ASSERT_TRUE(bob->Consent(at_bob.port, at_bob.receiver_ssrc)) << server.Log();
    const std::string carol_test = ReachabilityTest(at_carol.receiver_ssrc);
    ASSERT_TRUE(channel.SendBinary(
        ChannelFrame(at_carol.receiver_ssrc, at_carol.port, conftest::RtpPacket(at_carol.receiver_ssrc, 1, "hello"))));
    ASSERT_TRUE(channel.SendBinary(ChannelFrame(at_carol.receiver_ssrc, at_carol.port, carol_test)));
    ASSERT_TRUE(Holds(channel.Until(carol_test), carol_test)) << "carol's reachability test was not echoed";

    for (int i = 0; i < 5; ++i)
        node_media.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, static_cast<std::uint16_t>(10 + i),
                                                           "from-node-" + std::to_string(i)));
    std::size_t to_bob = 0;
    for (const auto& d : bob->udp.Drain())
        to_bob += d.find("from-node-") != std::string::npos;
    EXPECT_EQ(to_bob, 5u) << server.Log();
    std::size_t to_carol = 0;
    for (const auto& m : channel.Drain())
        to_carol += m.find("from-node-") != std::string::npos;
    EXPECT_EQ(to_carol, 5u) << server.Log();

    // Alice receives Bob's camera through the other node: it makes itself known on her receiver
    // from its host (the server's own, asked nothing), and Bob's media reaches it there.
    const conftest::Reception at_alice = alice_sees[bob_camera.id];
    Negotiate(*other_node, *alice,
              {{"peer_id", "sub"},
               {"rtc_node_id", "rtc-b"},
               {"conference_tag", "room"},
               {"scope", "video-subscribe"},
               {"sdp", "v=0 offer"},
               {"device_id", bob_camera.id},
               {"author_ssrc", bob_camera.ssrc},
               {"receiver_ssrc", at_alice.receiver_ssrc},
               {"port", at_alice.port}});
    const std::string node_test = ReachabilityTest(at_alice.receiver_ssrc);
    other_node_media.SendTo(at_alice.port, conftest::RtpPacket(at_alice.receiver_ssrc, 1, "hello"));
    other_node_media.SendTo(at_alice.port, node_test);
    const auto echoed = other_node_media.Drain();
    EXPECT_TRUE(Holds(echoed, node_test)) << "the node's reachability test was not echoed\n" << server.Log();
    ASSERT_TRUE(bob->Consent(bob_camera.port, bob_camera.ssrc)) << server.Log();
    for (int i = 0; i < 5; ++i)
        bob->udp.SendTo(bob_camera.port, conftest::RtpPacket(bob_camera.ssrc, static_cast<std::uint16_t>(20 + i),
                                                             "to-node-" + std::to_string(i)));
    std::size_t to_other_node = 0;
    for (const auto& d : other_node_media.Drain())
        to_other_node += d.find("to-node-") != std::string::npos;
    EXPECT_EQ(to_other_node, 5u) << server.Log();

    // The translators refused nothing of it.
    EXPECT_EQ(server.Log().find("drops media of ssrc"), std::string::npos) << server.Log();
}

}  // namespace
