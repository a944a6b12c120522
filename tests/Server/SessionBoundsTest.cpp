// What one session may hold, through the real server: its capture devices, the receivers it
// registers itself, its WebRTC peer connections (one per device it receives, and a handful of
// others; a peer that never connects is closed early; one user's sessions hold his part of a
// full bridge together), and a newcomer's catch-up in a conference whose members each hold as many
// devices as they may.
#include <sys/socket.h>

#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/webrtc/FakeBrowser.h"

namespace {

using namespace conftest;

// The bounds the server keeps for one session.
constexpr int kDevices = 8;
constexpr int kOwnReceivers = 8;
constexpr int kPeers = 8;

class SessionBounds : public ConferenceServer {
protected:
    // Carol owns the platform: she reads the server's figures.
    void SetUp() override
    {
        ConferenceServer::SetUp();
        Sql("update clients set grants = 1048577 where login = 'carol'");
    }

    template <typename F>
    static bool WaitFor(F&& condition, std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    static json Offer(const std::string& peer_id, const std::string& scope, const std::string& sdp,
                      std::uint32_t device_id = 0, const std::string& tag = "")
    {
        return json{{"webrtc_offer",
                     {{"peer_id", peer_id},
                      {"conference_tag", tag},
                      {"scope", scope},
                      {"sdp", sdp},
                      {"device_id", device_id}}}};
    }

    // What the server answered to `count` offers of the session (peer id -> the answer's SDP),
    // and the port of the first candidate it named for each answer with a description.
    struct Answers {
        std::map<std::string, std::string> sdp;
        std::map<std::string, std::uint16_t> port;
        bool complete(size_t count) const
        {
            if (sdp.size() < count)
                return false;
            for (const auto& [id, text] : sdp)
                if (!text.empty() && !port.count(id))
                    return false;
            return true;
        }
    };
    static Answers AnswersTo(Peer& p, size_t count)
    {
        Answers got;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!got.complete(count) && std::chrono::steady_clock::now() < deadline) {
            const auto m = p.ws.Recv(1s);
            if (!m)
                continue;
            const json j = json::parse(*m, nullptr, false);
            if (Name(j) == "webrtc_answer") {
                got.sdp[j["webrtc_answer"]["peer_id"]] = j["webrtc_answer"].value("sdp", "");
            } else if (Name(j) == "webrtc_ice_candidate") {
                const json& c = j["webrtc_ice_candidate"];
                std::istringstream words(c["candidate"].value("candidate", ""));
                std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
                if (w.size() > 5 && !got.port.count(c["peer_id"]))
                    got.port[c["peer_id"]] = static_cast<std::uint16_t>(std::stoi(w[5]));
            }
        }
        EXPECT_TRUE(got.complete(count)) << "answers or candidates missing";
        return got;
    }
    static size_t Described(const Answers& a)
    {
        size_t n = 0;
        for (const auto& [id, sdp] : a.sdp)
            n += sdp.empty() ? 0 : 1;
        return n;
    }
};

TEST_F(SessionBounds, DevicesAndOwnReceiversPastTheirBoundAreRefused)
{
    AddConference(1, "room", 1, 1);  // everybody speaks: every device reaches every participant
    for (int id : {1, 2})
        AddMember(1, id, id, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    alice->Do(Join("room", true, true, true));
    bob->Do(Join("room", true, true, true));
    Settle({alice.get(), bob.get()});

    // A browser's camera, microphone, screen and the screen's sound, and then some: up to the bound.
    const int types[] = {kCamera, kMicrophone, kDemonstration, kMicrophone, kCamera, kCamera, kDemonstration, kCamera};
    std::vector<Device> held;
    std::vector<json> announced;
    for (int type : types) {
        held.push_back(Announce(*alice, type, announced));
        ASSERT_NE(held.back().port, 0) << Dump(announced);
        SendFirst(*alice, held.back(), {bob.get()});
    }
    std::map<std::uint32_t, Reception> bob_receptions;
    Collect(bob->Sync(), bob_receptions);
    EXPECT_EQ(bob_receptions.size(), static_cast<size_t>(kDevices));

    // One more, of each kind: refused with the answer that turns it off, nobody hears of it, and
    // its media goes nowhere.
    for (const auto& [type, action] : std::vector<std::pair<int, int>>{{kCamera, 1}, {kMicrophone, 2}, {kDemonstration, 1}}) {
        const Device extra = Announce(*alice, type, announced);
        EXPECT_EQ(Names(announced), std::vector<std::string>{"member_action"}) << type << ": " << Dump(announced);
        if (announced.size() == 1) {
            EXPECT_EQ(announced[0]["member_action"].value("action", 0), action);
            EXPECT_EQ(announced[0]["member_action"].value("result", 0), 0);
        }
        EXPECT_EQ(extra.port, 0);
        EXPECT_TRUE(bob->Sync().empty()) << type;
    }
    EXPECT_TRUE(server.WaitLog("AddCaptureDevice :: the session or its user holds as many devices as it may", 3));

    // A device it holds may be announced again at the bound; one withdrawn makes room for another.
    announced = alice->Do({{"device_connect",
                            {{"device_type", kCamera}, {"device_id", held[0].id}, {"author_ssrc", held[0].ssrc},
                             {"name", "cam"}}}});
    EXPECT_EQ(Named(announced, "device_connect").size(), 1u) << Dump(announced);
    alice->Do({{"device_disconnect", {{"type", kCamera}, {"device_id", held[7].id}}}});
    const Device again = Announce(*alice, kCamera, announced);
    EXPECT_NE(again.port, 0) << Dump(announced);
    SendFirst(*alice, again, {bob.get()});
    bob_receptions.clear();
    Collect(bob->Sync(), bob_receptions);
    EXPECT_EQ(bob_receptions.size(), 1u);
    EXPECT_TRUE(bob_receptions.count(again.id));

    // Bob registers receivers of his own for Alice's first device, each from a socket of its own on
    // his host: the ones past his bound are refused, and the camera's media reaches only those he
    // holds.
    std::vector<std::unique_ptr<UdpPeer>> sockets;
    std::vector<std::uint32_t> own;
    for (int i = 0; i < kOwnReceivers + 2; ++i) {
        const auto params = Named(bob->Do({{"device_params", {{"device_type", kCamera}}}}), "device_params");
        ASSERT_EQ(params.size(), 1u);
        own.push_back(params[0]["ssrc"]);
        EXPECT_TRUE(bob->Do({{"renderer_connect", {{"device_id", held[0].id}, {"ssrc", own.back()}}}}).empty());
        sockets.push_back(std::make_unique<UdpPeer>(bob->route.udp_host));
        sockets.back()->SetSecret(bob->secret);  // his client's sockets answer as his session
    }
    EXPECT_TRUE(server.WaitLog("AddReceiverToTranslation :: the session holds as many receivers of its own as it may", 2));
    // Registering one it holds again, for another device, takes no further place.
    EXPECT_TRUE(bob->Do({{"renderer_connect", {{"device_id", held[1].id}, {"ssrc", own[0]}}}}).empty());
    EXPECT_TRUE(bob->Do({{"renderer_connect", {{"device_id", held[0].id}, {"ssrc", own[0]}}}}).empty());
    EXPECT_EQ(zvtest::Count(server.Log(), "the session holds as many receivers of its own as it may"), 2u);
    // Each socket says hello from his host (which binds those he holds at once); the echo of a test
    // sent after it says the translator took the hello before the media.
    for (size_t i = 0; i < sockets.size(); ++i) {
        sockets[i]->SendTo(held[0].port, RtpPacket(own[i], 1, "hello, translator"));
        EXPECT_TRUE(EchoedTo(*sockets[i], held[0].port, ReachabilityTest(own[i]))) << "receiver " << i;
    }
    ASSERT_TRUE(alice->Consent(held[0].port, held[0].ssrc));
    alice->udp.SendTo(held[0].port, RtpPacket(held[0].ssrc, 2, "media"));
    std::vector<size_t> reached;
    for (size_t i = 0; i < sockets.size(); ++i)
        if (!sockets[i]->Drain().empty())
            reached.push_back(i);
    EXPECT_EQ(reached, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Receivers he gives up make room again.
    bob->Do({{"renderer_disconnect", {{"device_id", held[0].id}, {"ssrc", own[1]}}}});
    EXPECT_TRUE(bob->Do({{"renderer_connect", {{"device_id", held[0].id}, {"ssrc", own[8]}}}}).empty());
    EXPECT_EQ(zvtest::Count(server.Log(), "the session holds as many receivers of its own as it may"), 2u);
}

TEST_F(SessionBounds, ANewcomerCatchesUpWithAConferenceOfMembersAtTheirBound)
{
    // 40 members with 8 devices each: 320 announcements for the newcomer, more than the 256
    // messages a session may have waiting.
    constexpr int kMembers = 40;
    AddConference(1, "big", 1, 1);
    // The members beyond the fixture's four, in one statement: their passwords as an older database
    // held them (each is hashed at its first logon).
    std::string users, ranks;
    for (int id = 5; id <= kMembers + 1; ++id)
        users += std::string(users.empty() ? "" : ", ") + "(" + std::to_string(id) + ", 'user" + std::to_string(id) +
                 "', 'user" + std::to_string(id) + "-pw', 'User " + std::to_string(id) + "', " +
                 std::to_string(100 + id) + ", 1, 0, 0, 0)";
    Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values " +
        users);
    for (int id = 1; id <= kMembers + 1; ++id)
        ranks += std::string(ranks.empty() ? "" : ", ") + "(1, " + std::to_string(id) + ", " + std::to_string(id) + ", 0)";
    Sql("insert into conference_clients (conference_id, client_id, rank, grants) values " + ranks);
    Start();
    std::vector<std::unique_ptr<Peer>> members;
    const int types[] = {kCamera, kMicrophone, kDemonstration, kMicrophone, kCamera, kCamera, kDemonstration, kCamera};
    const std::vector<std::string> fixture_users = {"", "alice", "bob", "carol", "dave"};
    for (int id = 2; id <= kMembers + 1; ++id) {
        const std::string login = id <= 4 ? fixture_users[id] : "user" + std::to_string(id);
        members.push_back(Logon(login));
        std::vector<json> announced;
        for (int type : types) {
            const Device d = Announce(*members.back(), type, announced);
            ASSERT_NE(d.port, 0) << login << ": " << Dump(announced);
            SendFirst(*members.back(), d);
        }
        members.back()->Send(Join("big", true, true, true));
        // Each member's own catch-up is read as it comes.
        ASSERT_FALSE(members.back()->ws.Until("connect_to_conference_response", 20s).empty()) << login;
    }
    for (auto& m : members) {
        m->Sync();
        ASSERT_FALSE(m->ws.closed());
    }

    auto newcomer = Logon("alice");
    const auto joined = newcomer->Do(Join("big", true, true, true));
    ASSERT_FALSE(newcomer->ws.closed());
    const json reply = JoinReply(joined);
    EXPECT_EQ(reply.value("result", 0), 1) << Dump(joined).substr(0, 2000);
    const auto members_seen = Named(joined, "change_member_state");
    ASSERT_FALSE(members_seen.empty());
    EXPECT_EQ(members_seen[0].size(), static_cast<size_t>(kMembers + 1));
    std::set<std::uint32_t> devices;
    for (const auto& c : Named(joined, "device_connect"))
        if (c["connect_type"] == 2)
            devices.insert(c["device_id"].get<std::uint32_t>());
    EXPECT_EQ(devices.size(), static_cast<size_t>(kMembers * kDevices));
    EXPECT_EQ(zvtest::Count(server.Log(), "WS slow consumer disconnected"), 0u);
    newcomer->Sync();
    EXPECT_FALSE(newcomer->ws.closed());
}

TEST_F(SessionBounds, ACatchUpStillCutsOffAPeerThatNeverReads)
{
    // What a catch-up may pass (the pending limits) is no way around the room for what sessions
    // hold unwritten: a session that joins again and again and reads nothing is cut off once it
    // piles up past its account's share (or its plain messages past the pending limits).
    server.env()["ZV_INITIAL_STATE_MEMORY_PER_USER"] = "4000000";
    AddConference(1, "room", 1, 1);
    for (int id : {1, 2, 3})
        AddMember(1, id, id, 0);
    Start();
    std::vector<std::unique_ptr<Peer>> owners;
    for (const char* login : {"bob", "carol"}) {
        owners.push_back(Logon(login));
        std::vector<json> announced;
        for (int i = 0; i < kDevices; ++i) {
            const Device d = Announce(*owners.back(), kCamera, announced, std::string(8000, 'm'));
            ASSERT_NE(d.port, 0);
            SendFirst(*owners.back(), d);
        }
        owners.back()->Do(Join("room", true, true, true));
    }
    auto reader = Logon("alice");
    // 16 devices of about 8 KiB a join: past 4 MB after about 30 joins.
    for (int i = 0; i < 400 && !reader->ws.closed(); ++i)
        if (!reader->ws.SendText(Join("room", true, true, true).dump()))
            break;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && zvtest::Count(server.Log(), "WS initial state refused") == 0 &&
           zvtest::Count(server.Log(), "WS slow consumer disconnected") == 0)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(zvtest::Count(server.Log(), "WS initial state refused") +
                  zvtest::Count(server.Log(), "WS slow consumer disconnected"),
              1u)
        << server.Log();
    reader->ws.Drain(2s);
    EXPECT_TRUE(reader->ws.closed());
    for (auto& o : owners) {
        o->Sync();
        EXPECT_FALSE(o->ws.closed());
    }
}

// The log's lines about sessions ended.
std::string Closes(const std::string& log)
{
    std::string out;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        if (line.find("WS closed") != line.npos || line.find("slow consumer") != line.npos ||
            line.find("refused") != line.npos || line.find("WS read") != line.npos)
            out.append(line.substr(0, 300)).append("\n");
        at = end + 1;
    }
    return out;
}

// Two accounts hold 43 sessions (as many as one user may, and 11 more) from two addresses, each
// session in the conference announcing 8 devices whose name and metadata are at their bounds and
// written escaped (six bytes a character): a user's sessions hold 16 devices together, the others
// are refused with the answer that turns a device off, and a newcomer from a third address joins,
// is told every device there and stays, however slowly he reads.
TEST_F(SessionBounds, TwoAccountsOnManySessionsCannotMakeAConferenceUnjoinable)
{
    constexpr int kPerUser = 16;
    // The attackers' sessions are read now and then: no keep-alive limit cuts them off meanwhile.
    server.env()["ZV_WS_IDLE_TIMEOUT"] = "600";
    AddConference(1, "open", 1, 1);
    for (int id : {1, 2, 3})
        AddMember(1, id, id, 0);
    Start();
    const std::string escaped_name(1024, '\x01'), escaped_metadata(8192, '\x02');
    std::vector<std::unique_ptr<Peer>> attackers;
    int refused = 0;
    const auto drain = [&] {
        for (auto& a : attackers)
            a->ws.Drain(std::chrono::milliseconds(1));
    };
    for (int i = 0; i < 43; ++i) {
        const bool bob = i < 32;
        const std::string login = bob ? "bob" : "carol";
        attackers.push_back(Logon(login, login + std::to_string(i), Route::At(bob ? "127.0.0.2" : "127.0.0.3")));
        attackers.back()->Send(Join("open", true, true, true));
        ASSERT_FALSE(attackers.back()->ws.Until("connect_to_conference_response", 20s).empty()) << login << i;
        drain();
    }
    for (auto& session : attackers) {
        Peer& a = *session;
        for (int d = 0; d < kDevices; ++d) {
            const auto params = Named(a.Do({{"device_params", {{"device_type", kDemonstration}}}}), "device_params");
            ASSERT_EQ(params.size(), 1u) << Closes(server.Log());
            const auto answer = a.Do({{"device_connect",
                                       {{"device_type", kDemonstration},
                                        {"device_id", params[0]["id"]},
                                        {"author_ssrc", params[0]["ssrc"]},
                                        {"name", escaped_name},
                                        {"metadata", escaped_metadata}}}});
            // Its own confirmation (what it is told of the others' devices, bound meanwhile, aside).
            std::uint16_t port = 0;
            for (const auto& c : Named(answer, "device_connect"))
                if (c["connect_type"] == 1)
                    port = c["port"];
            if (port == 0) {
                EXPECT_EQ(Named(answer, "member_action").size(), 1u) << Dump(answer).substr(0, 500);
                ++refused;
            } else {
                // Its first datagram: the newcomer is told of it.
                SendFirst(a, Device{params[0]["id"], params[0]["ssrc"], kDemonstration, port});
            }
        }
        drain();
    }
    EXPECT_EQ(refused, 43 * kDevices - 2 * kPerUser);
    drain();

    // The newcomer takes his catch-up slowly: a small receive window, read a little at a time.
    Peer newcomer(server.port(), Route{.ws_host = "127.0.0.4"});
    const int window = 65536;
    ::setsockopt(newcomer.ws.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    newcomer.Send(json{{"connect_request",
                        {{"login", "alice"},
                         {"password", "alice-pw"},
                         {"client_version", 612},
                         {"control_instance_id", "new"}}}});
    ASSERT_FALSE(newcomer.ws.Until("connect_response").empty());
    newcomer.Sync();
    const auto start = std::chrono::steady_clock::now();
    newcomer.Send(Join("open", true, true, true));
    std::this_thread::sleep_for(2s);  // the whole catch-up waits for him meanwhile
    const auto joined = newcomer.Sync();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(newcomer.ws.closed()) << server.Log().substr(0, 3000);
    EXPECT_EQ(JoinReply(joined).value("result", 0), 1);
    std::set<std::uint32_t> devices;
    for (const auto& c : Named(joined, "device_connect"))
        if (c["connect_type"] == 2)
            devices.insert(c["device_id"].get<std::uint32_t>());
    EXPECT_EQ(devices.size(), static_cast<size_t>(2 * kPerUser));
    EXPECT_EQ(zvtest::Count(server.Log(), "WS slow consumer disconnected"), 0u);
    EXPECT_EQ(zvtest::Count(server.Log(), "WS initial state refused"), 0u);
    drain();
    for (auto& a : attackers)
        EXPECT_FALSE(a->ws.closed());
    std::cout << "newcomer joined beside 43 sessions of two accounts: told " << devices.size() << " devices in "
              << took << " s (2 s of it not reading)\n";
}

TEST_F(SessionBounds, AnOfferFloodKeepsAHandfulOfPeersAndStrangersAreStillAnswered)
{
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "120";  // the peers nobody connects stay for the test
    Start();
    auto dave = Logon("dave");
    auto bob = Logon("bob");
    auto owner = Logon("carol");
    rtctest::FakeBrowser browser;
    const std::string sdp = browser.offer("sendonly");

    // Offers with new peer ids and no conference: a handful get a peer, the rest the answer
    // without a description.
    constexpr int kFlood = 30;
    for (int i = 0; i < kFlood; ++i)
        dave->Send(Offer("flood-" + std::to_string(i), "video", sdp));
    const Answers answers = AnswersTo(*dave, kFlood);
    EXPECT_EQ(Described(answers), static_cast<size_t>(kPeers));
    EXPECT_TRUE(server.WaitLog("WebRTC offer refused, the session holds as many peers as it may", kFlood - kPeers));
    EXPECT_EQ(ActivePeers(*owner), kPeers);

    // Another user's offer is answered.
    bob->Send(Offer("mine", "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*bob, 1)), 1u);
    // An offer again under a peer id dave holds replaces that peer: it takes no further place.
    dave->Send(Offer("flood-0", "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*dave, 1)), 1u);
    EXPECT_EQ(ActivePeers(*owner), kPeers + 1);

    // Restored onto a new connection, his session is still the same owner: its peers count, and
    // what it offers now finds no room.
    dave->ws.Drop();
    ASSERT_TRUE(server.WaitLog("Command session stale, delayed cleanup scheduled (client_id: 4,"));
    auto back = Logon("dave");
    ASSERT_TRUE(server.WaitLog("LogonClient :: Restored stale command session (sid_login: dave"));
    for (int i = 0; i < 3; ++i)
        back->Send(Offer("after-" + std::to_string(i), "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*back, 3)), 0u);
    EXPECT_EQ(ActivePeers(*owner), kPeers + 1);
}

// Alice's sessions, from two addresses, take every place of the bridge while there are free ones,
// and then hold her part of them together: past it her offers are answered without a description
// from wherever she offers, while Dave's take their places from her; the places of a session that
// ends are free again.
TEST_F(SessionBounds, OneUserHoldsHisPartOfAFullBridgeOverAllHisSessions)
{
    constexpr int kPlaces = 12;
    constexpr const char* kRefused = "holds its part of the bridge's peers";
    server.ini()["WebRTC"]["Peers"] = std::to_string(kPlaces);
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "120";  // only a session's end closes a peer here
    Start();
    auto owner = Logon("carol");
    std::vector<std::unique_ptr<Peer>> alice;
    for (const char* host : {"127.0.0.2", "127.0.0.2", "127.0.0.3"})
        alice.push_back(Logon("alice", "alice-" + std::to_string(alice.size()), Route::At(host)));
    rtctest::FakeBrowser browser;
    const std::string sdp = browser.offer("sendonly");

    // Each session offers as many peers as a session may hold: the first gets them all, the
    // second what is left of the places, the third none (her address, then she, holds them all).
    std::vector<size_t> described;
    for (auto& session : alice) {
        for (int i = 0; i < kPeers; ++i)
            session->Send(Offer("pub-" + std::to_string(i), "video", sdp));
        described.push_back(Described(AnswersTo(*session, kPeers)));
    }
    EXPECT_EQ(described, (std::vector<size_t>{kPeers, kPlaces - kPeers, 0}));
    EXPECT_TRUE(server.WaitLog(kRefused, 3 * kPeers - kPlaces));
    EXPECT_EQ(zvtest::Count(server.Log(), "WebRTC offer refused, its user holds its part"), static_cast<size_t>(kPeers));
    EXPECT_EQ(ActivePeers(*owner), kPlaces);

    // Dave, another user at another address: his offer takes the place of her newest peer, whose
    // browser is told it is lost.
    auto dave = Logon("dave", "", Route::At("127.0.0.4"));
    dave->Send(Offer("mine", "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*dave, 1)), 1u);
    EXPECT_TRUE(server.WaitLog("WebRTC peer ended to make room for another address's offer"));
    const auto lost = alice[1]->ws.Until("webrtc_publish_lost");
    ASSERT_FALSE(lost.empty());
    EXPECT_NE(lost.back().find("\"peer_id\":\"pub-3\""), std::string::npos) << lost.back();
    EXPECT_EQ(ActivePeers(*owner), kPlaces);

    // Her first session ends: its places are free, hers to take again from anywhere, until the
    // bridge is full and she holds her part (half, beside Dave).
    alice[0]->Send({{"disconnect", json::object()}});
    EXPECT_TRUE(WaitFor([&] { return ActivePeers(*owner) == kPlaces - kPeers; }, 10s)) << ActivePeers(*owner);
    for (int i = 0; i < kPeers; ++i)
        alice[2]->Send(Offer("again-" + std::to_string(i), "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*alice[2], kPeers)), static_cast<size_t>(kPeers));
    alice[1]->Send(Offer("one-more", "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*alice[1], 1)), 0u);
    EXPECT_TRUE(server.WaitLog("WebRTC offer refused, its user holds its part", kPeers + 1));
    EXPECT_EQ(ActivePeers(*owner), kPlaces);
}

TEST_F(SessionBounds, ASubscriberHoldsOnePeerPerDeviceWhateverItsPeerIds)
{
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "120";
    AddConference(1, "room", 1, 1);
    for (int id : {1, 2})
        AddMember(1, id, id, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto owner = Logon("carol");
    alice->Do(Join("room", true, true));
    bob->Do(Join("room", true, true));
    std::vector<json> announced;
    const Device cam = Announce(*bob, kCamera, announced);
    const Device mic = Announce(*bob, kMicrophone, announced);
    Settle({alice.get(), bob.get()});
    rtctest::FakeBrowser browser;
    const std::string sdp = browser.offer("recvonly");

    // Subscriptions to Bob's camera under ever new peer ids: each takes the place of the last.
    constexpr int kAgain = 20;
    for (int i = 0; i < kAgain; ++i)
        alice->Send(Offer("cam-" + std::to_string(i), "video-subscribe", sdp, cam.id, "room"));
    alice->Send(Offer("mic", "audio-subscribe", sdp, mic.id, "room"));
    EXPECT_EQ(Described(AnswersTo(*alice, kAgain + 1)), static_cast<size_t>(kAgain + 1));
    EXPECT_TRUE(WaitFor([&] { return ActivePeers(*owner) == 2; }, 10s)) << ActivePeers(*owner);
    // They count against nothing else: a handful of publishing peers still find room.
    for (int i = 0; i < kPeers; ++i)
        alice->Send(Offer("pub-" + std::to_string(i), "video", browser.offer("sendonly")));
    EXPECT_EQ(Described(AnswersTo(*alice, kPeers)), static_cast<size_t>(kPeers));
    EXPECT_EQ(ActivePeers(*owner), kPeers + 2);
}

// Bob announces and withdraws his camera again and again while Alice subscribes to each: her
// receiving peer of a camera ends with it, so however long the churn goes on she holds one; and the
// peer of a camera that went out of her sight (Bob left) ends too.
TEST_F(SessionBounds, AReceivingPeerEndsWithItsDevice)
{
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "120";  // only its device's end closes a peer here
    AddConference(1, "room", 1, 1);
    for (int id : {1, 2})
        AddMember(1, id, id, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto owner = Logon("carol");
    alice->Do(Join("room", true, true));
    bob->Do(Join("room", true, true));
    Settle({alice.get(), bob.get()});
    rtctest::FakeBrowser browser;
    const std::string sdp = browser.offer("recvonly");

    constexpr int kChurn = 12;
    for (int i = 0; i < kChurn; ++i) {
        std::vector<json> announced;
        const Device cam = Announce(*bob, kCamera, announced);
        alice->Sync();
        alice->Send(Offer("cam-" + std::to_string(i), "video-subscribe", sdp, cam.id, "room"));
        EXPECT_EQ(Described(AnswersTo(*alice, 1)), 1u) << i;
        if (i + 1 < kChurn)
            bob->Do({{"device_disconnect", {{"type", kCamera}, {"device_id", cam.id}}}});
    }
    EXPECT_TRUE(WaitFor([&] { return ActivePeers(*owner) == 1; }, 10s)) << ActivePeers(*owner);
    EXPECT_TRUE(server.WaitLog("WebRTC receiving peer ended with its device", kChurn - 1));

    // Bob leaves: his last camera goes out of Alice's sight, and her peer of it with it.
    bob->Do(Leave());
    EXPECT_TRUE(WaitFor([&] { return ActivePeers(*owner) == 0; }, 10s)) << ActivePeers(*owner);
}

TEST_F(SessionBounds, APeerThatNeverConnectsIsClosedLongBeforeIceGivesUp)
{
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "3";
    Start();
    auto dave = Logon("dave");
    auto owner = Logon("carol");
    rtctest::FakeBrowser connecting;
    const std::string sdp = connecting.offer("sendonly");

    // One browser that connects, and a handful of offers nobody follows up.
    dave->Send(Offer("live", "video", sdp));
    const Answers live = AnswersTo(*dave, 1);
    ASSERT_FALSE(live.sdp.at("live").empty());
    ASSERT_TRUE(live.port.count("live"));
    connecting.useAnswer(live.sdp.at("live"), live.port.at("live"));
    ASSERT_TRUE(connecting.check(true));
    ASSERT_TRUE(connecting.handshake());
    for (int i = 0; i < kPeers - 1; ++i)
        dave->Send(Offer("silent-" + std::to_string(i), "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*dave, kPeers - 1)), static_cast<size_t>(kPeers - 1));

    // ICE would wait 30 s for a check: the silent ones go within the connect time, and their
    // places are free again; the connected one stays.
    EXPECT_TRUE(WaitFor(
        [&] {
            connecting.check(false);  // consent
            return ActivePeers(*owner) == 1;
        },
        20s));
    dave->Send(Offer("later", "video", sdp));
    EXPECT_EQ(Described(AnswersTo(*dave, 1)), 1u);
    EXPECT_EQ(ActivePeers(*owner), 2);
}

}  // namespace
