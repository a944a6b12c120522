#pragma once
// Member actions: moderation by a conference's leaders, a participant's own state, and messages
// participants pass to one another. A table from action to one short handler; any other action is
// passed on to its targets.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "seam/IProcessor.h"
#include "state/Client.h"

namespace Processor {

class HubContext;
class MediaAnnouncements;
class MemberStates;
class ConferenceJoin;
class ConferenceMembership;

class MemberActions {
public:
    using Session = IProcessor::Session;

    // A removal passes through the join's leave; who leads is asked of `membership` at each request.
    MemberActions(HubContext& ctx, MediaAnnouncements& media, MemberStates& members, ConferenceJoin& join,
                  ConferenceMembership& membership);

    void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd);

private:
    struct MemberActionCall;
    using MemberActionHandler = void (MemberActions::*)(MemberActionCall&);
    static const std::unordered_map<std::int32_t, MemberActionHandler>& MemberActionHandlers();
    // The targets' command sessions in the action's conference now, those in their grace too.
    std::vector<SessionPtr> TargetSessionsInConference(const MemberActionCall& call) const;
    void PassOnMemberAction(MemberActionCall& call);
    void MoveMemberToTop(MemberActionCall& call);
    void SetMemberGrants(MemberActionCall& call);
    // Turns off what a target may no longer send and reconnects the microphones it hears.
    void ApplyMemberGrants(const MemberActionCall& call, const SessionPtr& target, std::uint32_t grants);
    void SetConferenceLayout(MemberActionCall& call);
    void CallLeaders(MemberActionCall& call);
    void LowerHands(MemberActionCall& call);
    void SetReaction(MemberActionCall& call);
    void SetMusicMode(MemberActionCall& call);
    void SetRuntimeTimeLimit(MemberActionCall& call);
    void SetMicrophoneGain(MemberActionCall& call);

    HubContext& ctx_;
    MediaAnnouncements& media_;
    MemberStates& members_;
    ConferenceJoin& join_;
    ConferenceMembership& membership_;
};

}  // namespace Processor
