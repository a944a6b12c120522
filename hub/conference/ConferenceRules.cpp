/*
 * Decides conference questions from flag words, grants words and counts alone. The functions keep
 * no state and read no store, so a caller must gather current values first and act on the answer
 * itself. Participant flags (F) and conference grants (G) are separate bit sets in the same
 * integer type, so swapped arguments would compile unnoticed.
 */
#include "hub/conference/ConferenceRules.h"

#include "state/ConferenceContainer.h"

namespace Processor::ConferenceRules {

namespace F = ParticipantFlags;
namespace G = ConferenceGrants;

Devices AllowedAtEntry(std::uint32_t flags, std::uint32_t cg, Devices wanted)
{
    // read_only blocks all three devices. A speaker passes the no-speak bits and his personal deny
    // bits, but not deny_turn_camera or deny_turn_microphone: with speaker set, grants 0x4 still
    // allow the camera, while 0x100 refuses it.
    const bool read_only = (flags & F::read_only) != 0;
    const bool speaker = (flags & F::speaker) != 0;
    Devices d;
    d.camera = wanted.camera && !read_only && !(cg & G::deny_turn_camera) &&
               (speaker || (!(cg & G::disable_camera_if_no_speak) && !(flags & F::deny_camera)));
    d.microphone = wanted.microphone && !read_only && !(cg & G::deny_turn_microphone) &&
                   (speaker || (!(cg & G::disable_microphone_if_no_speak) && !(flags & F::deny_microphone)));
    // Demonstration follows the camera's no-speak bit only; deny_turn_camera and deny_camera do
    // not affect it.
    d.demonstration = wanted.demonstration && !read_only && (!(cg & G::disable_camera_if_no_speak) || speaker);
    return d;
}

bool IsDeviceRefused(Proto::DeviceType type, std::uint32_t flags, std::uint32_t cg)
{
    // Wider than the speaker test in AllowedAtEntry: presenter, speaker or moderator passes every
    // refusal below except read_only.
    const bool privileged = (flags & (F::presenter | F::speaker | F::moderator)) != 0;
    switch (type) {
    case Proto::DeviceType::Microphone:
        return (flags & F::read_only) ||
               (!privileged && ((flags & F::deny_microphone) || (cg & G::deny_turn_microphone) ||
                                (cg & G::disable_microphone_if_no_speak)));
    case Proto::DeviceType::Camera:
        return (flags & F::read_only) ||
               (!privileged &&
                ((flags & F::deny_camera) || (cg & G::deny_turn_camera) || (cg & G::disable_camera_if_no_speak)));
    default:
        return false;
    }
}

std::uint32_t EntryFlags(std::uint32_t rights, bool founder, bool symmetric, std::uint32_t account_grants)
{
    constexpr std::uint32_t kConsolidatorGrant = 0x20;
    constexpr std::uint32_t kConsolidatorFlag = 0x80000000u;
    std::uint32_t flags = founder ? rights | ParticipantFlags::presenter : rights;
    if (founder || symmetric)
        flags |= ParticipantFlags::speaker;
    // The top bit is cleared before it is decided anew, so one arriving in rights does not survive
    // by itself: rights 0x80000001 become 0x1 without the account grant and stay 0x80000001 with
    // it.
    return (flags & ~kConsolidatorFlag) | ((account_grants & kConsolidatorGrant) ? kConsolidatorFlag : 0u);
}

bool IsLeader(std::int64_t client_id, std::int64_t founder_id, std::uint32_t flags)
{
    return client_id == founder_id || (flags & (F::presenter | F::moderator)) != 0;
}

bool MayTakeFloor(std::uint32_t flags, std::uint32_t cg)
{
    return !(cg & G::deny_turn_speak) || (flags & (F::presenter | F::moderator)) != 0;
}

LeaveOutcome DecideLeave(bool leaver_is_manager, bool leader_left, bool moderator_left, bool temp,
                         std::size_t remaining)
{
    LeaveOutcome out;
    out.retained_by_moderator = leaver_is_manager && !leader_left && moderator_left;
    // A temporary conference without a moderator ends once fewer than two remain, even if the one
    // left is its leader; a remaining moderator prevents both kinds of shutdown.
    out.shutdown = (leaver_is_manager && !leader_left && !moderator_left) || (temp && !moderator_left && remaining < 2);
    return out;
}

bool ActionNeedsLeader(std::int32_t action)
{
    switch (action) {
    case 6:
    case 7:
    case MemberActions::call_leaders:
    case MemberActions::reaction:
    case MemberActions::music_mode:
        return false;
    // Unlisted and unknown action numbers need a leader, so a new action stays restricted until it
    // is added above.
    default:
        return true;
    }
}

bool IsRelayedResult(std::int32_t result)
{
    return result >= 3 && result <= 5;
}

bool MayJoinByTag(std::uint32_t conference_grants, bool limited_user, bool sees_founder)
{
    if ((conference_grants & G::deny_self_connect_members) != 0)
        return false;
    return !limited_user || sees_founder;
}

std::uint64_t CallTimeLimit(std::uint64_t a, std::uint64_t b)
{
    // Zero means no limit, so a plain minimum would be wrong: 0 and 60 give 60, while 30 and 60
    // give 30.
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

bool IsNumeric(std::string_view text)
{
    // A sign or a space makes the text non-numeric. Length is not checked, so a later conversion
    // can still overflow.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace Processor::ConferenceRules
