#pragma once
// What every area of the hub shares for one pass of the service loop: the settings record, the
// registries, the translator pool, the loggers, the settings read at start, the database paths and
// the identifier counters. The hub builds one context first and its areas from it; an area keeps a reference and
// reaches nothing else of the hub except the collaborators its constructor names.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "foundation/ServerConfig.h"
#include "hub/context/Ids.h"
#include "hub/stores/Databases.h"
#include "state/ConferenceWiring.h"
#include "state/HandoverGate.h"

namespace spdlog {
class logger;
}
class IWSSession;

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;
class TranslatorPool;

// The settings that a settings save replaces while the hub runs: read by the start-up load from
// the organisation rows of main.db and the configuration.
struct LiveSettings {
    std::string organisation_name;
    std::string organisation_id;
    std::string organisation_email;
    // The configured public address, and the address clients send media to.
    std::string address;
    std::string bind_address;
    std::uint16_t translator_start_port = 5060;
    std::uint16_t translator_count = 1;
    std::int32_t max_output_bitrate = 0;
    bool recording_enabled = false;
    bool recording_mp3 = false;
    std::string recording_path;
};

// Settings read by the start-up load.
struct HubSettings {
    // One consistent copy of the live settings, never null: one short lock to take it. A save
    // swaps in a whole new copy; readers on other threads keep the one they took.
    std::shared_ptr<const LiveSettings> Live() const
    {
        std::lock_guard lock(live_lock_);
        return live_;
    }
    void SetLive(LiveSettings values)
    {
        std::shared_ptr<const LiveSettings> next = std::make_shared<const LiveSettings>(std::move(values));
        std::lock_guard lock(live_lock_);
        live_.swap(next);  // the old copy goes with the last reader that holds it
    }

    // Changed while the hub runs (ChangeUserSetting) and read by the contact-list builders.
    std::atomic<bool> contacts_sorted_by_number{false};
    std::atomic<bool> allow_register_on_client{true};
    std::atomic<bool> show_number_in_contacts{false};
    bool downgrade_clients = false;
    // Seconds a dropped command session stays stale before the sweep removes it
    // ([Network] StaleSessionGraceSec, ZV_STALE_SESSION_GRACE_SEC; 20).
    std::int64_t stale_grace_sec = 20;
    // Records one user may hold in the client registry: command sessions (stale ones included),
    // media and blob channels; a logon past it is refused ([Network] SessionsPerUser,
    // ZV_SESSIONS_PER_USER; 32, 0 for no limit).
    std::size_t sessions_per_user = 32;
    // Bytes one chat message may carry in all its texts together, as its sender wrote them
    // ([Chat] MaxMessageBytes, ZV_CHAT_MAX_MESSAGE_BYTES; 64 KiB).
    std::size_t chat_max_message_bytes = 65536;
    // Bytes of chat one user may have stored within an hour, a budget that fills again at that
    // pace ([Chat] BytesPerUserPerHour, ZV_CHAT_BYTES_PER_USER_PER_HOUR; 8 MiB, 0 for no bound).
    std::uint64_t chat_bytes_per_user_per_hour = 8388608;
    // The default realm of the host's Kerberos configuration while single sign-on is in use (its
    // keytab has keys; Auth::SingleSignOnRealm): a login that names a principal
    // (Auth::NamesPrincipalOf) is single sign-on's, never a user's own choice. Empty otherwise.
    std::string kerberos_realm;

private:
    mutable std::mutex live_lock_;
    std::shared_ptr<const LiveSettings> live_ = std::make_shared<const LiveSettings>();
};

// The hub's identifiers: SSRCs drawn at random (nobody can guess another's), never one that is
// live (registered at a translator, as `live` tells) or among the last kRecentSsrcs drawn (issued
// and not registered yet); device ids from 1000 to 1999999999, then from 1000 again; temporary
// conferences' ids through their own band (hub/context/Ids.h), likewise.
class IdCounters {
public:
    static constexpr std::size_t kRecentSsrcs = 4096;

    std::uint32_t NextSSRC();
    std::uint32_t NextDeviceId();
    std::int64_t NextTemporaryConferenceId();
    // Set once, before any draw.
    void SetLiveSsrcs(std::function<bool(std::uint32_t)> live) { live_ssrcs_ = std::move(live); }

private:
    std::function<bool(std::uint32_t)> live_ssrcs_;
    std::mutex ssrc_mutex_;
    std::deque<std::uint32_t> recent_ssrcs_;
    std::unordered_set<std::uint32_t> recent_set_;
    std::atomic<std::uint32_t> device_{1000};
    std::atomic<std::uint32_t> conference_{TemporaryConferenceIds::first};
};

class HubContext {
public:
    explicit HubContext(Common::ServerConfig config);
    ~HubContext();
    HubContext(const HubContext&) = delete;
    HubContext& operator=(const HubContext&) = delete;

    // The server's settings as the pass read them at start (what a settings save changes while the
    // hub runs is in `settings`).
    const Common::ServerConfig config;

    std::shared_ptr<spdlog::logger> system_log;
    std::shared_ptr<spdlog::logger> error_log;

    ClientContainer& clients;
    ConferenceContainer& conferences;
    UserList& users;
    TranslatorPool& translators;
    // Take-overs and removals of sessions against the commands acting through them.
    HandoverGate handover;
    // Each conference's media wiring against the other changes of it (taken inside a pass).
    ConferenceWiring wiring;

    // Filled by Run before any area is used.
    DatabasePaths db;
    HubSettings settings;
    IdCounters ids;

    // The start-up load: organisation settings and configuration into `settings`, stored
    // conferences and users into the registries, and the translators started. False when a query
    // could not run to its end (its rows are missing; everything else is done).
    bool LoadStart();

    // One error line for a request that needs a logged-on session and came without one.
    void Unauthorized(const char* operation) const;
    // Writes the message to a command session, or keeps it for the client that takes the session
    // over when its connection is gone (stale) or it is not caught up since its take-over: what a
    // removal, a demotion or a revocation tells a session in its grace reaches it on its return.
    void WriteOrKeep(const std::shared_ptr<IWSSession>& session, std::string message) const;

private:
    struct Owned;
    std::unique_ptr<Owned> owned_;

    // Delegated by the public constructor once the owned registries exist.
    HubContext(Common::ServerConfig config, std::unique_ptr<Owned> owned);
};

}  // namespace Processor
