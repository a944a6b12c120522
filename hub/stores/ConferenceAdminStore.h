#pragma once
// The stored conferences as administrators and founders change them: the conference rows, their
// memberships (conference_clients) and their schedule rows (conference_scheduler). Every write
// runs in one Stores::Write: nothing is half-written, and a failure names its step. A write under
// an existing conference's id fails ("find conference", or its change of the conference row) when
// no live conference has the id, so nothing is written under an id that names none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/ConferenceSchedule.h"
#include "hub/stores/Write.h"

namespace Processor {

// What a save writes of a conference row.
struct ConferenceFields {
    std::string name, tag, descr, avatar;
    std::int64_t founder_id = 0;
    std::int32_t type = 0;
    std::int32_t grants = 0;
};

// One member of a conference as it is stored: its place in the list is its rank.
struct MemberGrant {
    std::int64_t client_id = 0;
    std::uint32_t grants = 0;
};

class ConferenceAdminStore {
public:
    explicit ConferenceAdminStore(std::string main_db_path) : path_(std::move(main_db_path)) {}

    // Ids from `first` to `last` that the table never hands out (another kind of conference owns
    // them).
    struct ReservedIds {
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    // The new conference's id (the table's next one past `reserved`, never 0); 0 with `error` when
    // nothing was stored. Rows left under the id (memberships, opt-outs, runtime limits, schedule)
    // are removed in the same write; `schedule`, when given, becomes its schedule.
    std::int64_t Insert(const ConferenceFields& row, std::int64_t now, ReservedIds reserved, Stores::WriteError& error,
                        const std::vector<ConferenceScheduleRow>* schedule = nullptr) const;
    // Changes the row of the live conference `id` (fails, `error.unchanged`, when there is none)
    // and, when `schedule` is given, replaces its schedule in the same write.
    bool Update(std::int64_t id, const ConferenceFields& row, Stores::WriteError& error,
                const std::vector<ConferenceScheduleRow>* schedule = nullptr) const;
    // The live (not deleted) conference row.
    std::optional<ConferenceFields> Load(std::int64_t id) const;
    // The tag of the conference row, deleted or not; empty when there is none.
    std::string Tag(std::int64_t id) const;
    // The founder of the newest conference row with the tag, deleted or not: found, none or failed.
    Stores::Lookup NewestFounder(std::string_view tag, std::int64_t& founder_id) const;
    // How many live (not deleted) conferences the user founded; none when they could not be counted.
    std::optional<std::int64_t> CountFounded(std::int64_t founder_id) const;
    // Marks the live conference deleted (fails when there is none) and drops its memberships,
    // invitation opt-outs, runtime limits and schedule rows.
    bool MarkDeleted(std::int64_t id, Stores::WriteError& error) const;

    // --- Members ---

    // Replaces the member list: ranks 0, 1, 2 ... in list order.
    bool ReplaceMembers(std::int64_t conference_id, const std::vector<MemberGrant>& members,
                        Stores::WriteError& error) const;
    // Appends a member without grants, ranked after the last one (1 for an empty list).
    bool AppendMember(std::int64_t conference_id, std::int64_t client_id, Stores::WriteError& error) const;
    // The two members exchange their ranks (fails when one of them is not a member).
    bool SwapRanks(std::int64_t conference_id, std::int64_t first, std::int64_t second,
                   Stores::WriteError& error) const;
    // Flips `bit` in the member's grants; the new grants, none when nothing was stored (also when
    // the user is not a member).
    std::optional<std::uint32_t> FlipMemberBit(std::int64_t conference_id, std::int64_t client_id, std::uint32_t bit,
                                               Stores::WriteError& error) const;
    // Fails when the user is not a member.
    bool DeleteMember(std::int64_t conference_id, std::int64_t client_id, Stores::WriteError& error) const;

    // --- Schedule ---

    bool AddSchedule(std::int64_t conference_id, const ConferenceScheduleRow& row, Stores::WriteError& error) const;
    // Fails when the conference has no such schedule row.
    bool DeleteSchedule(std::int64_t conference_id, std::int64_t schedule_id, Stores::WriteError& error) const;
    // The conference's schedule becomes exactly `rows`, in their order (none: no schedule).
    bool ReplaceSchedule(std::int64_t conference_id, const std::vector<ConferenceScheduleRow>& rows,
                         Stores::WriteError& error) const;

    // A founder's save of a conference's details, all in one write: the avatar, the schedule
    // (the old rows removed; none added when absent) and the member list in its order (the old
    // list removed first).
    struct Details {
        std::string_view avatar;
        std::optional<ConferenceScheduleRow> schedule;
        std::vector<MemberGrant> members;
    };
    bool WriteDetails(std::int64_t conference_id, const Details& details, Stores::WriteError& error) const;

private:
    std::string path_;
};

}  // namespace Processor
