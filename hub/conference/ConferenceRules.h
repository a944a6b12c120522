#pragma once
// The decisions of the conference runtime that depend only on flag words and counts: which
// devices a participant may send, who leads a conference, when a leave ends it for everybody,
// who may ask for which member action, who may join a conference's members by its tag; and the
// draw of the hub's identifier counters, which the hub's context holds (hub/context/Ids.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/context/Ids.h"
#include "protocol/MediaTypes.h"

namespace Processor {

// Bits of a conference's own grants word.
namespace ConferenceGrants {
inline constexpr std::uint32_t deny_turn_speak = 0x1;
inline constexpr std::uint32_t disable_microphone_if_no_speak = 0x2;
inline constexpr std::uint32_t disable_camera_if_no_speak = 0x4;
inline constexpr std::uint32_t auto_connect = 0x10;
inline constexpr std::uint32_t deny_turn_microphone = 0x80;
inline constexpr std::uint32_t deny_turn_camera = 0x100;
inline constexpr std::uint32_t deny_self_connect_members = 0x400;
inline constexpr std::uint32_t deny_turn_music_mode = 0x2000;
}  // namespace ConferenceGrants

namespace ConferenceRules {

struct Devices {
    bool camera = false;
    bool microphone = false;
    bool demonstration = false;
};

// The devices a joiner enters with, from what it asked for, its flag word and the conference's
// grants.
Devices AllowedAtEntry(std::uint32_t flags, std::uint32_t conference_grants, Devices wanted);

// Whether the announcement of a capture device of this type is refused to a participant.
bool IsDeviceRefused(Proto::DeviceType type, std::uint32_t flags, std::uint32_t conference_grants);

// The flag word a participant holds in a conference: the rights he was given there (`rights`),
// presenter for its founder, speaker for its founder and for everybody in a symmetric conference,
// and the top bit for an account with the consolidator right (a client cannot ask for it).
std::uint32_t EntryFlags(std::uint32_t rights, bool founder, bool symmetric, std::uint32_t account_grants);

// Presenter or moderator, or the conference's founder.
bool IsLeader(std::int64_t client_id, std::int64_t founder_id, std::uint32_t flags);

// Whether a participant may make itself a speaker in a conference with these grants.
bool MayTakeFloor(std::uint32_t flags, std::uint32_t conference_grants);

// What a leave does to the conference.
struct LeaveOutcome {
    bool shutdown = false;  // every remaining participant is disconnected
    bool retained_by_moderator = false;  // a manager left, only a moderator keeps it going
};

// leaver_is_manager: the leaver was the founder, a presenter or a moderator. leader_left: a
// remaining participant is the founder or a presenter; moderator_left: one is a moderator.
LeaveOutcome DecideLeave(bool leaver_is_manager, bool leader_left, bool moderator_left, bool temp,
                         std::size_t remaining);

// Member actions.
namespace MemberActions {
inline constexpr std::int32_t turn_off_camera = 1;
inline constexpr std::int32_t turn_off_microphone = 2;
inline constexpr std::int32_t move_to_top = 5;
inline constexpr std::int32_t remove = 9;
inline constexpr std::int32_t set_grants = 10;
inline constexpr std::int32_t set_layout = 11;
inline constexpr std::int32_t call_leaders = 12;
inline constexpr std::int32_t lower_hands = 14;
inline constexpr std::int32_t reaction = 15;
inline constexpr std::int32_t music_mode = 16;
inline constexpr std::int32_t time_limit = 17;
inline constexpr std::int32_t microphone_gain = 18;
}  // namespace MemberActions

// Whether only a leader may ask for the action. Decided by the action alone: the result a client
// puts in its request changes nothing.
bool ActionNeedsLeader(std::int32_t action);
// Results 3 to 5 are clients' answers to one another: such a request is only passed on to its
// targets, whatever its action.
bool IsRelayedResult(std::int32_t result);

// The highest member-action grants a leader may set: the rights bits without the state bits.
inline constexpr std::uint32_t kMemberGrantsMask = 0xFE03FFFF;

// Microphone gain limits in percent, both inclusive.
inline constexpr std::uint32_t kMinGain = 25;
inline constexpr std::uint32_t kMaxGain = 200;
// How far ahead a runtime time limit may end.
inline constexpr std::int64_t kMaxTimeLimitAhead = 86400;

// Whether a user may make himself a member of a conference by its tag: never when the conference's
// grants deny self-joins; a limited user (one in no unrestricted group) only when he sees the
// conference's founder.
bool MayJoinByTag(std::uint32_t conference_grants, bool limited_user, bool sees_founder);

// The call's time limit: the smaller non-zero of the two users' limits, 0 when both are 0.
std::uint64_t CallTimeLimit(std::uint64_t a, std::uint64_t b);
// Only the digits 0 to 9; the empty text counts as numeric.
bool IsNumeric(std::string_view text);

// The identifier counters' draw: 1000 to 1999999999, then from 1000 again.
using Processor::DrawId;

}  // namespace ConferenceRules
}  // namespace Processor
