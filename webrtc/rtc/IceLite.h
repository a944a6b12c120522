#pragma once
// The ICE-lite agent (RFC 8445 section 2.5): it never sends checks, it answers the browser's
// connectivity checks after verifying USERNAME, MESSAGE-INTEGRITY and FINGERPRINT, remembers
// which remote addresses passed a check, and takes the pair the browser nominates.
#include "media/transport/Address.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace rtc {

class IceLite {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxValidated = 8;

    IceLite(std::string localUfrag, std::string localPwd);

    void setRemoteCredentials(std::string ufrag, std::string pwd);
    const std::string& localUfrag() const { return localUfrag_; }
    const std::string& localPwd() const { return localPwd_; }

    struct Result {
        size_t responseSize = 0;     // bytes written to the response buffer, 0 for none
        bool authenticated = false;  // a valid check from the browser
        bool nominated = false;      // ... carrying USE-CANDIDATE
    };

    // Handles one STUN datagram that arrived from `from` on `local`; any answer (a success
    // response, or an error for a malformed or unauthenticated request) goes into `out`.
    Result handle(const std::byte* data, size_t size, const Transport::Address& from,
                  const Transport::Address& local, std::byte* out, size_t capacity, Clock::time_point now);

    // The remote address passed a connectivity check: its DTLS and SRTP are accepted.
    bool isValidated(const Transport::Address& remote) const;
    // The local address on which that remote's checks arrived (to answer from it), or null.
    const Transport::Address* localFor(const Transport::Address& remote) const;

    // The nominated remote address and the local one it checked, once the browser nominated.
    std::optional<Transport::Address> selectedRemote() const;
    std::optional<Transport::Address> selectedLocal() const;

    // When the last authenticated check arrived; nullopt before the first.
    std::optional<Clock::time_point> lastCheck() const { return lastCheck_; }

private:
    struct Validated {
        Transport::Address remote;
        Transport::Address local;
        Clock::time_point seen;
    };

    void remember(const Transport::Address& remote, const Transport::Address& local, Clock::time_point now);

    std::string localUfrag_;
    std::string localPwd_;
    std::string remoteUfrag_;
    std::string remotePwd_;
    std::array<Validated, kMaxValidated> validated_{};
    size_t validatedCount_ = 0;
    int selected_ = -1;
    std::optional<Clock::time_point> lastCheck_;
};

}  // namespace rtc
