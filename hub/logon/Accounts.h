#pragma once
// User accounts as the hub writes them: what one edit of an account carries, and the rules both
// account writers share. Passwords reach the database and the user registry only as Argon2id
// encodings (hub/logon/Passwords.h).
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Group.h"

namespace Processor {

// One change of an account; every "keep" value leaves the stored one.
struct AccountEdit {
    std::int64_t id = -1;
    std::vector<Proto::Group> groups;  // only ids are read
    bool replace_groups = false;       // with an empty list and false, memberships stay
    std::string name;                  // empty: keep
    std::string login;                 // empty: keep
    std::string password;              // plain text or an Argon2 encoding; empty: keep
    std::int32_t number = -1;          // -1: keep
    std::int64_t time_limit = -1;      // -1: keep
    int allow_create_conference = -1;  // grants bit 0x1: -1 keep, 0 clear, other set
    int use_tcp_only = -1;             // grants bit 0x10
    int use_consolidator = -1;         // grants bit 0x20
    std::string guid;                  // always written, unless empty with keep_empty_guid
    bool keep_empty_guid = false;      // a client's own profile change: an empty guid keeps the stored one
    std::int64_t grants = -1;          // 0 or more replaces the whole mask
    // The profile texts, each written only when its flag is set (an empty text then clears it).
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
    bool has_avatar = false, has_position = false, has_phone = false, has_email = false, has_bio = false,
         has_birth_date = false, has_gender = false, has_digital_footprint = false;
};

// The form in which a password is stored: "" stays "" (an account without a password, which no
// password matches), an Argon2 encoding stays as it is, any other text is hashed. Empty, with
// `ok` false, when hashing failed.
std::string StoredPasswordForm(const std::string& password, bool& ok);

}  // namespace Processor
