#pragma once
// One webhook delivery: the rules a partner's webhook URL must satisfy and the signed HTTPS POST
// to it. Receivers are reached like every partner-supplied address: https only, the certificate
// verified against the system trust store and matched to the host, no loopback, private,
// link-local, shared, multicast or unspecified target unless [Network] AllowPrivateTargets is
// on, and the connection goes to the address that was checked. Each network step has a
// 10-second deadline (the reply's whole read is one step), and the attempt as a whole one of
// 30 seconds, so a receiver that answers a byte at a time holds its delivery no longer.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Integration {

struct ParsedUrl {
    std::string host;       // a bracketed IPv6 literal without its brackets
    std::string port;       // "443" when the URL names none
    std::string path;       // path and query; "/" when the URL has none
    std::string authority;  // as written between "https://" and the path
};

// The syntax rules of a webhook URL; false with the reason in `error`.
bool ParseUrl(std::string_view url, ParsedUrl& out, std::string& error);

// Whether an address literal is one a webhook may not reach: the rule of every supplied target
// (Transport::IsNonPublicAddress).
bool IsPrivateAddress(std::string_view address);

// ParseUrl, then the refusal of literal private hosts (lifted by AllowPrivateTargets).
bool ValidateUrl(std::string_view url, std::string& error);

// What the dispatcher holds of one claimed delivery.
struct Delivery {
    std::string id;
    std::int64_t client_id = 0;
    std::string event_type;
    std::string payload;
    int attempts = 0;
    std::string url;
    std::string secret;
};

struct AttemptResult {
    int status = 0;     // HTTP status; 0 when no reply was read
    std::string error;  // empty for a 2xx status
};

inline constexpr std::chrono::milliseconds kWebhookStepTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kWebhookAttemptTimeout = std::chrono::seconds(30);

// Posts the payload, signed with the subscription's secret over "<timestamp>.<payload>". Never
// throws.
AttemptResult DeliverWebhook(const Delivery& delivery, std::int64_t now_seconds,
                             std::chrono::milliseconds step_timeout = kWebhookStepTimeout,
                             std::chrono::milliseconds attempt_timeout = kWebhookAttemptTimeout);

}  // namespace Integration
