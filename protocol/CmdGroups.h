#pragma once
// The group commands: group_list, group_update_request, group_update_response.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Group.h"

namespace Proto::GROUP_LIST {

inline constexpr std::string_view NAME = "group_list";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Group>& groups);

    bool Parse(std::string_view text);
    // The groups without their passwords, whatever the records hold.
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::vector<Group> groups;
};

}  // namespace Proto::GROUP_LIST

namespace Proto::GROUP_UPDATE_REQUEST {

inline constexpr std::string_view NAME = "group_update_request";

enum class Action : std::int32_t {
    Undefined = 0,
    Create = 1,  // a new limited invite group owned by the requester
    Join = 4,    // join an existing group by tag and password
};

class Command {
public:
    Command() = default;
    Command(Action action, const Group& group);

    // "group" is required and must be an object; returns what the group's reading returns.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    Action action = Action::Undefined;
    Group group;
};

}  // namespace Proto::GROUP_UPDATE_REQUEST

namespace Proto::GROUP_UPDATE_RESPONSE {

inline constexpr std::string_view NAME = "group_update_response";

enum class Result : std::int32_t {
    Undefined = 0,
    Success = 1,        // created (with id) or joined
    GroupNotFound = 2,  // no group has that tag
    TagInUse = 3,       // create: a live group has the tag
    Refused = 4,        // create: no right to create groups, or empty name or tag
    WrongPassword = 5,  // join: the password differs
};

class Command {
public:
    Command() = default;
    explicit Command(Result result);
    Command(std::int64_t id, Result result);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::int64_t id = -1;  // the created group; -1 (not written) otherwise
    Result result = Result::Undefined;
};

}  // namespace Proto::GROUP_UPDATE_RESPONSE
