#pragma once
// Conferences as administrators, the partner integration and founders change them: saving,
// deleting and shutting down a conference, its members and its schedule rows, and the clients'
// own conference updates. Rows are written through ConferenceAdminStore, the registry is kept in
// step, and every client concerned gets its fresh conference list.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "seam/IProcessor.h"
#include "state/Client.h"

namespace Proto {
class Conference;
class Group;
class Member;
}

namespace Processor {

class HubContext;
class ConferenceJoin;
class ConferenceMembership;
class MemberStates;
class ConferenceLists;
class ConferenceAdminStore;
struct MemberGrant;

// Whether every byte of the tag is a digit, an ASCII letter, "." or "-" (and there is one).
bool IsValidConferenceTag(std::string_view tag);

class ConferenceAdmin {
public:
    using Session = IProcessor::Session;

    // How a user sees another in the directory: whether he is a limited user, and whether the
    // other is among the people he sees.
    struct Sight {
        bool limited = false;
        bool sees = true;
    };
    struct DirectoryHooks {
        // The sight of a user in `groups` of the user `other`.
        std::function<Sight(const std::vector<Proto::Group>& groups, std::int64_t other)> sight;
    };

    // Members sent out of a conference leave it through the join; their state is announced by
    // `members`.
    ConferenceAdmin(HubContext& ctx, ConferenceJoin& join, ConferenceMembership& membership, MemberStates& members,
                    ConferenceLists& lists, DirectoryHooks directory);

    // Creates (id 0) or changes a conference; its id, or 0 with the reason in `error`. `schedule`,
    // when given, replaces the conference's schedule in the same write (`schedule_failed` tells
    // when that part failed it; nothing is stored then).
    std::int64_t SaveConference(std::int64_t id, std::string_view name, std::string_view tag, std::string_view descr,
                                std::int64_t founder_id, int type, int grants, std::string_view avatar,
                                std::string& error, const std::vector<ScheduleEntry>* schedule = nullptr,
                                bool* schedule_failed = nullptr);
    // Marks the conference deleted with its memberships and schedule, and tells every client;
    // false when the rows could not be changed (nothing was) or the id is a temporary
    // conference's.
    bool DeleteConf(std::string_view id);
    // Disconnects every participant; the conference stays. Returns 3 seconds after the clients
    // got their fresh lists, so that a caller's next step finds them gone.
    void ShutdownConf(std::string_view id);

    // The operations below change a stored conference's rows, so an id that names no stored
    // conference (a temporary conference's, or none at all) is refused (nothing changed), except by
    // a kick, which only sends the member out of a temporary conference.
    // False when the stored list could not be replaced (nothing changed).
    bool SetConferenceMembers(std::int64_t conference_id, const std::vector<Proto::Member>& members);
    // The schedule rows replaced by `rows` in one write; false when nothing was changed.
    bool ReplaceSchedule(std::int64_t conference_id, const std::vector<ScheduleEntry>& rows);
    // "ok", or "err" for a swap that does not name two members or a refused id.
    std::string EditConfMembers(std::string_view conference_id, std::string_view client_id, std::string_view action);
    // "ok", or "err" for a refused id.
    std::string EditScheduleConf(std::string_view conference_id, std::string_view schedule_id, std::string_view time,
                                 const std::string_view (&week_days)[7], std::string_view time_limit,
                                 std::string_view action);

    // A session its client took over within its grace: it stays in its conference only as the
    // stored membership admits it now, with the rights stored now (a stored conference's),
    // whatever it missed meanwhile.
    // False when it was sent out of a conference that no longer admits it: it leaves as any
    // participant does, and its client is answered as a join of a non-member is (once caught up).
    bool ReadmitRestored(const Session& session, const Client& user);

    void UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd);
    // Whether the user may create, change or delete the conference of the request as its founder.
    bool CheckConferenceUpdateRights(std::int64_t user_id, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const;

private:
    // Why a save refused what it was asked.
    enum class Refusal {
        none,
        tag_taken,   // another conference holds the tag
        over_bound,  // the founder has as many conferences as he may
    };
    // SaveConference without the list refresh; `refusal` tells why it refused. With
    // `bound_founded` a creation is held to the founder's bound on the conferences he founded
    // ([Conference] MaxPerUser).
    std::int64_t Save(std::int64_t id, std::string_view name, std::string_view tag, std::string_view descr,
                      std::int64_t founder_id, int type, int grants, std::string_view avatar, std::string& error,
                      const std::vector<ScheduleEntry>* schedule = nullptr, bool* schedule_failed = nullptr,
                      Refusal* refusal = nullptr, bool bound_founded = false);
    // Whether the founder may found one more conference; the reason in `error` when not (`over`
    // set when he has as many as he may).
    bool WithinFoundedBound(const ConferenceAdminStore& store, std::int64_t founder_id, std::string& error,
                            bool& over) const;
    // The tail of a founder's create or change: avatar, schedule and members stored, the answer,
    // and the lists.
    void WriteConferenceDetails(const Session& session, std::int64_t id, Proto::Conference conference);
    void JoinByTag(const Session& session, std::int64_t user_id, const Proto::Conference& request);
    void Leave(const Session& session, std::int64_t user_id, std::int64_t conference_id);
    // The member's sessions that take part in the conference, those in their grace (stale, not yet
    // taken over) included.
    std::vector<Session> MemberSessionsIn(std::int64_t client_id, std::string_view tag) const;
    // The member's sessions that are in the conference (in their grace too) are sent out of it;
    // whether there was one.
    bool DisconnectMember(std::int64_t client_id, std::string_view tag);
    // Every participant (those in their grace too) is sent out of the conference, told so on its
    // return, its statistics closed and its media released. How many were removed.
    std::size_t SendParticipantsOut(std::string_view tag);
    // Every participant is told the member session's state in the conference; a read-only member
    // is asked to switch his devices off (a session in its grace on its return).
    void AnnounceMemberSessions(std::int64_t client_id, std::string_view tag);
    // The members of the conference that stand in its stored list (not those the registry holds
    // only while they take part), with their grants.
    std::vector<MemberGrant> ListedMembers(std::int64_t conference_id) const;
    // After the stored member list was replaced (`before`: ListedMembers until then): the live
    // participants follow it at once. A member taken off the list leaves the conference; a listed
    // member whose grants changed takes them on his live entries; the participants are told.
    void FollowStoredMembers(std::int64_t conference_id, const std::vector<MemberGrant>& before,
                             const std::vector<MemberGrant>& list);
    // Whether the id names no stored conference: a temporary one, which has no rows, or none that
    // is live. What changes a stored conference's rows logs the refusal and changes nothing.
    bool RefusedUnlessStored(std::string_view operation, std::int64_t conference_id) const;

    HubContext& ctx_;
    ConferenceJoin& join_;
    ConferenceMembership& membership_;
    MemberStates& members_;
    ConferenceLists& lists_;
    DirectoryHooks directory_;
    // Saves run one at a time: a tag checked free stays free until the save is in the registry.
    std::mutex save_mutex_;
};

}  // namespace Processor
