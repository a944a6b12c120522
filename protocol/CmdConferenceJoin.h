#pragma once
// Joining and leaving a live conference: connect_to_conference_request / _response and
// disconnect_from_conference.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::CONNECT_TO_CONFERENCE_REQUEST {

inline constexpr std::string_view NAME = "connect_to_conference_request";

class Command {
public:
    Command() = default;
    explicit Command(std::string_view tag);
    Command(std::string_view tag, bool connect_members, bool has_camera, bool has_microphone, bool has_demonstration,
            std::string_view join_token);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string tag;
    std::string join_token;  // a partner-integration join token
    bool connect_members = false;  // invite the members who are not connected
    bool has_camera = false;
    bool has_microphone = false;
    bool has_demonstration = false;
};

}  // namespace Proto::CONNECT_TO_CONFERENCE_REQUEST

namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE {

inline constexpr std::string_view NAME = "connect_to_conference_response";

enum class Result : std::int32_t {
    Undefined = 0,
    Success = 1,
    NotFound = 2,    // no live conference has the tag
    NotAllowed = 3,  // not on the member list and not admitted otherwise
    Expired = 5,     // the conference's time window has ended
    Busy = 6,        // the server had no room for the join now: try again later (the reply names its tag)
};

class Command {
public:
    Command() = default;
    // A refusal: the result and nothing else.
    explicit Command(Result result);
    Command(Result result, std::int64_t id, std::uint32_t grants, std::int64_t founder_id, std::string_view tag,
            std::string_view name, bool temp, std::uint64_t started_at, std::uint64_t ends_at);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    Result result = Result::Undefined;
    std::int64_t id = 0;
    std::uint32_t grants = 0;  // the conference's option flags, not the member's rights
    std::int64_t founder_id = 0;
    std::string tag;
    std::string name;
    bool temp = false;
    std::uint64_t started_at = 0;  // Unix seconds
    std::uint64_t ends_at = 0;     // Unix seconds; 0: no time limit
};

}  // namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE

namespace Proto::DISCONNECT_FROM_CONFERENCE {

inline constexpr std::string_view NAME = "disconnect_from_conference";

class Command {
public:
    Command() = default;

    // true when the text is a JSON object holding the name; the server's own bare-name text is
    // no JSON and gives false (logged as a parse error).
    bool Parse(std::string_view text);
    // Exactly {"disconnect_from_conference"}: recognised by its first quoted string, not JSON.
    std::string Serialize() const;

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DISCONNECT_FROM_CONFERENCE
