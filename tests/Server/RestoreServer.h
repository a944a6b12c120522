#pragma once
// The server the restore tests share: a grace period long enough for every take-over, four hub
// threads so that a take-over and the commands it races run side by side, and the conference
// "room" founded by Alice; each test adds its members.
#include "tests/Server/ConferenceTestSupport.h"

namespace conftest {

class RestoreServer : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        server.ini()["Network"]["StaleSessionGraceSec"] = "120";
        server.ini()["System"]["Threads"] = "4";
        AddConference(1, "room", 1);
    }

    // The session's logon on a new connection with its access token and instance: the reply, and
    // every message the connection got up to the answer of a probe sent after it.
    std::unique_ptr<Peer> Restore(const Peer& old, json& reply, std::vector<json>& after)
    {
        auto peer = std::make_unique<Peer>(server.port(), old.route);
        peer->Send(json{{"connect_request",
                         {{"access_token", old.access_token},
                          {"client_version", 612},
                          {"control_instance_id", "inst-" + old.name}}}});
        for (const auto& text : peer->ws.Until("connect_response")) {
            if (const json r = Body(text, "connect_response"); r.is_object())
                reply = r;
            else if (json j = json::parse(text, nullptr, false); !j.is_discarded())
                after.push_back(std::move(j));
        }
        peer->id = old.id;
        peer->connection_id = reply.value("connection_id", 0);
        peer->name = old.name;
        peer->access_token = reply.value("access_token", "");
        peer->secret = reply.value("session_secret", "");
        peer->udp.SetSecret(peer->secret);
        for (auto& m : peer->Sync())
            after.push_back(std::move(m));
        return peer;
    }

    // Whether a frame the author sends on its SSRC to the relay port now reaches the receiver's UDP
    // socket, once the receiver made itself known there under its receiver SSRC (and the author
    // under its own), answering the translator's challenges.
    static bool Gets(Peer& receiver, std::uint32_t receiver_ssrc, Peer& author, std::uint32_t author_ssrc,
                     std::uint16_t port)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            receiver.Consent(port, receiver_ssrc, nullptr, std::chrono::milliseconds(500));
            receiver.udp.Drain(std::chrono::milliseconds(50));
            while (auto waiting = author.udp.Next(std::chrono::milliseconds(0)))  // answers what asks it again
                author.udp.Keep(std::move(*waiting));
            if (!author.consented.count({port, author_ssrc}))
                author.Consent(port, author_ssrc, nullptr, std::chrono::milliseconds(500));
            author.udp.SendTo(port, RtpPacket(author_ssrc, static_cast<std::uint16_t>(100 + attempt), "frame"));
            for (const auto& datagram : receiver.udp.Drain(std::chrono::milliseconds(400)))
                if (datagram.substr(12) == "frame")
                    return true;
        }
        return false;
    }

    // The body of the message if it is one with this name (null otherwise).
    static json Body(const std::string& text, const std::string& name)
    {
        const json j = json::parse(text, nullptr, false);
        return Name(j) == name ? j[name] : json();
    }

    // A client's view of the devices announced to it: device id to receiver SSRC. Records the
    // first device announced again under another receiver while one is held.
    struct Held {
        std::map<std::uint32_t, std::uint32_t> receivers;
        std::string twice;

        void Read(const json& message)
        {
            const std::string name = Name(message);
            const json& body = name.empty() ? message : message[name];
            if (name == "device_disconnect") {
                receivers.erase(body.value("device_id", 0u));
            } else if (name == "device_connect" && body.value("connect_type", 0) == 2) {
                const std::uint32_t device = body.value("device_id", 0u);
                const std::uint32_t receiver = body.value("receiver_ssrc", 0u);
                const auto it = receivers.find(device);
                if (it != receivers.end() && it->second != receiver && twice.empty())
                    twice = "device " + std::to_string(device) + " under receivers " + std::to_string(it->second) +
                            " and " + std::to_string(receiver);
                receivers[device] = receiver;
            }
        }
    };
};

}  // namespace conftest
