#pragma once
// A small blocking WebSocket client (RFC 6455) for driving the real server message by message:
// plain ws on 127.0.0.1, masked text frames out, whole text messages in.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/Server/ServerTestSupport.h"

namespace zvtest {

// One masked client frame (RFC 6455).
inline std::string MaskedFrame(std::uint8_t opcode, bool fin, std::string_view payload, std::mt19937& rng)
{
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    char mask[4];
    for (auto& m : mask)
        m = static_cast<char>(rng() & 0xff);
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
        f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

// Takes one whole (unmasked server) frame off the front of the buffer, when it holds one.
inline bool TakeFrame(std::string& buffer, std::uint8_t& opcode, bool& fin, std::string& payload)
{
    if (buffer.size() < 2)
        return false;
    const auto b = [&](size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    fin = (b(0) & 0x80) != 0;
    opcode = b(0) & 0x0f;
    std::uint64_t length = b(1) & 0x7f;
    size_t at = 2;
    if (length == 126) {
        if (buffer.size() < 4)
            return false;
        length = (std::uint64_t{b(2)} << 8) | b(3);
        at = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return false;
        length = 0;
        for (size_t i = 0; i < 8; ++i)
            length = (length << 8) | b(2 + i);
        at = 10;
    }
    if (buffer.size() < at + length)
        return false;
    payload = buffer.substr(at, length);
    buffer.erase(0, at + length);
    return true;
}

class WsClient {
public:
    // `headers`: further request header lines, each ending in "\r\n"; `from`: the loopback address
    // the connection comes from (null: any).
    explicit WsClient(int port, const std::string& path = "/", const std::string& headers = "",
                      const char* from = nullptr)
        : conn_(port, false, from)
    {
        Upgrade(port, path, headers);
    }
    // The loopback address (any of 127.0.0.0/8) a client connects from, which the server sees as
    // the client's.
    struct From {
        const char* address;
    };
    WsClient(int port, From from, const std::string& path = "/", const std::string& headers = "")
        : conn_(port, from.address)
    {
        Upgrade(port, path, headers);
    }

private:
    void Upgrade(int port, const std::string& path, const std::string& headers)
    {
        if (!conn_.connected())
            return;
        conn_.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + headers + "\r\n");
        std::string head = conn_.ReadUntil("\r\n\r\n");
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos || head.rfind("HTTP/1.1 101", 0) != 0)
            return;
        buffer_ = head.substr(end + 4);
        open_ = true;
    }

public:
    bool open() const { return open_; }
    // The connection's socket, for a caller that waits on many clients at once.
    int fd() const { return conn_.fd(); }

    bool Send(const std::string& text) { return open_ && conn_.Send(MaskedFrame(0x1, true, text, random_)); }

    // The next text message; nullopt when none came in time or the connection ended.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string message;
        for (;;) {
            std::uint8_t opcode = 0;
            bool fin = false;
            std::string payload;
            while (!TakeFrame(buffer_, opcode, fin, payload)) {
                if (!open_ || !Fill(deadline))
                    return std::nullopt;
            }
            if (opcode == 0x8) {
                Closed(payload);
                return std::nullopt;
            }
            if (opcode == 0x9) {
                conn_.Send(MaskedFrame(0xA, true, payload, random_));
                continue;
            }
            if (opcode == 0xA || opcode == 0x2)
                continue;
            message += payload;
            if (fin)
                return message;
        }
    }

    // The next text message if one is at hand, without waiting: what is buffered, then what one
    // read of the socket gives (call again until nullopt). Pings are answered.
    std::optional<std::string> ReceiveNow()
    {
        for (bool read = false;;) {
            std::uint8_t opcode = 0;
            bool fin = false;
            std::string payload;
            if (!TakeFrame(buffer_, opcode, fin, payload)) {
                if (read || !open_)
                    return std::nullopt;
                read = true;
                char chunk[65536];
                const ssize_t n = ::recv(conn_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    open_ = false;
                if (n > 0)
                    buffer_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (opcode == 0x8) {
                Closed(payload);
                return std::nullopt;
            }
            if (opcode == 0x9)
                conn_.Send(MaskedFrame(0xA, true, payload, random_));
            else if (opcode == 0x1 && fin && partial_.empty())
                return payload;
            else if (opcode == 0x1 || opcode == 0x0) {
                partial_ += payload;
                if (fin)
                    return std::exchange(partial_, std::string());
            }
        }
    }

    // Reads until a message containing `needle`; every message read is appended to `seen`.
    std::optional<std::string> ReceiveUntil(const std::string& needle, std::vector<std::string>* seen = nullptr,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto m = Receive(left);
            if (!m)
                return std::nullopt;
            if (seen)
                seen->push_back(*m);
            if (m->find(needle) != std::string::npos)
                return m;
        }
    }

    // The code and reason of the close frame the server sent (0 and empty while none came).
    int CloseCode() const { return close_code_; }
    const std::string& CloseReason() const { return close_reason_; }

private:
    void Closed(const std::string& payload)
    {
        open_ = false;
        if (payload.size() >= 2) {
            close_code_ = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
            close_reason_ = payload.substr(2);
        }
    }

    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{conn_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(conn_.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            open_ = false;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    Conn conn_;
    std::string buffer_;
    std::string partial_;  // ReceiveNow's message whose last frame has not come yet
    bool open_ = false;
    int close_code_ = 0;
    std::string close_reason_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace zvtest
