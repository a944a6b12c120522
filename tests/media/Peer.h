#pragma once
// A plain UDP peer on a loopback address for the relay tests, and builders of RTP/RTCP datagrams.
// A peer answers the relay's challenges (an RTCP APP packet of name 6: the SSRC asked about and 8
// bytes of cookie) as a client does, under its session's secret when it has one, else with the
// cookie. A peer makes an SSRC known with a hello (an RTP datagram of the SSRC carrying no media:
// its counter is kHello), which the relay forwards like any of the SSRC's datagrams once it binds
// it at once; peers discard hellos as they discard challenges. Receive hands over everything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Digest.h"

namespace mediatest {

using Bytes = std::vector<uint8_t>;

inline uint32_t GetBE32(const Bytes& b, size_t at);

// The counter of a hello.
constexpr uint32_t kHello = 0xFFFFFFFF;
inline bool IsHello(const Bytes& d)
{
    return d.size() >= 16 && d[0] == 0x80 && d[1] == 96 && GetBE32(d, 12) == kHello;
}

// The relay's challenge: APP (20 bytes) of name 6.
inline bool IsChallenge(const Bytes& d)
{
    return d.size() == 20 && (d[0] & 0xC0) == 0x80 && d[1] == 204 && GetBE32(d, 8) == 6;
}

// The answer to a challenge, made as the client description says: the same header, SSRC and name,
// then the first 8 bytes of HMAC-SHA256 under the session's secret of the SSRC (4 bytes) followed
// by the cookie; without a secret, the cookie itself.
inline Bytes AnswerTo(const Bytes& challenge, const std::string& secret = "")
{
    Bytes answer = challenge;  // header, SSRC and name as they came; the 8 bytes after them replaced
    if (secret.empty() || answer.size() != 20)
        return answer;
    const std::string message(challenge.begin() + 4, challenge.begin() + 8);
    const std::string mac = Common::HmacSha256(secret, message + std::string(challenge.begin() + 12, challenge.end()));
    std::copy(mac.begin(), mac.begin() + 8, answer.begin() + 12);
    return answer;
}

class Peer {
public:
    // Binds host:port, by default a port the system picks (any address of 127.0.0.0/8 works on
    // loopback).
    explicit Peer(const char* host = "127.0.0.1", uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        host_ = host;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }

    void SendTo(uint16_t port, const Bytes& bytes, const char* host = "127.0.0.1") const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // The next datagram that is no challenge, waiting up to timeout_ms (0: only what is already
    // queued); the challenges on the way are answered.
    std::optional<Bytes> Receive(int timeout_ms = 5000, uint16_t* from_port = nullptr) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto got = ReceiveAny(std::max<int>(0, static_cast<int>(left.count())), from_port);
            if (got && IsHello(*got))
                continue;
            if (!got || !IsChallenge(*got) || !answering_)
                return got;
        }
    }

    // The next datagram, a challenge too (answered first, when the peer answers).
    std::optional<Bytes> ReceiveAny(int timeout_ms = 5000, uint16_t* from_port = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0)
            return std::nullopt;
        if (from_port)
            *from_port = ntohs(from.sin_port);
        buffer.resize(static_cast<size_t>(n));
        if (IsChallenge(buffer)) {
            ++challenges_;
            if (answering_) {
                const Bytes answer = AnswerTo(buffer, secret_);
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
        return buffer;
    }

    // Answers under the session's secret from now on (empty: with the cookie).
    void SetSecret(std::string secret) { secret_ = std::move(secret); }
    const std::string& Secret() const { return secret_; }
    // Whether challenges are answered (and left out of Receive); they are unless told.
    void SetAnswering(bool answering) { answering_ = answering; }
    // The challenges received so far.
    size_t Challenges() const { return challenges_; }

    std::optional<Bytes> Queued() const { return Receive(0); }

    // Everything already queued.
    std::vector<Bytes> DrainQueued() const
    {
        std::vector<Bytes> all;
        while (auto d = Queued())
            all.push_back(std::move(*d));
        return all;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string host_;
    std::string secret_;
    bool answering_ = true;
    mutable size_t challenges_ = 0;
};

inline void PutBE32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

inline uint32_t GetBE32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// An RTP datagram (payload type 96) whose payload starts with a 32-bit counter and is then filled
// with a pattern, so forwarded copies can be compared byte for byte.
inline Bytes Rtp(uint32_t ssrc, uint32_t counter = 0, size_t size = 60)
{
    Bytes b(size < 16 ? 16 : size);
    b[0] = 0x80;
    b[1] = 96;
    b[2] = uint8_t(counter >> 8);
    b[3] = uint8_t(counter);
    PutBE32(b, 4, counter * 3000);
    PutBE32(b, 8, ssrc);
    PutBE32(b, 12, counter);
    for (size_t i = 16; i < b.size(); ++i)
        b[i] = uint8_t(i * 7 + counter);
    return b;
}

inline uint32_t Counter(const Bytes& rtp)
{
    return GetBE32(rtp, 12);
}

// An RTCP APP packet (one item) from `ssrc` with the given name.
inline Bytes App(uint32_t ssrc, uint32_t name)
{
    Bytes b(20, 0);
    b[0] = 0x80;
    b[1] = 204;
    b[3] = 4;  // 5 words
    PutBE32(b, 4, ssrc);
    PutBE32(b, 8, name);
    for (size_t i = 12; i < b.size(); ++i)
        b[i] = uint8_t(0xA0 + i);
    return b;
}

// Makes the relay at `relay` take the SSRC from the socket `fd`: RTP with the SSRC, then a
// reachability test, whose echo says the relay learned the socket's address. A client's address is
// asked first (the challenge is answered under `secret`, or with its cookie): only the echo of a
// test sent after the answer counts then. Tests go again while no echo comes (the relay answers a
// socket's tests at a bounded rate); what else arrives meanwhile is dropped.
inline bool IntroduceFrom(int fd, const sockaddr_in& relay, uint32_t ssrc, const std::string& secret = "")
{
    const auto send = [&](const Bytes& b) {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    };
    send(Rtp(ssrc, kHello));
    uint8_t counts_from = 0;  // the first test whose echo counts
    for (uint8_t attempt = 0; attempt < 40; ++attempt) {
        Bytes test = App(ssrc, 5);
        test.back() = attempt;
        send(test);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0)
                break;
            Bytes d(2048);
            const ssize_t n = ::recv(fd, d.data(), d.size(), MSG_DONTWAIT);
            if (n <= 0)
                continue;
            d.resize(static_cast<size_t>(n));
            if (IsChallenge(d)) {
                send(AnswerTo(d, secret));
                if (GetBE32(d, 4) != ssrc)
                    continue;
                counts_from = static_cast<uint8_t>(attempt + 1);  // answered: the next test counts
                break;
            }
            const bool echo = d.size() == test.size() && std::equal(test.begin(), test.end() - 1, d.begin());
            if (echo && d.back() >= counts_from && d.back() <= attempt)
                return true;
        }
    }
    return false;
}

// The same from a peer, to the relay at 127.0.0.1 and `port`.
inline bool Introduce(const Peer& peer, uint16_t port, uint32_t ssrc)
{
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return IntroduceFrom(peer.fd(), relay, ssrc, peer.Secret());
}

// What a client sends to prove an SSRC, made here from its description (not from the server's
// code): the 8 data bytes of a reachability test, a number (3 bytes), then the first 5 bytes of
// HMAC-SHA256 under the session's secret of the SSRC (4 bytes) and the number's 3 bytes.
inline Bytes ProofData(const std::string& secret, uint32_t ssrc, uint32_t number)
{
    std::string name(7, '\0');
    for (int i = 0; i < 4; ++i)
        name[i] = static_cast<char>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 3; ++i)
        name[4 + i] = static_cast<char>(number >> (16 - 8 * i));
    const std::string mac = Common::HmacSha256(secret, name);
    Bytes data(name.begin() + 4, name.end());
    data.insert(data.end(), mac.begin(), mac.begin() + 5);
    return data;
}

// A reachability test (APP name 5) from `ssrc` carrying those 8 bytes.
inline Bytes ProvingTest(const std::string& secret, uint32_t ssrc, uint32_t number)
{
    Bytes b = App(ssrc, 5);
    const Bytes data = ProofData(secret, ssrc, number);
    std::copy(data.begin(), data.end(), b.begin() + 12);
    return b;
}

}  // namespace mediatest
