// What a client that speaks only the protocol may do, through the real server: it logs on with a
// password, gets its lists, joins, sends its camera over UDP and over its media channel, receives
// over either, tests UDP before any media, follows a new NAT port, sends feedback, chats with a
// file, calls, changes its password with its channels open and leaves. Each user's client is on a
// host of its own (Alice 127.0.0.2, Bob 127.0.0.3, Carol 127.0.0.4), its UDP from the same host as
// its WebSocket. Nothing here presents a session secret, a proof or a challenge's answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/PlainClient.h"
#include "tests/Server/StorageHttp.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plainclient::AppPacket;
using plainclient::Device;
using plainclient::MediaChannel;
using plainclient::PlainClient;
using plainclient::Reception;
using plainclient::Rtp;
using plainclient::RtpWith;

constexpr const char* kAlice = "127.0.0.2";
constexpr const char* kBob = "127.0.0.3";
constexpr const char* kCarol = "127.0.0.4";

class PlainClientRoads : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        AddRoomOfSpeakers({1, 2, 3});
        Start();
    }

    // A logged-on client of the user (password login-pw) on the host.
    std::unique_ptr<PlainClient> Client(const std::string& login, const char* host)
    {
        auto c = std::make_unique<PlainClient>(server.port(), host, login, login + "-pw");
        const json r = c->Logon();
        EXPECT_EQ(r.value("result", 0), 1) << r.dump() << server.Log();
        return c;
    }

    // Alice and Bob join "room"; Alice announces her camera and sends its first datagram over UDP,
    // as a camera does from the start; Bob is told of it.
    void PublishOverUdp()
    {
        alice = Client("alice", kAlice);
        bob = Client("bob", kBob);
        ASSERT_EQ(alice->Join("room").value("result", 0), 1);
        ASSERT_EQ(bob->Join("room").value("result", 0), 1);
        camera = alice->AnnounceCamera();
        ASSERT_NE(camera.port, 0) << server.Log();
        alice->udp.SendTo(camera.port, Rtp(camera.ssrc, seq++, "first"));
        const auto told = bob->Told(camera.id);
        ASSERT_TRUE(told) << "Bob is never told of Alice's camera\n" << server.Log();
        seen = *told;
    }

    // Alice and Bob join "room" with their media channels open; Alice announces her camera and sends
    // its first datagram through her channel; Bob is told of it (`seen`), his receiver says hello
    // through his channel, and her camera's media reaches it.
    void PublishOverMediaChannels(MediaChannel& alice_media, MediaChannel& bob_media)
    {
        ASSERT_EQ(alice->Join("room").value("result", 0), 1);
        ASSERT_EQ(bob->Join("room").value("result", 0), 1);
        camera = alice->AnnounceCamera();
        ASSERT_NE(camera.port, 0);
        ASSERT_TRUE(alice_media.Send(camera.ssrc, camera.port, Rtp(camera.ssrc, seq++, "first")));
        const auto told = bob->Told(camera.id);
        ASSERT_TRUE(told) << server.Log();
        seen = *told;
        ASSERT_TRUE(bob_media.Send(seen.receiver_ssrc, seen.port, Rtp(seen.receiver_ssrc, 1, "receiver")));
        bool arrived = false;
        for (int i = 0; i < 500 && !arrived; ++i) {
            alice_media.Send(camera.ssrc, camera.port, Rtp(camera.ssrc, seq++, "cam-"));
            arrived = bob_media.Next(20ms).has_value();
        }
        ASSERT_TRUE(arrived) << server.Log();
    }

    // How many datagrams marked with the text reach the channel, until `n` did or nothing came for 10 s.
    static std::size_t Received(MediaChannel& channel, const std::string& text, std::size_t n)
    {
        std::size_t got = 0;
        while (got < n)
            if (auto p = channel.Next(10s); p && RtpWith(*p, text))
                ++got;
            else if (!p)
                break;
        return got;
    }

    // Alice's camera sends `n` datagrams marked with the text from the socket.
    void Stream(conftest::UdpPeer& from, const std::string& text, int n)
    {
        for (int i = 0; i < n; ++i)
            from.SendTo(camera.port, Rtp(camera.ssrc, seq++, text + std::to_string(i)));
    }

    std::unique_ptr<PlainClient> alice, bob, carol;
    Device camera;
    Reception seen;
    std::uint16_t seq = 1;
};

// A test of a member list (change_member_state's): it holds the user, in that state unless 0.
std::function<bool(const json&)> Lists(std::int64_t id, int state)
{
    return [=](const json& list) {
        for (const auto& m : list)
            if (m.is_object() && m.value("id", std::int64_t{0}) == id && (state == 0 || m.value("state", 0) == state))
                return true;
        return false;
    };
}

// The logon's reply and the lists that follow it, a join that the others see, leaving the
// conference, and logging off, which the contacts see.
TEST_F(PlainClientRoads, LogsOnGetsItsListsJoinsAndLeaves)
{
    auto a = std::make_unique<PlainClient>(server.port(), kAlice, "alice", "alice-pw");
    const json reply = a->Logon();
    EXPECT_EQ(reply.value("result", 0), 1) << reply.dump();
    EXPECT_EQ(reply.value("id", 0), 1);
    EXPECT_NE(reply.value("connection_id", 0), 0);
    EXPECT_FALSE(reply.value("access_token", "").empty());
    EXPECT_EQ(reply.value("name", ""), "Alice");
    EXPECT_FALSE(a->Await("group_list").is_null());
    const json contacts = a->Await("contact_list");
    EXPECT_FALSE(contacts.is_null());
    const json conferences = a->Await("conferences_list");
    ASSERT_TRUE(conferences.is_array()) << conferences.dump();
    bool room = false;
    for (const auto& c : conferences)
        room = room || c.value("tag", "") == "room";
    EXPECT_TRUE(room) << conferences.dump();
    alice = std::move(a);

    // A wrong password is refused with result 2.
    PlainClient wrong(server.port(), kCarol, "carol", "not-her-pw");
    EXPECT_EQ(wrong.Logon().value("result", 0), 2);

    bob = Client("bob", kBob);
    ASSERT_EQ(alice->Join("room").value("result", 0), 1);
    const json joined = bob->Join("room");
    ASSERT_EQ(joined.value("result", 0), 1) << joined.dump();
    // Alice sees Bob arrive.
    EXPECT_FALSE(alice->Await("change_member_state", Lists(bob->id, 0)).is_null());

    // Bob leaves: Alice is told, and Bob, out of the conference, logs off.
    bob->Send({{"disconnect_from_conference", json::object()}});
    EXPECT_FALSE(alice->Await("change_member_state", Lists(bob->id, 2)).is_null());
    bob->Send({{"disconnect", json::object()}});
    EXPECT_FALSE(alice
                     ->Await("change_contact_state",
                             [&](const json& m) { return m.value("id", 0) == bob->id && m.value("state", 0) == 1; })
                     .is_null());
}

// The UDP test before any media: a socket on the client's host that sent nothing yet has its test
// echoed whole, and so has each of a burst of 30 from another, as a client that measures the path
// sends them.
TEST_F(PlainClientRoads, TheUdpTestIsEchoedBeforeAnyMedia)
{
    alice = Client("alice", kAlice);
    EXPECT_TRUE(PlainClient::UdpTest(alice->udp, static_cast<std::uint16_t>(translator_port_), 1)) << server.Log();

    conftest::UdpPeer burst(kAlice);
    for (std::uint64_t i = 0; i < 30; ++i)
        burst.SendTo(static_cast<std::uint16_t>(translator_port_), AppPacket(0, plainclient::kUdpTest, 100 + i));
    std::set<std::string> echoed;
    while (echoed.size() < 30) {
        auto d = PlainClient::Wait(
            burst, [](const std::string& d) { return d.size() == 20 && plainclient::Be32(d, 8) == plainclient::kUdpTest; });
        if (!d)
            break;
        echoed.insert(*d);
    }
    EXPECT_EQ(echoed.size(), 30u) << server.Log();
}

// Alice's camera over UDP reaches Bob over UDP once he made himself known with his receiver SSRC
// (his UDP test after it tells him the translator has it); his feedback reaches her whole. Then NAT
// mappings change: Bob's client sends from a new port and gets Alice's next datagrams there; Alice,
// alone on her host, falls silent and her camera goes on from a new port: Bob gets it, and his
// feedback follows her there.
TEST_F(PlainClientRoads, ACameraOverUdpReachesAUdpReceiverFeedbackComesBackAndBothFollowNewPorts)
{
    PublishOverUdp();
    ASSERT_FALSE(HasFatalFailure());
    bob->udp.SendTo(seen.port, Rtp(seen.receiver_ssrc, 1, "receiver"));
    ASSERT_TRUE(PlainClient::UdpTest(bob->udp, seen.port, 1)) << server.Log();

    Stream(alice->udp, "cam-", 20);
    EXPECT_EQ(PlainClient::Count(bob->udp, [](const std::string& d) { return RtpWith(d, "cam-"); }, 20), 20u)
        << server.Log();
    const std::string feedback = AppPacket(seen.receiver_ssrc, plainclient::kFeedback, 0x0102030405060708);
    bob->udp.SendTo(seen.port, feedback);
    EXPECT_TRUE(PlainClient::Wait(alice->udp, [&](const std::string& d) { return d == feedback; })) << server.Log();

    // Bob's new port.
    conftest::UdpPeer bob_moved(kBob);
    bob_moved.SendTo(seen.port, Rtp(seen.receiver_ssrc, 2, "receiver"));
    ASSERT_TRUE(PlainClient::UdpTest(bob_moved, seen.port, 2)) << server.Log();
    Stream(alice->udp, "moved-", 10);
    EXPECT_EQ(PlainClient::Count(bob_moved, [](const std::string& d) { return RtpWith(d, "moved-"); }, 10), 10u)
        << server.Log();
    EXPECT_EQ(PlainClient::Count(bob->udp, [](const std::string& d) { return RtpWith(d, "moved-"); }, 1, 300ms), 0u)
        << "the old port is not sent to any more";

    // Alice's new port.
    conftest::UdpPeer alice_moved(kAlice);
    Stream(alice_moved, "new-port-", 10);
    EXPECT_EQ(PlainClient::Count(bob_moved, [](const std::string& d) { return RtpWith(d, "new-port-"); }, 10), 10u)
        << server.Log();
    const std::string followed = AppPacket(seen.receiver_ssrc, plainclient::kFeedback, 42);
    bob_moved.SendTo(seen.port, followed);
    EXPECT_TRUE(PlainClient::Wait(alice_moved, [&](const std::string& d) { return d == followed; })) << server.Log();
}

// Alice's camera over UDP reaches Bob on his media channel; Bob's camera over his media channel
// reaches Alice over UDP, and her feedback reaches his channel whole.
TEST_F(PlainClientRoads, ACameraOverUdpReachesAMediaChannelReceiverAndBack)
{
    PublishOverUdp();
    ASSERT_FALSE(HasFatalFailure());
    auto bob_media = bob->OpenMediaChannel();
    ASSERT_TRUE(bob_media) << server.Log();
    ASSERT_TRUE(bob_media->Send(seen.receiver_ssrc, seen.port, Rtp(seen.receiver_ssrc, 1, "receiver")));
    // Her camera streams; the channel's receiver is known once its first datagram arrives.
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
        Stream(alice->udp, "cam-", 1);
        arrived = bob_media->Next(20ms).has_value();
    }
    ASSERT_TRUE(arrived) << server.Log();
    Stream(alice->udp, "after-", 10);
    EXPECT_EQ(Received(*bob_media, "after-", 10), 10u) << server.Log();

    // Back: Bob's camera on his channel, Alice over UDP.
    const Device bobs = bob->AnnounceCamera();
    ASSERT_NE(bobs.port, 0);
    ASSERT_TRUE(bob_media->Send(bobs.ssrc, bobs.port, Rtp(bobs.ssrc, 1, "first")));
    const auto told = alice->Told(bobs.id);
    ASSERT_TRUE(told) << "Alice is never told of Bob's camera\n" << server.Log();
    alice->udp.SendTo(told->port, Rtp(told->receiver_ssrc, 1, "receiver"));
    ASSERT_TRUE(PlainClient::UdpTest(alice->udp, told->port, 7)) << server.Log();
    for (std::uint16_t i = 0; i < 10; ++i)
        bob_media->Send(bobs.ssrc, bobs.port, Rtp(bobs.ssrc, static_cast<std::uint16_t>(2 + i), "bob-cam-"));
    EXPECT_EQ(PlainClient::Count(alice->udp, [](const std::string& d) { return RtpWith(d, "bob-cam-"); }, 10), 10u)
        << server.Log();
    const std::string feedback = AppPacket(told->receiver_ssrc, plainclient::kFeedback, 77);
    alice->udp.SendTo(told->port, feedback);
    std::optional<std::string> fed;
    while ((fed = bob_media->Next(10s)) && *fed != feedback) {
    }
    EXPECT_TRUE(fed) << server.Log();
}

// Media over WebSocket alone: Alice's camera on her media channel reaches Bob on his, and his
// feedback over his channel reaches hers whole.
TEST_F(PlainClientRoads, MediaOverWebSocketReachesAMediaChannelReceiverAndFeedbackComesBack)
{
    alice = Client("alice", kAlice);
    bob = Client("bob", kBob);
    auto alice_media = alice->OpenMediaChannel();
    auto bob_media = bob->OpenMediaChannel();
    ASSERT_TRUE(alice_media && bob_media) << server.Log();
    ASSERT_NO_FATAL_FAILURE(PublishOverMediaChannels(*alice_media, *bob_media));

    const std::string feedback = AppPacket(seen.receiver_ssrc, plainclient::kFeedback, 5150);
    ASSERT_TRUE(bob_media->Send(seen.receiver_ssrc, seen.port, feedback));
    std::optional<std::string> fed;
    std::string cut;  // feedback that arrived, but not whole
    while ((fed = alice_media->Next(10s)) && *fed != feedback)
        if (fed->size() >= 12 && static_cast<unsigned char>((*fed)[1]) == 204)
            cut = *fed;
    EXPECT_TRUE(fed) << "feedback never reached the author whole (" << cut.size() << " bytes of it did)\n"
                     << server.Log();
}

// Chat with a file: Alice uploads a file with her access token and sends Bob a message linking it;
// Bob gets the message and reads the file. Her blob channel serves the test blob and acknowledges it.
TEST_F(PlainClientRoads, ChatWithAFileAndTheBlobChannel)
{
    alice = Client("alice", kAlice);
    bob = Client("bob", kBob);
    zvtest::StorageHttp http(server);
    const auto created =
        http.Curl("POST", "/api/storage/blobs",
                  zvtest::Bearer(alice->access_token, {"--interface", kAlice, "-H", "Content-Type: text/plain",
                                                       "--data-binary", "the minutes"}));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string file = zvtest::Field(created.body, "id");
    ASSERT_EQ(file.size(), 36u) << created.body;
    const std::string text = "minutes: /api/storage/blobs/" + file;
    alice->Send({{"delivery_messages",
                  json::array({{{"guid", "plain-client-1"}, {"type", 1}, {"subscriber_id", bob->id}, {"text", text}}})}});
    const json delivered = bob->Await("delivery_messages", [&](const json& list) {
        for (const auto& m : list)
            if (m.value("guid", "") == "plain-client-1")
                return true;
        return false;
    });
    ASSERT_FALSE(delivered.is_null()) << server.Log();
    EXPECT_EQ(delivered[0].value("text", ""), text);
    const auto read = http.Curl("GET", "/api/storage/blobs/" + file, zvtest::Bearer(bob->access_token, {"--interface", kBob}));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "the minutes");

    auto blob = alice->OpenChannel(2);
    ASSERT_TRUE(blob) << server.Log();
    ASSERT_TRUE(blob->SendText(R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})"));
    const auto frame = blob->Recv(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 102400u);
    ASSERT_TRUE(blob->SendBinary(frame->substr(0, 20)));
    const auto ack = blob->Recv(10s);
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find("\"delivery_blobs\""), std::string::npos) << *ack;
}

// A call: Alice calls Bob by his number; Bob's client rings with her name and answers; the answer
// reaches Alice's calling session.
TEST_F(PlainClientRoads, ACallRingsTheCalleeAndTheAnswerReachesTheCaller)
{
    alice = Client("alice", kAlice);
    bob = Client("bob", kBob);
    alice->Send({{"call_request", {{"name", "102"}, {"type", 1}}}});
    const json ring = bob->Await("call_request");
    ASSERT_FALSE(ring.is_null()) << server.Log();
    EXPECT_EQ(ring.value("name", ""), "Alice");
    EXPECT_EQ(ring.value("id", 0), alice->id);
    EXPECT_EQ(ring.value("connection_id", 0), alice->connection_id);
    EXPECT_EQ(ring.value("type", 0), 1);
    bob->Send({{"call_response", {{"id", ring["id"]}, {"connection_id", ring["connection_id"]}, {"type", 3}}}});
    const json answer = alice->Await("call_response");
    ASSERT_FALSE(answer.is_null()) << server.Log();
    EXPECT_EQ(answer.value("id", 0), bob->id);
    EXPECT_EQ(answer.value("connection_id", 0), bob->connection_id);
    EXPECT_EQ(answer.value("name", ""), "Bob");
    EXPECT_EQ(answer.value("type", 0), 3);
}

// Alice changes her password with her media and blob channels open (opened with her access token
// from her host): her control session, both channels and her camera's media through the channel go
// on, and the new password logs on.
TEST_F(PlainClientRoads, APasswordChangeKeepsTheClientsChannels)
{
    alice = Client("alice", kAlice);
    bob = Client("bob", kBob);
    auto alice_media = alice->OpenMediaChannel();
    auto alice_blob = alice->OpenChannel(2);
    auto bob_media = bob->OpenMediaChannel();
    ASSERT_TRUE(alice_media && alice_blob && bob_media) << server.Log();
    ASSERT_NO_FATAL_FAILURE(PublishOverMediaChannels(*alice_media, *bob_media));

    alice->Send({{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}});
    EXPECT_EQ(alice->Await("user_update_response").value("result", 0), 1) << server.Log();

    for (int i = 0; i < 10; ++i)
        alice_media->Send(camera.ssrc, camera.port, Rtp(camera.ssrc, seq++, "after-"));
    EXPECT_EQ(Received(*bob_media, "after-", 10), 10u) << "her camera's channel ended\n" << server.Log();
    EXPECT_FALSE(alice_media->ws().closed());
    ASSERT_TRUE(alice_blob->SendText(R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})"));
    const auto frame = alice_blob->Recv(10s);
    EXPECT_TRUE(frame && frame->size() == 102400u) << "her blob channel ended\n" << server.Log();
    alice->Send({{"request_media_addresses", json::object()}});
    EXPECT_FALSE(alice->Await("media_addresses_list").is_null()) << "her control session ended";

    PlainClient again(server.port(), kCarol, "alice", "alice-pw2");
    EXPECT_EQ(again.Logon().value("result", 0), 1);
}

}  // namespace
