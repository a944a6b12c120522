#pragma once
// The keys of the notices a session keeps only the newest of while they wait to go out
// (IWSSession::write_latest): one space per kind, told apart by the top two bits; and how long
// the notices of a kind may wait (IWSSession::write_notice).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "seam/IWSSession.h"

namespace Processor::NoticeKeys {

inline constexpr std::uint64_t kIdBits = (std::uint64_t{1} << 62) - 1;

// A user's presence (change_contact_state).
inline std::uint64_t Presence(std::int64_t user_id)
{
    return static_cast<std::uint64_t>(user_id) & kIdBits;
}

// The session's conference list (conferences_list with every conference).
inline constexpr std::uint64_t kConferenceList = std::uint64_t{1} << 62;

// A session gets its list at most once per 250 ms, and at most 32 KiB of lists a second: the list
// of a conference of a thousand members (every one of them in it) comes every few seconds while
// they join, not with every join.
inline IWSSession::NoticeTiming ConferenceListTiming(std::size_t bytes)
{
    constexpr std::size_t kBytesPerSecond = 32 * 1024;
    const auto by_size = std::chrono::milliseconds(bytes * 1000 / kBytesPerSecond);
    return {std::max(std::chrono::milliseconds(250), by_size), std::chrono::milliseconds(0)};
}

// A participant's state in the session's conference (change_member_state of one member).
inline std::uint64_t MemberState(std::int64_t user_id)
{
    return (std::uint64_t{2} << 62) | (static_cast<std::uint64_t>(user_id) & kIdBits);
}

// While many join, a session's participant entries leave together, at most every 50 ms.
inline constexpr IWSSession::NoticeTiming kMemberStateTiming{std::chrono::milliseconds(0),
                                                             std::chrono::milliseconds(50)};

}  // namespace Processor::NoticeKeys
