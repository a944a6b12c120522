#pragma once
// One user as the client protocol shows it: identity, account type and presence, profile texts,
// avatar, groups and, inside a conference, the member's rights, rank and media state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Group.h"
#include "protocol/Json.h"

namespace Proto {

// Account type; other values are carried unchanged from the account store.
enum class MemberType : std::int32_t {
    Undefined = 0,
    Ordinary = 1,       // every account the server creates or edits
    AnyConference = 2,  // may join a conference whose member list does not name it
};

// Presence state.
enum class MemberState : std::int32_t {
    Undefined = 0,  // not given, not written
    Offline = 1,
    Online = 2,
    InConference = 3,
};

class Member {
public:
    Member() = default;
    explicit Member(std::int64_t id);
    Member(std::int64_t id, std::string_view name);
    Member(std::int64_t id, const char* name) : Member(id, std::string_view(name)) {}
    Member(std::int64_t id, bool deleted);
    Member(std::int64_t id, MemberState state);
    Member(std::int64_t id, MemberState state, std::string_view login, std::string_view name,
           std::string_view number, const std::vector<Group>& groups);
    Member(std::int64_t id, MemberState state, std::string_view login, std::string_view name,
           std::string_view number, const std::vector<Group>& groups, std::uint32_t grants);
    // has_avatar is set when avatar is not empty.
    Member(std::int64_t id, MemberType type, MemberState state, std::string_view login, std::string_view name,
           std::string_view number, const std::vector<Group>& groups, std::string_view icon,
           std::string_view avatar, std::uint32_t max_input_bitrate, std::uint32_t order, bool has_camera,
           bool has_microphone, bool has_demonstration, std::uint32_t grants, bool deleted);

    // Reads one member object; "id" is required. Conversion failures raise (the library's type
    // error, std::out_of_range for a missing "id").
    bool Parse(const JsonMap& obj);
    std::string Serialize() const;
    // Appends the object's text to out (lists of records are written without copies).
    void SerializeTo(std::string& out) const;

    bool operator==(const Member&) const = default;

    std::int64_t id = 0;
    MemberType type = MemberType::Ordinary;
    MemberState state = MemberState::Undefined;
    std::int64_t last_seen = 0;  // Unix seconds
    std::string login;
    std::string name;
    std::string number;
    std::string position;
    std::string phone;
    std::string email;
    std::string bio;
    std::string birth_date;
    std::string gender;
    std::string digital_footprint;
    std::string icon;
    std::string avatar;
    std::string avatar_hash;  // SHA-256 of the avatar text, 64 lower-case hex digits
    bool has_avatar = false;  // not on the wire: write "avatar" even when empty
    std::vector<Group> groups;
    std::uint32_t max_input_bitrate = 0;
    std::uint32_t order = 0;
    bool has_camera = false;
    bool has_microphone = false;
    bool has_demonstration = false;
    std::uint32_t grants = 0;
    bool deleted = false;
};

}  // namespace Proto
