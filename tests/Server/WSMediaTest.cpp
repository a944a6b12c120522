// Media over WebSocket end to end: the real server with its translators on loopback, Alice's
// control session and media channel as real WebSocket clients (tests/Server/wsm_client.py) and Bob
// on plain UDP, each on a host of its own, RTP and RTCP both ways through a translator inside
// binary messages; and what the relay's other users may send in the name of its SSRCs.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WSMedia : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        server.ini()["User"]["LogLevel"] = "0";
        AddRoomOfSpeakers({1, 2});
    }

    // The script's steps by name, and its whole output for failure messages.
    std::map<std::string, json> Script(std::string& output, const std::string& scenario = "")
    {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         (zvtest::SourceDir() / "tests/Server/wsm_client.py").string(),
                                         "ws://127.0.0.1:" + std::to_string(server.port()), "room"};
        if (!scenario.empty())
            args.push_back(scenario);
        const auto r = zvtest::Run(args, {}, 180s);
        output = r.out + r.err;
        EXPECT_EQ(r.exit_code, 0) << output;
        std::map<std::string, json> steps;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("step"))
                steps[j["step"].get<std::string>()] = j;
        }
        return steps;
    }
};

TEST_F(WSMedia, RtpTravelsBothWaysThroughATranslatorInsideBinaryMessages)
{
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string output;
    auto steps = Script(output);
    ASSERT_FALSE(steps.count("error")) << output << server.Log();

    // The media channel logs on with its control session's token.
    const json logon = steps["media_logon"];
    EXPECT_EQ(logon["result"], 1) << output;
    EXPECT_EQ(logon["id"], 1);

    // Alice to Bob: every frame from 22 to 2058 bytes became the datagram inside it, unchanged,
    // whatever its second byte and packet type field held.
    const json a2b = steps["alice_to_bob"];
    EXPECT_EQ(a2b["sizes"], json({12, 200, 1200, 2048})) << output;
    EXPECT_EQ(a2b["equal"], json({true, true, true, true})) << output;

    // Bob's RTCP feedback comes back to Alice's author SSRC from the translator's port.
    const json feedback = steps["feedback"];
    EXPECT_EQ(feedback["head"], "0100") << output;
    EXPECT_EQ(feedback["ssrc"], feedback["author_ssrc"]);
    EXPECT_EQ(feedback["port"], feedback["translator_port"]);
    EXPECT_EQ(feedback["type"], 2);
    EXPECT_EQ(feedback["payload_equal"], true);
    EXPECT_EQ(feedback["length"], 30);

    // Bob to Alice: the reachability test is echoed to the relay socket, then Bob's RTP arrives
    // on Alice's receiver SSRC, the largest as a 2058-byte message.
    const json echo = steps["echo"];
    EXPECT_EQ(echo["type"], 2) << output;
    EXPECT_EQ(echo["payload_equal"], true);
    const json b2a = steps["bob_to_alice"];
    ASSERT_EQ(b2a["frames"].size(), 3u) << output;
    const int lengths[] = {110, 1210, 2058};
    for (size_t i = 0; i < 3; ++i) {
        const json f = b2a["frames"][i];
        EXPECT_EQ(f["length"], lengths[i]) << i;
        EXPECT_EQ(f["head"], "0100") << i;
        EXPECT_EQ(f["ssrc"], b2a["receiver_ssrc"]) << i;
        EXPECT_EQ(f["port"], b2a["translator_port"]) << i;
        EXPECT_EQ(f["type"], 1) << i;
        EXPECT_EQ(f["payload_equal"], true) << i;
    }

    // The control session's binary frame relayed nothing: Bob's next datagram is the channel's.
    EXPECT_EQ(steps["control_frame"]["next_seq"], 51) << output;
    ASSERT_TRUE(steps.count("done")) << output;

    // Too long a frame was refused with its length; the channel's one socket, which carried both
    // its SSRCs, closed at its logout.
    ASSERT_TRUE(server.WaitLog("ended session")) << server.Log();
    const std::string log = server.Log();
    EXPECT_EQ(zvtest::Count(log, "WSMServer::Send, too big media payload: 2059"), 1u) << log;
    EXPECT_EQ(zvtest::Count(log, "WSMServer :: Created new socket["), 1u) << log;
    EXPECT_EQ(zvtest::Count(log, ":: EndSession :: (ssrc: "), 2u) << log;
    EXPECT_EQ(zvtest::Count(log, "connection_type: WSMedia"), 1u) << log;
    EXPECT_EQ(zvtest::Count(log, "WSMServer :: can't find session"), 0u) << log;
    EXPECT_EQ(server.Stop(), 0);
}

// Alice and Bob use media channels in the conference; Dave, outside it, relays media for the one
// SSRC he was given. The frames of Dave's SSRC carry packets of every other SSRC (RTP, and RTCP
// feedback in their name), and a plain socket on the relay's host (the server's) sends some too:
// none passes for Alice's camera or Bob's receiver, Bob keeps getting Alice's camera and she his
// feedback alone.
TEST_F(WSMedia, NeitherAnotherChannelNorAnotherSocketOfTheRelaysHostPassesForItsSsrcs)
{
    server.ini()["Translator"]["Count"] = "1";
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string output;
    auto steps = Script(output, "others");
    ASSERT_FALSE(steps.count("error")) << output << server.Log();
    const json alice_only = {{"alice", 1}, {"others", 0}};
    const json nothing = {{"alice", 0}, {"others", 0}};
    const json bobs_feedback = {"from bob"};

    const json rtp = steps["rtp"];
    EXPECT_EQ(rtp["bob"], alice_only) << output;
    EXPECT_EQ(rtp["alice_arrived"], true) << output;
    EXPECT_EQ(rtp["dave"], nothing) << output;
    const json rtcp = steps["rtcp"];
    EXPECT_EQ(rtcp["alice"], bobs_feedback) << output;
    EXPECT_EQ(rtcp["bob_arrived"], true) << output;
    const json udp = steps["udp"];
    EXPECT_EQ(udp["bob"], alice_only) << output;
    EXPECT_EQ(udp["alice_arrived"], true) << output;
    EXPECT_EQ(udp["alice"], bobs_feedback) << output;
    EXPECT_EQ(udp["bob_arrived"], true) << output;
    EXPECT_EQ(udp["udp"], nothing) << output;
    // Of Bob's compound datagram only his own keyframe request reached Alice (not the BYE naming
    // her camera nor the report in Dave's name), and of his flood of requests none within the
    // limit's interval after it.
    const json compound = steps["compound"];
    EXPECT_EQ(compound["alice"], json({"kf-bob!!", "from bob"})) << output;
    EXPECT_EQ(compound["others"], json({"from bob"})) << output;
    // One request per 700 ms at most, however long the flood took to send.
    EXPECT_LE(compound["flooded"].get<double>(), compound["seconds"].get<double>() / 0.7) << output;
    EXPECT_EQ(compound["bob_arrived"], true) << output;
    ASSERT_TRUE(steps.count("done")) << output;

    // The plain socket's packets were refused by the translator, which names the relay socket the
    // SSRC counts from.
    EXPECT_TRUE(server.WaitLog("drops media of ssrc ")) << server.Log();
    EXPECT_GE(zvtest::Count(server.Log(), ": its session is at 127.0.0.1:"), 2u) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

// Alice on a host of her own (127.0.0.2) relays her receiver through her media channel, Bob sends
// over UDP from his (127.0.0.3). Her receiver keeps its channel when she moves it to Bob's other
// camera, and once the channel has closed her UDP socket on her host receives it.
TEST_F(WSMedia, AMovedReceiverKeepsItsChannelAndUdpTakesItOverOnceTheChannelCloses)
{
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string output;
    auto steps = Script(output, "moved");
    ASSERT_FALSE(steps.count("error")) << output << server.Log();
    const json before = steps["before"];
    EXPECT_EQ(before["echoed"], true) << output;
    EXPECT_EQ(before["received"], 5) << output;
    const json moved = steps["moved"];
    EXPECT_EQ(moved["echoed"], true) << output << server.Log();
    EXPECT_EQ(moved["received"], 5) << output << server.Log();
    const json after = steps["after_close"];
    EXPECT_EQ(after["echoed"], true) << output << server.Log();
    EXPECT_EQ(after["received"], 10) << output << server.Log();
    ASSERT_TRUE(steps.count("done")) << output;
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
