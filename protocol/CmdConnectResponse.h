#pragma once
// connect_response: the server's answer to a connect_request.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::CONNECT_RESPONSE {

inline constexpr std::string_view NAME = "connect_response";

enum class Result : std::int32_t {
    Undefined = 0,
    Success = 1,
    CredentialsError = 2,  // wrong password or refused token; no live control session
    MustUpdateClient = 3,  // client_version not accepted
    ServerError = 6,       // every check passed but the logon could not be completed
    Banned = 7,            // the peer's address is on the ban list
    AccountNotFound = 8,
    Busy = 9,  // the server has no room for the logon now (its lines or sessions are full): try again later
};

class Command {
public:
    Command() = default;
    // A refusal: the result and nothing else.
    explicit Command(Result result);
    Command(Result result, std::uint32_t server_version, std::int64_t id, std::int64_t connection_id,
            std::string_view access_token, std::string_view name, std::string_view redirect_url,
            std::string_view secure_key, std::string_view server_name, std::uint32_t options, std::uint32_t grants,
            std::uint32_t max_output_bitrate);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    Result result = Result::Undefined;
    std::uint32_t server_version = 0;
    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string access_token;
    std::string refresh_token;
    std::string redirect_url;
    std::string name;
    std::string secure_key;   // 32 random bytes as 64 lower-case hex characters
    // The secret of this session alone (never sent to another): its channels present it to be its
    // own, and its media's proofs are made under it. 64 lower-case hex characters; none in a refusal.
    std::string session_secret;
    std::string server_name;  // the organisation name
    std::uint32_t options = 0;
    std::uint32_t grants = 0;  // the user's rights mask
    std::uint32_t max_output_bitrate = 0;
    bool restore_stale_session = false;
    bool reset_media_transport = false;
    std::string stale_conference_tag;
};

}  // namespace Proto::CONNECT_RESPONSE
