#pragma once
// The conference tests' wire: a blocking WebSocket connection over a test TCP connection (RFC 6455 framing,
// masked client frames, no extensions, binary messages kept), and a UDP socket for RTP on
// loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/WsClient.h"

namespace conftest {

class WsConnection {
public:
    // extra_headers: whole header lines, each ending in "\r\n"; from: another loopback address
    // than the server's (any of 127.0.0.0/8) the connection comes from (null: the server's own).
    explicit WsConnection(int port, const std::string& path = "/", const std::string& extra_headers = "",
                          bool ipv6 = false, const char* from = nullptr)
        : conn_(port, ipv6, from)
    {
        Handshake(port, path, extra_headers);
    }

private:
    void Handshake(int port, const std::string& path, const std::string& extra_headers)
    {
        if (!conn_.connected())
            return;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                    extra_headers + "\r\n";
        if (!conn_.Send(request))
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!Fill(deadline))
                return;
        const size_t end = buf_.find("\r\n\r\n") + 4;
        ok_ = buf_.compare(0, 12, "HTTP/1.1 101") == 0;
        buf_.erase(0, end);
    }

public:
    bool ok() const { return ok_; }
    bool closed() const { return closed_; }
    // The payload of the server's close frame (its code in two bytes, then its reason), once one
    // came; nullopt while open, and when the connection ended without one.
    const std::optional<std::string>& close_frame() const { return close_frame_; }
    int fd() const { return conn_.fd(); }

    bool SendText(std::string_view text) { return SendFrame(0x1, text); }
    bool SendBinary(std::string_view data) { return SendFrame(0x2, data); }
    // Closes the TCP connection without a closing handshake (a dropped connection).
    void Drop()
    {
        conn_.Close();
        closed_ = true;
    }

    // The next text or binary message, or nothing when none came within the time or the
    // connection closed (with no time, one that has arrived already).
    std::optional<std::string> Recv(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string message;
        for (;;) {
            std::optional<Frame> f = NextFrame(deadline);
            if (!f)
                return std::nullopt;
            if (f->opcode == 0x8) {
                closed_ = true;
                close_frame_ = std::move(f->payload);
                return std::nullopt;
            }
            if (f->opcode == 0x9) {
                SendFrame(0xA, f->payload);
                continue;
            }
            if (f->opcode == 0xA)
                continue;
            message += f->payload;
            if (f->fin)
                return message;
        }
    }

    // Everything that arrives until nothing came for `quiet`.
    std::vector<std::string> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
    {
        std::vector<std::string> out;
        while (auto m = Recv(quiet))
            out.push_back(std::move(*m));
        return out;
    }

    // Messages until one contains the needle (included), or the time runs out.
    std::vector<std::string> Until(std::string_view needle,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto m = Recv(left);
            if (!m)
                break;
            out.push_back(*m);
            if (m->find(needle) != std::string::npos)
                break;
        }
        return out;
    }

private:
    struct Frame {
        bool fin = true;
        int opcode = 0;
        std::string payload;
    };

    bool SendFrame(int opcode, std::string_view payload)
    {
        return conn_.fd() >= 0 && conn_.Send(zvtest::MaskedFrame(static_cast<std::uint8_t>(opcode), true, payload, rng_));
    }

    // Reads what arrives until the deadline; once it has passed, only what has arrived already (so
    // that Recv(0ms) takes the messages at hand without waiting).
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        if (conn_.fd() < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{conn_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) <= 0)
            return false;
        char tmp[65536];
        const ssize_t n = ::recv(conn_.fd(), tmp, sizeof tmp, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    std::optional<Frame> NextFrame(std::chrono::steady_clock::time_point deadline)
    {
        Frame f;
        std::uint8_t opcode = 0;
        while (!zvtest::TakeFrame(buf_, opcode, f.fin, f.payload))
            if (!Fill(deadline))
                return std::nullopt;
        f.opcode = opcode;
        return f;
    }

    zvtest::Conn conn_;
    bool ok_ = false;
    bool closed_ = false;
    std::optional<std::string> close_frame_;
    std::string buf_;
    std::mt19937 rng_{std::random_device{}()};
};

// A UDP socket on a loopback address with a port of its own: 127.0.0.1 unless told, which sends
// to 127.0.0.1; an IPv6 one (::1) sends to ::1.
class UdpPeer {
public:
    explicit UdpPeer(const char* host = "127.0.0.1") : v6_(std::strchr(host, ':') != nullptr)
    {
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (v6_) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, host, &a.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool SendTo(uint16_t port, const std::string& data)
    {
        if (v6_) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                   static_cast<ssize_t>(data.size());
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(data.size());
    }

    // Every datagram that arrives until nothing came for `quiet`.
    std::vector<std::string> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
    {
        std::vector<std::string> out;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                return out;
            char buf[2048];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                out.emplace_back(buf, static_cast<size_t>(n));
        }
    }

private:
    bool v6_ = false;
    int fd_ = -1;
};

// An RTP datagram (version 2, payload type 96) from the SSRC, carrying the marker text.
inline std::string RtpPacket(uint32_t ssrc, uint16_t seq, const std::string& marker)
{
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = 96;
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xFF);
    for (int i = 0; i < 4; ++i)
        p[8 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xFF);
    return p + marker;
}

}  // namespace conftest
