#pragma once
// The DTLS 1.2 server of a peer connection (RFC 6347, DTLS-SRTP RFC 5764) over OpenSSL with
// memory BIOs: datagrams go in through receive() and come out through the sender callback. The
// browser's certificate must match the fingerprint of its offer (RFC 8122), or the handshake fails.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc {

// The certificate this process shows to browsers: an ECDSA P-256 self-signed certificate, made
// once and renewed daily, so every answer carries the fingerprint of the one its DTLS uses.
class DtlsCertificate {
public:
    static std::shared_ptr<const DtlsCertificate> Current();
    ~DtlsCertificate();
    // SHA-256 fingerprint, upper-case hex bytes joined by ':' (the SDP a=fingerprint value).
    const std::string& fingerprint() const { return fingerprint_; }

    struct Impl;
    const Impl& internals() const { return *impl_; }

private:
    DtlsCertificate() = default;
    static std::shared_ptr<const DtlsCertificate> Generate();
    std::unique_ptr<Impl> impl_;
    std::string fingerprint_;
};

class DtlsTransport {
public:
    enum class State { Handshaking, Connected, Failed, Closed };
    using Clock = std::chrono::steady_clock;
    using Sender = std::function<void(const std::byte* data, size_t size)>;

    static constexpr size_t kMtu = 1200;

    // `algorithm` and `fingerprint` are the browser's a=fingerprint (for example "sha-256" and
    // "AB:CD:..."). Throws std::runtime_error when OpenSSL cannot set the session up.
    DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, std::string algorithm,
                  std::string fingerprint, Sender sender);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // One DTLS datagram from the browser.
    void receive(const std::byte* data, size_t size);
    // When the handshake next needs a retransmission, if it does.
    std::optional<Clock::time_point> nextTimeout() const;
    void handleTimeout();
    // Sends close_notify once.
    void close();

    State state() const { return state_; }
    const std::string& failure() const { return failure_; }

    // Once connected: the negotiated use_srtp profile name and the keying material (RFC 5764).
    std::string srtpProfileName() const;
    bool exportKeyingMaterial(std::byte* out, size_t size) const;

private:
    struct Impl;
    void drive();
    void flush();
    void fail(std::string reason);

    std::unique_ptr<Impl> impl_;
    State state_ = State::Handshaking;
    std::string failure_;
};

}  // namespace rtc
