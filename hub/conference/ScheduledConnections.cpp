/*
 * Finds the conferences whose members should be called in now and invites them. Both checks read
 * the stored conferences, collect the ids that are due and pass each to ConnectSchedule, which
 * writes a command to online members and queues a push for offline ones. The push times it notes
 * in memory throttle later runs; they are not stored, so a restart begins with none.
 */
#include "hub/conference/ScheduledConnections.h"

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/conference/ConferenceWindows.h"
#include "hub/stores/ConferenceStore.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdInvitations.h"

namespace Processor {

namespace {

// One day in seconds. It must not be shorter than the longest throttle, or an entry would be
// dropped, and the push repeated, before its period ran out.
constexpr std::int64_t kForgetPushesAfter = 86400;

std::string PushKey(std::int64_t conference_id, std::int64_t client_id)
{
    // The separator keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
    return std::to_string(conference_id) + ":" + std::to_string(client_id);
}

}  // namespace

ScheduledConnections::ScheduledConnections(ClientContainer& clients, ConferenceContainer& conferences,
                                           std::function<std::string()> main_db_path, PushNotificationSender* push,
                                           std::shared_ptr<spdlog::logger> system_log, WallClock now)
    : clients_(clients),
      conferences_(conferences),
      main_db_path_(std::move(main_db_path)),
      push_(push),
      system_log_(std::move(system_log)),
      now_(std::move(now))
{
}

std::int64_t ScheduledConnections::Now() const
{
    // Without a clock passed to the constructor, the system time is used.
    return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr));
}

void ScheduledConnections::CheckTimeSchedules()
{
    // One reading of the time, in Unix seconds and as local time, serves all rows, so they are
    // judged at the same moment.
    const std::int64_t now = Now();
    const std::time_t now_t = static_cast<std::time_t>(now);
    std::tm local_now{};
    localtime_r(&now_t, &local_now);

    ConferenceStore store(main_db_path_());
    std::vector<std::pair<std::int64_t, std::int64_t>> due;  // conference id, remaining
    for (const auto& [conference_id, row] : store.AllScheduleRows())
        if (const auto remaining = ScheduledInvitation(row, now, local_now))
            due.emplace_back(conference_id, *remaining);
    for (const auto& [conference_id, remaining] : due)
        ConnectSchedule(store, conference_id, remaining);
}

void ScheduledConnections::CheckAutoConnects()
{
    ConferenceStore store(main_db_path_());
    std::vector<std::int64_t> due;
    // Both are needed: the conference's auto_connect grant and a presenter connected under its tag
    // at this moment.
    for (const auto& c : store.AllConferences())
        if ((c.grants & ConferenceGrants::auto_connect) && conferences_.IsAnyPresenterConnected(c.tag))
            due.push_back(c.id);
    // Zero stands for a meeting without an end, and the push throttle is worked out from it too.
    for (std::int64_t conference_id : due)
        ConnectSchedule(store, conference_id, 0);
}

void ScheduledConnections::ConnectSchedule(std::int64_t conference_id, std::int64_t remaining)
{
    // For callers outside the checks, which have no store open; the checks share theirs across all
    // due conferences.
    ConferenceStore store(main_db_path_());
    ConnectSchedule(store, conference_id, remaining);
}

void ScheduledConnections::ConnectSchedule(ConferenceStore& store, std::int64_t conference_id, std::int64_t remaining)
{
    // The live stored conference's own tag, filed with this id.
    const std::string tag = store.LiveTag(conference_id);
    // The running registry must hold this very conference under the tag; if it knows another id
    // there, nobody is invited.
    if (tag.empty() || conferences_.GetConferenceId(tag) != conference_id)
        return;
    const std::string name = conferences_.GetConferenceName(tag);
    const std::int64_t throttle = SchedulePushThrottle(remaining);
    const std::int64_t now = Now();
    const std::vector<std::int64_t> members = store.MembersToInvite(conference_id);

    const auto& system = system_log_;
    const std::string invitation =
        Proto::SCHEDULE_CONNECT::Command(tag, name, static_cast<std::uint64_t>(remaining)).Serialize();
    const std::string main_db = main_db_path_();
    for (std::int64_t client_id : members) {
        const auto sessions = clients_.GetCommandSessions(client_id);
        // Any command session counts as online, so a member whose sessions are all in conferences
        // gets neither an invitation nor a push.
        if (!sessions.empty()) {
            for (const auto& s : sessions) {
                // A session already in some conference, this one or another, is left alone. The
                // others are written to at every call, as the throttle covers pushes only.
                if (!conferences_.GetConnectedClientConferenceTag(s).empty())
                    continue;
                s->write(std::string(invitation));
                system->info("Scheduled user: {0:d} connect to the conference: {1}", client_id, tag);
            }
            continue;
        }
        const std::string key = PushKey(conference_id, client_id);
        auto it = last_schedule_pushes_.find(key);
        // With a throttle of 300 and the last push noted at 1000, a check at 1200 skips the member
        // and one at 1300 goes on.
        if (it != last_schedule_pushes_.end() && now - it->second < throttle)
            continue;
        // Noted before subscriptions are looked up, so a member without any is also looked up only
        // once per period.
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
    // Entries of all conferences are pruned here, not just this one's, so those of a conference
    // that is no longer due go too.
    for (auto it = last_schedule_pushes_.begin(); it != last_schedule_pushes_.end();) {
        if (it->second < now - kForgetPushesAfter)
            it = last_schedule_pushes_.erase(it);
        else
            ++it;
    }
}

std::optional<std::int64_t> ScheduledConnections::LastPush(std::int64_t conference_id, std::int64_t client_id) const
{
    auto it = last_schedule_pushes_.find(PushKey(conference_id, client_id));
    if (it == last_schedule_pushes_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace Processor
