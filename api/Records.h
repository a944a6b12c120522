#pragma once
// The hand-built JSON records of the administration API: the result of a command, the server
// information and the request bodies of the classic commands. Each keeps its members in the order
// it writes them; texts are written escaped ("/" as "\/").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Group.h"

namespace API {

namespace RESULT {
class Command {
public:
    Command() = default;
    // `extra`: complete members without braces, appended as they are (never escaped).
    Command(std::uint32_t code, std::string_view message, std::string_view extra);

    // Reads "code" and "message" of a reply; false (logged) for text that is not JSON. A member of
    // another type raises the JSON library's type error.
    bool Parse(std::string_view text);
    // {"code":..,"message":..,extra}; a code of 0 and an empty message or extra are left out.
    std::string Serialize() const;

    std::uint32_t code = 0;
    std::string message;
    std::string extra;
};
}  // namespace RESULT

namespace SERVER_INFO {
class Command {
public:
    Command() = default;
    // The administrators' form: every member.
    Command(std::string_view company, std::string_view server_id, std::string_view installation_id,
            std::string_view address, std::string_view admin_email, bool enabled_crypt, std::uint16_t command_port,
            std::uint16_t first_av_port, std::uint16_t translators_count, std::uint32_t peers,
            std::uint32_t publishers, std::uint32_t subscribers, std::uint32_t audio_peers,
            std::uint32_t video_peers, std::uint32_t conferences, std::string_view server_version,
            std::string_view system);
    // The public form: what anybody may know.
    Command(std::string_view company, std::string_view server_id, std::string_view address,
            std::string_view admin_email, std::string_view server_version, std::string_view system);

    // The record is only ever written: always false.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::string company;
    std::string server_id;
    std::string installation_id;
    std::string address;
    std::string admin_email;
    std::uint8_t enabled_crypt = 255;  // 255: not set
    std::uint16_t command_port = 0;
    std::uint16_t first_av_port = 0;
    std::uint16_t translators_count = 0;
    std::int64_t active_webrtc_peers = -1;  // -1: not set
    std::int64_t active_webrtc_publishers = -1;
    std::int64_t active_webrtc_subscribers = -1;
    std::int64_t active_webrtc_audio_peers = -1;
    std::int64_t active_webrtc_video_peers = -1;
    std::int64_t active_webrtc_conferences = -1;
    std::string server_version;
    std::string system;
};
}  // namespace SERVER_INFO

// Request bodies. Parse reads the members of a flat JSON object (absent ones keep their value,
// unknown ones are ignored); it returns false (logged) for text that is not JSON, true for any
// JSON document, and lets the JSON library's type error through for a member of another type.
// Serialize writes every member in order, flags as 0 or 1.

namespace REGISTER_USER {
class Command {
public:
    Command() = default;
    Command(std::string_view name, std::string_view login, std::string_view password, std::string_view captcha);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::string name;
    std::string login;
    std::string password;
    std::string captcha;
};
}  // namespace REGISTER_USER

namespace CREATE_GROUP {
class Command {
public:
    Command() = default;
    Command(std::int64_t parent_id, std::string_view name, std::string_view tag, std::string_view password,
            bool limited, std::string_view guid, std::int64_t owner_id);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::int64_t parent_id = 0;
    std::string name;
    std::string tag;
    std::string password;
    bool limited = false;
    std::string guid;
    std::int64_t owner_id = 0;
};
}  // namespace CREATE_GROUP

namespace EDIT_GROUP {
class Command {
public:
    Command() = default;
    Command(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
            std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::int64_t id = -1;
    std::int64_t parent_id = -1;
    std::string name;
    std::string tag;
    std::string password;
    bool limited = false;
    std::string guid;
    std::int64_t owner_id = 0;
};
}  // namespace EDIT_GROUP

namespace DELETE_GROUP {
class Command {
public:
    Command() = default;
    explicit Command(std::int64_t id);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::int64_t id = -1;
};
}  // namespace DELETE_GROUP

namespace CREATE_USER {
class Command {
public:
    Command() = default;
    Command(std::int64_t group_id, std::string_view name, std::string_view login, std::string_view password,
            std::uint32_t number, std::uint64_t time_limit, bool allow_create_conference, bool use_only_tcp,
            bool use_consolidator, std::string_view guid);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::int64_t group_id = 0;
    std::string name;
    std::string login;
    std::string password;
    std::uint32_t number = 0;
    std::uint64_t time_limit = 0;
    bool allow_create_conference = false;
    bool use_only_tcp = false;
    bool use_consolidator = false;
    std::string guid;
};
}  // namespace CREATE_USER

namespace EDIT_USER {
class Command {
public:
    Command() = default;
    Command(std::int64_t id, std::string_view name, std::string_view login, std::string_view password,
            std::uint32_t number, const std::vector<Proto::Group>& groups, std::uint64_t time_limit,
            bool allow_create_conference, bool use_only_tcp, bool use_consolidator, std::string_view guid);
    // "groups": the elements of an array, the member values of an object, nothing for null, any
    // other value as one element; each must be an object, read as a group and appended.
    bool Parse(std::string_view text);
    // "groups" only when the list is not empty.
    std::string Serialize() const;

    std::int64_t id = -1;
    std::string name;
    std::string login;
    std::string password;
    std::uint32_t number = 0xFFFFFFFFu;  // not given
    std::vector<Proto::Group> groups;
    std::uint64_t time_limit = 0;
    bool allow_create_conference = false;
    bool use_only_tcp = false;
    bool use_consolidator = false;
    std::string guid;
};
}  // namespace EDIT_USER

namespace REDIRECT_USER {
class Command {
public:
    Command() = default;
    Command(std::string_view login, std::string_view url);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::string login;
    std::string url;
};
}  // namespace REDIRECT_USER

namespace DELETE_USER {
class Command {
public:
    Command() = default;
    explicit Command(std::string_view login);
    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::string login;
};
}  // namespace DELETE_USER

}  // namespace API
