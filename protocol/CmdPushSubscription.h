#pragma once
// push_subscription_update: a client registers, replaces or withdraws the push subscription
// through which the server may notify its user while no session is open.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::PUSH_SUBSCRIPTION_UPDATE {

inline constexpr std::string_view NAME = "push_subscription_update";

class Command {
public:
    Command() = default;

    // Tolerant reading: a text member of the wrong type reads as empty. Every failure (malformed
    // text, no payload object, a "supported" that is not a boolean) is logged and gives false.
    bool Parse(std::string_view text);
    // Written by the JSON library: compact, keys sorted, every member present.
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string endpoint;           // the subscription's identity
    std::string previous_endpoint;  // an endpoint this subscription replaces
    std::string provider;           // "webpush" when the text gives none
    std::string token;              // device token of providers without endpoints
    std::string p256dh;             // public key for payload encryption
    std::string auth;               // authentication secret; never logged
    std::string permission;         // notifications go only where this is "granted"
    std::string user_agent;
    std::string platform;
    std::string subscription_json;  // the subscription as compact JSON; filled by Parse, never written
    std::int64_t expiration_time = 0;
    bool supported = false;
};

}  // namespace Proto::PUSH_SUBSCRIPTION_UPDATE
