// A client whose connection drops and who takes its session over within the grace period: what
// happened to its conference's devices meanwhile reaches it on its return, and a command that was
// still running on the old connection when it was taken over leaves nothing of that connection
// behind. The real server, WebSocket clients and UDP media.
#include <thread>

#include "tests/Server/RestoreServer.h"

namespace {

using namespace conftest;

constexpr int kSymmetric = 1;

class RestoreCatchUp : public RestoreServer {
protected:
    void SetUp() override
    {
        RestoreServer::SetUp();
        AddConference(2, "hall", 1);
        // Everybody speaks in the square, so anybody's camera is seen.
        AddConference(3, "square", 1, kSymmetric);
        for (int id = 1; id <= 3; ++id) {
            AddMember(1, id, id, 0);
            AddMember(2, id, id, 0);
            AddMember(3, id, id, 0);
        }
    }

    // A device of the peer, connected: its id, author SSRC and relay port.
    struct Device {
        std::uint32_t id = 0;
        std::uint32_t author = 0;
        std::uint16_t port = 0;
    };
    static Device Connect(Peer& owner, int type)
    {
        Device d;
        const auto params = Named(owner.Do({{"device_params", {{"device_type", type}, {"name", "dev"}}}}), "device_params");
        EXPECT_EQ(params.size(), 1u);
        if (params.size() != 1)
            return d;
        d.id = params[0]["id"];
        d.author = params[0]["ssrc"];
        for (const auto& c : Named(owner.Do({{"device_connect",
                                              {{"device_type", type},
                                               {"device_id", d.id},
                                               {"author_ssrc", d.author},
                                               {"name", "dev"},
                                               {"resolution", 47187200}}}}),
                                   "device_connect"))
            d.port = c["port"];
        EXPECT_NE(d.port, 0);
        // Its first datagram binds its SSRC: its viewers are told of it from then on.
        if (d.port != 0)
            SendFirst(owner, conftest::Device{d.id, d.author, type, d.port});
        return d;
    }

    // Where most tests start: `publisher` joins `room` with a camera and connects it, then Bob
    // logs on and joins; `bob_joined` is all his join brought.
    struct Scene {
        std::unique_ptr<Peer> publisher, bob;
        Device camera;
        std::vector<json> bob_joined;
    };
    Scene PublisherAndBob(const std::string& publisher, const std::string& room)
    {
        Start();
        Scene scene;
        scene.publisher = Logon(publisher);
        EXPECT_EQ(JoinReply(scene.publisher->Do(Join(room, true)))["result"], 1);
        scene.camera = Connect(*scene.publisher, kCamera);
        scene.bob = Logon("bob");
        scene.bob->name = "bob";
        scene.bob_joined = scene.bob->Do(Join(room));
        return scene;
    }

    // The media of the device reaches the receiver over UDP once it made itself known there.
    static bool Receives(Peer& receiver, std::uint32_t receiver_ssrc, Peer& sender, const Device& d)
    {
        return Gets(receiver, receiver_ssrc, sender, d.author, d.port);
    }
};

// Bob drops while Alice adds a screen and takes her camera away. Taking his session over, he is
// announced the screen (once) and told the camera is gone, and the screen's media reaches him.
TEST_F(RestoreCatchUp, RestoredReceiverGetsTheAnnouncementAndWithdrawalItMissed)
{
    auto [alice, bob, camera, joined] = PublisherAndBob("alice", "room");
    ASSERT_EQ(JoinReply(joined)["result"], 1) << Dump(joined);
    const auto announced = Named(joined, "device_connect");
    ASSERT_EQ(announced.size(), 1u) << Dump(joined);
    ASSERT_EQ(announced[0]["device_id"], camera.id);
    ASSERT_TRUE(Receives(*bob, announced[0]["receiver_ssrc"], *alice, camera));
    Settle({alice.get()});

    bob->ws.Drop();
    ASSERT_TRUE(server.WaitLog("Command session stale, delayed cleanup scheduled (client_id: 2,"));
    const Device screen = Connect(*alice, kDemonstration);
    alice->Do({{"device_disconnect", {{"device_type", kCamera}, {"device_id", camera.id}}}});

    json reply;
    std::vector<json> after;
    auto back = Restore(*bob, reply, after);
    EXPECT_EQ(reply.value("connection_id", 0), bob->connection_id) << reply.dump();
    EXPECT_TRUE(Flag(reply, "restore_stale_session")) << reply.dump();
    EXPECT_EQ(reply.value("stale_conference_tag", ""), "room") << reply.dump();

    std::vector<json> devices;
    for (const auto& m : after)
        if (Name(m) == "device_connect" || Name(m) == "device_disconnect")
            devices.push_back(m);
    ASSERT_EQ(devices.size(), 2u) << Dump(after);
    const json withdrawal = Named(devices, "device_disconnect").at(0);
    EXPECT_EQ(withdrawal["device_id"], camera.id);
    const json announcement = Named(devices, "device_connect").at(0);
    EXPECT_EQ(announcement["device_id"], screen.id);
    EXPECT_EQ(announcement["connect_type"], 2);
    EXPECT_EQ(announcement["author_ssrc"], screen.author);
    EXPECT_TRUE(Receives(*back, announcement["receiver_ssrc"], *alice, screen));

    // Nothing more follows, and a device Alice adds now is announced to the new connection once.
    EXPECT_TRUE(Named(back->Sync(), "device_connect").empty());
    const Device microphone = Connect(*alice, 4);
    EXPECT_TRUE(back->Told(microphone.id));
    const auto later = Named(back->Sync(), "device_connect");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["device_id"], microphone.id);
}

// Bob's switch from one conference to another is on its way when the same client instance logs on
// again and takes his session over. Whatever the order, no connection of Bob's that is gone stays
// in the conference: Alice, in that conference, sees Bob come in only when his restored session
// says it is there, and once he leaves she last saw him gone.
TEST_F(RestoreCatchUp, JoinRacingATakeOverLeavesNoDeadSessionInTheConference)
{
    Start();
    auto alice = Logon("alice");
    ASSERT_EQ(JoinReply(alice->Do(Join("room")))["result"], 1);
    auto bob = Logon("bob");
    bob->name = "bob";
    constexpr int kInConference = 3;
    // Bob's last state in the member updates Alice got (0: none).
    auto last_seen = [&] {
        int state = 0;
        for (const auto& update : Named(alice->Sync(), "change_member_state"))
            for (const auto& m : update)
                if (m.value("id", 0) == 2)
                    state = m.value("state", 0);
        return state;
    };

    constexpr int kRounds = 32;
    for (int round = 0; round < kRounds; ++round) {
        // The switch leaves the first conference (its call statistics stored, everyone's lists
        // sent) before it enters the second: the take-over may come in between.
        ASSERT_EQ(JoinReply(bob->Do(Join("hall")))["result"], 1);
        Settle({alice.get()});
        // The new logon goes out from 2 ms before the join to 2 ms after it.
        const int lead_us = 250 * (round % 16) - 2000;
        auto next = std::make_unique<Peer>(server.port(), bob->route);
        ASSERT_TRUE(next->ws.ok());
        const std::string logon = json{{"connect_request",
                                        {{"access_token", bob->access_token},
                                         {"client_version", 612},
                                         {"control_instance_id", "inst-bob"}}}}
                                      .dump();
        if (lead_us < 0) {
            next->SendText(logon);
            std::this_thread::sleep_for(std::chrono::microseconds(-lead_us));
            bob->Send(Join("room"));
        } else {
            bob->Send(Join("room"));
            std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
            next->SendText(logon);
        }
        json reply;
        for (const auto& text : next->ws.Until("connect_response"))
            if (const json r = Body(text, "connect_response"); r.is_object())
                reply = r;
        ASSERT_EQ(reply.value("result", 0), 1) << reply.dump();
        ASSERT_EQ(reply.value("connection_id", 0), bob->connection_id) << "round " << round << ": " << reply.dump();
        next->id = bob->id;
        next->name = "bob";
        next->connection_id = bob->connection_id;
        next->access_token = reply.value("access_token", "");
        next->Sync();
        bob = std::move(next);
        const bool in = reply.value("stale_conference_tag", "") == "room";

        // Seen coming in exactly when the restored session is in; gone once it leaves.
        const int seen = last_seen();
        EXPECT_EQ(seen == kInConference, in) << "round " << round << ": " << reply.dump();
        if (in)
            bob->Do(Leave());
        EXPECT_NE(last_seen(), kInConference) << "round " << round << ": Bob is still in the conference";
    }
}

// Bob's client drops and takes its session over again and again while Carol, in a conference where
// everybody speaks, changes her camera at that moment: she replaces it, or leaves (her camera withdrawn from the conference) and comes back
// with a new one. Whatever the order in which the take-over's catch-up and her commands run, Bob is
// never announced a device he holds under a second receiver, and after each round he holds her
// camera and gets its media.
TEST_F(RestoreCatchUp, CatchUpRacingDeviceChangesAnnouncesNoDeviceTwice)
{
    Scene scene = PublisherAndBob("carol", "square");
    auto& carol = scene.publisher;
    auto& bob = scene.bob;
    Device& camera = scene.camera;
    Held held;
    for (const auto& m : scene.bob_joined)
        held.Read(m);
    ASSERT_EQ(held.receivers.count(camera.id), 1u);

    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        const bool leave = round % 2 == 1;
        // Bob's logon goes out from 1.5 ms before Carol's first command to 1.25 ms after it.
        const int lead_us = 250 * (round % 12) - 1500;
        Device next;
        std::thread change([&] {
            if (lead_us < 0)
                std::this_thread::sleep_for(std::chrono::microseconds(-lead_us));
            if (leave)
                carol->Send(Leave());
            carol->Send({{"device_disconnect", {{"device_type", kCamera}, {"device_id", camera.id}}}});
            if (leave) {
                EXPECT_EQ(JoinReply(carol->Do(Join("square", true)))["result"], 1);
            }
            next = Connect(*carol, kCamera);
        });
        bob->ws.Drop();
        if (lead_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
        json reply;
        std::vector<json> after;
        auto back = Restore(*bob, reply, after);
        change.join();
        ASSERT_EQ(reply.value("connection_id", 0), bob->connection_id) << "round " << round << ": " << reply.dump();
        for (const auto& m : after)
            held.Read(m);
        // The new camera, bound by its first datagram, is announced then when the catch-up did not
        // bring it.
        if (!held.receivers.count(next.id)) {
            EXPECT_TRUE(back->Told(next.id)) << "round " << round;
        }
        for (const auto& m : back->Sync())
            held.Read(m);
        ASSERT_TRUE(held.twice.empty()) << "round " << round << ": " << held.twice;
        ASSERT_EQ(held.receivers.count(next.id), 1u) << "round " << round << ": " << Dump(after);
        ASSERT_TRUE(Receives(*back, held.receivers[next.id], *carol, next)) << "round " << round;
        bob = std::move(back);
        camera = next;
        Settle({carol.get()});
    }
}

// Bob's client stops reading its connection without it ending (a network gone quiet) while Alice
// takes her camera away and connects another: the withdrawal and the new camera's announcement go
// into that connection, and nobody can tell whether they arrived. When the same client instance
// logs on again and takes the session over, it is told both again: the new camera under the
// receiver the server registered for it (for a client that got the first announcement, a repeat),
// and that camera's media reaches it there.
TEST_F(RestoreCatchUp, WhatWentIntoAConnectionGoneQuietIsToldAgain)
{
    auto [alice, bob, first, joined] = PublisherAndBob("alice", "room");
    ASSERT_EQ(Named(joined, "device_connect").size(), 1u);
    Settle({alice.get()});

    alice->Do({{"device_disconnect", {{"device_type", kCamera}, {"device_id", first.id}}}});
    const Device camera = Connect(*alice, kCamera);
    // The new camera, bound by its first datagram, is announced within a tick of the work timer:
    // once it went into the connection (whether his client read it is all one to the server), the
    // connection goes quiet.
    ASSERT_TRUE(bob->Told(camera.id));
    json reply;
    std::vector<json> after;
    auto back = Restore(*bob, reply, after);
    EXPECT_EQ(reply.value("connection_id", 0), bob->connection_id) << reply.dump();
    EXPECT_TRUE(Flag(reply, "restore_stale_session")) << reply.dump();

    // What the quiet connection held when the take-over closed it.
    std::vector<json> written;
    for (const auto& c : Named(bob->held, "device_connect"))
        written.push_back(c);
    for (const auto& text : bob->ws.Drain())
        if (const json c = Body(text, "device_connect"); c.is_object())
            written.push_back(c);
    ASSERT_EQ(written.size(), 1u);
    const auto withdrawn = Named(after, "device_disconnect");
    ASSERT_EQ(withdrawn.size(), 1u) << Dump(after);
    EXPECT_EQ(withdrawn[0]["device_id"], first.id);
    const auto told = Named(after, "device_connect");
    ASSERT_EQ(told.size(), 1u) << Dump(after);
    EXPECT_EQ(told[0]["device_id"], camera.id);
    EXPECT_EQ(told[0]["receiver_ssrc"], written[0]["receiver_ssrc"]);
    EXPECT_EQ(told[0]["port"], written[0]["port"]);
    EXPECT_TRUE(Receives(*back, told[0]["receiver_ssrc"], *alice, camera));

    // Told once more, and no more; a later take-over tells the same again: the recent withdrawal,
    // and the camera under the receiver it holds.
    EXPECT_TRUE(back->Sync().empty());
    back->ws.Drop();
    ASSERT_TRUE(server.WaitLog("Command session stale, delayed cleanup scheduled (client_id: 2,"));
    json again;
    std::vector<json> later;
    auto third = Restore(*back, again, later);
    for (const auto& w : Named(later, "device_disconnect"))
        EXPECT_EQ(w["device_id"], first.id) << Dump(later);
    ASSERT_EQ(Named(later, "device_connect").size(), 1u) << Dump(later);
    EXPECT_EQ(Named(later, "device_connect")[0]["receiver_ssrc"], written[0]["receiver_ssrc"]);
}

}  // namespace
