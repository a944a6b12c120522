#pragma once
// The conference runtime end to end: the real server on a scratch main.db with fixture users and
// conferences, logged-on WebSocket clients that each own a UDP socket (each user's on a host of
// its own unless a test says otherwise), and a barrier that tells exactly which messages an
// operation sent to whom.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Digest.h"
#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/logon/Passwords.h"
#include "state/Grants.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/ConferenceWire.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Peers.h"
#include "tests/support/WebPushPeers.h"

namespace conftest {

using nlohmann::json;
using namespace std::chrono_literals;

// Device types as device_connect carries them ("type").
inline constexpr int kCamera = 1, kDemonstration = 2, kMicrophone = 4;

// The only key of a message object.
inline std::string Name(const json& message)
{
    return message.is_object() && message.size() == 1 ? message.begin().key() : std::string();
}

inline std::vector<std::string> Names(const std::vector<json>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(Name(m));
    return out;
}

inline std::string Dump(const std::vector<json>& messages)
{
    std::string out;
    for (const auto& m : messages)
        out += m.dump() + "\n";
    return out;
}

// The bodies of the messages with this name, in order.
inline std::vector<json> Named(const std::vector<json>& messages, const std::string& name)
{
    std::vector<json> out;
    for (const auto& m : messages)
        if (Name(m) == name)
            out.push_back(m[name]);
    return out;
}

// A flag of a record: written as 1 when set and left out when clear.
inline bool Flag(const json& record, const std::string& key)
{
    if (!record.is_object() || !record.contains(key))
        return false;
    const json& v = record[key];
    return v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<double>() != 0;
}

using zvtest::FreeUdpPorts;

// What a client names an SSRC with in a reachability test to move it: 8 bytes of data, a number
// its session has not proved with before (3 bytes), then the first 5 bytes of HMAC-SHA256 under its
// session secret (the connect_response's "session_secret") of the SSRC (4 bytes) followed by the
// number's 3 bytes, all big-endian.
inline std::string ProvingTest(std::uint32_t ssrc, const std::string& secret, std::uint32_t number)
{
    std::string name(7, '\0');
    for (int i = 0; i < 4; ++i)
        name[i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xFF);
    for (int i = 0; i < 3; ++i)
        name[4 + i] = static_cast<char>((number >> (16 - 8 * i)) & 0xFF);
    const std::string mac = Common::HmacSha256(secret, name);
    std::string p(20, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(204);
    p[3] = 4;
    p.replace(4, 4, name.substr(0, 4));
    p[11] = 5;
    p.replace(12, 3, name.substr(4));
    p.replace(15, 5, mac.substr(0, 5));
    return p;
}

// A reachability test (RTCP APP, name 5) from the SSRC: the translator echoes it to the SSRC's
// source once it took it from there.
inline std::string ReachabilityTest(std::uint32_t ssrc)
{
    std::string p = ProvingTest(ssrc, "any", 1);
    for (std::size_t i = 12; i < p.size(); ++i)
        p[i] = static_cast<char>(0xA0 + i);
    return p;
}

// Whether the translator at `port` echoes the test (sent again every half second until it does,
// for ten seconds, whatever else arrives meanwhile: a stream may crowd an echo out of the socket's
// buffer): it knows the socket, and has done what came before.
inline bool EchoedTo(UdpPeer& udp, std::uint16_t port, const std::string& test)
{
    udp.SendTo(port, test);
    auto sent = std::chrono::steady_clock::now();
    for (const auto deadline = sent + 10s; std::chrono::steady_clock::now() < deadline;) {
        auto d = udp.Next(500ms);
        if (std::chrono::steady_clock::now() - sent >= 500ms) {
            udp.SendTo(port, test);
            sent = std::chrono::steady_clock::now();
        }
        if (!d)
            continue;
        if (*d == test)
            return true;
        udp.Keep(std::move(*d));
    }
    return false;
}

// How a session reaches the server: through a proxy (extra header lines), over IPv6, and the
// host its RTP comes from.
struct Route {
    std::string headers = {};
    bool ipv6 = false;
    const char* udp_host = "127.0.0.1";
    // The loopback address the WebSocket comes from (null: the server's own, 127.0.0.1).
    const char* ws_host = nullptr;

    // A client on a host of its own, other than the server's: its WebSocket and its UDP socket both
    // come from `host` (one of 127.0.0.2 and up).
    static Route At(const char* host)
    {
        Route r;
        r.udp_host = host;
        r.ws_host = host;
        return r;
    }
};

// One logged-on control session with its own UDP socket.
struct Peer {
    explicit Peer(int port, const Route& route = {})
        : route(route), ws(port, "/", route.headers, route.ipv6, route.ws_host), udp(route.udp_host)
    {
    }

    Route route;  // where it comes from (a reconnection of the client comes from there too)
    WsConnection ws;
    UdpPeer udp;
    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string name;
    std::string key;
    std::string secret;  // the session's own, which its channels and its media's proofs present
    std::string access_token;
    std::uint32_t proofs = 0;  // the numbers of its proving tests so far

    // A proving test of the SSRC with the session's next number.
    std::string Prove(std::uint32_t ssrc) { return ProvingTest(ssrc, secret, ++proofs); }

    // Makes the translator at `port` take the SSRC from the session's UDP socket, as a client
    // does: a datagram with the SSRC (at least as long as a challenge), the challenge answered, and
    // a reachability test whose echo says the socket is known there (true also when the echo came
    // and nothing was asked: the SSRC was bound there already, or to another port). False when
    // neither came: the translator takes nothing from this socket (not the session's host, say).
    // Whether a challenge comes is known once `fence` (a session whose socket the translator at
    // `port` knows) had its own test echoed; without one, after `wait`. What arrived meanwhile
    // stays for the next Drain.
    bool Consent(std::uint16_t port, std::uint32_t ssrc, Peer* fence = nullptr,
                 std::chrono::milliseconds wait = 10s)
    {
        // Room in the socket's buffer for what comes back (a stream it receives may have filled it).
        while (auto d = udp.Next(0ms))
            udp.Keep(std::move(*d));
        std::string test = ReachabilityTest(ssrc);
        udp.SendTo(port, RtpPacket(ssrc, 1, "hello, translator"));
        udp.SendTo(port, test);
        if (fence && fence != this && !fence->Echoed(port, ReachabilityTest(0xFE)))
            fence = nullptr;
        bool asked = false;
        const auto deadline = std::chrono::steady_clock::now() + (fence ? 10s : wait);
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = udp.Next(fence && !asked ? 0ms : 500ms, true);
            if (!d) {
                if (!asked)
                    break;
                udp.SendTo(port, test);  // an echo lost (or held back by its rate)
                continue;
            }
            if (IsChallenge(*d)) {
                if (ChallengedSsrc(*d) == ssrc && !asked) {
                    // Answered: the test, which came before the answer, goes again.
                    asked = true;
                    test[19] = static_cast<char>(test[19] + 1);
                    udp.SendTo(port, test);
                }
                continue;
            }
            if (*d == test) {
                // Without a challenge before it (they leave in that order) none is coming: the
                // socket is known there, for this SSRC or another, and nothing was asked.
                if (asked)
                    consented.insert({port, ssrc});
                return true;
            }
            if (d->compare(0, 19, test, 0, 19) != 0)  // not an echo of a test of its own
                udp.Keep(std::move(*d));
        }
        return false;
    }
    // Whether the translator at `port` echoes the test from the session's socket (see EchoedTo).
    bool Echoed(std::uint16_t port, const std::string& test) { return EchoedTo(udp, port, test); }
    // The SSRCs (by translator port) the session made the translators take.
    std::set<std::pair<std::uint16_t, std::uint32_t>> consented;

    void Send(const json& message) { ASSERT_TRUE(ws.SendText(message.dump())); }
    void SendText(const std::string& text) { ASSERT_TRUE(ws.SendText(text)); }

    // Every message the server sent this session before it answered a probe sent now: since one
    // session's commands run one after the other, that is everything earlier operations wrote to
    // it. Contact presence and conference lists (sent around on every logon, join and leave) are
    // left out, the lists unless asked for.
    std::vector<json> Sync(bool with_lists = false)
    {
        std::vector<json> out;
        for (auto& j : held)
            if (with_lists || Name(j) != "conferences_list")
                out.push_back(std::move(j));
        held.clear();
        if (!ws.SendText(R"({"request_media_addresses":{}})")) {
            ADD_FAILURE() << "session " << id << " is closed";
            return out;
        }
        for (;;) {
            auto j = Next(10s);
            if (!j) {
                ADD_FAILURE() << "session " << id << ": no answer to the probe";
                return out;
            }
            const std::string name = Name(*j);
            if (name == "media_addresses_list")
                return out;
            if (name == "conferences_list" && !with_lists)
                continue;
            out.push_back(std::move(*j));
        }
    }
    // Waits (ten seconds at most) until the session is told of the device (device_connect,
    // connect_type 2); what came before and with it stays for the next Sync. False when it is not.
    bool Told(std::uint32_t device_id)
    {
        const auto tells = [device_id](const json& j) {
            return Name(j) == "device_connect" && j["device_connect"]["connect_type"] == 2 &&
                   j["device_connect"]["device_id"] == device_id;
        };
        if (std::any_of(held.begin(), held.end(), tells))
            return true;
        for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            auto j = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!j)
                break;
            const bool told = tells(*j);
            held.push_back(std::move(*j));
            if (told)
                return true;
        }
        return false;
    }
    // The next message (contact presence left out), parsed.
    std::optional<json> Next(std::chrono::milliseconds wait)
    {
        for (;;) {
            auto m = ws.Recv(wait);
            if (!m)
                return std::nullopt;
            json j = json::parse(*m, nullptr, false);
            if (j.is_discarded()) {
                // A bare name such as {"disconnect_from_conference"}: filed under its name.
                const size_t open = m->find('"'), close = m->find('"', open + 1);
                j = json{{m->substr(open + 1, close - open - 1), nullptr}};
            }
            if (Name(j) != "change_contact_state")
                return j;
        }
    }
    // What Told read before the message it waited for (and that one), for the next Sync.
    std::vector<json> held;
    // Sends the message, then the probe: what the server sent back in between.
    std::vector<json> Do(const json& message)
    {
        Send(message);
        return Sync();
    }
};

class ConferenceServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = (server.dir() / "db" / "main.db").string();
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(db_));
        server.ini()["Auth"]["JwtSecret"] = "conference-test-secret-0b1e";
        translator_port_ = FreeUdpPorts(2);
        ASSERT_NE(translator_port_, 0);
        server.ini()["Translator"] = {{"StartPort", std::to_string(translator_port_)}, {"Count", "2"}};
        server.ini()["Network"]["BindAddress"] = "127.0.0.1";
        server.env()["TZ"] = "MSK-3";
        AddUser(1, "alice", "Alice");
        AddUser(2, "bob", "Bob");
        AddUser(3, "carol", "Carol");
        AddUser(4, "dave", "Dave");
    }

    void AddUser(int id, const std::string& login, const std::string& name)
    {
        if (id > 0 && id < 255)
            hosts_[login] = "127.0.1." + std::to_string(id);
        Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
            "values (" +
            std::to_string(id) + ", '" + login + "', '" + Processor::Password::Hash(login + "-pw") + "', '" + name +
            "', " + std::to_string(100 + id) + ", 1, 0, 0, 0)");
    }
    // A user with the platform administrator's rights.
    void AddAdministrator(int id, const std::string& login, const std::string& name)
    {
        AddUser(id, login, name);
        License::Grants admin;
        admin.platform_admin = true;
        Sql("update clients set grants = " + std::to_string(License::Serialize(admin)) +
            " where id = " + std::to_string(id));
    }
    void AddConference(int id, const std::string& tag, int founder, int type = 0, unsigned grants = 0)
    {
        Sql("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values (" +
            std::to_string(id) + ", '" + tag + "', 'Conference " + tag + "', '', " + std::to_string(founder) + ", " +
            std::to_string(type) + ", " + std::to_string(grants) + ", 0)");
    }
    void AddMember(int conference, int client, int rank, unsigned grants)
    {
        Sql("insert into conference_clients (conference_id, client_id, rank, grants) values (" +
            std::to_string(conference) + ", " + std::to_string(client) + ", " + std::to_string(rank) + ", " +
            std::to_string(grants) + ")");
    }
    // Conference 1, "room", founded by Alice, with the users as members of the rank of their ids who
    // all speak (2048), so that each sees the others' cameras.
    void AddRoomOfSpeakers(std::initializer_list<int> users)
    {
        AddConference(1, "room", 1);
        for (int user : users)
            AddMember(1, user, user, 2048);
    }

    std::string Sql(const std::string& sql)
    {
        const auto r = zvtest::Run({"sqlite3", db_, ".timeout 5000", sql});
        EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
        return r.out;
    }

    // A Web Push service on loopback with a certificate the server trusts, and the server's push
    // sender on with keys of its own (more [Push] keys from `push`).
    struct PushPeer {
        zvtest::TestPki pki;
        zvtest::WebPushKeys keys;
        zvtest::PushService service{pki};
    };
    void UsePush(const PushPeer& peer, std::map<std::string, std::string> push = {})
    {
        server.env()["SSL_CERT_FILE"] = peer.pki.ca;
        server.ini()["Network"]["AllowPrivateTargets"] = "1";
        push["Enabled"] = "1";
        push["VapidPrivateKey"] = peer.keys.vapid_private();
        push["VapidPublicKey"] = peer.keys.vapid_public();
        for (const auto& [key, value] : push)
            server.ini()["Push"][key] = value;
    }

    void Start()
    {
        ASSERT_TRUE(server.Start()) << server.Log();
        started_ = true;
    }
    // The server ends cleanly (under the sanitizers: without a finding).
    void TearDown() override
    {
        if (!started_)
            return;
        const std::string log = server.Log();
        EXPECT_EQ(server.Stop(), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // A logged-on control session of the user (password login-pw), from the user's own host
    // (`HostOf`).
    std::unique_ptr<Peer> Logon(const std::string& login, const std::string& instance = "")
    {
        return Logon(login, instance, clients_on_server_host_ ? Route{} : Route::At(HostOf(login)));
    }
    // ... from where the route says.
    std::unique_ptr<Peer> Logon(const std::string& login, const std::string& instance, const Route& route)
    {
        auto peer = std::make_unique<Peer>(server.port(), route);
        EXPECT_TRUE(peer->ws.ok());
        peer->Send(json{{"connect_request",
                         {{"login", login},
                          {"password", login + "-pw"},
                          {"client_version", 612},
                          {"control_instance_id", instance.empty() ? "inst-" + login : instance}}}});
        for (const auto& m : peer->ws.Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (Name(j) != "connect_response")
                continue;
            const json r = j["connect_response"];
            EXPECT_EQ(r["result"], 1) << m;
            peer->id = r.value("id", 0);
            peer->connection_id = r.value("connection_id", 0);
            peer->name = r.value("name", "");
            peer->key = r.value("secure_key", "");
            peer->secret = r.value("session_secret", "");
            peer->access_token = r.value("access_token", "");
        }
        peer->udp.SetSecret(peer->secret);
        EXPECT_GT(peer->id, 0) << server.Log();
        peer->Sync();
        return peer;
    }

    // The server's figures of its WebRTC gateway, as a user with the owner's rights reads them.
    int ActivePeers(const Peer& owner)
    {
        const auto info = zvtest::Run({"curl", "-s", "-H", "Authorization: Bearer " + owner.access_token,
                                       "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/server_info"});
        const json figures = json::parse(info.out, nullptr, false);
        EXPECT_TRUE(figures.contains("active_webrtc_peers")) << info.out;
        return figures.value("active_webrtc_peers", -1);
    }

    // Everyone's pending messages are read and dropped.
    static void Settle(const std::vector<Peer*>& peers)
    {
        for (auto* p : peers)
            p->Sync();
    }

    // The actor sends the message; what each of the peers (the actor among them) got from it.
    static std::map<Peer*, std::vector<json>> Round(Peer* actor, const json& message, const std::vector<Peer*>& peers)
    {
        std::map<Peer*, std::vector<json>> got;
        got[actor] = actor->Do(message);
        for (auto* p : peers)
            if (p != actor)
                got[p] = p->Sync();
        return got;
    }

    static json Join(const std::string& tag, bool camera = false, bool microphone = false, bool demonstration = false)
    {
        return json{{"connect_to_conference_request",
                     {{"tag", tag},
                      {"has_camera", camera},
                      {"has_microphone", microphone},
                      {"has_demonstration", demonstration}}}};
    }
    static json Leave() { return json{{"disconnect_from_conference", json::object()}}; }
    static json Action(int action, std::vector<std::int64_t> ids, std::uint32_t grants = 0, int result = 0)
    {
        return json{{"member_action", {{"id", ids}, {"action", action}, {"result", result}, {"grants", grants}}}};
    }

    // Where a user's clients come from when a test names no route: a host of the user's own,
    // 127.0.1.<user id> (127.0.2.x for a login the fixture did not add), WebSocket and UDP alike:
    // never the server's 127.0.0.1, and apart from the 127.0.0.x a test names for the hosts it
    // sets up itself.
    const char* HostOf(const std::string& login)
    {
        auto [it, added] = hosts_.try_emplace(login);
        if (added)
            it->second = "127.0.2." + std::to_string(hosts_.size());
        return it->second.c_str();
    }

    zvtest::ServerRun server;
    // Set before the first logon: every client whose test names no route comes from the server's
    // own host, for the tests of what clients on one host share.
    bool clients_on_server_host_ = false;
    std::string db_;
    int translator_port_ = 0;
    bool started_ = false;
    std::map<std::string, std::string> hosts_;  // by login; a map, so the texts routes point to stay put
};

// The join reply's body from an operation's messages (null when there is none).
inline json JoinReply(const std::vector<json>& messages)
{
    auto r = Named(messages, "connect_to_conference_response");
    return r.size() == 1 ? r[0] : json();
}

// A device a session announced: its id, author SSRC, type and relay port.
struct Device {
    std::uint32_t id = 0;
    std::uint32_t ssrc = 0;
    int type = 0;
    std::uint16_t port = 0;
};

// What one receiver got for one device: its receiver SSRC and the port to send to.
struct Reception {
    std::uint32_t receiver_ssrc = 0;
    std::uint16_t port = 0;
};

// Asks for a device id and SSRC and announces the device (with this metadata); the messages of
// the announcement go to `announced`.
inline Device Announce(Peer& p, int type, std::vector<json>& announced, const std::string& metadata = "")
{
    const auto params = Named(p.Do({{"device_params", {{"device_type", type}, {"name", "dev"}}}}), "device_params");
    EXPECT_EQ(params.size(), 1u);
    if (params.empty())
        return {};
    Device d{params[0]["id"], params[0]["ssrc"], type, 0};
    json body{{"device_type", type},
              {"device_id", d.id},
              {"author_ssrc", d.ssrc},
              {"name", type == 1 ? "cam" : "mic"},
              {"resolution", 47187200}};
    if (!metadata.empty())
        body["metadata"] = metadata;
    announced = p.Do({{"device_connect", body}});
    for (const auto& c : Named(announced, "device_connect"))
        if (c["connect_type"] == 1)
            d.port = c["port"];
    return d;
}

// The device's first datagram from its author's UDP socket (the session's own host, where the
// translator binds its SSRC at once), after which its viewers are told of it; each of `viewers` is
// waited for until it is.
inline void SendFirst(Peer& author, const Device& d, std::initializer_list<Peer*> viewers = {})
{
    author.udp.SendTo(d.port, RtpPacket(d.ssrc, 1, "hello, translator"));
    // The echo of a test sent after it says the translator took it.
    EXPECT_TRUE(author.Echoed(d.port, ReachabilityTest(d.ssrc))) << "device " << d.id;
    for (auto* v : viewers)
        EXPECT_TRUE(v->Told(d.id)) << "session " << v->id << " was not told of device " << d.id;
}

// Files every connect_type 2 announcement of the messages under the device id.
inline void Collect(const std::vector<json>& messages, std::map<std::uint32_t, Reception>& into)
{
    for (const auto& c : Named(messages, "device_connect"))
        if (c["connect_type"] == 2)
            into[c["device_id"]] = {c["receiver_ssrc"], c["port"]};
}

// The receiver makes itself known on each device's translator with its receiver SSRC (as far as
// the translators take it from its socket: not, say, from a host its session never proved).
inline void Register(Peer& p, const std::map<std::uint32_t, Reception>& receptions)
{
    for (const auto& [device, r] : receptions)
        p.Consent(r.port, r.receiver_ssrc, nullptr, 3s);
}

// Each device's author sends one datagram marked with the device id (once the translator takes
// the device's SSRC from it); what each peer received.
inline std::map<Peer*, std::set<std::string>> Relay(const std::vector<std::pair<Peer*, Device>>& devices,
                                                    const std::vector<Peer*>& peers)
{
    for (const auto& [author, d] : devices) {
        // What waits on its socket is read (and kept): the translator's challenges that ask it again
        // are answered.
        while (auto waiting = author->udp.Next(0ms))
            author->udp.Keep(std::move(*waiting));
        if (author->consented.count({d.port, d.ssrc}))
            continue;
        Peer* fence = nullptr;
        for (auto* p : peers)
            for (const auto& [port, ssrc] : p->consented)
                fence = !fence && p != author && port == d.port ? p : fence;
        author->Consent(d.port, d.ssrc, fence, 3s);
    }
    for (const auto& [author, d] : devices)
        author->udp.SendTo(d.port, RtpPacket(d.ssrc, 2, "media-" + std::to_string(d.id)));
    std::map<Peer*, std::set<std::string>> got;
    for (auto* p : peers)
        for (const auto& datagram : p->udp.Drain())
            // Media only (not a late echo of a test), and not the hello of an author bound already.
            if (datagram.size() > 12 && (static_cast<unsigned char>(datagram[1]) & 0x7F) == 96 &&
                datagram.substr(12) != "hello, translator")
                got[p].insert(datagram.substr(12));
    return got;
}

inline std::set<std::string> Media(std::initializer_list<Device> devices)
{
    std::set<std::string> out;
    for (const auto& d : devices)
        out.insert("media-" + std::to_string(d.id));
    return out;
}

// A media channel's frame: kind 1, a byte, the SSRC and translator port it is for, the packet
// type field, the datagram.
inline std::string ChannelFrame(std::uint32_t ssrc, std::uint16_t port, const std::string& datagram)
{
    std::string f(10, '\0');
    f[0] = 1;
    for (int i = 0; i < 4; ++i)
        f[2 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xFF);
    f[6] = static_cast<char>(port >> 8);
    f[7] = static_cast<char>(port & 0xFF);
    return f + datagram;
}

}  // namespace conftest
