#pragma once
// The partner integration: partners' software exchanges its credentials for service tokens,
// creates rooms (ordinary conferences of the hub with a teacher and a student join link), has
// them recorded automatically and hears of finished recordings through signed webhooks. It owns
// its own database ("integration.db") and the webhook queue, and reaches the hub only through
// IProcessor and the conference registry.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ServerConfig.h"

namespace spdlog {
class logger;
}
namespace Processor {
class IProcessor;
class ConferenceContainer;
}  // namespace Processor

namespace Integration {

class WebhookDispatcher;
struct Room;

// A recording the hub has indexed: its artefact document and when it was first indexed.
struct IndexedRecording {
    std::string artifact_json;
    std::int64_t indexed_at_ms = 0;
};

// What the integration says about a conference a client joins.
struct ConferenceAccess {
    bool partner = false;      // a usable (neither cancelled nor closed) partner room
    std::string role;          // "teacher", "student" or empty
    std::string external_id;   // the room's, when partner
};

class IntegrationManager {
public:
    IntegrationManager(Processor::IProcessor& hub, Processor::ConferenceContainer& conferences,
                       const Common::ServerConfig& config, std::shared_ptr<spdlog::logger> system,
                       std::shared_ptr<spdlog::logger> error);
    ~IntegrationManager();
    IntegrationManager(const IntegrationManager&) = delete;
    IntegrationManager& operator=(const IntegrationManager&) = delete;

    // Enabled, false (logged critical) when its database ([Db] IntegrationDb, ZV_INTEGRATION_DB,
    // next to the main database) was written by a newer release. The hub asks before it writes
    // any database; disabled, or with no database yet, true.
    bool AcceptSchemaVersion(std::string_view main_db_path) const;
    // The database's path as Start resolves it; empty when the integration is switched off.
    std::string DatabasePath(std::string_view main_db_path) const;
    // Creates or brings up to date the schema of the database at `path` (the upgrade of an older
    // file, made on its copy); false (logged critical) when it cannot.
    bool MakeSchema(const std::string& path) const;
    // [Integration] Enabled (ZV_INTEGRATION_ENABLED). Disabled: true, nothing opened. Enabled:
    // opens the database, brings its schema up to date, settles the room changes a crash left
    // between their two writes (each room and its conference made to agree again) and starts the
    // webhook worker; false (logged critical) when any of them fails. After the main database's
    // migration and the start-up load: a settled change may write a conference through the hub.
    bool Start(std::string_view main_db_path);
    bool Enabled() const { return enabled_; }
    const std::string& DbPath() const { return db_path_; }

    // Whether a service token this integration issued (`jti`, for the user `client_id`) stands now:
    // its account is enabled, unexpired, still the user's and has the secret it was issued under.
    // Nullopt when the integration issued no token of that jti (or is off); false also when the
    // record could not be read. Reads integration.db: not for the I/O threads.
    std::optional<bool> ServiceTokenStands(std::string_view jti, std::int64_t client_id) const;

    // One request of the partner API: `path` begins with "integration/" and has no query;
    // method in the HTTP library's verb numbers. Writes the status in every case.
    std::string Handle(std::string_view token, int method, std::string_view path, std::string_view body,
                       int* status);

    // The conference join's questions (see ConferenceAccess).
    ConferenceAccess ResolveConference(std::string_view tag, std::string_view join_token) const;
    // The teacher's role adds the moderator right.
    unsigned ApplyRoleGrants(const ConferenceAccess& access, unsigned grants) const;
    // After the joiner of a partner room entered it, before he is shown the conference: the
    // role's rights in the live registry and the room's layout. Only registry changes, so it may
    // run under the conference's wiring lock; the automatic recording (EnsureRecording) is asked
    // for afterwards.
    void ConferenceConnected(const ConferenceAccess& access, long long conference_id, long long client_id,
                             unsigned grants);
    // Whether the client created the partner room of this conference (and so reads its
    // recordings).
    bool CanAccessRecording(std::string_view tag, std::int64_t client_id) const;

    // Submits one recording job for the room's conference unless one is already waiting or
    // running.
    void EnsureRecording(std::string_view tag, std::string_view external_id, std::int64_t client_id);
    // A recorder's artefact document: queues "recording.ready" for the partner of the room.
    void RecordingReady(std::string_view artifact_json);

    // How far back the hub looks for recordings whose "recording.ready" may never have reached the
    // queue: less than the 30 days the queue keeps finished deliveries, so that none delivered
    // and purged since is queued again.
    static constexpr std::int64_t kReadyCatchUpSec = 29 * 24 * 3600;
    // Queues "recording.ready" for each recording of a partner room that has none queued or
    // delivered yet: one indexed just before a crash, or while the queue's database was busy. What
    // was indexed while the partner had no enabled subscription (it was saved later) stays unsent.
    void CatchUpRecordingReady(const std::vector<IndexedRecording>& recordings);

    WebhookDispatcher& Dispatcher() { return *dispatcher_; }

private:
    std::string HandleTokenExchange(std::string_view body, int* status);
    std::string HandleServerInfo(int* status);
    std::string HandleWebhook(std::int64_t partner, int method, std::string_view body, int* status);
    std::string HandleRooms(std::int64_t partner, int method, std::string_view rest, std::string_view body,
                            int* status);
    std::string HandleJoin(std::string_view token_text, int* status);
    std::string CreateRoom(std::int64_t partner, const std::string& external_id, std::string_view body,
                           int* status);
    std::string PatchRoom(const Room& room, std::string_view body, int* status);
    // A change of a partner room writes its conference (main.db) first, then the room
    // (integration.db). It is noted in main.db before the first write and the note goes after the
    // second; false when the note could not be written (then nothing is).
    bool NoteRoomChange(const Room& room);
    void EndRoomChange(const Room& room);
    // Makes the room of the tag and its conference agree after a change that may have stopped
    // between its writes, and drops its note: a room's conference takes the room's name and grants
    // again; a conference no room names goes. False (logged) when that could not be done: the
    // note stays for the next try.
    bool SettleRoomChange(std::string_view tag, std::string_view external_id);

    Processor::IProcessor& hub_;
    Processor::ConferenceContainer& conferences_;
    const Common::ServerConfig config_;
    std::shared_ptr<spdlog::logger> system_, error_;
    std::string db_path_;
    std::string main_db_path_;
    std::unique_ptr<WebhookDispatcher> dispatcher_;
    bool enabled_ = false;
    std::mutex rooms_mutex_;
    std::mutex recording_mutex_;
    std::mutex webhook_mutex_;
};

}  // namespace Integration
