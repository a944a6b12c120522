#pragma once
// Conference lists and member state: "conferences_list" and "change_member_state" (server to
// client lists), "conference_update_request" (a client's create, edit, delete, join or leave)
// and "conference_update_response" (its outcome).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Conference.h"
#include "protocol/Member.h"

namespace Proto::CONFERENCES_LIST {

inline constexpr std::string_view NAME = "conferences_list";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Conference>& conferences) : conferences(conferences) {}

    // Appends every element of the payload (array elements, object member values, nothing for
    // null); an element that is not an object raises.
    bool Parse(std::string_view text);
    // {"conferences_list":[...]}
    std::string Serialize() const;

    std::vector<Conference> conferences;
};

}  // namespace Proto::CONFERENCES_LIST

namespace Proto::CHANGE_MEMBER_STATE {

inline constexpr std::string_view NAME = "change_member_state";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Member>& members) : members(members) {}
    explicit Command(const Member& member) : members{member} {}

    bool Parse(std::string_view text);
    // {"change_member_state":[...]}
    std::string Serialize() const;

    std::vector<Member> members;
};

}  // namespace Proto::CHANGE_MEMBER_STATE

namespace Proto::CONFERENCE_UPDATE_REQUEST {

inline constexpr std::string_view NAME = "conference_update_request";

enum class Action : std::int32_t {
    None = 0,
    Create = 1,
    Edit = 2,
    Delete = 3,
    Join = 4,   // add the requesting user to the conference with this tag
    Leave = 5   // remove the requesting user from the conference with this id
};

class Command {
public:
    Command() = default;
    Command(Action action, const Conference& conference) : action(action), conference(conference) {}

    // "conference" is required and must be an object; the result is its record's Parse.
    bool Parse(std::string_view text);
    // {"conference_update_request":{"action":A,"conference":{...}}}, both always.
    std::string Serialize() const;

    Action action = Action::None;
    Conference conference;
};

}  // namespace Proto::CONFERENCE_UPDATE_REQUEST

namespace Proto::CONFERENCE_UPDATE_RESPONSE {

inline constexpr std::string_view NAME = "conference_update_response";

enum class Result : std::int32_t {
    Failed = 0,
    Done = 1,
    TagInUse = 3,
    Refused = 4
};

class Command {
public:
    Command() = default;
    explicit Command(Result result) : result(result) {}
    Command(std::int64_t id, Result result) : id(id), result(result) {}

    // "result" is required.
    bool Parse(std::string_view text);
    // "id" only when not -1, then "result".
    std::string Serialize() const;

    std::int64_t id = -1;
    Result result = Result::Failed;
};

}  // namespace Proto::CONFERENCE_UPDATE_RESPONSE
