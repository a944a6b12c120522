#pragma once
// One outbound TCP connection, optionally upgraded to TLS, driven synchronously by the calling
// thread. Mail, the outbound HTTP client and its proxy tunnels all connect through it, so the
// rules for leaving the server hold in one place:
//   - a name is resolved once and the connection goes to one of the addresses that were resolved
//     (and checked, for targets a client or partner supplied) - never to a second resolution;
//   - every network step (the name lookup, connect, TLS handshake, each read and write) has a
//     deadline;
//   - TLS peers are verified against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR are
//     honoured) and must match the host name or IP address that was asked for.
// A connection belongs to one thread at a time; it has its own I/O context and starts no thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace Transport {

using namespace std::chrono_literals;

// The deadline of one network step unless the caller sets another.
inline constexpr std::chrono::milliseconds kDefaultStepTimeout = 30s;

// Which resolved addresses may be connected to.
enum class TargetRule {
    Any,         // addresses the operator configured (mail relay, proxy, update service)
    PublicOnly,  // addresses a client or partner supplied (Web Push endpoints, webhook receivers):
                 // only public unicast ones (IsNonPublicAddress) unless [Network]
                 // AllowPrivateTargets is on
};

// [Network] AllowPrivateTargets (ZV_ALLOW_PRIVATE_TARGETS), read at the time of the call.
bool AllowPrivateTargets();

// Whether an address literal (IPv4 or IPv6, brackets allowed) is one that no supplied target may
// reach: every range the special-purpose address registries mark as not globally reachable
// (loopback, private, shared, link-local, unspecified, documentation, benchmarking, reserved,
// broadcast, protocol assignments, discard-only, local-use translation, ...) except the globally
// reachable assignments inside them, and multicast and site-local. An IPv6 address that carries
// an IPv4 one (IPv4-mapped and IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by
// that IPv4 address. Text that is not an address literal counts as not public.
bool IsNonPublicAddress(std::string_view address);
// Whether the rule refuses an address literal (the setting is not consulted here); text that is
// not an address literal is refused by every rule but Any.
bool IsRefusedAddress(std::string_view address, TargetRule rule);

// Whether the text is an IPv4 or IPv6 address literal (IPv6 with or without brackets).
bool IsAddressLiteral(std::string_view host);

// Failures of this layer's own (the others are the networking and TLS libraries' codes).
enum class OutboundError {
    target_not_allowed = 1,  // the name resolved to an address the target rule refuses
    not_connected,           // an operation on a connection that is not open
    no_address,              // the name resolved to no address
};
const std::error_category& OutboundCategory();
std::error_code make_error_code(OutboundError e);

// The peer closed the connection in order (end of stream).
bool IsEndOfStream(const std::error_code& ec);
// The error IsEndOfStream recognises, for sources of bytes other than a connection.
std::error_code EndOfStream();
// The TLS peer closed the connection without sending its close notification.
bool IsTlsTruncated(const std::error_code& ec);
// A deadline passed (the connection was closed because of it).
bool IsTimeout(const std::error_code& ec);

struct TlsOptions {
    // Sent as server name indication (not for address literals) and, with `verify`, the name or
    // address the certificate must carry.
    std::string server_name;
    bool verify = true;
    std::string alpn;  // one protocol to offer, e.g. "http/1.1"; none when empty
};

enum class TlsSetupFailure {
    none,
    server_name,  // the server name indication could not be set
    verify_name,  // the name to check could not be set
};

class Connection {
public:
    explicit Connection(std::chrono::milliseconds step_timeout = kDefaultStepTimeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::chrono::milliseconds StepTimeout() const { return step_timeout_; }

    // Deadlines: by default every operation gets the step time-out from its own start. After
    // ExpiresAfter(d) every operation must end within d from now, until ExpiresPerStep() or the
    // next ExpiresAfter.
    void ExpiresAfter(std::chrono::milliseconds d);
    void ExpiresPerStep();

    // Resolves host (an address literal may be bracketed) and port within the step's deadline,
    // and keeps the addresses for Connect. With TargetRule::PublicOnly every address must pass the rule, else the whole target
    // is refused (OutboundError::target_not_allowed).
    std::error_code Resolve(std::string_view host, std::string_view port, TargetRule rule);
    // Connects to the resolved addresses in order; the first that accepts wins.
    std::error_code Connect();

    // Prepares TLS over this connection (before or after Connect); reads and writes go through
    // it once Handshake succeeded.
    TlsSetupFailure PrepareTls(const TlsOptions& options);
    std::error_code Handshake();
    // Sends the TLS close notification and waits briefly (at most 3 s) for the peer's; the
    // outcome, which callers may ignore (nothing is done before the handshake succeeded).
    std::error_code ShutdownTls();

    std::error_code Write(std::string_view bytes);
    // Reads what is there (at least one byte, at most `size`).
    std::error_code ReadSome(char* data, std::size_t size, std::size_t& received);
    // Reads exactly `size` bytes.
    std::error_code ReadExactly(char* data, std::size_t size);

    // Switches TCP keep-alive on and makes a close wait up to `linger` for unsent bytes; failures
    // are ignored.
    void KeepAliveAndLinger(std::chrono::seconds linger);

    // Closes the socket (errors ignored); the connection cannot be used again.
    void Close();
    bool IsOpen() const;
    // "address:port" of the peer connected to; empty when not connected.
    std::string RemoteEndpoint() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds step_timeout_;
};

}  // namespace Transport

namespace std {
template <>
struct is_error_code_enum<Transport::OutboundError> : true_type {};
}  // namespace std
