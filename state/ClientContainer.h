#pragma once
// The registry of every open session: command sessions with their logon data, and the media and
// blob channels attached to them through the command session's access token. A command session
// whose connection went away turns stale and keeps its record until a reconnecting client takes
// it over or the grace period runs out.
//
// One reader-writer lock guards everything; every result is a copy taken under it, and nothing
// outside the registry runs while it is held (sessions released by a removal are destroyed after
// the lock is gone). Records are indexed by session, user id, login and access token, so no
// lookup walks all sessions.
#include "media/transport/HostSessions.h"
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/BriefSharedMutex.h"
#include "state/Client.h"

namespace Processor {

class ClientContainer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // now: the monotonic clock of the stale bookkeeping (tests pass their own).
    explicit ClientContainer(Clock now = {});
    ~ClientContainer();
    ClientContainer(const ClientContainer&) = delete;
    ClientContainer& operator=(const ClientContainer&) = delete;

    // --- Registration and removal ---

    // Registers a command session. An empty access token is replaced by a random opaque one.
    // A session that is already registered, or a user who holds `max_per_user` records already
    // (command sessions, stale ones included, and channels): the default record, nothing changes.
    Client AddClient(const SessionPtr& session, Proto::MemberType member_type, std::string_view login,
                     std::string_view name, std::int64_t id, const std::vector<Proto::Group>& groups,
                     std::int32_t number, std::uint32_t grants, std::uint64_t time_limit,
                     std::string_view secure_key, std::string_view access_token,
                     std::string_view control_instance_id,
                     std::size_t max_per_user = std::numeric_limits<std::size_t>::max());
    // Registers a media (WSMedia) or blob channel of the logon that owns the token, replacing any
    // record filed under the session. No record carries the token (or the token is empty), or its
    // user holds `max_per_user` records besides the session's own: the default record, nothing
    // registered.
    Client AddClient(const SessionPtr& session, std::string_view access_token, ConnectionType connection_type,
                     std::size_t max_per_user = std::numeric_limits<std::size_t>::max());
    // How many records the user holds (command sessions, stale ones included, and channels).
    std::size_t CountRecords(std::int64_t id) const;
    // Sets these fields in every record of the user, stale ones and channels included.
    void Update(std::int64_t id, std::string_view login, std::string_view name,
                const std::vector<Proto::Group>& groups, std::int32_t number, std::uint64_t time_limit);
    void DeleteClient(const SessionPtr& session);
    // Begins the final removal of the session's record: from now on no logon takes it over and it
    // does not turn stale. A copy of the record; the default record when it is unknown or its
    // removal has begun already (the caller then has nothing to remove).
    Client ClaimRemoval(const SessionPtr& session);
    // Gives a live command session a new access token, and with it the channels proven its own
    // (BindChannel, AdoptChannel) that carry the old one (they find their command session by it). An
    // empty token is replaced by a random opaque one. The session's record as it is now; the
    // default record, nothing changed, when the session is unknown, not a live command session or
    // being removed.
    Client ReplaceAccessToken(const SessionPtr& session, std::string_view access_token);
    // Gives a command session the secret that it alone is sent (in its connect_response), and the
    // proof of its media made under it. Unknown, channel or removed sessions: nothing changes.
    void SetSessionSecret(const SessionPtr& session, std::string_view secret,
                          std::shared_ptr<Transport::MediaProof> proof);
    // A channel presented the secret of a live command session of its user that carries its token:
    // it is that session's own from now on (owner_connection). False, nothing changed, when the
    // secret is empty or no such session holds it (its secure_key, which announcements carry to
    // other sessions, proves nothing).
    bool BindChannel(const SessionPtr& channel, std::string_view session_secret);
    // The channel carries the access token of the live command session `command` and is of its
    // user (its caller saw it come from that session's host): it is that session's own from now on
    // (owner_connection), as one that presented the secret is. False, nothing changed, otherwise.
    bool AdoptChannel(const SessionPtr& channel, const SessionPtr& command);
    // The command session's token expires then (Unix seconds; 0: never watched).
    void SetTokenExpiry(const SessionPtr& session, std::int64_t expires);
    // The command sessions whose token expired at or before `now` (Unix seconds).
    std::vector<SessionPtr> FindExpiredTokenSessions(std::int64_t now) const;

    // --- Stale command sessions ---

    // A live command session turns stale; generation receives its new stale generation. False,
    // with generation untouched, for an unknown, non-command or already stale session, or one
    // whose removal has begun.
    bool MarkCommandSessionStale(const SessionPtr& session, std::uint64_t& generation);
    bool IsStale(const SessionPtr& session) const;
    // True while the stale episode that produced this generation is still running.
    bool IsStale(const SessionPtr& session, std::uint64_t generation) const;
    // Stale command sessions that turned stale at least this many seconds ago.
    std::vector<SessionPtr> FindExpiredStaleCommandSessions(std::int64_t seconds) const;
    SessionPtr FindStaleCommandSession(std::int64_t id) const;
    std::vector<SessionPtr> FindStaleCommandSessions(std::int64_t id) const;
    // Only sessions with exactly this control instance id; an empty id finds nothing.
    std::vector<SessionPtr> FindStaleCommandSessions(std::int64_t id, std::string_view control_instance_id) const;
    // The user's live command session of this instance with the highest connection id; an empty
    // instance id finds nothing.
    SessionPtr FindActiveCommandSession(std::int64_t id, std::string_view control_instance_id) const;
    // Moves a stale command record to new_session with fresh logon data (its session secret is
    // cleared, for SetSessionSecret); id, connection id, devices, receiver SSRCs, statistics ids
    // and bitrate stay. An empty access token is replaced
    // by a random opaque one. new_session already registered, or stale_session unknown, not a
    // command session, not stale or being removed: the default record, nothing changes.
    Client RestoreStaleCommandSession(const SessionPtr& stale_session, const SessionPtr& new_session,
                                      Proto::MemberType member_type, std::string_view login, std::string_view name,
                                      const std::vector<Proto::Group>& groups, std::int32_t number,
                                      std::uint32_t grants, std::uint64_t time_limit, std::string_view secure_key,
                                      std::string_view access_token, std::string_view control_instance_id);

    // --- What a stale command session misses ---
    //
    // A record taken over (RestoreStaleCommandSession) is caught up before it is told anything
    // new of its conference's devices: what was kept for it goes first. Until its catch-up takes
    // the kept messages, new ones are kept behind them.

    // At most this many messages are kept for one stale session; later ones are not kept.
    static constexpr std::size_t kKeptPerSession = 1024;
    // Keeps a message for a stale session (its connection is gone) or one taken over and not
    // caught up yet, for the client that has it. False, with nothing kept, for a live (caught up)
    // or unknown session: the caller writes it then.
    bool KeepWhileStale(const SessionPtr& session, std::string_view message);
    // The messages kept for the record now filed under the session, oldest first, handed out once;
    // the session is caught up from then on. Nothing while the session is stale again: they wait
    // for the client that takes it over next.
    std::vector<std::string> TakeKept(const SessionPtr& session);

    // Device withdrawals are remembered with the record for a while: one written into a connection
    // that had gone quiet without ending, or into the connection of a logon that dropped at once,
    // may never have arrived, so each catch-up tells the recent ones again. At most this many per
    // record, the newest.
    static constexpr std::size_t kWithdrawalsPerSession = 256;
    struct Withdrawal {
        std::uint32_t device_id = 0;
        std::string message;
        TimePoint at{};
    };
    // Remembers the withdrawal of the device for the session. True when the session is stale, or
    // taken over and not caught up yet: its catch-up tells it. False for a live, caught up session
    // (the caller writes it then) and for an unknown one.
    bool KeepWithdrawal(const SessionPtr& session, std::uint32_t device_id, std::string_view message);
    // The withdrawals remembered for the session from the last `within`, oldest first (older ones
    // are forgotten).
    std::vector<Withdrawal> RecentWithdrawals(const SessionPtr& session, std::chrono::seconds within);

    // What announcing a device to a session needs of its record.
    struct Viewer {
        std::int64_t id = -1;  // -1: not registered
        std::int32_t connection_id = -1;
        bool stale = false;
        bool catching_up = false;  // taken over, its catch-up not written yet
        std::string address;       // as in Client
        // Announcements wait: its catch-up (now or after its next take-over) tells it.
        bool Waits() const { return stale || catching_up; }
    };
    Viewer GetViewer(const SessionPtr& session) const;

    // What a conference shows of a participant to the others: its member record and its devices.
    struct Shown {
        std::int64_t id = -1;  // -1: not registered
        Proto::MemberType member_type{};
        std::string login;
        std::string name;
        std::string secure_key;
        std::uint32_t max_input_bitrate = 0;
        DeviceMap devices;
    };
    // Each session's, in their order, read under one lock.
    std::vector<Shown> GetShown(const std::vector<const IWSSession*>& sessions) const;

    // --- Lookups by session (unknown session: the value after the colon) ---

    Client GetClient(const SessionPtr& session) const;          // default record (id -1)
    std::int64_t GetId(const SessionPtr& session) const;        // 0
    std::int32_t GetConnectionId(const SessionPtr& session) const;  // 0
    std::int32_t GetNumber(const SessionPtr& session) const;    // 0
    std::string GetName(const SessionPtr& session) const;       // ""
    std::vector<Proto::Group> GetGroups(const SessionPtr& session) const;
    std::uint64_t GetTimeLimit(const SessionPtr& session) const;  // 0
    std::string GetSecureKey(const SessionPtr& session) const;    // ""
    std::uint32_t GetMaxInputBitrate(const SessionPtr& session) const;  // 0
    std::int32_t GetStatId(const SessionPtr& session) const;            // -1
    std::int64_t GetConferenceAttendanceId(const SessionPtr& session) const;  // 0
    DeviceMap GetDevices(const SessionPtr& session) const;
    std::vector<std::uint32_t> GetSSRCs(const SessionPtr& session) const;
    std::string GetProvenAddress(const SessionPtr& session) const;  // ""
    Proto::DeviceType GetDeviceType(const SessionPtr& session, std::int32_t device_id) const;  // 0

    // --- Lookups by user, login or token ("live": command session, not stale) ---

    bool IsOnline(std::int64_t id) const;           // any record, stale ones and channels included
    bool IsOnline(std::string_view login) const;    // byte-for-byte login match
    std::vector<std::int64_t> GetOnlineIds() const;  // every id IsOnline(id) holds for
    std::vector<SessionPtr> GetSessions() const;
    std::vector<SessionPtr> GetSessions(std::int64_t id) const;
    std::vector<SessionPtr> GetSessions(std::string_view login) const;
    std::vector<SessionPtr> GetCommandSessions() const;
    std::vector<SessionPtr> GetCommandSessions(std::int64_t id) const;
    std::vector<SessionPtr> GetCommandSessions(std::string_view login) const;
    // The first record of the user with this connection id that is not stale (any type).
    SessionPtr GetSession(std::int64_t id, std::int32_t connection_id) const;
    std::uint64_t GetTimeLimit(std::int64_t id) const;  // of the user's first record; 0
    std::string GetName(std::int64_t id) const;         // of the user's first record; ""
    // The first command record (stale or not) carrying exactly this token; default record.
    Client GetClientByAccessToken(std::string_view access_token) const;
    // The login of that record, empty when there is none (nothing else copied).
    std::string GetLoginByAccessToken(std::string_view access_token) const;
    // Every session (command sessions, stale ones, channels) of the user carrying exactly this token.
    std::vector<SessionPtr> GetSessionsCarrying(std::int64_t id, std::string_view access_token) const;
    // That record proved it holds `address` too (a channel presenting its token connected from
    // there): when `address` is of the other family than the record's own address and not its
    // proven address already, it becomes that, and the record is returned as it is now, devices
    // and receiver SSRCs included. The default record when nothing changed.
    Client ProveAddress(std::string_view access_token, std::string_view address);
    std::vector<Client> GetClients() const;
    std::size_t GetClientsCount() const;  // live command sessions

    // --- Changes by session (unknown session: nothing) ---

    void AddSSRC(const SessionPtr& session, std::uint32_t ssrc);     // no duplicates
    void DeleteSSRC(const SessionPtr& session, std::uint32_t ssrc);  // keeps the others' order
    void SetMaxBitrate(const SessionPtr& session, std::uint32_t bitrate);
    // Files the device under the id, replacing one there. False, with nothing changed, for an
    // unknown session and for a new id of a session that holds `max_devices` devices already, or
    // whose user's sessions hold `max_user_devices` together.
    bool AddDevice(const SessionPtr& session, std::int32_t device_id, Proto::DeviceType type,
                   std::uint32_t resolution, std::string_view name, std::string_view metadata,
                   std::size_t max_devices = std::numeric_limits<std::size_t>::max(),
                   std::size_t max_user_devices = std::numeric_limits<std::size_t>::max());
    void DeleteDevice(const SessionPtr& session, std::int32_t device_id);
    void SetDeviceResolution(const SessionPtr& session, std::int32_t device_id, std::uint32_t resolution);
    void SetStatId(const SessionPtr& session, std::int32_t stat_id);
    // A new address drops the address of the other family proved from the old one.
    void SetAddress(const SessionPtr& session, std::string_view address);
    void SetConferenceAttendanceId(const SessionPtr& session, std::int64_t attendance_id);

    // --- Changes by user or group ---

    void SetGrants(std::int64_t id, std::uint32_t grants);
    // Appends a copy to every record of the user, even when the group is already there.
    void AddToGroup(std::int64_t id, const Proto::Group& group);
    // In every record holding a group with this id, its first such group takes every field.
    void UpdateGroup(const Proto::Group& group);

    // The hosts the registry's sessions connect from, with their users (what the relays read).
    const std::shared_ptr<Transport::HostSessions>& Hosts() const noexcept { return hosts_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Bucket = std::vector<Client*>;  // in registration order
    using TextIndex = std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>>;

    Client* Find(const IWSSession* session) const;
    const Bucket* UserRecords(std::int64_t id) const;
    std::int32_t NextConnectionId(std::int64_t id);
    void Link(Client* record);
    void Unlink(Client* record);
    void SetLogin(Client* record, std::string_view login);
    void SetToken(Client* record, std::string_view token);
    template <class T, class F>
    T Read(const SessionPtr& session, T unknown, F&& read) const;
    template <class F>
    void Change(const SessionPtr& session, F&& change);

    Clock now_;
    const std::shared_ptr<Transport::HostSessions> hosts_ = std::make_shared<Transport::HostSessions>();
    mutable Common::BriefSharedMutex mutex_;
    std::unordered_map<const IWSSession*, std::unique_ptr<Client>> by_session_;
    std::unordered_map<std::int64_t, Bucket> by_id_;
    TextIndex by_login_;
    TextIndex by_token_;
    std::unordered_set<Client*> stale_;  // stale command records
    std::unordered_set<const Client*> expiring_;  // command records whose token_expires is set
    std::unordered_map<const Client*, std::vector<std::string>> kept_;  // what stale records missed
    std::unordered_map<const Client*, std::deque<Withdrawal>> withdrawals_;  // the newest, oldest first
    std::size_t live_commands_ = 0;
    // Last connection id handed out per user; ids only grow, so a gone session's id is never
    // given to a newer one while something may still refer to the old one.
    std::unordered_map<std::int64_t, std::int32_t> last_connection_id_;
};

}  // namespace Processor
