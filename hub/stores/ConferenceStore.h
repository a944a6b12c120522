#pragma once
// The rows of stored conferences in main.db that the conference runtime reads and writes: the
// memberships (conference_clients), the invitation opt-outs (conference_invite_opt_outs), the
// runtime time limits (conference_runtime_limits) and the schedule rows it reads
// (conference_scheduler). Every write runs in one Stores::Write.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/ConferenceSchedule.h"
#include "hub/stores/Write.h"

namespace db {
class connection;
}

namespace Processor {

class ConferenceStore {
public:
    explicit ConferenceStore(const std::string& main_db_path);
    ~ConferenceStore();
    ConferenceStore(const ConferenceStore&) = delete;
    ConferenceStore& operator=(const ConferenceStore&) = delete;

    // The stored conference's id; 0 when there is none.
    std::int64_t IdByTag(std::string_view tag);
    // The member's stored grants in the conference; 0 when not a member.
    std::uint32_t MemberGrants(std::int64_t conference_id, std::int64_t client_id);
    // The grants of the client's membership row: found, none (no row) or failed.
    Stores::Lookup FindMemberGrants(std::int64_t conference_id, std::int64_t client_id, std::uint32_t& grants);
    // The member's stored order in the conference; 0 when not a member.
    std::uint32_t MemberOrder(std::int64_t conference_id, std::int64_t client_id);
    // The member's order, or the user's own order when the membership gives none.
    std::uint32_t MemberOrderOrUserOrder(std::int64_t conference_id, std::int64_t client_id);

    // Makes the client a member with `grants`, placed after the last member, unless it is one
    // already (checked and added in one write, so two invitations at once add one row). The new
    // member's order goes to `order`; `added` tells whether a row was added. False with `error`.
    bool AddInvitedMember(std::int64_t conference_id, std::int64_t client_id, std::uint32_t grants,
                          std::int64_t& order, bool& added, Stores::WriteError& error);
    // Whether the client asked to get no more invitations to the conference.
    bool HasOptedOut(std::int64_t conference_id, std::int64_t client_id);
    // Records (or renews, at `now`) the client's opt-out. False with `error`.
    bool OptOut(std::int64_t conference_id, std::int64_t client_id, std::int64_t now, Stores::WriteError& error);

    // The stored runtime limit (started_at, ends_at); nullopt when there is none.
    std::optional<TimeWindow> RuntimeLimit(std::int64_t conference_id);
    // Deletes the conference's runtime limit.
    void DropRuntimeLimit(std::int64_t conference_id);
    // The conference's schedule rows by schedule_time.
    std::vector<ConferenceScheduleRow> ScheduleRows(std::int64_t conference_id);

    // Sets the grants of every listed member of the conference, all or none. False with `error`
    // naming the failed step.
    bool SetMemberGrants(std::int64_t conference_id, const std::vector<std::int64_t>& clients,
                         std::uint32_t grants, Stores::WriteError& error);

    // Stores the runtime time limit (started_at, ends_at), set by `actor` at `now`. False with
    // `error` naming the failed step.
    bool SetRuntimeLimit(std::int64_t conference_id, std::int64_t started_at, std::int64_t ends_at, std::int64_t actor,
                         std::int64_t now, Stores::WriteError& error);

    // --- What the work timer's invitations read ---

    struct ScheduledRow {
        std::int64_t conference_id = 0;
        ConferenceScheduleRow row;
    };
    std::vector<ScheduledRow> AllScheduleRows();
    struct StoredConference {
        std::int64_t id = 0;
        std::string tag;
        std::uint32_t grants = 0;
    };
    // Every conference row, deleted ones included.
    std::vector<StoredConference> AllConferences();
    // The tag of the live (not deleted) conference; empty when there is none.
    std::string LiveTag(std::int64_t conference_id);
    // The members who did not opt out of its invitations.
    std::vector<std::int64_t> MembersToInvite(std::int64_t conference_id);

private:
    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
