// Taking and giving up the floor, raised hands and requests to speak.
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/context/HubContext.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/Speakers.h"
#include "hub/conference/MemberNotices.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdSpeaking.h"

namespace Processor {

namespace F = ParticipantFlags;
namespace G = ConferenceGrants;

namespace {

// In a conference of this type TurnSpeaker only gives the floor and does not take it back, and
// WantSpeak reports nobody as speaking.
constexpr std::int32_t kSymmetricType = 1;
// In a conference of this type taking the floor does not connect the speaker's microphone to the
// others; its camera and screen are still connected.
constexpr std::int32_t kOpenAudioType = 3;

std::string SwitchOff(Proto::MEMBER_ACTION::Action action)
{
    return Proto::MEMBER_ACTION::Command(action, Proto::MEMBER_ACTION::Result::None, -1, "").Serialize();
}

}  // namespace

Speakers::Speakers(HubContext& ctx, MediaAnnouncements& media, MemberStates& members)
    : ctx_(ctx), media_(media), members_(members)
{
}

// Toggles the caller's floor, then brings the others' device connections and everyone's view of
// the member in line with the result. The room is copied before and after the change: the first
// copy gives the old state and the policy, the second what really came of it.
void Speakers::TurnSpeaker(Session session)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("TurnSpeaker");
    const ConferenceContainer::Room before = ctx_.conferences.GetSessionRoom(session);
    const std::string& tag = before.tag;
    if (tag.empty()) {
        ctx_.error_log->error("Processor::TurnSpeaker session not connected to conference");
        return;
    }
    const auto type = static_cast<std::int32_t>(before.conference.type);
    const std::uint32_t cg = before.conference.grants;
    // The flag word is the lower half of the values; the upper half, the order, is cut off by the
    // cast.
    const auto flags_before = static_cast<std::uint32_t>(before.MemberValues(session));
    const bool was = (flags_before & F::speaker) != 0;
    // A speaker asking again gives up the floor and anyone else asks for it; in a symmetric
    // conference the answer is always to have it.
    const bool want = type == kSymmetricType || !was;
    // Policy is asked only when the floor is newly taken, so giving it up cannot be denied. A
    // denial does not return: the member's unchanged state is still announced below.
    if (want && !was && !ConferenceRules::MayTakeFloor(flags_before, cg)) {
        ctx_.error_log->info("Processor::TurnSpeaker :: speaker change denied by conference policy (conference: {}, "
                         "client_id: {})",
                         tag, me.id);
    } else {
        ctx_.conferences.SetClientSpeaker(tag, session, want);
    }
    if (type == kSymmetricType && was)
        ctx_.system_log->warn("Ignored attempt to disable broadcasting in symmetric conference (conference: {}, client_id: {})",
                          tag, me.id);

    // Everything below reads one copy of the conference taken after the change.
    const auto wiring = ctx_.wiring.Hold(tag);
    // A fresh copy, since the one in `before` does not show the change. That older copy must still
    // stay alive, as `tag` refers into it.
    const ConferenceContainer::Room room = ctx_.conferences.GetSessionRoom(session);
    if (room.tag != tag)
        return;  // left meanwhile
    const ConferenceContainer::Client* self = room.Find(session);
    const std::uint64_t values = room.MemberValues(session);
    const auto flags = static_cast<std::uint32_t>(values);
    // Read from the room instead of taken from `want`, so a denied or otherwise ineffective change
    // counts as none.
    const bool now = self && (self->flags & F::speaker) != 0;
    if (was && !now && self) {
        // Losing the floor turns the camera off when the conference ties it to speaking, or when
        // the member could not have it on by its own flags or the conference's grants. A member
        // without a camera is sent nothing.
        if (((cg & G::disable_camera_if_no_speak) || (flags & (F::read_only | F::deny_camera)) ||
             (cg & G::deny_turn_camera)) &&
            self->has_camera)
            session->write(SwitchOff(Proto::MEMBER_ACTION::Action::TurnOffCamera));
        // The same test for the microphone, with its own grants and flag.
        if (((cg & G::disable_microphone_if_no_speak) || (flags & (F::read_only | F::deny_microphone)) ||
             (cg & G::deny_turn_microphone)) &&
            self->has_microphone)
            session->write(SwitchOff(Proto::MEMBER_ACTION::Action::TurnOffMicrophone));
    }

    const bool changed = was != now;
    // Made once outside the loop, so viewers who see the member alike share one text.
    MemberStateNotice entry(me, room, self, values, true);
    for (const auto& r : room.participants) {
        // Devices are rewired only when the floor really changed hands, and not towards the member
        // itself.
        if (changed && r.session != session) {
            // What this viewer may receive under the rules after the change; it decides both the
            // connecting and the withdrawing below.
            const bool camera = room.IsCameraVisible(session, r.session, true);
            const bool microphone = room.IsMicrophoneHear(session, r.session, true);
            const bool demonstration = room.IsDemonstrationVisible(session, r.session, true);
            for (const auto& [device_id, device] : me.devices) {
                const bool is_camera = device.type == Proto::DeviceType::Camera;
                const bool is_microphone = device.type == Proto::DeviceType::Microphone;
                const bool is_demonstration = device.type == Proto::DeviceType::Demonstration;
                // Taking the floor connects what the viewer may now receive. Giving it up
                // withdraws only what the viewer may no longer receive, so a microphone still
                // audible to it without the floor stays connected.
                if (now) {
                    if ((is_camera && camera) || (is_microphone && microphone && type != kOpenAudioType) ||
                        (is_demonstration && demonstration))
                        media_.ConnectDeviceTo(r.session, me, device_id, device);
                } else if ((is_camera && !camera) || (is_microphone && !microphone) ||
                           (is_demonstration && !demonstration)) {
                    media_.WithdrawDeviceFrom(r.session, me.id, static_cast<std::uint32_t>(device_id), device.type);
                }
            }
        }
        // Goes to every participant, the member included, even when the floor did not change.
        entry.WriteTo(r);
    }
}

// Serves two requests: with has_raised_hand set it stores the hand and announces it to the whole
// conference; without it, a request to speak goes to the leaders and nothing is stored.
void Speakers::WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("WantSpeak");
    const ConferenceContainer::Room room = ctx_.conferences.GetSessionRoom(session);
    const std::string& tag = room.tag;
    if (tag.empty())
        return;
    if (cmd.has_raised_hand) {
        // Stored before the announcement, because AnnounceMember takes its own new copy of the
        // room and would otherwise tell the old state.
        ctx_.conferences.SetClientRaisedHand(tag, session, cmd.raised_hand);
        members_.AnnounceMember(me, tag, true);
        ctx_.system_log->info("Conference raised hand changed (conference: {}, client_id: {}, raised: {})", tag, me.id,
                          cmd.raised_hand ? "Y" : "N");
        return;
    }
    const std::int64_t founder = room.conference.founder_id;
    // Tells the leaders whether the asker already has the floor. In a symmetric conference this is
    // false even with the speaker flag set.
    const bool is_speak = static_cast<std::int32_t>(room.conference.type) != kSymmetricType &&
                          (room.MemberValues(session) & F::speaker) != 0;
    const std::string request = Proto::WANT_SPEAK::Command(me.id, me.name, is_speak).Serialize();
    // Leaders are picked by the founder's id and each participant's flags; if none is in the room,
    // the request reaches nobody.
    for (const auto& r : room.participants)
        if (ConferenceRules::IsLeader(r.client_id, founder, r.flags))
            r.session->write(std::string(request));
}

}  // namespace Processor
