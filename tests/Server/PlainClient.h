#pragma once
// A client that speaks only what the protocol defines, as a desktop client in the field does: it
// logs on with a login and password, opens its media and blob channels with its access token, and
// sends its RTP and RTCP from one UDP socket on the same host as its WebSocket. It knows nothing of
// session secrets, proofs or challenges: whatever a translator asks it is read past, never answered,
// and it sends nothing twice that a client would send once. The tests that drive it guard that what
// a plain client may do keeps working through the real server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"

namespace plainclient {

using nlohmann::json;
using namespace std::chrono_literals;

// Device types of device_params and device_connect.
inline constexpr int kCamera = 1;

// RTCP APP names: 5 is the UDP test, which the translator echoes to its sender; 3 stands for any
// feedback a receiver sends its author.
inline constexpr std::uint32_t kUdpTest = 5, kFeedback = 3;

inline void PutBe32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

inline std::uint32_t Be32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// An RTCP APP packet of 20 bytes (length field 3: header, SSRC, name and 8 bytes of data) from the
// SSRC with the name, its data bytes telling this one apart.
inline std::string AppPacket(std::uint32_t ssrc, std::uint32_t name, std::uint64_t data)
{
    std::string p(20, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(204);
    p[3] = 3;
    PutBe32(p, 4, ssrc);
    PutBe32(p, 8, name);
    PutBe32(p, 12, static_cast<std::uint32_t>(data >> 32));
    PutBe32(p, 16, static_cast<std::uint32_t>(data));
    return p;
}

// An RTP datagram (version 2, payload type 96) of the SSRC carrying the text.
inline std::string Rtp(std::uint32_t ssrc, std::uint16_t seq, const std::string& text)
{
    return conftest::RtpPacket(ssrc, seq, text);
}

// Whether the datagram is RTP of payload type 96 carrying a text that starts with the prefix.
inline bool RtpWith(const std::string& d, const std::string& prefix)
{
    return d.size() > 12 && (static_cast<unsigned char>(d[1]) & 0x7F) == 96 && d.compare(12, prefix.size(), prefix) == 0;
}

// A device the client announced: its id, author SSRC and the translator port it sends to.
struct Device {
    std::uint32_t id = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t port = 0;
};

// What a viewer was told of another member's device: its receiver SSRC and the translator port.
struct Reception {
    std::uint32_t receiver_ssrc = 0;
    std::uint16_t port = 0;
};

// A media channel: RTP and RTCP inside binary WebSocket messages (a frame of kind 1: the SSRC and
// the translator port, then the packet; frames back carry the packet after 10 bytes).
class MediaChannel {
public:
    explicit MediaChannel(std::unique_ptr<conftest::WsConnection> ws) : ws_(std::move(ws)) {}

    bool Send(std::uint32_t ssrc, std::uint16_t port, const std::string& packet)
    {
        return ws_->SendBinary(conftest::ChannelFrame(ssrc, port, packet));
    }
    // The packets of the frames that arrive within `wait` (what came before too).
    std::optional<std::string> Next(std::chrono::milliseconds wait)
    {
        for (const auto deadline = std::chrono::steady_clock::now() + wait;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto m = ws_->Recv(std::max(left, 0ms));
            if (!m)
                return std::nullopt;
            if (m->size() >= 10 && (*m)[0] == 1 && (*m)[1] == 0)
                return m->substr(10);
        }
    }
    conftest::WsConnection& ws() { return *ws_; }

private:
    std::unique_ptr<conftest::WsConnection> ws_;
};

class PlainClient {
public:
    // A client of the user on `host` (127.0.0.2 and up): its WebSocket and its UDP socket come from
    // there.
    PlainClient(int server_port, const char* host, std::string login, std::string password)
        : server_port_(server_port), host_(host), login_(std::move(login)), password_(std::move(password)),
          udp(host)
    {
    }

    // Opens the control session and logs on; the connect_response's body (result 1: logged on).
    json Logon()
    {
        ws_ = std::make_unique<conftest::WsConnection>(server_port_, "/", "", false, host_);
        EXPECT_TRUE(ws_->ok());
        Send({{"connect_request",
               {{"login", login_},
                {"password", password_},
                {"client_version", 612},
                {"control_instance_id", "plain-client-" + login_}}}});
        json r = Await("connect_response");
        id = r.value("id", std::int64_t{0});
        connection_id = r.value("connection_id", std::int64_t{0});
        access_token = r.value("access_token", "");
        return r;
    }

    void Send(const json& message) { EXPECT_TRUE(ws_ && ws_->SendText(message.dump())) << login_; }

    // The first message of that name whose body the test accepts, from what came already or what
    // comes within the time; the messages passed over stay for later. Null when none came.
    json Await(const std::string& name, const std::function<bool(const json&)>& test = {},
               std::chrono::milliseconds timeout = 20s)
    {
        const auto fits = [&](const json& m) {
            return m.is_object() && m.contains(name) && (!test || test(m[name]));
        };
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
            if (fits(*it)) {
                json body = (*it)[name];
                inbox_.erase(it);
                return body;
            }
        for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!ws_ || left <= 0ms)
                return json();
            auto text = ws_->Recv(left);
            if (!text)
                return json();
            json m = json::parse(*text, nullptr, false);
            if (m.is_discarded()) {
                // A message that is its name alone, such as {"disconnect_from_conference"}.
                const size_t open = text->find('"'), close = text->find('"', open + 1);
                if (open == std::string::npos || close == std::string::npos)
                    continue;
                m = json{{text->substr(open + 1, close - open - 1), json::object()}};
            }
            if (fits(m))
                return m[name];
            inbox_.push_back(std::move(m));
        }
    }

    // Joins the conference; the connect_to_conference_response's body.
    json Join(const std::string& tag)
    {
        Send({{"connect_to_conference_request",
               {{"tag", tag}, {"has_camera", true}, {"has_microphone", false}, {"has_demonstration", false}}}});
        return Await("connect_to_conference_response");
    }

    // Asks for a device id and SSRC, and announces a camera with them (to the translator port the
    // answer names).
    Device AnnounceCamera()
    {
        Send({{"device_params", {{"device_type", kCamera}, {"name", "camera"}}}});
        const json params = Await("device_params");
        Device d;
        d.id = params.value("id", 0u);
        d.ssrc = params.value("ssrc", 0u);
        Send({{"device_connect",
               {{"connect_type", 1},
                {"device_type", kCamera},
                {"device_id", d.id},
                {"author_ssrc", d.ssrc},
                {"name", "camera"},
                {"resolution", 47187200}}}});
        const json answer = Await("device_connect", [&](const json& c) {
            return c.value("connect_type", 0) == 1 && c.value("device_id", 0u) == d.id;
        });
        d.port = answer.value("port", std::uint16_t{0});
        return d;
    }

    // Waits to be told of another member's device (from its join answer's wiring or later).
    std::optional<Reception> Told(std::uint32_t device_id, std::chrono::milliseconds timeout = 20s)
    {
        const json c = Await(
            "device_connect",
            [&](const json& b) { return b.value("connect_type", 0) == 2 && b.value("device_id", 0u) == device_id; },
            timeout);
        if (c.is_null())
            return std::nullopt;
        return Reception{c.value("receiver_ssrc", 0u), c.value("port", std::uint16_t{0})};
    }

    // A media or blob channel (channel_type 1 or 2) logged on with the access token from the
    // client's host; null when the server refused it.
    std::unique_ptr<conftest::WsConnection> OpenChannel(int channel_type)
    {
        auto ch = std::make_unique<conftest::WsConnection>(server_port_, "/", "", false, host_);
        if (!ch->ok())
            return nullptr;
        ch->SendText(
            json{{"connect_request", {{"channel_type", channel_type}, {"access_token", access_token}}}}.dump());
        for (const auto& m : ch->Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (j.is_object() && j.contains("connect_response"))
                return j["connect_response"].value("result", 0) == 1 ? std::move(ch) : nullptr;
        }
        return nullptr;
    }
    std::unique_ptr<MediaChannel> OpenMediaChannel()
    {
        auto ch = OpenChannel(1);
        return ch ? std::make_unique<MediaChannel>(std::move(ch)) : nullptr;
    }

    // The UDP test from the socket: true when the translator at `port` echoed it whole.
    static bool UdpTest(conftest::UdpPeer& socket, std::uint16_t port, std::uint64_t tag)
    {
        const std::string test = AppPacket(0, kUdpTest, tag);
        socket.SendTo(port, test);
        return Wait(socket, [&](const std::string& d) { return d == test; }).has_value();
    }

    // The first datagram the test accepts within the time (others are read past).
    static std::optional<std::string> Wait(conftest::UdpPeer& socket, const std::function<bool(const std::string&)>& test,
                                           std::chrono::milliseconds timeout = 10s)
    {
        for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            auto d = socket.Next(left);
            if (!d)
                return std::nullopt;
            if (test(*d))
                return d;
        }
    }

    // How many datagrams the test accepts arrive, waiting until `n` did or the time ran out.
    static std::size_t Count(conftest::UdpPeer& socket, const std::function<bool(const std::string&)>& test,
                             std::size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !Wait(socket, test, left))
                break;
            ++got;
        }
        return got;
    }

    const char* host() const { return host_; }
    conftest::WsConnection& ws() { return *ws_; }

    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string access_token;

private:
    int server_port_;
    const char* host_;
    std::string login_, password_;
    std::unique_ptr<conftest::WsConnection> ws_;
    std::deque<json> inbox_;

public:
    conftest::UdpPeer udp;  // the client's RTP socket
};

}  // namespace plainclient
