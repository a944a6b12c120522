// Receivers whose connection drops and comes back within the grace period at the moments that race
// the old connection's end: the new logon arrives just before, with or just after the old
// connection is cut, while the old session is still live (taken over as the same client instance)
// or already stale. Whatever the order, the session is restored and its media keeps arriving over
// real UDP from the relay.
#include <atomic>
#include <thread>

#include "tests/Server/RestoreServer.h"

namespace {

using namespace conftest;

constexpr int kReceivers = 6;
constexpr int kRounds = 12;

struct Receiver {
    Receiver(std::string name, const Route& from) : login(std::move(name)), route(from), udp(from.udp_host) {}

    std::string login;
    Route route;  // where its connections and its UDP come from
    std::unique_ptr<WsConnection> ws;
    UdpPeer udp;
    std::string token;
    std::int64_t connection_id = 0;
    std::uint32_t receiver_ssrc = 0;
    std::uint16_t port = 0;
    std::string fault;  // the first thing that went wrong
};

// The body of the first message with this name among the texts (null when there is none).
json First(const std::vector<std::string>& texts, const std::string& name)
{
    for (const auto& t : texts) {
        const json j = json::parse(t, nullptr, false);
        if (Name(j) == name)
            return j[name];
    }
    return json();
}

class RestoreRace : public RestoreServer {
protected:
    void SetUp() override
    {
        RestoreServer::SetUp();
        AddMember(1, 1, 1, 0);
        for (int i = 0; i < kReceivers; ++i) {
            AddUser(10 + i, "viewer" + std::to_string(i), "Viewer " + std::to_string(i));
            AddMember(1, 10 + i, 2 + i, 0);
        }
    }

    // The server's log lines about the user.
    std::string LogOf(const std::string& login)
    {
        const std::string log = server.Log();
        const std::string id = std::to_string(10 + std::stoi(login.substr(6)));
        std::string out;
        std::size_t at = 0;
        while (at < log.size()) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            if (line.find("id: " + id + ",") != std::string::npos || line.find(login) != std::string::npos)
                out += line + "\n";
            at = end + 1;
        }
        return out;
    }

    static json LogonRequest(const Receiver& r)
    {
        json request = {{"client_version", 612}, {"control_instance_id", "inst-" + r.login}};
        if (r.token.empty()) {
            request["login"] = r.login;
            request["password"] = r.login + "-pw";
        } else {
            request["access_token"] = r.token;
        }
        return json{{"connect_request", request}};
    }

    // The first logon and the join; the receiver makes itself known on the camera's translator.
    void Enter(Receiver& r, std::uint32_t device)
    {
        r.ws = std::make_unique<WsConnection>(server.port(), "/", "", false, r.route.ws_host);
        ASSERT_TRUE(r.ws->SendText(LogonRequest(r).dump()));
        const json logon = First(r.ws->Until("connect_response"), "connect_response");
        ASSERT_EQ(logon.value("result", 0), 1) << logon.dump();
        r.token = logon["access_token"];
        r.connection_id = logon["connection_id"];
        r.udp.SetSecret(logon.value("session_secret", ""));
        ASSERT_TRUE(r.ws->SendText(Join("room").dump()));
        for (const auto& text : r.ws->Until("\"receiver_ssrc\"")) {
            const json c = First({text}, "device_connect");
            if (c.is_object() && c["device_id"] == device) {
                r.receiver_ssrc = c["receiver_ssrc"];
                r.port = c["port"];
            }
        }
        ASSERT_NE(r.receiver_ssrc, 0u) << r.login << " was not told of the camera";
        // Its hello from its session's host binds its SSRC at once; the echo of a test sent after it
        // says the translator took it.
        r.udp.SendTo(r.port, RtpPacket(r.receiver_ssrc, 1, "hello, translator"));
        ASSERT_TRUE(EchoedTo(r.udp, r.port, ReachabilityTest(r.receiver_ssrc))) << r.login << " was not taken";
    }

    // One drop and restore. The new connection is open before the old one is cut; its logon goes
    // out `lead_us` microseconds before the cut (after it when negative). The session must come
    // back as itself, with its conference place.
    void DropAndRestore(Receiver& r, int lead_us)
    {
        auto next = std::make_unique<WsConnection>(server.port(), "/", "", false, r.route.ws_host);
        if (!next->ok()) {
            r.fault = "no new connection";
            return;
        }
        const std::string logon = LogonRequest(r).dump();
        if (lead_us >= 0) {
            next->SendText(logon);
            std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
            r.ws->Drop();
        } else {
            r.ws->Drop();
            std::this_thread::sleep_for(std::chrono::microseconds(-lead_us));
            next->SendText(logon);
        }
        r.ws = std::move(next);
        const json reply = First(r.ws->Until("connect_response"), "connect_response");
        r.udp.SetSecret(reply.value("session_secret", ""));  // what its answers are made under from now on
        if (reply.value("result", 0) != 1 || reply.value("connection_id", std::int64_t{0}) != r.connection_id ||
            !Flag(reply, "restore_stale_session") || reply.value("stale_conference_tag", "") != "room")
            r.fault = "not restored: " + reply.dump();
    }
};

// Each round every receiver drops its connection and logs on again at a different moment around
// the cut; then the camera's next packets must reach every one of them.
TEST_F(RestoreRace, ReceiversRestoredAroundTheirOldConnectionsEndKeepTheirMedia)
{
    Start();
    auto alice = Logon("alice");
    ASSERT_EQ(JoinReply(alice->Do(Join("room", true)))["result"], 1);
    const auto params = Named(alice->Do({{"device_params", {{"device_type", kCamera}, {"name", "cam"}}}}), "device_params");
    ASSERT_EQ(params.size(), 1u);
    const std::uint32_t device = params[0]["id"], author = params[0]["ssrc"];
    std::uint16_t port = 0;
    for (const auto& c : Named(alice->Do({{"device_connect",
                                           {{"device_type", kCamera},
                                            {"device_id", device},
                                            {"author_ssrc", author},
                                            {"name", "cam"},
                                            {"resolution", 47187200}}}}),
                               "device_connect"))
        port = c["port"];
    ASSERT_NE(port, 0);
    // Its first datagram binds its SSRC: the viewers who join are told of it.
    SendFirst(*alice, Device{device, author, kCamera, port});

    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        const std::string login = "viewer" + std::to_string(i);
        const Route from = clients_on_server_host_ ? Route{} : Route::At(HostOf(login));
        receivers.push_back(std::make_unique<Receiver>(login, from));
        ASSERT_NO_FATAL_FAILURE(Enter(*receivers.back(), device));
    }
    ASSERT_TRUE(alice->Consent(port, author)) << server.Log();

    std::uint16_t seq = 10;
    // Every receiver gets the camera's packets now (a lost datagram on loopback is tolerated once).
    auto delivered = [&](const std::string& when) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            alice->udp.SendTo(port, RtpPacket(author, ++seq, "frame"));
            bool all = true;
            for (auto& r : receivers) {
                bool got = false;
                for (const auto& d : r->udp.Drain(std::chrono::milliseconds(attempt ? 500 : 100)))
                    got |= d.substr(12) == "frame";
                if (!got && attempt)
                    ADD_FAILURE() << r->login << " gets no media " << when;
                all &= got;
            }
            if (all)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(delivered("before any drop"));

    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kReceivers; ++i) {
            // From 6 ms before the cut (the logon reaches the session registry about then) to
            // 1.5 ms after it, in steps of half a millisecond, different for every receiver.
            const int lead_us = 6000 - 500 * ((round * kReceivers + i) % 16);
            threads.emplace_back([this, &r = *receivers[i], lead_us] { DropAndRestore(r, lead_us); });
        }
        for (auto& t : threads)
            t.join();
        for (auto& r : receivers)
            ASSERT_TRUE(r->fault.empty()) << r->login << " in round " << round << ": " << r->fault << "\n"
                                          << LogOf(r->login);
        // Nothing of the old sessions may linger in the relay's path once their ends are handled.
        Settle({alice.get()});
        ASSERT_TRUE(delivered("after restore round " + std::to_string(round)));
    }
}

}  // namespace
