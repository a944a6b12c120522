#pragma once
// The keys of the notices a session keeps only the newest of while they wait to go out
// (IWSSession::write_latest): one space per kind, told apart by the top two bits.
#include <cstdint>

namespace Processor::NoticeKeys {

inline constexpr std::uint64_t kIdBits = (std::uint64_t{1} << 62) - 1;

// A user's presence (change_contact_state).
inline std::uint64_t Presence(std::int64_t user_id)
{
    return static_cast<std::uint64_t>(user_id) & kIdBits;
}

// The session's conference list (conferences_list with every conference).
inline constexpr std::uint64_t kConferenceList = std::uint64_t{1} << 62;

// A participant's state in the session's conference (change_member_state of one member).
inline std::uint64_t MemberState(std::int64_t user_id)
{
    return (std::uint64_t{2} << 62) | (static_cast<std::uint64_t>(user_id) & kIdBits);
}

}  // namespace Processor::NoticeKeys
