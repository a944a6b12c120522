#pragma once
// The contact commands: contact_list, search_contact, contacts_update, change_contact_state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/AvatarHashes.h"
#include "protocol/Member.h"

namespace Proto::CONTACT_LIST {

inline constexpr std::string_view NAME = "contact_list";

enum class SortType : std::int32_t {
    Undefined = 0,  // not written
    ByName = 1,
    ByNumber = 2,  // the number taken as an integer
};

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Member>& members);
    Command(SortType sort_type, bool show_numbers, const std::vector<Member>& members);

    // "members" is required (std::out_of_range when missing).
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    SortType sort_type = SortType::Undefined;
    bool show_numbers = false;
    std::vector<Member> members;
};

}  // namespace Proto::CONTACT_LIST

namespace Proto::SEARCH_CONTACT {

inline constexpr std::string_view NAME = "search_contact";

// The query that asks for the complete list, deleted users included.
inline constexpr std::string_view UPDATE_QUERY = "==UPDATE==";

class Command {
public:
    Command() = default;
    explicit Command(std::string_view query);
    Command(std::string_view query, const AvatarHashes& avatar_hashes);

    // A bad "avatar_hashes" entry is skipped by itself.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string query;  // matched within user names; UPDATE_QUERY asks for the complete list
    AvatarHashes avatar_hashes;
};

}  // namespace Proto::SEARCH_CONTACT

namespace Proto::CONTACTS_UPDATE {

inline constexpr std::string_view NAME = "contacts_update";

enum class Action : std::uint32_t {
    Undefined = 0,
    Add = 1,     // add client_id to the requester's personal contacts
    Remove = 2,  // remove it
};

class Command {
public:
    Command() = default;
    Command(Action action, std::int64_t client_id);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    Action action = Action::Undefined;
    std::int64_t client_id = -1;
};

}  // namespace Proto::CONTACTS_UPDATE

namespace Proto::CHANGE_CONTACT_STATE {

inline constexpr std::string_view NAME = "change_contact_state";

class Command {
public:
    Command() = default;
    Command(std::int64_t id, MemberState state, std::int64_t last_seen);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::int64_t id = 0;
    MemberState state = MemberState::Undefined;
    std::int64_t last_seen = 0;  // Unix seconds of the change
};

}  // namespace Proto::CHANGE_CONTACT_STATE
