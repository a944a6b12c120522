#pragma once
// sso_negotiate_request / sso_negotiate_response: the single sign-on (GSS-API) token exchange
// of a control logon without an access token or a complete login and password.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::SSO_NEGOTIATE_REQUEST {

inline constexpr std::string_view NAME = "sso_negotiate_request";

class Command {
public:
    Command() = default;
    Command(std::uint32_t step, std::string_view spn, std::string_view in_token_b64);

    // Catches every failure: logs it and returns false.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::uint32_t step = 0;  // the client's step counter; not read by the server
    std::string spn;         // the service principal name the client used; not read by the server
    std::string in_token_b64;  // the client's context token, standard Base64
};

}  // namespace Proto::SSO_NEGOTIATE_REQUEST

namespace Proto::SSO_NEGOTIATE_RESPONSE {

inline constexpr std::string_view NAME = "sso_negotiate_response";

enum class SSOStatus : std::int32_t {
    Undefined = 0,
    Complete = 1,  // context established; a connect_response follows
    Continue = 2,  // the next client token is needed; also the invitation to begin
    Failed = 3,    // the exchange failed and its state is discarded
};

class Command {
public:
    Command() = default;
    Command(SSOStatus status, std::string_view out_token_b64, std::string_view user, std::string_view error,
            std::uint32_t err_code);

    // Catches every failure: logs it and returns false.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    SSOStatus status = SSOStatus::Undefined;
    std::string out_token_b64;  // the server's token for the client, standard Base64
    std::string user;           // on completion: the principal's display name
    std::string error;          // on failure: the failed GSS-API step
    std::uint32_t err_code = 0;  // on failure: the GSS-API major status
};

}  // namespace Proto::SSO_NEGOTIATE_RESPONSE
