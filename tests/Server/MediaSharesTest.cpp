// How the media resources that all users share give way, through the real server: the WebRTC
// bridge's peers and the ports of its range, and the media-over-WebSocket relay's sockets. An office
// behind one address takes all of them while nobody else wants any; once they are all taken, each
// address and account gets an equal part, a newcomer's place is taken from whoever holds the most,
// and what finds no place is refused where it asks (an offer answered without a description, a
// media channel's logon answered 6), never left to relay nothing.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "hub/logon/tokens/AccessToken.h"
#include "tests/Server/ConferenceTestSupport.h"
#include "tests/support/Process.h"
#include "tests/webrtc/FakeBrowser.h"

namespace {

using namespace conftest;

constexpr const char* kSecret = "conference-test-secret-0b1e";  // the fixture's [Auth] JwtSecret
// The peers one session may hold besides one per device it receives.
constexpr int kPeersPerSession = 8;

class MediaShares : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        // The clients here read each connection only when they need to: none is cut off meanwhile.
        server.ini()["Network"]["WsIdleTimeout"] = "0";
        Sql("update clients set grants = 1048577 where login = 'carol'");  // she reads the server's figures
    }

    // The bridge's peers on a range of ports of their own; peers nobody connects stay while they may.
    void UsePortRange(int ports)
    {
        const int begin = zvtest::FreeUdpPorts(ports);
        ASSERT_NE(begin, 0) << "no free run of " << ports << " UDP ports";
        server.ini()["WebRTC"]["PortRangeBegin"] = std::to_string(begin);
        server.ini()["WebRTC"]["PortRangeEnd"] = std::to_string(begin + ports - 1);
        server.ini()["WebRTC"]["ConnectTimeoutSec"] = "600";
    }

    // Users first .. first + n - 1 ("u<id>", no password: they log on with tokens), members of the
    // conference when one is named.
    void AddUsers(int first, int n, int conference = 0)
    {
        std::string users, members;
        for (int i = 0; i < n; ++i) {
            const std::string id = std::to_string(first + i);
            users += std::string(i ? "," : "") + "(" + id + ", 'u" + id + "', '', 'U" + id + "', " + id +
                     ", 1, 0, 0, 0)";
            members += std::string(i ? "," : "") + "(" + std::to_string(conference) + ", " + id + ", " +
                       std::to_string(i + 1) + ", 0)";
        }
        Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
            "values " +
            users);
        if (conference)
            Sql("insert into conference_clients (conference_id, client_id, rank, grants) values " + members);
    }

    static std::string TokenOf(int id)
    {
        const std::string login = "u" + std::to_string(id);
        return Processor::MakeServiceAccessToken({id, login, "U" + std::to_string(id), 0}, "",
                                                 Processor::UserTokenScopes(), kSecret, std::time(nullptr), 3600);
    }

    // Control sessions of the users from `host`, `per_user` each, logged on with tokens: a few dozen
    // at a time (an address holds a bound of connections not yet logged on).
    std::vector<std::unique_ptr<Peer>> Crowd(const std::vector<int>& ids, const char* host, int per_user = 1)
    {
        std::vector<std::unique_ptr<Peer>> out;
        std::vector<std::pair<int, int>> who;
        for (int id : ids)
            for (int k = 0; k < per_user; ++k)
                who.emplace_back(id, k);
        constexpr size_t kAtOnce = 32;
        for (size_t at = 0; at < who.size(); at += kAtOnce) {
            const size_t first = out.size();
            for (size_t i = at; i < std::min(who.size(), at + kAtOnce); ++i) {
                const auto [id, k] = who[i];
                out.push_back(std::make_unique<Peer>(server.port(), Route::At(host)));
                EXPECT_TRUE(out.back()->ws.ok());
                out.back()->Send(json{{"connect_request",
                                       {{"access_token", TokenOf(id)},
                                        {"client_version", 612},
                                        {"control_instance_id", "inst-" + std::to_string(id) + "-" + std::to_string(k)}}}});
            }
            for (size_t i = first; i < out.size(); ++i) {
                Peer& p = *out[i];
                for (const auto& m : p.ws.Until("connect_response", 60s)) {
                    const json j = json::parse(m, nullptr, false);
                    if (Name(j) != "connect_response")
                        continue;
                    EXPECT_EQ(j["connect_response"]["result"], 1) << m;
                    p.id = j["connect_response"].value("id", 0);
                    p.key = j["connect_response"].value("secure_key", "");
                    p.access_token = j["connect_response"].value("access_token", "");
                }
                EXPECT_GT(p.id, 0);
            }
        }
        for (auto& p : out)
            p->Sync();
        return out;
    }

    static json Offer(const std::string& peer_id, const std::string& scope, const std::string& sdp,
                      const std::string& tag = "", std::uint32_t device = 0, std::uint32_t author = 0,
                      std::uint32_t receiver = 0, std::uint16_t port = 0)
    {
        return json{{"webrtc_offer",
                     {{"peer_id", peer_id},
                      {"conference_tag", tag},
                      {"scope", scope},
                      {"sdp", sdp},
                      {"device_id", device},
                      {"author_ssrc", author},
                      {"receiver_ssrc", receiver},
                      {"port", port}}}};
    }

    // The answers to `count` offers of the session: how many carried a description.
    static size_t Described(Peer& p, size_t count, std::chrono::seconds timeout = 120s)
    {
        size_t answers = 0, described = 0;
        // Those read while the session waited to be told of devices first.
        for (const auto& j : std::exchange(p.held, {}))
            if (Name(j) == "webrtc_answer") {
                ++answers;
                described += j["webrtc_answer"].value("sdp", "").empty() ? 0 : 1;
            }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (answers < count && std::chrono::steady_clock::now() < deadline) {
            const auto m = p.ws.Recv(1s);
            if (!m)
                continue;
            if (m->find("\"webrtc_answer\"") == std::string::npos)
                continue;
            const json j = json::parse(*m, nullptr, false);
            if (Name(j) != "webrtc_answer")
                continue;
            ++answers;
            described += j["webrtc_answer"].value("sdp", "").empty() ? 0 : 1;
        }
        EXPECT_EQ(answers, count) << "answers missing";
        return described;
    }

    // A meeting: every member joins with his camera on and announces it; then each offers a peer
    // publishing his camera (whose media binding takes the camera's SSRC, so the others are told of
    // it) and one receiving each other member's (N + N(N - 1) peers). The offers of each member
    // described.
    std::vector<size_t> Meet(std::vector<std::unique_ptr<Peer>>& members, const std::string& tag)
    {
        std::vector<std::map<std::uint32_t, Reception>> receptions(members.size());
        std::vector<Device> cameras;
        for (size_t i = 0; i < members.size(); ++i) {
            const auto joined = members[i]->Do(Join(tag, true));
            EXPECT_EQ(JoinReply(joined).value("result", 0), 1) << Dump(joined);
            Collect(joined, receptions[i]);
        }
        for (size_t i = 0; i < members.size(); ++i) {
            // What came before (the cameras announced so far), then what came with its own.
            Collect(members[i]->Sync(), receptions[i]);
            std::vector<json> announced;
            cameras.push_back(Announce(*members[i], kCamera, announced));
            Collect(announced, receptions[i]);
        }
        rtctest::FakeBrowser browser;
        const std::string publish = browser.offer("sendonly"), receive = browser.offer("recvonly");
        for (size_t i = 0; i < members.size(); ++i) {
            const Device& own = cameras[i];
            members[i]->Send(Offer("cam", "video", publish, tag, own.id, own.ssrc, 0, own.port));
        }
        for (size_t i = 0; i < members.size(); ++i) {
            for (size_t j = 0; j < members.size(); ++j)
                if (j != i)
                    EXPECT_TRUE(members[i]->Told(cameras[j].id)) << "member " << i << ", camera " << j;
            Collect(members[i]->held, receptions[i]);
        }
        for (size_t i = 0; i < members.size(); ++i) {
            for (size_t j = 0; j < members.size(); ++j) {
                if (j == i)
                    continue;
                const auto r = receptions[i].find(cameras[j].id);
                EXPECT_TRUE(r != receptions[i].end()) << "member " << i << " was not told of camera " << j;
                if (r == receptions[i].end())
                    continue;
                members[i]->Send(Offer("see-" + std::to_string(cameras[j].id), "video-subscribe", receive, tag,
                                       cameras[j].id, cameras[j].ssrc, r->second.receiver_ssrc, r->second.port));
            }
        }
        std::vector<size_t> described;
        for (auto& m : members)
            described.push_back(Described(*m, members.size()));
        return described;
    }

    // Sessions that offer `each` publishing peers apiece (no conference, no device), all sent
    // before any answer is read; how many were described.
    static size_t Flood(std::vector<std::unique_ptr<Peer>>& sessions, int each, const std::string& prefix)
    {
        rtctest::FakeBrowser browser;
        const std::string sdp = browser.offer("sendonly");
        for (auto& s : sessions)
            for (int i = 0; i < each; ++i)
                s->Send(Offer(prefix + std::to_string(i), "video", sdp));
        size_t described = 0;
        for (auto& s : sessions)
            described += Described(*s, static_cast<size_t>(each));
        return described;
    }

    // Media channels of the control sessions from `host`, logged on with their tokens: the
    // connections and the logons' results.
    struct Channel {
        std::unique_ptr<WsConnection> ws;
        int result = 0;
    };
    std::vector<Channel> MediaChannels(const std::vector<const Peer*>& controls, const char* host)
    {
        std::vector<Channel> out;
        constexpr size_t kAtOnce = 32;
        for (size_t at = 0; at < controls.size(); at += kAtOnce) {
            const size_t first = out.size();
            for (size_t i = at; i < std::min(controls.size(), at + kAtOnce); ++i) {
                out.push_back({std::make_unique<WsConnection>(server.port(), "/", "", false, host), 0});
                EXPECT_TRUE(out.back().ws->ok());
                out.back().ws->SendText(
                    json{{"connect_request", {{"channel_type", 1}, {"access_token", controls[i]->access_token}}}}.dump());
            }
            for (size_t i = first; i < out.size(); ++i)
                for (const auto& m : out[i].ws->Until("connect_response", 60s)) {
                    const json j = json::parse(m, nullptr, false);
                    if (Name(j) == "connect_response")
                        out[i].result = j["connect_response"].value("result", 0);
                }
        }
        return out;
    }

    // Sends the camera's RTP and reachability test through each channel; which channels had the
    // test come back as a frame.
    static std::vector<bool> Relaying(std::vector<Channel>& channels, const std::vector<Device>& cameras)
    {
        std::vector<bool> echoed(channels.size(), false);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            bool all = true;
            for (size_t i = 0; i < channels.size(); ++i) {
                if (echoed[i] || channels[i].ws->closed())
                    continue;
                all = false;
                const Device& d = cameras[i];
                channels[i].ws->SendBinary(ChannelFrame(d.ssrc, d.port, RtpPacket(d.ssrc, static_cast<uint16_t>(round), "m")));
                channels[i].ws->SendBinary(ChannelFrame(d.ssrc, d.port, ReachabilityTest(d.ssrc)));
            }
            if (all)
                break;
            for (size_t i = 0; i < channels.size(); ++i) {
                if (echoed[i] || channels[i].ws->closed())
                    continue;
                const auto until = std::chrono::steady_clock::now() + (round == 0 ? 2s : 200ms);
                while (!echoed[i] && std::chrono::steady_clock::now() < until) {
                    const auto m = channels[i].ws->Recv(100ms);
                    if (!m)
                        continue;
                    echoed[i] = m->size() > 10 && (*m)[0] == 1 && m->substr(10) == ReachabilityTest(cameras[i].ssrc);
                }
            }
        }
        return echoed;
    }
    static size_t Count(const std::vector<bool>& v)
    {
        return static_cast<size_t>(std::count(v.begin(), v.end(), true));
    }
};

std::vector<int> Ids(int first, int n)
{
    std::vector<int> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(first + i);
    return ids;
}

// Sixty browsers of one office in one meeting, on an otherwise idle server with the default
// settings: 3,600 peers, every offer answered with a description, none taking another's place.
// (Nobody connects them, so each lasts only until its connectivity checks are overdue: what counts
// here is that every one was admitted beside the others.)
TEST_F(MediaShares, AWebRTCMeetingOfSixtyFromOneAddressSeesEveryone)
{
    constexpr int kMembers = 60;
    server.ini()["WebRTC"]["ConnectTimeoutSec"] = "600";  // peers nobody connects stay while they may
    AddConference(1, "office", 100, 1);
    AddUsers(100, kMembers, 1);
    Start();
    auto office = Crowd(Ids(100, kMembers), "127.0.0.2");
    const auto described = Meet(office, "office");
    EXPECT_EQ(described, std::vector<size_t>(kMembers, kMembers));
    const std::string log = server.Log();
    EXPECT_EQ(zvtest::Count(log, "WebRTC offer refused"), 0u);
    EXPECT_EQ(zvtest::Count(log, "WebRTC peer ended to make room"), 0u);
    EXPECT_EQ(zvtest::Count(log, "WebRTC offer handling failed"), 0u);
}

// Two addresses of free accounts hold every port of the range with peers nobody uses; an office
// meeting from a third address is served all the same, each of its peers taking the place of one
// of theirs, and the attackers, at their part, take nothing back.
TEST_F(MediaShares, AMeetingBesideTwoAddressesHoldingTheBridgeIsServed)
{
    constexpr int kPorts = 48, kMembers = 4;
    UsePortRange(kPorts);
    AddConference(1, "office", 100, 1);
    AddUsers(100, kMembers, 1);
    AddUsers(200, 6);
    Start();
    auto owner = Logon("carol");
    // Three accounts on each attacker address, one session each, as many peers as a session holds.
    auto attackers = Crowd(Ids(200, 3), "127.0.0.3");
    for (auto& p : Crowd(Ids(203, 3), "127.0.0.4"))
        attackers.push_back(std::move(p));
    EXPECT_EQ(Flood(attackers, kPeersPerSession, "hold-"), static_cast<size_t>(kPorts));
    EXPECT_EQ(ActivePeers(*owner), kPorts);

    auto office = Crowd(Ids(100, kMembers), "127.0.0.2");
    const auto described = Meet(office, "office");
    EXPECT_EQ(described, std::vector<size_t>(kMembers, kMembers));
    EXPECT_TRUE(server.WaitLog("WebRTC peer ended to make room for another address's offer", kMembers * kMembers));
    EXPECT_EQ(ActivePeers(*owner), kPorts);

    // What they offer again is refused.
    const size_t again = Flood(attackers, 1, "again-");
    EXPECT_EQ(again, 0u);
    EXPECT_TRUE(server.WaitLog("WebRTC offer refused, its address holds its part of the bridge's peers", attackers.size()));
    EXPECT_EQ(zvtest::Count(server.Log(), "no free UDP port"), 0u);
}

// Four accounts on four addresses fill a range of 1,000 ports, each within its part; Carol's offer
// from her own address takes its port from the holder of the most.
TEST_F(MediaShares, FourAccountsFillingAPortRangeLeaveCarolAPort)
{
    constexpr int kPorts = 1000, kAccounts = 4;
    UsePortRange(kPorts);
    AddUsers(200, kAccounts);
    Start();
    auto carol = Logon("carol");
    // Each account on as many sessions as a user may hold (32), each with as many peers as a
    // session holds: 256 wanted, 250 of the range each once it is full.
    const char* hosts[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    size_t described = 0;
    std::vector<std::vector<std::unique_ptr<Peer>>> accounts;
    for (int a = 0; a < kAccounts; ++a) {
        accounts.push_back(Crowd({200 + a}, hosts[a], 32));
        described += Flood(accounts.back(), kPeersPerSession, "hold-");
    }
    EXPECT_EQ(described, static_cast<size_t>(kPorts) + 3 * 6);  // the last one's place was taken from the three before
    EXPECT_EQ(ActivePeers(*carol), kPorts);

    rtctest::FakeBrowser browser;
    for (int i = 0; i < 3; ++i)
        carol->Send(Offer("carol-" + std::to_string(i), "video", browser.offer("sendonly")));
    EXPECT_EQ(Described(*carol, 3), 3u);
    EXPECT_EQ(ActivePeers(*carol), kPorts);
    EXPECT_EQ(zvtest::Count(server.Log(), "no free UDP port"), 0u);
}

// Free accounts on two addresses hold every relay socket with channels of their own; a newcomer's
// media channel from a third address logs on and relays (its reachability test comes back), one of
// theirs closed to make room (told to try again later), and a channel of theirs past their address's part is refused at its
// logon, never answered 1 to relay nothing.
TEST_F(MediaShares, FreeAccountsHoldingTheRelaySocketsLeaveANewcomerRelaying)
{
    constexpr int kSockets = 12;
    server.ini()["Translator"]["RelaySockets"] = std::to_string(kSockets);
    AddUsers(200, 6);
    Start();
    // Three accounts on each address, each with a camera and two media channels carrying it.
    std::vector<std::vector<std::unique_ptr<Peer>>> addresses;
    addresses.push_back(Crowd(Ids(200, 3), "127.0.0.3"));
    addresses.push_back(Crowd(Ids(203, 3), "127.0.0.4"));
    std::vector<Channel> held;
    std::vector<Device> carried;
    for (size_t a = 0; a < addresses.size(); ++a)
        for (auto& control : addresses[a]) {
            std::vector<json> announced;
            const Device cam = Announce(*control, kCamera, announced);
            for (auto& c : MediaChannels({control.get(), control.get()}, a == 0 ? "127.0.0.3" : "127.0.0.4")) {
                EXPECT_EQ(c.result, 1);
                held.push_back(std::move(c));
                carried.push_back(cam);
            }
        }
    ASSERT_EQ(held.size(), static_cast<size_t>(kSockets));
    for (size_t i = 0; i < held.size(); ++i)  // every channel carries its camera
        held[i].ws->SendBinary(ChannelFrame(carried[i].ssrc, carried[i].port, RtpPacket(carried[i].ssrc, 1, "m")));

    auto carol = Logon("carol");
    std::vector<json> announced;
    const std::vector<Device> cam{Announce(*carol, kCamera, announced)};
    auto mine = MediaChannels({carol.get()}, HostOf("carol"));
    EXPECT_EQ(mine[0].result, 1);
    EXPECT_EQ(Count(Relaying(mine, cam)), 1u) << server.Log();
    EXPECT_TRUE(server.WaitLog("WSMServer :: media channel closed to make room for another's"));
    const auto closed = [&] {
        size_t n = 0;
        for (auto& c : held) {
            c.ws->Drain(50ms);
            n += c.ws->closed() ? 1 : 0;
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (closed() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closed(), 1u);
    // The channel closed is told to try again later (1013).
    for (auto& c : held)
        if (c.ws->closed())
            EXPECT_EQ(c.ws->close_frame().value_or(""), std::string("\x03\xf5try again later", 17));

    // Their first address holds more than its part now (twelve for three): its next channel is
    // refused at the logon.
    auto refused = MediaChannels({addresses[0][0].get()}, "127.0.0.3");
    EXPECT_EQ(refused[0].result, 6);
    EXPECT_TRUE(server.WaitLog("WSMServer :: media channel refused, its address holds its part of the relay's "
                               "sockets (client: 127.0.0.3"));
    EXPECT_TRUE(server.WaitLog("LogonWSMedia :: No relay socket for the media channel, refused"));
}

// 280 users of one office, each with a camera carried by a media channel: every channel relays.
TEST_F(MediaShares, AnOfficeOf280UsersAllRelayOverWebSocket)
{
    constexpr int kUsers = 280;
    AddUsers(300, kUsers);
    Start();
    auto office = Crowd(Ids(300, kUsers), "127.0.0.2");
    std::vector<Device> cameras;
    std::vector<const Peer*> controls;
    for (auto& p : office) {
        std::vector<json> announced;
        cameras.push_back(Announce(*p, kCamera, announced));
        controls.push_back(p.get());
    }
    auto channels = MediaChannels(controls, "127.0.0.2");
    size_t logged_on = 0;
    for (const auto& c : channels)
        logged_on += c.result == 1 ? 1 : 0;
    EXPECT_EQ(logged_on, static_cast<size_t>(kUsers));
    EXPECT_EQ(Count(Relaying(channels, cameras)), static_cast<size_t>(kUsers));
    EXPECT_EQ(zvtest::Count(server.Log(), "media channel refused"), 0u);
}

}  // namespace
