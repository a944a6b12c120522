// Joining and leaving end to end: three clients in one conference, the messages each receives in
// order, their cameras and microphones relayed through the translators over real UDP to exactly
// the participants that may see or hear them, and the leave and shut-down rules.
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "hub/logon/tokens/AccessToken.h"
#include "tests/Server/ConferenceTestSupport.h"

namespace {

using namespace conftest;

constexpr unsigned kPresenter = 0x400, kSpeaker = 0x800, kModerator = 0x1000;

class ConferenceJoin : public ConferenceServer {
protected:
    // The author joins "room" with its camera on and the viewer after it; the author's camera is
    // announced and (`send`: its author's socket is where its session logged on from) its first
    // datagram sent, and the viewer files its receptions and makes them known from its UDP socket.
    Device CameraInRoom(Peer& author, Peer& viewer, std::map<std::uint32_t, Reception>& receptions,
                        bool send = true)
    {
        author.Do(Join("room", true));
        Collect(viewer.Do(Join("room")), receptions);
        std::vector<json> announced;
        const Device cam = Announce(author, kCamera, announced);
        if (send)
            SendFirst(author, cam, {&viewer});
        Collect(viewer.Sync(), receptions);
        Register(viewer, receptions);
        return cam;
    }
};

TEST_F(ConferenceJoin, ThreeClientsSeeAndHearExactlyWhatTheyMayAndALeaveStopsIt)
{
    // Alice founds the conference (presenter and speaker), Bob is a speaker, Carol an ordinary
    // participant: Alice receives everybody, Bob and Carol receive the speakers.
    AddConference(1, "room", 1);
    AddMember(1, 1, 1, 0);
    AddMember(1, 2, 2, kSpeaker);
    AddMember(1, 3, 3, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    Settle({alice.get(), bob.get(), carol.get()});

    // Alice joins alone: her own entry, then the reply.
    auto a = alice->Do(Join("room", true, true));
    ASSERT_EQ(Names(a), (std::vector<std::string>{"change_member_state", "connect_to_conference_response"}))
        << Dump(a);
    const json alice_entry = a[0]["change_member_state"][0];
    EXPECT_EQ(alice_entry["id"], 1);
    EXPECT_EQ(alice_entry["state"], 3);
    EXPECT_EQ(alice_entry.value("grants", 0u) & 0xFFFF, kPresenter | kSpeaker);
    const json reply = JoinReply(a);
    EXPECT_EQ(reply["result"], 1);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["founder_id"], 1);
    EXPECT_EQ(reply["tag"], "room");
    EXPECT_EQ(reply["name"], "Conference room");
    EXPECT_TRUE(bob->Sync().empty());

    // Alice's camera and microphone: each is confirmed to her before anybody hears of it, then her
    // own new entry.
    std::vector<json> announced;
    const Device alice_cam = Announce(*alice, kCamera, announced);
    EXPECT_EQ(Names(announced), (std::vector<std::string>{"device_connect", "change_member_state"})) << Dump(announced);
    const json confirmation = announced[0]["device_connect"];
    EXPECT_EQ(confirmation["connect_type"], 1);
    EXPECT_EQ(confirmation["client_id"], 1);
    EXPECT_EQ(confirmation["author_ssrc"], alice_cam.ssrc);
    EXPECT_EQ(confirmation["receiver_ssrc"], 0);
    EXPECT_EQ(confirmation["address"], "127.0.0.1");
    EXPECT_EQ(confirmation["secure_key"], alice->key);
    EXPECT_GE(alice_cam.port, translator_port_);
    EXPECT_LT(alice_cam.port, translator_port_ + 2);
    EXPECT_TRUE(Flag(announced[1]["change_member_state"][0], "has_camera"));
    const Device alice_mic = Announce(*alice, kMicrophone, announced);
    EXPECT_EQ(Names(announced), (std::vector<std::string>{"device_connect", "change_member_state"}));
    EXPECT_NE(alice_mic.port, alice_cam.port);  // devices are spread over the translators
    SendFirst(*alice, alice_cam);
    SendFirst(*alice, alice_mic);

    // Bob joins: everybody present, the reply, then Alice's devices; Alice hears of Bob.
    std::map<Peer*, std::map<std::uint32_t, Reception>> receptions;
    auto b = bob->Do(Join("room", true, true));
    ASSERT_EQ(Names(b), (std::vector<std::string>{"change_member_state", "connect_to_conference_response",
                                                  "device_connect", "device_connect"}))
        << Dump(b);
    EXPECT_EQ(b[0]["change_member_state"].size(), 2u);
    EXPECT_EQ(b[0]["change_member_state"][0]["id"], 1);
    EXPECT_EQ(b[0]["change_member_state"][1]["id"], 2);
    for (const auto& c : Named(b, "device_connect")) {
        EXPECT_EQ(c["connect_type"], 2);
        EXPECT_EQ(c["client_id"], 1);
        EXPECT_EQ(c["name"], "Alice");
        EXPECT_EQ(c["secure_key"], alice->key);
    }
    Collect(b, receptions[bob.get()]);
    auto a2 = alice->Sync();
    ASSERT_EQ(Names(a2), std::vector<std::string>{"change_member_state"}) << Dump(a2);
    EXPECT_EQ(a2[0]["change_member_state"][0]["id"], 2);
    EXPECT_EQ(a2[0]["change_member_state"][0].value("grants", 0u) & 0xFFFF, kSpeaker);

    // Bob's devices: Alice, a presenter, receives both.
    const Device bob_cam = Announce(*bob, kCamera, announced);
    SendFirst(*bob, bob_cam, {alice.get()});
    const Device bob_mic = Announce(*bob, kMicrophone, announced);
    SendFirst(*bob, bob_mic, {alice.get()});
    a2 = alice->Sync();
    EXPECT_EQ(Names(a2), (std::vector<std::string>{"change_member_state", "device_connect", "change_member_state",
                                                   "device_connect"}))
        << Dump(a2);
    Collect(a2, receptions[alice.get()]);

    // Carol joins and receives the two speakers' four devices; the others hear of her.
    auto c = carol->Do(Join("room", true, true));
    ASSERT_EQ(Names(c), (std::vector<std::string>{"change_member_state", "connect_to_conference_response",
                                                  "device_connect", "device_connect", "device_connect",
                                                  "device_connect"}))
        << Dump(c);
    EXPECT_EQ(c[0]["change_member_state"].size(), 3u);
    Collect(c, receptions[carol.get()]);
    EXPECT_EQ(receptions[carol.get()].size(), 4u);
    EXPECT_EQ(Names(alice->Sync()), std::vector<std::string>{"change_member_state"});
    EXPECT_EQ(Names(bob->Sync()), std::vector<std::string>{"change_member_state"});

    // Carol's devices reach Alice only; Bob gets her new entry, without the devices in it (her two
    // entries, or the second alone when it replaced the first while that waited to go out).
    const Device carol_cam = Announce(*carol, kCamera, announced);
    SendFirst(*carol, carol_cam, {alice.get()});
    const Device carol_mic = Announce(*carol, kMicrophone, announced);
    SendFirst(*carol, carol_mic, {alice.get()});
    a2 = alice->Sync();
    EXPECT_EQ(Names(a2), (std::vector<std::string>{"change_member_state", "device_connect", "change_member_state",
                                                   "device_connect"}))
        << Dump(a2);
    Collect(a2, receptions[alice.get()]);
    auto b2 = bob->Sync();
    ASSERT_FALSE(b2.empty());
    ASSERT_LE(b2.size(), 2u) << Dump(b2);
    for (const auto& m : b2) {
        ASSERT_EQ(Name(m), "change_member_state") << Dump(b2);
        EXPECT_EQ(m["change_member_state"][0]["id"], 3);
    }
    EXPECT_FALSE(Flag(b2.back()["change_member_state"][0], "has_camera"));
    EXPECT_FALSE(Flag(b2.back()["change_member_state"][0], "has_microphone"));

    // Every receiver SSRC is a new one.
    std::set<std::uint32_t> ssrcs;
    for (const auto& [peer, rs] : receptions)
        for (const auto& [device, r] : rs)
            EXPECT_TRUE(ssrcs.insert(r.receiver_ssrc).second);

    // The media itself over UDP.
    for (auto& [peer, rs] : receptions)
        Register(*peer, rs);
    const std::vector<std::pair<Peer*, Device>> all = {{alice.get(), alice_cam}, {alice.get(), alice_mic},
                                                       {bob.get(), bob_cam},     {bob.get(), bob_mic},
                                                       {carol.get(), carol_cam}, {carol.get(), carol_mic}};
    const std::vector<Peer*> peers = {alice.get(), bob.get(), carol.get()};
    auto got = Relay(all, peers);
    EXPECT_EQ(got[alice.get()], Media({bob_cam, bob_mic, carol_cam, carol_mic}));
    EXPECT_EQ(got[bob.get()], Media({alice_cam, alice_mic}));
    EXPECT_EQ(got[carol.get()], Media({alice_cam, alice_mic, bob_cam, bob_mic}));

    // Carol leaves: the others see her go and lose her devices; the conference goes on.
    EXPECT_TRUE(carol->Do(Leave()).empty());
    for (auto* p : {alice.get(), bob.get()}) {
        auto m = p->Sync();
        ASSERT_EQ(Names(m), (std::vector<std::string>{"change_member_state", "device_disconnect", "device_disconnect"}))
            << Dump(m);
        EXPECT_EQ(m[0]["change_member_state"][0]["id"], 3);
        EXPECT_EQ(m[0]["change_member_state"][0]["state"], 2);
        std::set<std::uint32_t> gone;
        for (const auto& d : Named(m, "device_disconnect")) {
            EXPECT_EQ(d["client_id"], 3);
            gone.insert(d["device_id"].get<std::uint32_t>());
        }
        EXPECT_EQ(gone, (std::set<std::uint32_t>{carol_cam.id, carol_mic.id}));
    }
    got = Relay(all, peers);
    EXPECT_EQ(got[alice.get()], Media({bob_cam, bob_mic}));
    EXPECT_EQ(got[bob.get()], Media({alice_cam, alice_mic}));
    EXPECT_TRUE(got[carol.get()].empty());
    EXPECT_TRUE(server.WaitLog("Client 3 disconnected from conference room"));

    // A late leave is only logged.
    EXPECT_TRUE(carol->Do(Leave()).empty());
    EXPECT_TRUE(server.WaitLog("Ignore late disconnect, session not in conference"));
}

// A new device is confirmed to its owner at once, but its viewers are told of it only once its
// author's first datagram (from the host her session logged on from) bound its SSRC: before that,
// neither a viewer in the conference nor one who joins meanwhile hears of it, so nobody but its
// owner knows the SSRC while it is bound nowhere. Then both are told, and receive its media.
TEST_F(ConferenceJoin, ViewersAreToldOfADeviceOnlyOnceItsAuthorSsrcIsBound)
{
    AddConference(1, "room", 1);
    AddMember(1, 1, 1, kSpeaker);
    AddMember(1, 2, 2, 0);
    AddMember(1, 3, 3, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    alice->Do(Join("room", true));
    bob->Do(Join("room"));
    Settle({alice.get(), bob.get()});

    std::vector<json> announced;
    const Device cam = Announce(*alice, kCamera, announced);
    ASSERT_NE(cam.port, 0) << Dump(announced);  // confirmed to her at once
    std::map<Peer*, std::map<std::uint32_t, Reception>> receptions;
    const auto b = bob->Sync();
    EXPECT_TRUE(Named(b, "device_connect").empty()) << Dump(b);
    Collect(b, receptions[bob.get()]);
    const auto c = carol->Do(Join("room"));
    ASSERT_TRUE(JoinReply(c).is_object()) << Dump(c);
    EXPECT_TRUE(Named(c, "device_connect").empty()) << Dump(c);
    Collect(c, receptions[carol.get()]);
    EXPECT_TRUE(receptions[bob.get()].empty());
    EXPECT_TRUE(receptions[carol.get()].empty());

    SendFirst(*alice, cam, {bob.get(), carol.get()});
    for (auto* p : {bob.get(), carol.get()}) {
        const auto m = p->Sync();
        const auto told = Named(m, "device_connect");
        ASSERT_EQ(told.size(), 1u) << Dump(m);
        EXPECT_EQ(told[0]["connect_type"], 2);
        EXPECT_EQ(told[0]["client_id"], alice->id);
        EXPECT_EQ(told[0]["author_ssrc"], cam.ssrc);
        Collect(m, receptions[p]);
        Register(*p, receptions[p]);
    }
    EXPECT_TRUE(Named(alice->Sync(), "device_connect").empty());  // her confirmation came once
    const auto got = Relay({{alice.get(), cam}}, {bob.get(), carol.get()});
    EXPECT_EQ(got.at(bob.get()), Media({cam}));
    EXPECT_EQ(got.at(carol.get()), Media({cam}));
}

TEST_F(ConferenceJoin, SessionsUseOnlyTheirOwnDevicesAndReceivers)
{
    AddConference(1, "room", 1);
    for (int id : {1, 2, 3})
        AddMember(1, id, id, id == 2 ? kSpeaker : 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    for (auto* p : {alice.get(), bob.get(), carol.get()})
        p->Do(Join("room", true, true));
    Settle({alice.get(), bob.get(), carol.get()});

    // Bob announces a camera with an id and SSRC he was not given: nothing happens.
    const auto params = Named(alice->Do({{"device_params", {{"device_type", kCamera}}}}), "device_params");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_TRUE(bob->Do({{"device_connect",
                          {{"device_type", kCamera}, {"device_id", params[0]["id"]}, {"author_ssrc", params[0]["ssrc"]}}}})
                    .empty());
    EXPECT_TRUE(alice->Sync().empty());

    std::vector<json> announced;
    const Device bob_cam = Announce(*bob, kCamera, announced);
    const Device carol_cam = Announce(*carol, kCamera, announced);
    SendFirst(*bob, bob_cam, {alice.get(), carol.get()});
    SendFirst(*carol, carol_cam, {alice.get()});
    Settle({alice.get(), bob.get(), carol.get()});

    struct Case {
        const char* name;
        Peer* who;
        json message;
        std::string log;  // the refusal's log line
    } cases[] = {
        {"withdraw another's device", alice.get(), {{"device_disconnect", {{"type", kCamera}, {"device_id", bob_cam.id}}}},
         "DeleteCaptureDevice :: device is not the session's"},
        {"receive with an SSRC never given", carol.get(),
         {{"renderer_connect", {{"device_id", bob_cam.id}, {"ssrc", 424242}}}},
         "AddReceiverToTranslation :: ssrc not issued to the session"},
        {"receive a device one may not see", bob.get(),
         {{"renderer_connect", {{"device_id", carol_cam.id}, {"ssrc", bob_cam.ssrc}}}},
         "AddReceiverToTranslation :: device not visible to the session"},
        {"drop another's receiver", bob.get(), {{"renderer_disconnect", {{"device_id", bob_cam.id}, {"ssrc", 424242}}}},
         "DeleteReceiverFromTranslation :: ssrc is not the session's"},
        {"resolution of another's device", carol.get(), {{"resolution_change", {{"id", bob_cam.id}, {"resolution", 1}}}},
         "ChangeResolution :: device is not the session's"},
        // Its own device, with texts past their bounds (foundation/TextLimits.h): its metadata
        // would go to every participant who sees it.
        {"a device's metadata past its bound", alice.get(),
         {{"device_connect",
           {{"device_type", kCamera}, {"device_id", params[0]["id"]}, {"author_ssrc", params[0]["ssrc"]},
            {"metadata", std::string(8193, 'm')}}}},
         "AddCaptureDevice :: metadata too long, device not connected"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.who->Do(c.message).empty()) << c.name;
        for (auto* p : {alice.get(), bob.get(), carol.get()})
            EXPECT_TRUE(p->Sync().empty()) << c.name;
        EXPECT_TRUE(server.WaitLog(c.log)) << c.name;
    }
    // Bob's camera still reaches Carol (a second join announces it again).
    std::map<std::uint32_t, Reception> carol_receptions;
    Collect(carol->Do(Join("room", true, true)), carol_receptions);
    ASSERT_TRUE(carol_receptions.count(bob_cam.id));
    Register(*carol, carol_receptions);
    auto got = Relay({{bob.get(), bob_cam}}, {carol.get()});
    EXPECT_EQ(got[carol.get()], Media({bob_cam}));

    // Where media goes, and a WebRTC offer the gateway cannot negotiate: logged, and answered
    // without a description.
    alice->SendText(R"({"request_media_addresses":{}})");
    const auto listed = alice->ws.Until("media_addresses_list");
    ASSERT_FALSE(listed.empty());
    const json addresses = json::parse(listed.back(), nullptr, false);
    ASSERT_EQ(Name(addresses), "media_addresses_list") << listed.back();
    EXPECT_EQ(addresses.at("media_addresses_list"),
              (json{"rtp://127.0.0.1:" + std::to_string(translator_port_),
                    "rtp://127.0.0.1:" + std::to_string(translator_port_ + 1),
                    "ws://127.0.0.1:" + std::to_string(server.port())}));
    const auto answered = carol->Do({{"webrtc_offer",
                                      {{"peer_id", "p1"}, {"conference_tag", "room"}, {"scope", "video-subscribe"},
                                       {"sdp", "v=0"}, {"device_id", bob_cam.id}}}});
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["webrtc_answer"]["peer_id"], "p1");
    EXPECT_EQ(answered[0]["webrtc_answer"].value("sdp", "?"), "");
    EXPECT_TRUE(server.WaitLog("WebRTC offer handling failed (peer_id: p1, conference: room, scope: video-subscribe, "
                               "error: offer without ICE credentials)"));
    EXPECT_EQ(carol->Do({{"webrtc_routes_request", json::object()}}),
              std::vector<json>{json::parse(R"({"webrtc_routes":{"routes":[]}})")});

    // "microphone_active" names its sender, whatever the client wrote.
    const Device carol_mic = Announce(*carol, kMicrophone, announced);
    SendFirst(*carol, carol_mic, {alice.get()});
    Settle({alice.get(), bob.get(), carol.get()});
    carol->Send({{"microphone_active", {{"active_type", 1}, {"device_id", carol_mic.id}, {"client_id", 1}}}});
    carol->Sync();
    const auto active = Named(bob->Sync(), "microphone_active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["client_id"], 3);

    // What Bob may do with his own camera: change its resolution, lose a viewer, withdraw it.
    const std::vector<Peer*> three = {alice.get(), bob.get(), carol.get()};
    Settle(three);
    auto round = Round(bob.get(), {{"resolution_change", {{"id", bob_cam.id}, {"resolution", 12345}}}}, three);
    for (auto* p : three)
        EXPECT_EQ(round[p], std::vector<json>{json::parse(R"({"resolution_change":{"id":)" +
                                                          std::to_string(bob_cam.id) + R"(,"resolution":12345}})")});
    EXPECT_TRUE(carol->Do({{"renderer_disconnect",
                            {{"device_id", bob_cam.id}, {"ssrc", carol_receptions[bob_cam.id].receiver_ssrc}}}})
                    .empty());
    EXPECT_TRUE(Relay({{bob.get(), bob_cam}}, {carol.get()})[carol.get()].empty());
    round = Round(bob.get(), {{"set_max_bitrate", {{"bitrate", 500000}}}}, three);
    for (auto* p : three) {
        ASSERT_EQ(Names(round[p]), std::vector<std::string>{"change_member_state"});
        EXPECT_EQ(round[p][0]["change_member_state"][0]["max_input_bitrate"], 500000);
    }
    round = Round(bob.get(), {{"device_disconnect", {{"type", kCamera}, {"device_id", bob_cam.id}}}}, three);
    for (auto* p : three) {
        ASSERT_EQ(Names(round[p]), (std::vector<std::string>{"change_member_state", "device_disconnect"}));
        EXPECT_EQ(round[p][1]["device_disconnect"]["type"], kCamera);
        EXPECT_FALSE(Flag(round[p][0]["change_member_state"][0], "has_camera"));
    }
    // A late renderer_disconnect of a receiver the server removed already is taken quietly; only
    // the attempt on another's receiver above was refused.
    EXPECT_TRUE(carol->Do({{"renderer_disconnect",
                            {{"device_id", bob_cam.id}, {"ssrc", carol_receptions[bob_cam.id].receiver_ssrc}}}})
                    .empty());
    const std::string log = server.Log();
    size_t refusals = 0;
    for (size_t at = log.find("ssrc is not the session's"); at != std::string::npos;
         at = log.find("ssrc is not the session's", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u);

    // New device ids and SSRCs come one after the other.
    const auto first = Named(bob->Do({{"device_params", {{"device_type", kCamera}}}}), "device_params");
    const auto second = Named(bob->Do({{"device_params", {{"device_type", kCamera}}}}), "device_params");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["id"].get<std::uint32_t>(), first[0]["id"].get<std::uint32_t>() + 1);
}

TEST_F(ConferenceJoin, SpeakersTakeAndGiveUpTheFloorAndRaiseHands)
{
    AddConference(1, "sp", 1);
    for (int id : {1, 2, 3})
        AddMember(1, id, id, 0);
    // Here only presenters and moderators may take the floor.
    AddConference(2, "nosp", 1, 0, 0x1);
    AddMember(2, 1, 1, 0);
    AddMember(2, 2, 2, 0);
    AddMember(2, 4, 4, kModerator);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    const std::vector<Peer*> three = {alice.get(), bob.get(), carol.get()};
    for (auto* p : three)
        p->Do(Join("sp", true, true));
    std::vector<json> announced;
    const Device cam = Announce(*carol, kCamera, announced);
    SendFirst(*carol, cam, {alice.get()});
    std::map<std::uint32_t, Reception> alice_receptions;
    Collect(alice->Sync(), alice_receptions);
    Settle(three);

    // Carol takes the floor: both others receive her camera, Alice (a presenter) once more.
    EXPECT_EQ(Names(carol->Do({{"turn_speaker", json::object()}})), std::vector<std::string>{"change_member_state"});
    std::map<std::uint32_t, Reception> bob_receptions;
    for (auto* p : {alice.get(), bob.get()}) {
        const auto m = p->Sync();
        ASSERT_EQ(Names(m), (std::vector<std::string>{"device_connect", "change_member_state"})) << Dump(m);
        EXPECT_EQ(m[1]["change_member_state"][0].value("grants", 0u) & kSpeaker, kSpeaker);
        Collect(m, p == bob.get() ? bob_receptions : alice_receptions);
    }
    Register(*alice, alice_receptions);
    Register(*bob, bob_receptions);
    auto got = Relay({{carol.get(), cam}}, {alice.get(), bob.get()});
    EXPECT_EQ(got[alice.get()], Media({cam}));
    EXPECT_EQ(got[bob.get()], Media({cam}));

    // She gives it up: Bob loses her camera, Alice keeps it.
    carol->Do({{"turn_speaker", json::object()}});
    EXPECT_EQ(Names(alice->Sync()), std::vector<std::string>{"change_member_state"});
    EXPECT_EQ(Names(bob->Sync()), (std::vector<std::string>{"device_disconnect", "change_member_state"}));
    got = Relay({{carol.get(), cam}}, {alice.get(), bob.get()});
    EXPECT_EQ(got[alice.get()], Media({cam}));
    EXPECT_TRUE(got[bob.get()].empty());

    // Raised hands go to everybody; a request for the floor to the leaders only.
    auto round = Round(bob.get(), {{"want_speak", {{"raised_hand", true}}}}, three);
    for (auto* p : three) {
        const auto& m = round[p];
        ASSERT_EQ(Names(m), std::vector<std::string>{"change_member_state"}) << p->name;
        EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & 0x40000, 0x40000u);
    }
    EXPECT_TRUE(server.WaitLog("Conference raised hand changed (conference: sp, client_id: 2, raised: Y)"));
    bob->Do({{"want_speak", {{"user_id", 3}, {"user_name", "x"}}}});
    const auto requests = Named(alice->Sync(), "want_speak");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["user_id"], 2);
    EXPECT_EQ(requests[0]["user_name"], "Bob");
    EXPECT_TRUE(carol->Sync().empty());

    // Where the floor is only given: Bob's request changes nothing, the moderator's does.
    auto dave = Logon("dave");
    for (auto* p : {alice.get(), bob.get(), dave.get()})
        p->Do(Join("nosp"));
    Settle({alice.get(), bob.get(), dave.get()});
    round = Round(bob.get(), {{"turn_speaker", json::object()}}, {alice.get(), bob.get(), dave.get()});
    for (auto* p : {alice.get(), bob.get(), dave.get()}) {
        const auto& m = round[p];
        ASSERT_EQ(Names(m), std::vector<std::string>{"change_member_state"}) << Dump(m);
        EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & kSpeaker, 0u);
    }
    EXPECT_TRUE(server.WaitLog("speaker change denied by conference policy (conference: nosp, client_id: 2)"));
    dave->Do({{"turn_speaker", json::object()}});
    const auto m = alice->Sync();
    ASSERT_EQ(Names(m), std::vector<std::string>{"change_member_state"});
    EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & kSpeaker, kSpeaker);
}

// Many users join one conference at once: a participant already in is told of each of them, and
// meanwhile is sent the conference list at most once per spacing (the joiners' entries do not
// bring each list out with them), the last list showing everybody in.
TEST_F(ConferenceJoin, ManyJoinsReachAParticipantAsEveryEntryAndFewWholeLists)
{
    constexpr int kJoiners = 40, kFirstId = 100;
    constexpr auto kSpacing = std::chrono::milliseconds(250);  // the least time between two lists
    AddConference(9, "big", 1);
    std::string users, members = "(9, 1, 0, 0)";
    for (int i = 0; i < kJoiners; ++i) {
        const std::string id = std::to_string(kFirstId + i);
        users += std::string(i ? "," : "") + "(" + id + ", 'j" + id + "', '', 'J" + id + "', " + id + ", 1, 0, 0, 0)";
        members += ", (9, " + id + ", " + std::to_string(i + 1) + ", 0)";
    }
    Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values " +
        users + "; insert into conference_clients (conference_id, client_id, rank, grants) values " + members);
    Start();
    auto alice = Logon("alice");
    const auto joined = Named(alice->Do(Join("big")), "connect_to_conference_response");
    ASSERT_EQ(joined.size(), 1u);
    ASSERT_EQ(joined[0]["result"], 1);

    // Every joiner logs on with a token and joins at once, without waiting for the answers.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Peer>> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        const std::int64_t id = kFirstId + i;
        const std::string login = "j" + std::to_string(id);
        joiners.push_back(std::make_unique<Peer>(server.port()));
        joiners.back()->Send(json{{"connect_request",
                                   {{"access_token", Processor::MakeServiceAccessToken(
                                                         {id, login, "J" + std::to_string(id), 0}, "",
                                                         Processor::UserTokenScopes(), "conference-test-secret-0b1e",
                                                         std::time(nullptr), 3600)},
                                    {"control_instance_id", "inst-" + login}}}});
        joiners.back()->Send(Join("big"));
    }
    for (auto& j : joiners) {
        const auto got = j->ws.Until("connect_to_conference_response", 60s);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(json::parse(got.back())["connect_to_conference_response"]["result"], 1) << got.back();
    }
    // The list of the last join may follow its answer: Alice reads until it has come.
    std::vector<json> messages;
    const auto everybody = [&] {
        const auto lists = Named(messages, "conferences_list");
        return !lists.empty() && lists.back().size() == 1u &&
               lists.back()[0].value("participants_count", 0) == kJoiners + 1;
    };
    size_t probes = 0;  // each answer takes the list waiting along
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !everybody() && std::chrono::steady_clock::now() < deadline; ++probes) {
        const auto more = alice->Sync(true);
        messages.insert(messages.end(), more.begin(), more.end());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(everybody()) << Dump(messages);

    std::set<std::int64_t> in;
    for (const json& states : Named(messages, "change_member_state"))
        for (const json& m : states)
            if (m.value("state", 0) == 3)
                in.insert(m.value("id", std::int64_t{0}));
    EXPECT_EQ(in.size(), size_t(kJoiners)) << Dump(messages);
    const auto lists = Named(messages, "conferences_list");
    ASSERT_FALSE(lists.empty());
    EXPECT_LT(lists.size(), size_t(kJoiners / 2));
    EXPECT_LE(lists.size(), size_t(elapsed / kSpacing) + 1 + probes);
}

// The leave rules, each case in a conference of its own. Who stays and who leaves decides
// whether the others are disconnected.
TEST_F(ConferenceJoin, LeaveAndShutdownRules)
{
    struct Case {
        const char* name;
        unsigned bob_flags;
        const char* leaver;  // "alice" (the founder) or "carol" (ordinary)
        bool shutdown;
        const char* log;  // a line the leave writes, or empty
    } cases[] = {
        {"founder leaves, only ordinary participants remain", 0, "alice", true,
         "Conference c0 shutdown after client 1 left, disconnected clients: 2"},
        {"founder leaves, a moderator remains", kModerator, "alice", false,
         "Conference c1 retained after manager 1 left because a moderator is still connected"},
        {"founder leaves, a presenter remains", kPresenter, "alice", false, ""},
        {"an ordinary participant leaves", 0, "carol", false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        AddConference(10 + n, "c" + std::to_string(n), 1);
        AddMember(10 + n, 1, 1, 0);
        AddMember(10 + n, 2, 2, c.bob_flags);
        AddMember(10 + n, 3, 3, 0);
        ++n;
    }
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    std::map<std::string, Peer*> by_name = {{"alice", alice.get()}, {"bob", bob.get()}, {"carol", carol.get()}};

    n = 0;
    for (const auto& c : cases) {
        const std::string tag = "c" + std::to_string(n++);
        for (auto* p : {alice.get(), bob.get(), carol.get()})
            ASSERT_EQ(JoinReply(p->Do(Join(tag)))["result"], 1) << c.name;
        Settle({alice.get(), bob.get(), carol.get()});

        Peer* leaver = by_name[c.leaver];
        EXPECT_TRUE(leaver->Do(Leave()).empty()) << c.name;
        for (auto* p : {alice.get(), bob.get(), carol.get()}) {
            if (p == leaver)
                continue;
            const auto m = p->Sync();
            std::vector<std::string> expected = {"change_member_state"};
            if (c.shutdown)
                expected.push_back("disconnect_from_conference");
            EXPECT_EQ(Names(m), expected) << c.name << "\n" << Dump(m);
        }
        if (*c.log) {
            EXPECT_TRUE(server.WaitLog(c.log)) << c.name;
        }
        // After a shutdown nobody is left in it: Bob's leave is a late one.
        const std::string late = "Ignore late disconnect";
        const size_t before = zvtest::Count(server.Log(), late);
        bob->Do(Leave());
        if (c.shutdown)
            EXPECT_TRUE(server.WaitLog(late, before + 1)) << c.name;
        else
            EXPECT_TRUE(server.WaitLog("Client 2 disconnected from conference " + tag)) << c.name;
        alice->Do(Leave());
        carol->Do(Leave());
        Settle({alice.get(), bob.get(), carol.get()});
    }
    EXPECT_EQ(zvtest::Count(server.Log(), "retained after manager"), 1u);

    // A temporary conference ends when one participant is left without a moderator.
    EXPECT_EQ(Names(alice->Do({{"create_temp_conference", {{"tag", "tmp"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    ASSERT_TRUE(Flag(JoinReply(alice->Do(Join("tmp"))), "temp"));
    alice->Do({{"send_connect_to_conference", {{"tag", "tmp"}, {"connecter_id", 2}, {"connecter_connection_id", -1}}}});
    EXPECT_EQ(Names(bob->Sync()), std::vector<std::string>{"send_connect_to_conference"});
    ASSERT_EQ(JoinReply(bob->Do(Join("tmp")))["result"], 1);
    Settle({alice.get(), bob.get()});
    bob->Do(Leave());
    EXPECT_EQ(Names(alice->Sync()), (std::vector<std::string>{"change_member_state", "disconnect_from_conference"}));
    EXPECT_TRUE(server.WaitLog("Conference tmp shutdown after client 2 left, disconnected clients: 1"));
}

}  // namespace

// Behind a reverse proxy every WebSocket comes from the proxy. When it is trusted, the client is
// the forwarded address: its RTP from there is relayed. When it is not, the header counts for
// nothing and the session stays at the connection's own address.
class ForwardedClients : public ConferenceJoin, public ::testing::WithParamInterface<bool> {};

TEST_P(ForwardedClients, RelayFollowsTheForwardedAddressOnlyFromATrustedProxy)
{
    const bool trusted = GetParam();
    server.ini()["Network"]["TrustedProxies"] = trusted ? "10.9.9.9, 127.0.0.1" : "10.9.9.9";
    AddConference(1, "room", 1);
    AddMember(1, 1, 1, 0);
    AddMember(1, 2, 2, 0);
    Start();
    // The client wrote an X-Forwarded-For of its own; the proxy appended the address it saw.
    auto alice = Logon("alice", "", {"X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.3\r\n", false, "127.0.0.3"});
    auto bob = Logon("bob");
    std::map<std::uint32_t, Reception> bob_receptions;
    // Untrusted, her datagrams from 127.0.0.3 come from no host of her session's: they bind
    // nothing, so Bob is never told of her camera.
    const Device cam = CameraInRoom(*alice, *bob, bob_receptions, trusted);
    if (!trusted) {
        alice->udp.SendTo(cam.port, RtpPacket(cam.ssrc, 1, "hello, translator"));
        EXPECT_TRUE(server.WaitLog("drops media of ssrc " + std::to_string(cam.ssrc) + " from 127.0.0.3"));
        Collect(bob->Sync(), bob_receptions);
        EXPECT_EQ(bob_receptions.count(cam.id), 0u) << "Bob was told of a camera nothing bound";
    } else {
        ASSERT_TRUE(bob_receptions.count(cam.id));
    }
    auto got = Relay({{alice.get(), cam}}, {bob.get()});
    EXPECT_EQ(got[bob.get()], trusted ? Media({cam}) : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Proxy, ForwardedClients, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trusted" : "Untrusted"; });

// The server on both address families. An SSRC takes datagrams from a host of the other family
// than its session's WebSocket only once the session proved it holds that host: a channel of its
// own (blob or media) logged on from there with its token.
class DualStackMedia : public ConferenceJoin {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        server.ini()["Network"]["UseIPv6"] = "1";
        AddConference(1, "room", 1);
        AddMember(1, 1, 1, 0);
        AddMember(1, 2, 2, 0);
    }

    // A channel of the control session (channel type 1 media, 2 blob) logged on with its token,
    // over IPv6 (::1) or IPv4 (127.0.0.1).
    std::unique_ptr<WsConnection> Channel(const Peer& control, int type, bool ipv6)
    {
        auto channel = std::make_unique<WsConnection>(server.port(), "/", "", ipv6);
        EXPECT_TRUE(channel->ok());
        channel->SendText(
            json{{"connect_request", {{"channel_type", type}, {"access_token", control.access_token}}}}.dump());
        int result = 0;
        for (const auto& m : channel->Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (Name(j) == "connect_response")
                result = j["connect_response"].value("result", 0);
        }
        EXPECT_EQ(result, 1);
        return channel;
    }
};

// With no session, or from a host another session proved, datagrams from ::1 naming the SSRCs of
// sessions on IPv4 take none of them: the receiver keeps getting the author's media, and the
// sender gets nothing.
TEST_F(DualStackMedia, DatagramsFromAHostTheSessionNeverProvedTakeNoneOfItsSsrcs)
{
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    std::map<std::uint32_t, Reception> bob_receptions;
    const Device cam = CameraInRoom(*alice, *bob, bob_receptions);
    ASSERT_TRUE(bob_receptions.count(cam.id));
    ASSERT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam}));

    // Eve names Alice's camera and Bob's receiver (as if she had learnt them), to both translators.
    const auto spray = [&](const char* host) {
        SCOPED_TRACE(host);
        UdpPeer eve(host);
        for (std::uint32_t ssrc : {cam.ssrc, bob_receptions[cam.id].receiver_ssrc})
            for (int t = 0; t < 2; ++t)
                eve.SendTo(static_cast<std::uint16_t>(translator_port_ + t),
                           RtpPacket(ssrc == 1200 ? cam.ssrc : ssrc, 5, "eve"));
        EXPECT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam}));
        EXPECT_TRUE(eve.Drain().empty());
    };
    spray("::1");
    // Carol's own session proves ::1 with a channel from there: ::1 is hers, nobody else's.
    auto carol_channel = Channel(*carol, 2, true);
    ASSERT_TRUE(server.WaitLog("Media of the session may come from ::1 as well (id: 3,")) << server.Log();
    spray("::1");
    spray("127.0.0.5");
    EXPECT_TRUE(server.WaitLog("drops media of ssrc " + std::to_string(cam.ssrc) + " from ::1:")) << server.Log();
}

// Dual-stack clients: their WebSockets run over ::1, their RTP from 127.0.0.1. Until a channel of
// theirs logs on from 127.0.0.1 nothing of theirs counts from there; then their SSRCs do, those
// registered later included, and from no other host.
TEST_F(DualStackMedia, AClientsMediaCountsFromTheOtherFamilyOnceItsChannelProvedItHoldsIt)
{
    Start();
    auto alice = Logon("alice", "", {"", true, "127.0.0.1"});
    auto bob = Logon("bob", "", {"", true, "127.0.0.1"});
    std::map<std::uint32_t, Reception> bob_receptions;
    const Device cam = CameraInRoom(*alice, *bob, bob_receptions, false);
    // Her camera's datagrams from 127.0.0.1 bind nothing: Bob is not told of it.
    alice->udp.SendTo(cam.port, RtpPacket(cam.ssrc, 1, "hello, translator"));
    // The translators listen on both families: an IPv4 sender shows as its mapped address.
    EXPECT_TRUE(server.WaitLog("drops media of ssrc " + std::to_string(cam.ssrc) + " from ::ffff:127.0.0.1:"))
        << server.Log();
    Collect(bob->Sync(), bob_receptions);
    EXPECT_FALSE(bob_receptions.count(cam.id));

    // A channel over IPv6 proves nothing new; Alice's blob channel and Bob's media channel over
    // IPv4 prove 127.0.0.1 for each.
    auto alice_v6 = Channel(*alice, 2, true);
    auto alice_blob = Channel(*alice, 2, false);
    auto bob_media = Channel(*bob, 1, false);
    SendFirst(*alice, cam, {bob.get()});
    Collect(bob->Sync(), bob_receptions);
    ASSERT_TRUE(bob_receptions.count(cam.id));
    Register(*bob, bob_receptions);
    EXPECT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam}));

    // Another IPv4 host naming her SSRC is refused still.
    UdpPeer other("127.0.0.5");
    other.SendTo(cam.port, RtpPacket(cam.ssrc, 3, "forged"));
    EXPECT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam}));

    // A device announced after the proofs: its author SSRC and Bob's receiver of it count too.
    std::vector<json> announced;
    const Device mic = Announce(*alice, kMicrophone, announced);
    SendFirst(*alice, mic, {bob.get()});
    Collect(bob->Sync(), bob_receptions);
    ASSERT_TRUE(bob_receptions.count(mic.id));
    Register(*bob, bob_receptions);
    EXPECT_EQ(Relay({{alice.get(), cam}, {alice.get(), mic}}, {bob.get()})[bob.get()], Media({cam, mic}));
    EXPECT_EQ(zvtest::Count(server.Log(), "Media of the session may come from 127.0.0.1 as well"), 2u);
}

// Dual-stack clients with no channel at all, each on a host of its own: their WebSockets run over
// ::1, their RTP from 127.0.0.2 and 127.0.0.3 to the IPv4 translator address. The reachability
// test carrying an SSRC's proof moves it to that host once the host answered the translator's
// challenge; the same test under another session's secret moves nothing.
TEST_F(DualStackMedia, AReachabilityTestCarryingItsProofMovesAClientsMediaToTheOtherFamily)
{
    Start();
    auto alice = Logon("alice", "", {"", true, "127.0.0.2"});
    auto bob = Logon("bob", "", {"", true, "127.0.0.3"});
    std::map<std::uint32_t, Reception> bob_receptions;
    const Device cam = CameraInRoom(*alice, *bob, bob_receptions, false);
    EXPECT_FALSE(bob_receptions.count(cam.id));  // bound nowhere yet: Bob is not told of it

    // A proof under another session's secret is refused: nothing moves, nothing is echoed.
    alice->udp.SendTo(cam.port, bob->Prove(cam.ssrc));
    EXPECT_TRUE(alice->udp.Drain().empty());
    // The translator asks the address first (the test itself is not echoed); the client answers.
    const auto prove = [&](Peer& peer, std::uint16_t port, std::uint32_t ssrc) {
        const std::size_t asked = peer.udp.Challenges();
        peer.udp.SendTo(port, peer.Prove(ssrc));
        EXPECT_TRUE(peer.udp.Drain().empty()) << peer.name;
        EXPECT_EQ(peer.udp.Challenges(), asked + 1) << peer.name << "\n" << server.Log();
    };
    prove(*alice, cam.port, cam.ssrc);
    // Bound there: Bob is told of her camera.
    ASSERT_TRUE(bob->Told(cam.id));
    Collect(bob->Sync(), bob_receptions);
    ASSERT_TRUE(bob_receptions.count(cam.id));
    const Reception& reception = bob_receptions[cam.id];
    bob->udp.SendTo(reception.port, alice->Prove(reception.receiver_ssrc));
    EXPECT_TRUE(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()].empty());
    prove(*bob, reception.port, reception.receiver_ssrc);
    EXPECT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam})) << server.Log();
    EXPECT_EQ(Relay({{alice.get(), cam}}, {bob.get()})[bob.get()], Media({cam}));
}
