#pragma once
// The conference runtime: joining and leaving, member actions, calls, speakers, capture devices
// and their receivers, and invitations.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "seam/IProcessor.h"
#include "state/Client.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/routing/MediaLedger.h"
#include "hub/conference/PendingCalls.h"
#include "hub/conference/MediaAnnouncements.h"

namespace Integration {
class IntegrationManager;
}

namespace Processor {

class HubContext;
class TranslatorPool;
class PushNotificationSender;
class ConferenceStatistics;

class ConferenceRuntime {
public:
    using Session = IProcessor::Session;

    // The conference lists belong to the directory: a join, a leave or an invitation tells it that
    // they changed.
    struct DirectoryHooks {
        // Sends the session its conference list.
        std::function<void(const Session&)> send_conference_list;
        // Sends every live command session its conference list.
        std::function<void()> refresh_conference_lists;
    };

    ConferenceRuntime(HubContext& ctx, MediaLedger& ledger, PushNotificationSender& push, ConferenceStatistics& stats,
                      Integration::IntegrationManager& integration, DirectoryHooks directory);

    void ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd);
    void DisconnectFromConference(Session session);
    // Leaves the named conference (also the join's switch from another conference).
    void DisconnectFromConference(Session session, std::string_view tag);
    void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd);
    void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd);
    void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd);
    void TurnSpeaker(Session session);
    void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd);
    void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd);
    void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd);
    void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd);
    void DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd);
    void AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd);
    void DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd);
    void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd);
    void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd);
    void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd);
    void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd);
    void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd);

    // Closes the session's open call statistics row and attendance.
    void FinishCallStats(const Session& session);
    // Writes the withdrawal of a device to a participant, and remembers it with the participant's
    // record for its catch-ups: one whose connection is gone (its session stale), or that was
    // taken over and is not caught up yet, is told it by its catch-up.
    void WriteOrKeep(const Session& participant, std::uint32_t device_id, const std::string& text);
    // A session just taken over by its reconnecting client catches up. What was written just
    // before its old connection ended may never have arrived, and neither the server nor the
    // client can tell: so the withdrawals of the last grace period are written again (but for
    // devices it holds now), then what was kept for it, then every device of its
    // conference it may see is announced, under the receiver SSRC it holds when it has one (a
    // client takes an announcement of a receiver it holds as a repeat, and a withdrawal of a device
    // it does not hold as nothing), with a new one when it has none.
    void CatchUpRestored(const Session& session);
    // Sends the session its conference list (the directory builds it).
    void SendConferenceList(const Session& session);
    // What a participant sent out of its conference by the directory gives up: its call
    // statistics and its media on the translators (what it receives and what others receive of it).
    void ReleaseParticipant(const Session& session);
    // Every participant of the conference is told the member session's state there, as that
    // participant may see it. Nothing for a session that is not logged on.
    void AnnounceMemberState(const Session& member, std::string_view tag);
    // The session's own state record in the conference with these flags and order, seen by
    // itself without restriction; id -1 when the session is not logged on.
    Proto::Member OwnMemberState(const Session& session, std::string_view tag, std::uint32_t flags,
                                 std::uint32_t order) const;

    // The hub's identifier counters: 1000 to 1999999999, then from 1000 again.
    std::uint32_t GetSSRC();
    std::uint32_t GetFreeDeviceId();
    std::uint32_t GetFreeConferenceId();
    // The address clients send media to.
    std::string GetServerAddress() const;
    bool CheckConnectToConferenceAllowed(std::int64_t client_id, std::string_view tag) const;
    std::uint32_t GetUsersConferenceGrants(std::int64_t client_id, std::int64_t conference_id) const;
    std::uint32_t GetUsersConferenceGrants(std::int64_t client_id, std::string_view tag) const;
    std::uint32_t GetUsersConferenceOrder(std::int64_t client_id, std::int64_t conference_id) const;
    std::uint32_t GetUsersConferenceOrder(std::int64_t client_id, std::string_view tag) const;

private:
    void Unauthorized(const char* operation) const;
    TranslatorPool& Pool();
    // One participant's entry as the viewer sees it; values holds the order in its upper and the
    // flag word in its lower 32 bits.
    Proto::Member MemberEntry(const Client& author, std::string_view tag, const Session& viewer,
                              std::uint64_t values, bool restrict) const;
    // Writes the author's entry, as each participant sees it, to every participant: from one copy
    // of the conference, as the author's member state notice (MemberNotices.h).
    void AnnounceMember(const Client& author, std::string_view tag, bool restrict);
    // How the devices are announced to a viewer (MediaAnnouncements.h).
    using ReceiverClaim = MediaAnnouncements::ReceiverClaim;
    void RefreshConferenceListsOfAll();
    MediaLedger::Owner OwnerOf(const Session& session) const;

    // The steps of ConnectToConference (Join.cpp). Each step that refuses answers the session and
    // returns false.
    struct JoinPlan;
    bool AdmitToConference(const Session& session, const Client& me,
                           const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd, JoinPlan& plan);
    // The stored conference's time window; an expired one is cleared when a leader enters.
    bool ResolveJoinWindow(const Session& session, const Client& me, std::uint32_t grants, JoinPlan& plan);
    void LeaveOtherConferences(const Session& session, std::int64_t client_id, const std::string& tag);
    bool EnterConference(const Session& session, const Client& me, JoinPlan& plan);
    // The participants and the conference to the joiner, the joiner to the participants, and
    // their devices to the joiner. The ids of the clients present.
    std::unordered_set<std::int64_t> IntroduceJoiner(const Session& session, const Client& me, const JoinPlan& plan);
    void InviteAbsentMembers(const JoinPlan& plan, const std::unordered_set<std::int64_t>& present);
    // The join's attendance and call statistics rows: written once the others were told, so that
    // their durable writes keep no other join of the conference waiting. A session that left
    // meanwhile has them closed again.
    void RecordEntry(const Session& session, std::int64_t client_id, const JoinPlan& plan);

    // Member actions: one short handler per action (MemberActions.cpp).
    struct MemberActionCall;
    using MemberActionHandler = void (ConferenceRuntime::*)(MemberActionCall&);
    static const std::unordered_map<std::int32_t, MemberActionHandler>& MemberActionHandlers();
    // The targets' command sessions in the action's conference now.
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
    MediaLedger& media_ledger_;
    MediaAnnouncements media_;
    PushNotificationSender& push_;
    ConferenceStatistics& stats_;
    Integration::IntegrationManager& integration_;
    DirectoryHooks directory_;
    PendingCalls pending_calls_;
    std::atomic<std::uint32_t> issued_since_prune_{0};
};

}  // namespace Processor
