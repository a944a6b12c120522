// Saving, deleting and shutting down conferences.
#include "hub/conference/ConferenceAdmin.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <spdlog/spdlog.h>

#include "foundation/TextLimits.h"
#include "hub/context/HubContext.h"
#include "hub/context/Ids.h"
#include "hub/conference/AdminText.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceJoin.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/stores/ConferenceAdminStore.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConferenceList.h"

namespace Processor {

namespace {

// How long a shut-down waits, after the clients got their fresh lists, before it returns.
constexpr auto kShutdownPause = std::chrono::seconds(3);

// Every plus becomes a space, one meant literally included: "Sales+Team" is stored as "Sales
// Team". Save applies it to the name and description only; tag and avatar are kept as given.
std::string PlusAsSpace(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
}

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale, and the bytes of
// non-ASCII letters fail. "room-1.a" passes; "room_1" and "room 1" do not.
bool IsValidConferenceTag(std::string_view tag)
{
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
    });
}

ConferenceAdmin::ConferenceAdmin(HubContext& ctx, ConferenceJoin& join, ConferenceMembership& membership,
                                 MemberStates& members, ConferenceLists& lists, DirectoryHooks directory)
    : ctx_(ctx),
      join_(join),
      membership_(membership),
      members_(members),
      lists_(lists),
      directory_(std::move(directory))
{
}

// Creations made through here are not held to the founder's bound, as bound_founded keeps its
// default. The lists are refreshed after Save has returned and released save_mutex_, so other
// saves need not wait for it.
std::int64_t ConferenceAdmin::SaveConference(std::int64_t id, std::string_view name, std::string_view tag,
                                             std::string_view descr, std::int64_t founder_id, int type, int grants,
                                             std::string_view avatar, std::string& error,
                                             const std::vector<ScheduleEntry>* schedule, bool* schedule_failed)
{
    id = Save(id, name, tag, descr, founder_id, type, grants, avatar, error, schedule, schedule_failed);
    if (id > 0)
        lists_.RefreshConferenceLists();
    return id;
}

// Checks the input without a lock, then takes save_mutex_ for the tag, existence and bound checks,
// the database write and the registry change, in that order. Each refusal returns 0 with a text in
// `error`.
std::int64_t ConferenceAdmin::Save(std::int64_t id, std::string_view name, std::string_view tag,
                                   std::string_view descr, std::int64_t founder_id, int type, int grants,
                                   std::string_view avatar, std::string& error,
                                   const std::vector<ScheduleEntry>* schedule, bool* schedule_failed,
                                   Refusal* refusal, bool bound_founded)
{
    // The outputs are reset before the first check, so a caller that reuses its variables never
    // reads the outcome of an earlier save.
    error.clear();
    if (schedule_failed)
        *schedule_failed = false;
    Refusal refused = Refusal::none;
    // A caller that does not ask for the reason gets a local stand-by, so the assignments below
    // need no null check.
    if (!refusal)
        refusal = &refused;
    *refusal = Refusal::none;
    std::vector<ConferenceScheduleRow> schedule_rows;
    if (schedule) {
        schedule_rows.reserve(schedule->size());
        for (const ScheduleEntry& e : *schedule)
            schedule_rows.push_back({e.time, e.week_days, e.duration});
    }
    // A null pointer and an empty schedule differ: null hands the store no schedule at all, while
    // an empty one is still passed on as the schedule to write.
    const std::vector<ConferenceScheduleRow>* rows = schedule ? &schedule_rows : nullptr;
    // The step names are compared as text and must stay equal to those the store reports;
    // otherwise a schedule failure would look like a failure of the conference row.
    const auto failed = [&](const Stores::WriteError& failure) {
        if (schedule_failed)
            *schedule_failed = failure.step == "delete schedule" || failure.step == "insert schedule";
    };
    if (name.empty() || tag.empty() || founder_id == 0) {
        error = "Name, tag and founder are required";
        return 0;
    }
    if (!IsValidConferenceTag(tag)) {
        error = "Conference tag is invalid";
        return 0;
    }
    // The call returns the name of the field that is too long, or empty text when all fit.
    // Checking before PlusAsSpace is enough, because that replaces one character by another and
    // keeps the length.
    if (const std::string_view field = Common::TextLimits::ConferenceTooLong(name, tag, descr, avatar);
        !field.empty()) {
        error = "Conference " + std::string(field) + " is too long";
        return 0;
    }
    const ConferenceFields row{PlusAsSpace(name), std::string(tag), PlusAsSpace(descr), std::string(avatar),
                               founder_id, type, grants};
    {
        std::lock_guard lock(save_mutex_);
        const std::int64_t holder = ctx_.conferences.GetConferenceId(tag);
        // A new conference is refused when anyone holds the tag, a changed one only when another
        // does. Conference 7 may be saved again under its own tag, but not under a tag held by
        // conference 9.
        if (holder != -1 && (id == 0 || holder != id)) {
            error = "Conference tag already exists";
            *refusal = Refusal::tag_taken;
            return 0;
        }
        // A change names a stored conference: a temporary one has no row to change, an unknown id
        // none either.
        if (id != 0 && RefusedUnlessStored("SaveConference", id)) {
            error = "Conference not found";
            return 0;
        }
        const ConferenceAdminStore store(ctx_.db.main);
        bool over = false;
        // Counted under the same lock as the insert, so two simultaneous creations cannot both
        // pass on the last free place. `over` separates a reached bound from a count that failed;
        // only the first is reported as over_bound.
        if (id == 0 && bound_founded && !WithinFoundedBound(store, founder_id, error, over)) {
            if (over)
                *refusal = Refusal::over_bound;
            return 0;
        }
        Stores::WriteError failure;
        const auto conference_type = static_cast<Proto::ConferenceType>(type);
        if (id == 0) {
            id = store.Insert(row, static_cast<std::int64_t>(std::time(nullptr)),
                              {TemporaryConferenceIds::first, TemporaryConferenceIds::last}, failure, rows);
            if (id < 1) {
                failed(failure);
                ctx_.error_log->error("SaveConference :: {0} failed, conference not created (tag: {1}, error: {2})",
                                      failure.step, tag, failure.message);
                error = "Conference could not be stored";
                return 0;
            }
            // The registry follows only after the row is stored, so a failed write leaves it as it
            // was. It gets the texts from `row`, which keeps it equal to what was written.
            ctx_.conferences.AddConference(row.tag, id, row.name, row.descr, conference_type, founder_id,
                                           static_cast<std::uint32_t>(grants), false);
        } else {
            if (!store.Update(id, row, failure, rows)) {
                failed(failure);
                ctx_.error_log->error("SaveConference :: {0} failed, conference not changed (id: {1}, error: {2})",
                                      failure.step, id, failure.message);
                // The id passed the registry check above, yet the update may still find no row to
                // change; `unchanged` tells that case from a write error.
                error = failure.unchanged ? "Conference not found" : "Conference could not be stored";
                return 0;
            }
            ctx_.conferences.UpdateConference(id, row.tag, row.name, row.descr, conference_type, founder_id,
                                              static_cast<std::uint32_t>(grants), false);
        }
    }
    return id;
}

// With a bound of 5, a founder of 4 conferences may create another and a founder of 5 may not. The
// count comes from the database, not from the registry.
bool ConferenceAdmin::WithinFoundedBound(const ConferenceAdminStore& store, std::int64_t founder_id,
                                         std::string& error, bool& over) const
{
    const std::int64_t bound = ctx_.config.conference.max_per_user;
    const std::optional<std::int64_t> founded = store.CountFounded(founder_id);
    // An unknown count refuses the creation instead of letting it pass unbounded. `over` stays
    // untouched, so the caller does not take this for a reached bound.
    if (!founded) {
        ctx_.error_log->error("SaveConference :: founded conferences not counted, conference not created "
                              "(founder_id: {0})",
                              founder_id);
        error = "Conference could not be stored";
        return false;
    }
    if (*founded < bound)
        return true;
    ctx_.error_log->warn("SaveConference :: the founder has as many conferences as he may, conference not created "
                         "(founder_id: {0}, founded: {1}, limit: {2})",
                         founder_id, *founded, bound);
    error = "Too many conferences";
    over = true;
    return false;
}

// Changes the database first, then the live conference, then tells the clients. When the rows
// cannot be changed it returns before any participant is disturbed.
bool ConferenceAdmin::DeleteConf(std::string_view text)
{
    const std::int64_t id = AdminText::ReadId(text);
    if (RefusedUnlessStored("DeleteConf", id))
        return false;
    const ConferenceAdminStore store(ctx_.db.main);
    // Read before the rows are marked deleted; the live conference is looked up, emptied and
    // removed by this tag.
    const std::string tag = store.Tag(id);
    Stores::WriteError failure;
    if (!store.MarkDeleted(id, failure)) {
        ctx_.error_log->error("DeleteConf :: {0} failed, conference not deleted (id: {1}, error: {2})", failure.step,
                              id, failure.message);
        return false;
    }
    // A deleted conference's tag may name a newer conference by now: that one stays. Its
    // participants leave as at a shut-down: none of them goes on receiving the others.
    if (!tag.empty() && ctx_.conferences.GetConferenceId(tag) == id) {
        // Must come before DeleteConference, as the participants are found through the registry
        // under this tag.
        SendParticipantsOut(tag);
        ctx_.conferences.DeleteConference(tag);
    }
    // Sent to every command session, even when the registry entry was left alone because the tag
    // now belongs to another conference.
    const std::string notice =
        Proto::CONFERENCES_LIST::Command(std::vector<Proto::Conference>{Proto::Conference(id, true)}).Serialize();
    for (const auto& session : ctx_.clients.GetCommandSessions())
        session->write(std::string(notice));
    return true;
}

// True means refused, so callers return on true. The registry is asked rather than the database.
bool ConferenceAdmin::RefusedUnlessStored(std::string_view operation, std::int64_t conference_id) const
{
    // Tested first because a live temporary conference may have a tag as well and would otherwise
    // pass the check below as a stored one.
    if (ctx_.conferences.IsTemporaryConference(conference_id)) {
        ctx_.error_log->warn("{0} :: conference {1} is temporary and has no rows, nothing changed", operation,
                             conference_id);
        return true;
    }
    if (!ctx_.conferences.GetConferenceTag(conference_id).empty())
        return false;
    ctx_.error_log->warn("{0} :: no conference has the id {1}, nothing changed", operation, conference_id);
    return true;
}

// Works in two passes: each participant is notified and released through the join while still
// registered, then all are removed from the registry at once. The count is that of the second
// pass, so it may differ from the number notified if someone joins or leaves in between.
std::size_t ConferenceAdmin::SendParticipantsOut(std::string_view tag)
{
    if (tag.empty())
        return 0;
    const std::string notice = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
    for (const auto& participant : ctx_.conferences.GetClients(tag)) {
        // The notice precedes the release, and goes through WriteOrKeep rather than a plain write
        // so that a session in its grace gets it on its return.
        ctx_.WriteOrKeep(participant.session, notice);
        join_.ReleaseParticipant(participant.session);
    }
    return ctx_.conferences.DeleteClients(tag).size();
}

// Unlike DeleteConf it does not refuse temporary conferences, since no rows are changed. An id
// without a tag removes nobody, but the lists are still sent and the pause still taken.
void ConferenceAdmin::ShutdownConf(std::string_view text)
{
    const std::int64_t id = AdminText::ReadId(text);
    const std::string tag = ctx_.conferences.GetConferenceTag(id);
    const std::size_t removed = SendParticipantsOut(tag);
    ctx_.system_log->info("Processor::ShutdownConf :: Conference {0} shutdown, disconnected clients: {1:d}", tag,
                          removed);
    lists_.SendListsToAll();
    // This blocks the calling thread for the whole pause, so it should not be called with a lock
    // held that others need.
    std::this_thread::sleep_for(kShutdownPause);
}

}  // namespace Processor
