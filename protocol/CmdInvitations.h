#pragma once
// Ad-hoc conferences and invitations: create_temp_conference, send_connect_to_conference and
// schedule_connect.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::CREATE_TEMP_CONFERENCE {

inline constexpr std::string_view NAME = "create_temp_conference";

class Command {
public:
    Command() = default;
    explicit Command(std::string_view tag);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string tag;  // chosen by the requesting client
};

}  // namespace Proto::CREATE_TEMP_CONFERENCE

namespace Proto::SEND_CONNECT_TO_CONFERENCE {

inline constexpr std::string_view NAME = "send_connect_to_conference";

// connecter_connection_id addressing every command session of the invitee.
inline constexpr std::uint32_t ALL_SESSIONS = 4294967295u;

class Command {
public:
    Command() = default;
    Command(std::string_view tag, std::int64_t connecter_id, std::uint32_t connecter_connection_id,
            std::uint32_t flags);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string tag;
    std::int64_t connecter_id = 0;              // the invitee; -1 in the forwarded invitation
    std::uint32_t connecter_connection_id = 0;  // one session, or ALL_SESSIONS (-1 on input)
    std::uint32_t flags = 0;                    // passed from inviter to invitee unchanged
};

}  // namespace Proto::SEND_CONNECT_TO_CONFERENCE

namespace Proto::SCHEDULE_CONNECT {

inline constexpr std::string_view NAME = "schedule_connect";

class Command {
public:
    Command() = default;
    Command(std::string_view tag, std::string_view name, std::uint64_t time_limit);

    // "decline" must be a JSON boolean (a number raises).
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string tag;
    std::string name;
    std::uint64_t time_limit = 0;  // seconds left in the scheduled session; 0: none
    bool decline = false;          // client to server: stop inviting this user to this conference
};

}  // namespace Proto::SCHEDULE_CONNECT
