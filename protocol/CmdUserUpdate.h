#pragma once
// user_update_request / user_update_response: a client edits its own profile or registers an
// account, and hears the outcome.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::USER_UPDATE_REQUEST {

inline constexpr std::string_view NAME = "user_update_request";

enum class Action : std::uint32_t {
    Undefined = 0,
    Register = 1,    // create an account with name, login and password
    ChangeMeta = 2,  // edit the requester's own profile
};

class Command {
public:
    Command() = default;
    Command(Action action, std::int64_t id, std::string_view name, std::string_view avatar, std::string_view login,
            std::string_view password);

    // "action" is required (std::out_of_range when missing). Each present profile text sets its
    // has_ flag, so a present empty text clears the stored one.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    Action action = Action::Undefined;
    std::int64_t id = 0;  // echoed as user_id; never selects an account
    std::string name;     // empty: unchanged
    std::string avatar;
    std::string position;
    std::string phone;
    std::string email;
    std::string bio;
    std::string birth_date;
    std::string gender;
    std::string digital_footprint;
    std::string login;     // empty: unchanged
    std::string password;  // empty: unchanged; never logged
    bool has_avatar = false;
    bool has_position = false;
    bool has_phone = false;
    bool has_email = false;
    bool has_bio = false;
    bool has_birth_date = false;
    bool has_gender = false;
    bool has_digital_footprint = false;
};

}  // namespace Proto::USER_UPDATE_REQUEST

namespace Proto::USER_UPDATE_RESPONSE {

inline constexpr std::string_view NAME = "user_update_response";

enum class Result : std::int32_t {
    Undefined = 0,
    Success = 1,               // applied, or an action the server does not act on
    LoginTaken = 3,            // another account has the requested login
    RegistrationDisabled = 4,  // registration from clients is off
};

class Command {
public:
    Command() = default;
    Command(USER_UPDATE_REQUEST::Action action, Result result, std::int64_t user_id, std::string_view message);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    USER_UPDATE_REQUEST::Action action = USER_UPDATE_REQUEST::Action::Undefined;
    Result result = Result::Undefined;
    std::int64_t user_id = -1;  // -1: not written
    std::string message;
};

}  // namespace Proto::USER_UPDATE_RESPONSE
