#pragma once
// Joining and leaving conferences: a join is a few named steps over one plan (admit, leave the
// other conference, enter, introduce, invite, count); a leave tells the others, withdraws the
// leaver's devices and may shut the conference down.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "seam/IProcessor.h"
#include "state/Client.h"

namespace Integration {
class IntegrationManager;
}

namespace Processor {

class HubContext;
class MediaAnnouncements;
class AttendanceRecords;
class ConferenceMembership;
class ConferenceLists;

class ConferenceJoin {
public:
    using Session = IProcessor::Session;

    ConferenceJoin(HubContext& ctx, MediaAnnouncements& media, AttendanceRecords& attendance,
                   ConferenceMembership& membership, ConferenceLists& lists, Integration::IntegrationManager& integration);

    void ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd);
    void DisconnectFromConference(Session session);
    // Leaves the named conference (also the join's switch from another conference).
    void DisconnectFromConference(Session session, std::string_view tag);
    // What a participant sent out of its conference by the directory gives up: its call
    // statistics and its media on the translators (what it receives and what others receive of it).
    void ReleaseParticipant(const Session& session);

private:
    // The steps of ConnectToConference. Each step that refuses answers the session and returns
    // false.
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

    HubContext& ctx_;
    MediaAnnouncements& media_;
    AttendanceRecords& attendance_;
    ConferenceMembership& membership_;
    ConferenceLists& lists_;
    Integration::IntegrationManager& integration_;
};

}  // namespace Processor
