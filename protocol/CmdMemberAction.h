#pragma once
// "member_action": a conference member asks the server to act on other members or on the
// conference, and the server tells members what was done to them or what they must do.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Proto {

// A participant's reaction, carried in the "grants" of action 15: 0 none, 1 to 5.
enum class MemberReactionStatus : std::int32_t { None = 0 };

// Bits of a member's rights word within one conference.
namespace ConferenceRights {
inline constexpr std::uint32_t presenter = 0x400;
inline constexpr std::uint32_t speaker = 0x800;
inline constexpr std::uint32_t moderator = 0x1000;
inline constexpr std::uint32_t readonly = 0x4000;
inline constexpr std::uint32_t deaf = 0x8000;
inline constexpr std::uint32_t deny_microphone = 0x10000;
inline constexpr std::uint32_t deny_camera = 0x20000;
inline constexpr std::uint32_t raised_hand = 0x40000;      // runtime
inline constexpr std::uint32_t first_reaction = 0x80000;   // runtime: reaction n sets bit n + 18
inline constexpr std::uint32_t music_mode = 0x1000000;     // runtime
// The state the server keeps while a member is connected: never taken from a request.
inline constexpr std::uint32_t runtime_mask = 0x1FC0000;
}  // namespace ConferenceRights

}  // namespace Proto

namespace Proto::MEMBER_ACTION {

inline constexpr std::string_view NAME = "member_action";

// Wire numbers; every value without a name is relayed to the targets unchanged.
enum class Action : std::int32_t {
    None = 0,
    TurnOffCamera = 1,
    TurnOffMicrophone = 2,
    TurnOffDemonstration = 3,
    MoveToTop = 5,
    Remove = 9,
    SetGrants = 10,
    SetLayout = 11,
    CallManagers = 12,
    LowerHands = 14,
    SetReaction = 15,
    SetMusicMode = 16,
    SetTimeLimit = 17,
    SetMicrophoneGain = 18
};

// 0 in requests and notifications, 2 in the server's refusal; clients may set 3, 4 and 5.
enum class Result : std::int32_t { None = 0, Refused = 2 };

// The rights word that a "set rights" request leaves a member with: the requested bits without
// the runtime ones, which stay as the member had them.
inline constexpr std::uint32_t ApplyRequestedGrants(std::uint32_t current, std::uint32_t requested)
{
    return (requested & ~ConferenceRights::runtime_mask) | (current & ConferenceRights::runtime_mask);
}

class Command {
public:
    Command() = default;
    Command(const std::vector<std::int64_t>& id, Action action, std::uint32_t grants)
        : id(id), action(action), grants(grants)
    {
    }
    // A notification: no targets, grants 0 (set it afterwards where the action carries a value).
    Command(Action action, Result result, std::int64_t actor_id, std::string_view actor_name)
        : action(action), result(result), actor_id(actor_id), actor_name(actor_name)
    {
    }
    // The refusal.
    explicit Command(Result result) : result(result) {}
    Command(std::int64_t one_id, Result result) : id{one_id}, result(result) {}

    // "id" is required; each element is read as an unsigned 32-bit number and widened, so -1
    // reads as 4294967295. Only a malformed text is caught.
    bool Parse(std::string_view text);
    // "id" always (possibly []), every other key only when not 0 or empty.
    std::string Serialize() const;

    std::vector<std::int64_t> id;  // the targets (requests only)
    Action action = Action::None;
    Result result = Result::None;
    std::int64_t actor_id = 0;     // -1 when the server or an administrator acted
    std::string actor_name;
    std::uint32_t grants = 0;      // the action's value: rights, layout, reaction, mode, time, gain
};

}  // namespace Proto::MEMBER_ACTION
