#pragma once
// The work timer's invitations to scheduled and auto-connect conferences: when a meeting's time
// has come, members that are online and in no conference receive "schedule_connect", and members
// that are offline a Web Push notification, at most once per throttle period.
//
// Runs on the work timer's thread only; the push bookkeeping needs no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class PushNotificationSender;
class ConferenceStore;

class ScheduledConnections {
public:
    // Unix seconds.
    using WallClock = std::function<std::int64_t()>;

    // main_db_path is asked at each check (it is known only once the hub has started); push may
    // be null.
    ScheduledConnections(ClientContainer& clients, ConferenceContainer& conferences,
                         std::function<std::string()> main_db_path, PushNotificationSender* push,
                         std::shared_ptr<spdlog::logger> system_log, WallClock now = {});

    // Invites the members of every meeting of conference_scheduler whose time has come.
    void CheckTimeSchedules();
    // Invites the members of every auto-connect conference while one of its presenters is there.
    void CheckAutoConnects();
    // Invites the members of one conference; remaining is what is left of the meeting (0: no end).
    void ConnectSchedule(std::int64_t conference_id, std::int64_t remaining);

    // When the offline member was last considered for a push about the conference.
    std::optional<std::int64_t> LastPush(std::int64_t conference_id, std::int64_t client_id) const;

private:
    std::int64_t Now() const;
    void ConnectSchedule(ConferenceStore& store, std::int64_t conference_id, std::int64_t remaining);

    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    std::function<std::string()> main_db_path_;
    PushNotificationSender* push_;
    std::shared_ptr<spdlog::logger> system_log_;
    WallClock now_;
    // "conference id:client id" -> Unix seconds.
    std::unordered_map<std::string, std::int64_t> last_schedule_pushes_;
};

}  // namespace Processor
