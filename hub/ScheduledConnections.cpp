/*
 * Invites conference members when a schedule is due or when a presenter is connected to an
 * auto-connect conference. Both checks collect the due conference ids from the database and pass
 * them to ConnectSchedule, which writes an invitation to members with command sessions and queues
 * a push for the others. The map last_schedule_pushes_ lives across calls and spaces out the
 * pushes per conference and client. Nothing here locks that map.
 */
#include "hub/ScheduledConnections.h"

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/state/ClientContainer.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/ConferenceRules.h"
#include "hub/ConferenceWindows.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdInvitations.h"

namespace Processor {

namespace {

// Seconds, one day. It must not be shorter than the longest throttle, or a push record would be
// dropped while it still has to hold back a repeat.
constexpr std::int64_t kForgetPushesAfter = 86400;

// The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
std::string PushKey(std::int64_t conference_id, std::int64_t client_id)
{
    return std::to_string(conference_id) + ":" + std::to_string(client_id);
}

}  // namespace

// push may be null, which turns pushes off, and an empty now falls back to the system clock.
// main_db_path is called anew in each check, so a changed path is picked up.
ScheduledConnections::ScheduledConnections(ClientContainer& clients, ConferenceContainer& conferences,
                                           std::function<std::string()> main_db_path, PushNotificationSender* push,
                                           WallClock now)
    : clients_(clients),
      conferences_(conferences),
      main_db_path_(std::move(main_db_path)),
      push_(push),
      now_(std::move(now))
{
}

std::int64_t ScheduledConnections::Now() const
{
    return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr));
}

// Schedules are judged against both the epoch time and its local calendar form, taken from one
// reading of the clock so that they agree.
void ScheduledConnections::CheckTimeSchedules()
{
    const std::int64_t now = Now();
    const std::time_t now_t = static_cast<std::time_t>(now);
    std::tm local_now{};
    localtime_r(&now_t, &local_now);

    db::connection con(db::dbms::sqlite, main_db_path_());
    // Filled first and used after the query's scope ends, so the select is finished before
    // ConnectSchedule runs its own statements on the same connection.
    std::vector<std::pair<std::int64_t, std::int64_t>> due;  // conference id, remaining
    {
        db::query q(con);
        q.prepare("select conference_id, schedule_time, weak_days, time_limit from conference_scheduler");
        while (q.step()) {
            const ConferenceScheduleRow row{q.get_int64(1), static_cast<std::uint32_t>(q.get_int32(2)), q.get_int64(3)};
            if (const auto remaining = ScheduledInvitation(row, now, local_now))
                due.emplace_back(q.get_int32(0), *remaining);
        }
    }
    for (const auto& [conference_id, remaining] : due)
        ConnectSchedule(con, conference_id, remaining);
}

void ScheduledConnections::CheckAutoConnects()
{
    db::connection con(db::dbms::sqlite, main_db_path_());
    std::vector<std::int64_t> due;
    {
        db::query q(con);
        q.prepare("select id, tag, grants from conferences");
        while (q.step()) {
            const auto grants = static_cast<std::uint32_t>(q.get_int64(2));
            // The grant bit is tested first, so presenters are looked up only for auto-connect
            // conferences.
            if ((grants & ConferenceGrants::auto_connect) && conferences_.IsAnyPresenterConnected(q.get_string(1)))
                due.push_back(q.get_int64(0));
        }
    }
    // There is no schedule to count down here, so the remaining time is passed as 0.
    for (std::int64_t conference_id : due)
        ConnectSchedule(con, conference_id, 0);
}

void ScheduledConnections::ConnectSchedule(db::connection& con, std::int64_t conference_id, std::int64_t remaining)
{
    // The stored conference's own tag: a temporary conference may carry the same id.
    std::string tag;
    {
        db::query q(con);
        q.prepare("select tag from conferences where id = ? and deleted is null");
        q.set(0, static_cast<long long>(conference_id));
        if (q.step())
            tag = q.get_string(0);
    }
    // Stops for a deleted or unknown conference, and when the container does not map the tag back
    // to this same id.
    if (tag.empty() || conferences_.GetConferenceId(tag) != conference_id)
        return;
    const std::string name = conferences_.GetConferenceName(tag);
    const std::int64_t throttle = SchedulePushThrottle(remaining);
    const std::int64_t now = Now();

    std::vector<std::int64_t> members;
    {
        db::query q(con);
        // The left join with the null test keeps only members who have no opt-out row for this
        // conference.
        q.prepare(
            "select conference_clients.client_id from conference_clients left join conference_invite_opt_outs on "
            "conference_invite_opt_outs.conference_id = conference_clients.conference_id and "
            "conference_invite_opt_outs.client_id = conference_clients.client_id where conference_clients.conference_id "
            "= ? and conference_invite_opt_outs.client_id is null");
        q.set(0, static_cast<long long>(conference_id));
        while (q.step())
            members.push_back(q.get_int64(0));
    }

    const auto system = Common::SystemLog();
    const std::string invitation =
        Proto::SCHEDULE_CONNECT::Command(tag, name, static_cast<std::uint64_t>(remaining)).Serialize();
    const std::string main_db = main_db_path_();
    for (std::int64_t client_id : members) {
        const auto sessions = clients_.GetCommandSessions(client_id);
        if (!sessions.empty()) {
            for (const auto& s : sessions) {
                // A session already in a conference is not disturbed. Session invitations are not
                // throttled, so an idle session gets one on each due check.
                if (!conferences_.GetConnectedClientConferenceTag(s).empty())
                    continue;
                s->write(std::string(invitation));
                system->info("Scheduled user: {0:d} connect to the conference: {1}", client_id, tag);
            }
            // A client with any command session gets no push, even if all its sessions were
            // skipped above.
            continue;
        }
        const std::string key = PushKey(conference_id, client_id);
        auto it = last_schedule_pushes_.find(key);
        // With a throttle of 600 and a push recorded at 1000, a check at 1599 is skipped and one
        // at 1600 goes on.
        if (it != last_schedule_pushes_.end() && now - it->second < throttle)
            continue;
        // Recorded before the subscription test, so a client without subscriptions is also looked
        // up just once per throttle period.
        last_schedule_pushes_[key] = now;
        if (push_ && push_->HasSubscriptions(main_db, client_id)) {
            push_->SendToClientAsync(
                main_db, client_id, "Начинается конференция",
                name.empty() ? std::string("Вас ждут в конференции") : "Начинается «" + name + "»",
                "/conferences/" + tag, "conference",
                nlohmann::json{{"conference_tag", tag}, {"conference_name", name}, {"invite_kind", "schedule"}});
            system->info("Scheduled conference push queued (client_id: {0:d}, conference: {1})", client_id, tag);
        }
    }
    // Prunes old entries of all conferences, not just this one, so the map does not keep growing.
    // erase returns the next valid iterator, hence no increment in the loop header.
    for (auto it = last_schedule_pushes_.begin(); it != last_schedule_pushes_.end();) {
        if (it->second < now - kForgetPushesAfter)
            it = last_schedule_pushes_.erase(it);
        else
            ++it;
    }
}

// Gives the time of the last push attempt, which may have found no subscription to send to.
std::optional<std::int64_t> ScheduledConnections::LastPush(std::int64_t conference_id, std::int64_t client_id) const
{
    auto it = last_schedule_pushes_.find(PushKey(conference_id, client_id));
    if (it == last_schedule_pushes_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace Processor
