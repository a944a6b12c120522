// The conference administration, client conference updates and conference lists of the hub: one
// forward each to the conference areas.
#include "hub/Processor.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"

namespace Processor {

// Forwards conference edits to conference_admin_ and list requests to conference_lists_, so the
// rules for them live in those areas and not here. Return values and error texts pass back to the
// caller untouched. The one place that rearranges data is EditScheduleConf, which puts the week
// days in another order before forwarding.
std::int64_t Processor::SaveConference(std::int64_t id, std::string_view name, std::string_view tag,
                                       std::string_view descr, std::int64_t founder_id, int type, int grants,
                                       std::string_view avatar, std::string& error)
{
    return conference_admin_->SaveConference(id, name, tag, descr, founder_id, type, grants, avatar, error);
}

// Uses the same SaveConference as the plain save, with two more arguments. The schedule stays a
// pointer, so a null one is passed on as null, and schedule_failed is handed over by address so
// that the callee can report a schedule failure apart from the error text.
std::int64_t Processor::SaveConferenceWithSchedule(std::int64_t id, std::string_view name, std::string_view tag,
                                                   std::string_view descr, std::int64_t founder_id, int type,
                                                   int grants, std::string_view avatar,
                                                   const std::vector<ScheduleEntry>* schedule, std::string& error,
                                                   bool& schedule_failed)
{
    return conference_admin_->SaveConference(id, name, tag, descr, founder_id, type, grants, avatar, error, schedule,
                                             &schedule_failed);
}

bool Processor::DeleteConf(std::string_view id) { return conference_admin_->DeleteConf(id); }
void Processor::ShutdownConf(std::string_view id) { conference_admin_->ShutdownConf(id); }
// SendConnectToConference also calls this, after it has committed a new stored member.
void Processor::RefreshConferenceLists() { conference_lists_->RefreshConferenceLists(); }
void Processor::ConferencesList(Session session) { conference_lists_->ConferencesList(session); }

std::string Processor::EditConfMembers(std::string_view conference_id, std::string_view members,
                                       std::string_view action)
{
    return conference_admin_->EditConfMembers(conference_id, members, action);
}

bool Processor::SetConferenceMembers(std::int64_t conference_id, const std::vector<Proto::Member>& members)
{
    return conference_admin_->SetConferenceMembers(conference_id, members);
}

bool Processor::ReplaceConferenceSchedule(std::int64_t conference_id, const std::vector<ScheduleEntry>& rows)
{
    return conference_admin_->ReplaceSchedule(conference_id, rows);
}

std::string Processor::EditScheduleConf(std::string_view /*ignored*/, std::string_view conference_id,
                                        std::string_view schedule_id, std::string_view time, std::string_view monday,
                                        std::string_view tuesday, std::string_view wednesday,
                                        std::string_view thursday, std::string_view friday,
                                        std::string_view saturday, std::string_view sunday,
                                        std::string_view time_limit, std::string_view action)
{
    // The parameters run from Monday to Sunday, but the array starts with Sunday: index 0 is
    // Sunday, 1 is Monday and 6 is Saturday, the numbering tm_wday uses. All seven share one type,
    // so the compiler would not notice a swapped pair. The array lives only for this call and its
    // views point at the caller's text, so neither may be kept beyond it.
    const std::string_view week_days[7] = {sunday, monday, tuesday, wednesday, thursday, friday, saturday};
    return conference_admin_->EditScheduleConf(conference_id, schedule_id, time, week_days, time_limit, action);
}

void Processor::UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd)
{
    conference_admin_->UpdateConference(std::move(session), cmd);
}

bool Processor::CheckConferenceUpdateRights(std::int64_t user_id,
                                            const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const
{
    return conference_admin_->CheckConferenceUpdateRights(user_id, cmd);
}

}  // namespace Processor
