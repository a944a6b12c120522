/*
 * Keeps the registry of sessions. by_session_ owns one record per session; the indexes by user id,
 * login and token, and the sets of stale, expiring and catching-up records, hold raw pointers to
 * it. Link files a record, Unlink removes it everywhere, and SetLogin, SetToken and SetAddress
 * keep the indexes in step when a field changes. One reader-writer lock, mutex_, guards all of it:
 * private helpers expect it held, public methods take it and hand out copies or session pointers.
 * A command session that turns stale is either taken over, keeping its record, or removed.
 */
#include "state/ClientContainer.h"

#include "foundation/AddressKey.h"
#include "foundation/Digest.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>

namespace Processor {

namespace {

void Remove(std::vector<Client*>& bucket, const Client* record)
{
    const auto it = std::find(bucket.begin(), bucket.end(), record);
    if (it != bucket.end())
        bucket.erase(it);
}

// Removes a record from one index and drops the key with its last record. A key that is present
// therefore has at least one record: IsOnline can test for the key alone, and GetName by id can
// call front() without checking.
template <class Index, class Key>
void Unindex(Index& index, const Key& key, const Client* record)
{
    const auto it = index.find(key);
    if (it == index.end())
        return;
    Remove(it->second, record);
    if (it->second.empty())
        index.erase(it);
}

}  // namespace

// An empty time source falls back to the steady clock, which changes of the system time do not
// move. Token expiry does not use it: FindExpiredTokenSessions is given the time.
ClientContainer::ClientContainer(Clock now) : now_(std::move(now))
{
    if (!now_)
        now_ = [] { return std::chrono::steady_clock::now(); };
}

ClientContainer::~ClientContainer() = default;

// The caller must hold mutex_, and the pointer is good only while it does: afterwards DeleteClient
// may destroy the record.
Client* ClientContainer::Find(const IWSSession* session) const
{
    const auto it = by_session_.find(session);
    return it == by_session_.end() ? nullptr : it->second.get();
}

const ClientContainer::Bucket* ClientContainer::UserRecords(std::int64_t id) const
{
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
}

// Counts connection ids per user, starting at 1 since a new counter is 0. The counter outlives the
// user's records: after ids 1 and 2 the next logon gets 3, even if both sessions are gone. Needs
// the exclusive lock, because it writes the counter.
std::int32_t ClientContainer::NextConnectionId(std::int64_t id)
{
    std::int32_t& last = last_connection_id_[id];
    const Bucket* records = UserRecords(id);
    for (;;) {
        // After 2147483647 the count returns to 1, which avoids signed overflow and keeps out 0,
        // the answer of GetConnectionId for an unknown session. An id still held is skipped by
        // another turn of the loop.
        last = last == std::numeric_limits<std::int32_t>::max() ? 1 : last + 1;
        // Only after the counter wrapped could an id still be held by a live record.
        if (!records || std::none_of(records->begin(), records->end(),
                                     [&](const Client* c) { return c->connection_id == last; }))
            return last;
    }
}

// Files the record under the values it has now, so id, login, token and connection type must be
// set before. An empty token is not indexed, so no lookup by token finds such a record.
void ClientContainer::Link(Client* record)
{
    hosts_->Add(Transport::IPAddress::Parse(record->address), record->id);
    by_id_[record->id].push_back(record);
    by_login_[record->login].push_back(record);
    if (!record->access_token.empty())
        by_token_[record->access_token].push_back(record);
    // A command record is accounted for in exactly one place, stale_ or live_commands_; a channel
    // is in neither.
    if (record->IsCommand()) {
        if (record->stale)
            stale_.insert(record);
        else
            ++live_commands_;
    }
}

// Undoes Link from the record's current fields, so these must still match the indexes: a login
// changed without SetLogin would leave a dangling pointer behind. The record itself stays alive
// until the caller destroys it.
void ClientContainer::Unlink(Client* record)
{
    hosts_->Remove(Transport::IPAddress::Parse(record->address), record->id);
    Unindex(by_id_, record->id, record);
    Unindex(by_login_, record->login, record);
    if (!record->access_token.empty())
        Unindex(by_token_, record->access_token, record);
    // These are keyed by the record's address. An entry left behind could be taken for that of a
    // later record at the same address, and expiring_ would lead to freed memory.
    kept_.erase(record);
    withdrawals_.erase(record);
    expiring_.erase(record);
    if (record->IsCommand()) {
        if (record->stale)
            stale_.erase(record);
        else
            --live_commands_;
    }
}

// The old login is the key of the old bucket, so the record leaves it before the field is
// overwritten. Only by_login_ changes, which lets Update call this while walking a by_id_ bucket.
void ClientContainer::SetLogin(Client* record, std::string_view login)
{
    if (record->login == login)
        return;
    Unindex(by_login_, record->login, record);
    record->login = login;
    by_login_[record->login].push_back(record);
}

// Works like SetLogin, with an empty token meaning no bucket at all. It can change or erase the
// token's bucket, so a loop over one must walk a copy.
void ClientContainer::SetToken(Client* record, std::string_view token)
{
    if (record->access_token == token)
        return;
    if (!record->access_token.empty())
        Unindex(by_token_, record->access_token, record);
    record->access_token = token;
    if (!record->access_token.empty())
        by_token_[record->access_token].push_back(record);
}

// Runs read under the shared lock and converts the result to T by value, so nothing refers into
// the record once the lock is gone. An unregistered session gives the value of unknown.
template <class T, class F>
T ClientContainer::Read(const SessionPtr& session, T unknown, F&& read) const
{
    std::shared_lock lock(mutex_);
    const Client* record = Find(session.get());
    return record ? T(read(*record)) : unknown;
}

// Runs change under the exclusive lock; for an unregistered session it does nothing, so a change
// arriving after DeleteClient is dropped. The callback must not call a method that locks mutex_,
// which is not recursive.
template <class F>
void ClientContainer::Change(const SessionPtr& session, F&& change)
{
    std::unique_lock lock(mutex_);
    if (Client* record = Find(session.get()))
        change(*record);
}

// --- Registration and removal ---

Client ClientContainer::AddClient(const SessionPtr& session, Proto::MemberType member_type, std::string_view login,
                                  std::string_view name, std::int64_t id, const std::vector<Proto::Group>& groups,
                                  std::int32_t number, std::uint32_t grants, std::uint64_t time_limit,
                                  std::string_view secure_key, std::string_view access_token,
                                  std::string_view control_instance_id, std::size_t max_per_user)
{
    // Made before the lock: the random source is not the registry's business.
    const std::string token = access_token.empty() ? MakeOpaqueAccessToken() : std::string(access_token);

    auto record = std::make_unique<Client>();
    record->id = id;
    record->session = session;
    record->member_type = member_type;
    record->connection_type = ConnectionType::Command;
    record->number = number;
    record->access_token = token;
    record->login = login;
    record->name = name;
    record->control_instance_id = control_instance_id;
    record->groups = groups;
    record->grants = grants;
    record->time_limit = time_limit;
    record->secure_key = secure_key;

    std::unique_lock lock(mutex_);
    // A session has one record, so a second logon on it is refused. The limit below counts
    // channels and stale sessions too: with max_per_user 3, a user holding 3 records gets no
    // fourth. Checking and filing under one lock keeps two simultaneous logons from both taking
    // the last place.
    if (by_session_.count(session.get()))
        return Client();
    if (const Bucket* held = UserRecords(id); held && held->size() >= max_per_user)
        return Client();
    record->connection_id = NextConnectionId(id);
    Client* filed = record.get();
    by_session_.emplace(session.get(), std::move(record));
    Link(filed);
    return *filed;
}

// Registers a channel for the user whose token it presents, copying id and login from the first
// record that carries it. The channel starts with owner_connection -1; BindChannel or AdoptChannel
// sets it later. An empty or unknown token gives the default record.
Client ClientContainer::AddClient(const SessionPtr& session, std::string_view access_token,
                                  ConnectionType connection_type, std::size_t max_per_user)
{
    std::unique_ptr<Client> replaced;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    const auto owners = access_token.empty() ? by_token_.end() : by_token_.find(access_token);
    if (owners == by_token_.end())
        return Client();
    const Client& owner = *owners->second.front();
    if (const Bucket* held = UserRecords(owner.id)) {
        const Client* own = Find(session.get());
        // A session that logs on again replaces its own record, so that one is not counted. With
        // max_per_user 3 and 3 records held, its own among them, others is 2 and the logon passes;
        // for a new session it is 3 and the logon is refused.
        const std::size_t others = held->size() - (own && own->id == owner.id ? 1 : 0);
        if (others >= max_per_user)
            return Client();
    }

    // The owner's fields are copied before the old record is unlinked, because that record may
    // itself be the owner.
    auto record = std::make_unique<Client>();
    record->id = owner.id;
    record->login = owner.login;
    record->access_token = access_token;
    record->connection_type = connection_type;
    record->session = session;

    if (const auto it = by_session_.find(session.get()); it != by_session_.end()) {
        Unlink(it->second.get());
        replaced = std::move(it->second);
        by_session_.erase(it);
    }
    record->connection_id = NextConnectionId(record->id);
    Client* filed = record.get();
    by_session_.emplace(session.get(), std::move(record));
    Link(filed);
    return *filed;
}

void ClientContainer::Update(std::int64_t id, std::string_view login, std::string_view name,
                             const std::vector<Proto::Group>& groups, std::int32_t number, std::uint64_t time_limit)
{
    std::unique_lock lock(mutex_);
    const Bucket* records = UserRecords(id);
    if (!records)
        return;
    for (Client* record : *records) {
        SetLogin(record, login);
        record->name = name;
        record->groups = groups;
        record->number = number;
        record->time_limit = time_limit;
    }
}

// Removes the record whether or not ClaimRemoval marked it; a second call finds nothing. If the
// record held the last pointer to the session, the session's destructor runs after mutex_ is free.
void ClientContainer::DeleteClient(const SessionPtr& session)
{
    std::unique_ptr<Client> removed;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    const auto it = by_session_.find(session.get());
    if (it == by_session_.end())
        return;
    Unlink(it->second.get());
    removed = std::move(it->second);
    by_session_.erase(it);
}

std::size_t ClientContainer::CountRecords(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Bucket* held = UserRecords(id);
    return held ? held->size() : 0;
}

// Lets one caller win the final removal: the first gets the record, later ones the default with id
// -1. The record stays filed until DeleteClient, but the flag already keeps it from being found as
// stale, taken over or given a new token.
Client ClientContainer::ClaimRemoval(const SessionPtr& session)
{
    std::unique_lock lock(mutex_);
    Client* record = Find(session.get());
    if (!record || record->removing)
        return Client();
    record->removing = true;
    return *record;
}

// Gives a live command session a new token, made here if none is passed, and takes its bound
// channels along. Other records carrying the old token keep it, so GetSessionsCarrying still finds
// them by it.
Client ClientContainer::ReplaceAccessToken(const SessionPtr& session, std::string_view access_token)
{
    const std::string token = access_token.empty() ? MakeOpaqueAccessToken() : std::string(access_token);
    std::unique_lock lock(mutex_);
    Client* record = Find(session.get());
    if (!record || !record->IsLiveCommand() || record->removing)
        return Client();
    const std::string old = record->access_token;
    if (const auto it = by_token_.find(old); it != by_token_.end()) {
        const Bucket carriers = it->second;  // SetToken changes the bucket
        // If this session's connection id is 4, a channel of the same user with owner_connection 4
        // gets the new token; one with 7 or -1 does not.
        for (Client* carrier : carriers)
            if (carrier != record && !carrier->IsCommand() && carrier->id == record->id &&
                carrier->owner_connection == record->connection_id)
                SetToken(carrier, token);
    }
    SetToken(record, token);
    // The server issued the new token to the session itself.
    record->token_expires = 0;
    expiring_.erase(record);
    return *record;
}

void ClientContainer::SetSessionSecret(const SessionPtr& session, std::string_view secret,
                                       std::shared_ptr<Transport::MediaProof> proof)
{
    std::unique_lock lock(mutex_);
    Client* record = Find(session.get());
    if (!record || !record->IsCommand() || record->removing)
        return;
    record->session_secret = secret;
    record->media_proof = std::move(proof);
}

// Ties a channel to the command session whose secret it presents. The token alone would not do, as
// several command sessions may carry the same one. The owner's connection id is stored, not a
// pointer, so nothing dangles when that session goes.
bool ClientContainer::BindChannel(const SessionPtr& channel, std::string_view session_secret)
{
    // A command session that was given no secret holds an empty one, which an empty text must not
    // match.
    if (session_secret.empty())
        return false;
    std::unique_lock lock(mutex_);
    Client* record = Find(channel.get());
    if (!record || record->IsCommand())
        return false;
    const auto carriers = by_token_.find(record->access_token);
    if (carriers == by_token_.end())
        return false;
    for (const Client* owner : carriers->second) {
        if (!owner->IsLiveCommand() || owner->removing || owner->id != record->id ||
            !Common::SecretsEqual(owner->session_secret, session_secret))
            continue;
        record->owner_connection = owner->connection_id;
        return true;
    }
    return false;
}

// Binds a channel without a secret: only user, token and the state of both records are checked, so
// the caller must know that they belong together. Call it before ReplaceAccessToken, which takes
// only bound channels along; afterwards the tokens differ and this fails.
bool ClientContainer::AdoptChannel(const SessionPtr& channel, const SessionPtr& command)
{
    std::unique_lock lock(mutex_);
    Client* record = Find(channel.get());
    const Client* owner = Find(command.get());
    if (!record || !owner || record->IsCommand() || record->removing || !owner->IsLiveCommand() ||
        owner->removing || owner->id != record->id || record->access_token != owner->access_token)
        return false;
    record->owner_connection = owner->connection_id;
    return true;
}

void ClientContainer::SetTokenExpiry(const SessionPtr& session, std::int64_t expires)
{
    std::unique_lock lock(mutex_);
    Client* record = Find(session.get());
    if (!record || !record->IsCommand() || record->removing)
        return;
    // expiring_ holds just the records with a nonzero expiry, so the search for expired ones need
    // not visit the other sessions.
    record->token_expires = expires;
    if (expires != 0)
        expiring_.insert(record);
    else
        expiring_.erase(record);
}

std::vector<SessionPtr> ClientContainer::FindExpiredTokenSessions(std::int64_t now) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    for (const Client* record : expiring_)
        if (record->token_expires <= now && !record->removing)
            result.push_back(record->session);
    return result;
}

// --- Stale command sessions ---

bool ClientContainer::MarkCommandSessionStale(const SessionPtr& session, std::uint64_t& generation)
{
    const TimePoint now = now_();
    std::unique_lock lock(mutex_);
    Client* record = Find(session.get());
    if (!record || !record->IsLiveCommand() || record->removing)
        return false;
    // The record stays filed under its user, login and token; only its count moves from
    // live_commands_ to stale_. The generation names this one stale period: if it is 1, a takeover
    // raises it to 2 and the next loss to 3, so a delayed IsStale check with 1 fails although the
    // session is stale again.
    record->stale = true;
    record->stale_since = now;
    ++record->stale_generation;
    --live_commands_;
    stale_.insert(record);
    generation = record->stale_generation;
    return true;
}

bool ClientContainer::IsStale(const SessionPtr& session) const
{
    return Read(session, false, [](const Client& c) { return c.stale; });
}

bool ClientContainer::IsStale(const SessionPtr& session, std::uint64_t generation) const
{
    return Read(session, false, [&](const Client& c) { return c.stale && c.stale_generation == generation; });
}

std::vector<SessionPtr> ClientContainer::FindExpiredStaleCommandSessions(std::int64_t seconds) const
{
    const TimePoint now = now_();
    // A grace too long for the clock's range never runs out.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
    std::vector<SessionPtr> result;
    // The limit is 9223372036 seconds, about 292 years: one second more, times 1000000000, would
    // overflow the 64-bit nanosecond count.
    if (seconds > kMaxSeconds)
        return result;
    // A negative grace is treated as 0, so sessions already stale are due at once.
    const auto grace = std::chrono::nanoseconds(std::max<std::int64_t>(seconds, 0) * 1000000000);
    std::shared_lock lock(mutex_);
    for (const Client* record : stale_)
        if (!record->removing && record->stale_since != TimePoint{} && now - record->stale_since >= grace)
            result.push_back(record->session);
    return result;
}

// Returns the first stale command session in the user's bucket, whichever client instance opened
// it. One already claimed for removal is passed over, since RestoreStaleCommandSession would
// refuse it.
SessionPtr ClientContainer::FindStaleCommandSession(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            if (record->IsCommand() && record->stale && !record->removing)
                return record->session;
    return {};
}

std::vector<SessionPtr> ClientContainer::FindStaleCommandSessions(std::int64_t id) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            if (record->IsCommand() && record->stale && !record->removing)
                result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::FindStaleCommandSessions(std::int64_t id,
                                                                  std::string_view control_instance_id) const
{
    std::vector<SessionPtr> result;
    // Without this, a client that gives no instance id would match sessions of others that gave
    // none either.
    if (control_instance_id.empty())
        return result;
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            if (record->IsCommand() && record->stale && !record->removing &&
                record->control_instance_id == control_instance_id)
                result.push_back(record->session);
    return result;
}

SessionPtr ClientContainer::FindActiveCommandSession(std::int64_t id, std::string_view control_instance_id) const
{
    if (control_instance_id.empty())
        return {};
    std::shared_lock lock(mutex_);
    const Bucket* records = UserRecords(id);
    if (!records)
        return {};
    // Of several live sessions of one client instance, the highest connection id wins: with 3 and
    // 5, that is 5.
    const Client* best = nullptr;
    for (const Client* record : *records)
        if (record->IsLiveCommand() && !record->removing && record->control_instance_id == control_instance_id &&
            (!best || record->connection_id > best->connection_id))
            best = record;
    return best ? best->session : SessionPtr();
}

// Hands a stale session's record to a new connection. The same Client object is kept, so its
// connection id, devices, SSRCs, statistics row and attendance survive and the index pointers stay
// valid. If the new session already has a record, or the old one is not stale or is being removed,
// nothing changes and the default record comes back.
Client ClientContainer::RestoreStaleCommandSession(const SessionPtr& stale_session, const SessionPtr& new_session,
                                                   Proto::MemberType member_type, std::string_view login,
                                                   std::string_view name, const std::vector<Proto::Group>& groups,
                                                   std::int32_t number, std::uint32_t grants,
                                                   std::uint64_t time_limit, std::string_view secure_key,
                                                   std::string_view access_token,
                                                   std::string_view control_instance_id)
{
    const std::string token = access_token.empty() ? MakeOpaqueAccessToken() : std::string(access_token);
    SessionPtr released;  // the old session's pointer goes after the lock is released
    std::unique_lock lock(mutex_);
    if (by_session_.count(new_session.get()))
        return Client();
    // Takes the map entry out without destroying the record, so that its key can be replaced. A
    // return after this must first put the node back, or the record would be freed while the
    // indexes still point to it.
    auto node = by_session_.extract(stale_session.get());
    if (node.empty())
        return Client();
    Client* record = node.mapped().get();
    if (!record->IsCommand() || !record->stale || record->removing) {
        by_session_.insert(std::move(node));
        return Client();
    }
    released = std::move(record->session);
    record->session = new_session;
    record->member_type = member_type;
    SetLogin(record, login);
    record->name = name;
    record->control_instance_id = control_instance_id;
    record->groups = groups;
    record->number = number;
    record->grants = grants;
    record->time_limit = time_limit;
    record->secure_key = secure_key;
    // The new logon gives its own secret (SetSessionSecret): the old one proves nothing from now on.
    record->session_secret.clear();
    record->media_proof.reset();
    SetToken(record, token);
    // The new logon's token is watched as the new logon says.
    record->token_expires = 0;
    expiring_.erase(record);
    record->stale = false;
    ++record->stale_generation;
    record->stale_since = TimePoint{};
    stale_.erase(record);
    ++live_commands_;
    // Creates an empty list if nothing was missed. The entry itself matters: until TakeKept erases
    // it, KeepWhileStale goes on queueing, so new messages do not overtake the missed ones.
    kept_[record];  // caught up by its new client's catch-up
    node.key() = new_session.get();
    by_session_.insert(std::move(node));
    return *record;
}

// --- What a stale command session misses ---

bool ClientContainer::KeepWhileStale(const SessionPtr& session, std::string_view message)
{
    // Nearly every session asked about is live and caught up: that answer needs no exclusive lock.
    const auto waits = [this](const Client* record) {
        // A session waits in two states: stale, or taken over with its entry in kept_ still there.
        // A stale session may have no entry yet, so the flag is tested as well.
        return record && record->IsCommand() && (record->stale || kept_.count(record) != 0);
    };
    {
        std::shared_lock lock(mutex_);
        if (!waits(Find(session.get())))
            return false;
    }
    std::unique_lock lock(mutex_);
    // Looked up again, because between the two locks the session may have been caught up or its
    // record deleted.
    const Client* record = Find(session.get());
    if (!waits(record))
        return false;
    std::vector<std::string>& kept = kept_[record];
    // A full list drops the new message and keeps the older ones. The result is still true: it
    // says that the session is waiting, not that the message was stored.
    if (kept.size() < kKeptPerSession)
        kept.emplace_back(message);
    return true;
}

// Ends the catch-up: the messages are moved out in the order they were kept and the entry is
// erased, after which KeepWhileStale answers false. A session that is stale again gets nothing
// here, and its list waits for the next takeover.
std::vector<std::string> ClientContainer::TakeKept(const SessionPtr& session)
{
    std::vector<std::string> kept;
    std::unique_lock lock(mutex_);
    const Client* record = Find(session.get());
    if (!record || record->stale)
        return kept;
    if (const auto it = kept_.find(record); it != kept_.end()) {
        kept = std::move(it->second);
        kept_.erase(it);
    }
    return kept;
}

// Unlike KeepWhileStale, this stores the message for live command sessions too, so
// RecentWithdrawals can also return those from shortly before a connection was lost. The result
// tells whether the session is waiting for its catch-up.
bool ClientContainer::KeepWithdrawal(const SessionPtr& session, std::uint32_t device_id, std::string_view message)
{
    const TimePoint now = now_();
    std::unique_lock lock(mutex_);
    const Client* record = Find(session.get());
    if (!record || !record->IsCommand())
        return false;
    std::deque<Withdrawal>& list = withdrawals_[record];
    // Making room first keeps the list within kWithdrawalsPerSession, at the cost of its oldest
    // entry.
    if (list.size() == kWithdrawalsPerSession)
        list.pop_front();
    list.push_back(Withdrawal{device_id, std::string(message), now});
    return record->stale || kept_.count(record) != 0;
}

// Drops entries older than within and returns copies of the rest, oldest first. With 30 seconds,
// one aged exactly 30 is still returned. The rest stay stored for another call, but what a short
// period dropped is gone for a later call with a longer one.
std::vector<ClientContainer::Withdrawal> ClientContainer::RecentWithdrawals(const SessionPtr& session,
                                                                           std::chrono::seconds within)
{
    const TimePoint now = now_();
    std::unique_lock lock(mutex_);
    const Client* record = Find(session.get());
    const auto it = record ? withdrawals_.find(record) : withdrawals_.end();
    if (it == withdrawals_.end())
        return {};
    std::deque<Withdrawal>& list = it->second;
    while (!list.empty() && now - list.front().at > within)
        list.pop_front();
    return {list.begin(), list.end()};
}

// Reads these fields under one lock, so they belong to the same moment; separate getters could mix
// the states before and after a takeover.
ClientContainer::Viewer ClientContainer::GetViewer(const SessionPtr& session) const
{
    std::shared_lock lock(mutex_);
    const Client* record = Find(session.get());
    if (!record)
        return Viewer();
    return Viewer{record->id, record->connection_id, record->stale, kept_.count(record) != 0, record->address};
}

// Answers for many sessions under one lock. out[i] belongs to sessions[i]; an unknown session
// leaves a default entry there, so the others do not shift.
std::vector<ClientContainer::Shown> ClientContainer::GetShown(const std::vector<const IWSSession*>& sessions) const
{
    std::vector<Shown> out(sessions.size());
    std::shared_lock lock(mutex_);
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (const Client* c = Find(sessions[i]))
            out[i] = Shown{c->id, c->member_type, c->login, c->name, c->secure_key, c->max_input_bitrate,
                           c->devices.Map()};
    return out;
}

// --- Lookups by session ---

Client ClientContainer::GetClient(const SessionPtr& session) const
{
    // The caller gets a copy of the whole record: changing it does not reach the registry, which
    // is changed through the setters.
    return Read(session, Client(), [](const Client& c) { return c; });
}

std::int64_t ClientContainer::GetId(const SessionPtr& session) const
{
    return Read(session, std::int64_t{0}, [](const Client& c) { return c.id; });
}

std::int32_t ClientContainer::GetConnectionId(const SessionPtr& session) const
{
    return Read(session, std::int32_t{0}, [](const Client& c) { return c.connection_id; });
}

std::int32_t ClientContainer::GetNumber(const SessionPtr& session) const
{
    return Read(session, std::int32_t{0}, [](const Client& c) { return c.number; });
}

std::string ClientContainer::GetName(const SessionPtr& session) const
{
    return Read(session, std::string(), [](const Client& c) { return c.name; });
}

std::vector<Proto::Group> ClientContainer::GetGroups(const SessionPtr& session) const
{
    return Read(session, std::vector<Proto::Group>(), [](const Client& c) { return c.groups; });
}

std::uint64_t ClientContainer::GetTimeLimit(const SessionPtr& session) const
{
    return Read(session, std::uint64_t{0}, [](const Client& c) { return c.time_limit; });
}

std::string ClientContainer::GetSecureKey(const SessionPtr& session) const
{
    return Read(session, std::string(), [](const Client& c) { return c.secure_key; });
}

std::uint32_t ClientContainer::GetMaxInputBitrate(const SessionPtr& session) const
{
    // An unknown session gives 0, while a registered one that has set nothing gives
    // kDefaultMaxInputBitrate.
    return Read(session, std::uint32_t{0}, [](const Client& c) { return c.max_input_bitrate; });
}

std::int32_t ClientContainer::GetStatId(const SessionPtr& session) const
{
    return Read(session, std::int32_t{-1}, [](const Client& c) { return c.stat_id; });
}

std::int64_t ClientContainer::GetConferenceAttendanceId(const SessionPtr& session) const
{
    return Read(session, std::int64_t{0}, [](const Client& c) { return c.attendance_id; });
}

DeviceMap ClientContainer::GetDevices(const SessionPtr& session) const
{
    return Read(session, DeviceMap(), [](const Client& c) { return c.devices.Map(); });
}

std::vector<std::uint32_t> ClientContainer::GetSSRCs(const SessionPtr& session) const
{
    return Read(session, std::vector<std::uint32_t>(), [](const Client& c) { return c.ssrcs; });
}

std::string ClientContainer::GetProvenAddress(const SessionPtr& session) const
{
    return Read(session, std::string(), [](const Client& c) { return c.proven_address; });
}

Proto::DeviceType ClientContainer::GetDeviceType(const SessionPtr& session, std::int32_t device_id) const
{
    return Read(session, Proto::DeviceType{}, [&](const Client& c) { return c.devices.GetType(device_id); });
}

// --- Lookups by user, login or token ---

bool ClientContainer::IsOnline(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    // Any record counts, so a user is still online with only a stale session or a channel left.
    return by_id_.count(id) != 0;
}

std::vector<std::int64_t> ClientContainer::GetOnlineIds() const
{
    std::vector<std::int64_t> ids;
    std::shared_lock lock(mutex_);
    ids.reserve(by_id_.size());
    for (const auto& [id, records] : by_id_)
        if (!records.empty())
            ids.push_back(id);
    return ids;
}

bool ClientContainer::IsOnline(std::string_view login) const
{
    std::shared_lock lock(mutex_);
    return by_login_.find(login) != by_login_.end();
}

std::vector<SessionPtr> ClientContainer::GetSessions() const
{
    // Stale sessions and channels are included here and in the two overloads below;
    // GetCommandSessions leaves both out.
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    result.reserve(by_session_.size());
    for (const auto& [key, record] : by_session_)
        result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::GetSessions(std::int64_t id) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::GetSessions(std::string_view login) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const auto it = by_login_.find(login); it != by_login_.end())
        for (const Client* record : it->second)
            result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::GetCommandSessions() const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    // live_commands_ is exactly the number of sessions the loop will add.
    result.reserve(live_commands_);
    for (const auto& [key, record] : by_session_)
        if (record->IsLiveCommand())
            result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::GetCommandSessions(std::int64_t id) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            if (record->IsLiveCommand())
                result.push_back(record->session);
    return result;
}

std::vector<SessionPtr> ClientContainer::GetCommandSessions(std::string_view login) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const auto it = by_login_.find(login); it != by_login_.end())
        for (const Client* record : it->second)
            if (record->IsLiveCommand())
                result.push_back(record->session);
    return result;
}

// Needs both values, since connection ids are counted per user and two users may each have a 1.
// Channels are found as well; a stale session counts as missing.
SessionPtr ClientContainer::GetSession(std::int64_t id, std::int32_t connection_id) const
{
    std::shared_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (const Client* record : *records)
            if (record->connection_id == connection_id && !record->stale)
                return record->session;
    return {};
}

std::uint64_t ClientContainer::GetTimeLimit(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Bucket* records = UserRecords(id);
    return records ? records->front()->time_limit : 0;
}

std::string ClientContainer::GetName(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Bucket* records = UserRecords(id);
    return records ? records->front()->name : std::string();
}

// Channels carry the token too, so they are skipped to reach the command session, which may be a
// stale one.
Client ClientContainer::GetClientByAccessToken(std::string_view access_token) const
{
    std::shared_lock lock(mutex_);
    if (const auto it = by_token_.find(access_token); it != by_token_.end())
        for (const Client* record : it->second)
            if (record->IsCommand())
                return *record;
    return Client();
}

std::string ClientContainer::GetLoginByAccessToken(std::string_view access_token) const
{
    std::shared_lock lock(mutex_);
    if (const auto it = by_token_.find(access_token); it != by_token_.end())
        for (const Client* record : it->second)
            if (record->IsCommand())
                return record->login;
    return {};
}

// Returns channels along with command sessions. The token index is not divided by user, hence the
// check of the id.
std::vector<SessionPtr> ClientContainer::GetSessionsCarrying(std::int64_t id, std::string_view access_token) const
{
    std::vector<SessionPtr> result;
    std::shared_lock lock(mutex_);
    if (const auto it = by_token_.find(access_token); it != by_token_.end())
        for (const Client* record : it->second)
            if (record->id == id)
                result.push_back(record->session);
    return result;
}

// Stores a further address for the first command session that carries the token, for example an
// IPv6 address when it connected over IPv4. The record is returned only if something changed: an
// address already stored, or one of the same family, gives the default record.
Client ClientContainer::ProveAddress(std::string_view access_token, std::string_view address)
{
    std::unique_lock lock(mutex_);
    const auto it = by_token_.find(access_token);
    if (it == by_token_.end())
        return Client();
    for (Client* record : it->second) {
        if (!record->IsCommand())
            continue;
        if (record->proven_address == address || !Common::OfOtherFamilies(record->address, address))
            return Client();
        record->proven_address = address;
        return *record;
    }
    return Client();
}

std::vector<Client> ClientContainer::GetClients() const
{
    std::vector<Client> result;
    std::shared_lock lock(mutex_);
    result.reserve(by_session_.size());
    for (const auto& [key, record] : by_session_)
        result.push_back(*record);
    return result;
}

// No record is visited: Link, Unlink, MarkCommandSessionStale and RestoreStaleCommandSession keep
// the counter, which leaves out stale sessions and channels.
std::size_t ClientContainer::GetClientsCount() const
{
    std::shared_lock lock(mutex_);
    return live_commands_;
}

// --- Changes by session ---

void ClientContainer::AddSSRC(const SessionPtr& session, std::uint32_t ssrc)
{
    Change(session, [&](Client& c) {
        // The list stays free of duplicates, so DeleteSSRC has to remove just one entry.
        if (std::find(c.ssrcs.begin(), c.ssrcs.end(), ssrc) == c.ssrcs.end())
            c.ssrcs.push_back(ssrc);
    });
}

void ClientContainer::DeleteSSRC(const SessionPtr& session, std::uint32_t ssrc)
{
    Change(session, [&](Client& c) {
        const auto it = std::find(c.ssrcs.begin(), c.ssrcs.end(), ssrc);
        if (it != c.ssrcs.end())
            c.ssrcs.erase(it);
    });
}

void ClientContainer::SetMaxBitrate(const SessionPtr& session, std::uint32_t bitrate)
{
    Change(session, [&](Client& c) { c.max_input_bitrate = bitrate; });
}

// Both limits apply to new device ids alone, so a session at its limit can still pass an id it
// already has. False means that a limit was reached or the session is not registered.
bool ClientContainer::AddDevice(const SessionPtr& session, std::int32_t device_id, Proto::DeviceType type,
                                std::uint32_t resolution, std::string_view name, std::string_view metadata,
                                std::size_t max_devices, std::size_t max_user_devices)
{
    bool added = false;
    Change(session, [&](Client& c) {
        if (!c.devices.Has(device_id) && c.devices.size() >= max_devices)
            return;
        // The largest size_t means no limit per user and saves the sum. Otherwise the devices of
        // all the user's records are added up: with max_user_devices 4 and two sessions holding 2
        // each, held is 4 and a new device is refused. Change holds the exclusive lock, so no
        // other session can add one in between.
        if (!c.devices.Has(device_id) && max_user_devices != std::numeric_limits<std::size_t>::max()) {
            std::size_t held = 0;
            if (const auto it = by_id_.find(c.id); it != by_id_.end())
                for (const Client* other : it->second)
                    held += other->devices.size();
            if (held >= max_user_devices)
                return;
        }
        c.devices.AddDevice(device_id, type, resolution, name, metadata);
        added = true;
    });
    return added;
}

void ClientContainer::DeleteDevice(const SessionPtr& session, std::int32_t device_id)
{
    Change(session, [&](Client& c) { c.devices.DeleteDevice(device_id); });
}

void ClientContainer::SetDeviceResolution(const SessionPtr& session, std::int32_t device_id,
                                          std::uint32_t resolution)
{
    Change(session, [&](Client& c) { c.devices.SetResolution(device_id, resolution); });
}

void ClientContainer::SetStatId(const SessionPtr& session, std::int32_t stat_id)
{
    Change(session, [&](Client& c) { c.stat_id = stat_id; });
}

void ClientContainer::SetAddress(const SessionPtr& session, std::string_view address)
{
    Change(session, [&](Client& c) {
        // The proven address was judged against the old address, so it goes with it. The host
        // entry is moved while c.address still has the old value, which Remove needs to undo what
        // was added for it. An unchanged address leaves both alone.
        if (c.address != address) {
            c.proven_address.clear();
            hosts_->Remove(Transport::IPAddress::Parse(c.address), c.id);
            hosts_->Add(Transport::IPAddress::Parse(address), c.id);
        }
        c.address = address;
    });
}

void ClientContainer::SetConferenceAttendanceId(const SessionPtr& session, std::int64_t attendance_id)
{
    Change(session, [&](Client& c) { c.attendance_id = attendance_id; });
}

// --- Changes by user or group ---

void ClientContainer::SetGrants(std::int64_t id, std::uint32_t grants)
{
    std::unique_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (Client* record : *records)
            record->grants = grants;
}

void ClientContainer::AddToGroup(std::int64_t id, const Proto::Group& group)
{
    // The group goes into each of the user's records, stale sessions and channels included.
    std::unique_lock lock(mutex_);
    if (const Bucket* records = UserRecords(id))
        for (Client* record : *records)
            record->groups.push_back(group);
}

// Records hold their own copies of a group, so a change has to be written into each one. There is
// no index by group, so all sessions are walked under the exclusive lock; records without a group
// of this id stay as they are.
void ClientContainer::UpdateGroup(const Proto::Group& group)
{
    std::unique_lock lock(mutex_);
    for (auto& [key, record] : by_session_) {
        auto& groups = record->groups;
        const auto it =
            std::find_if(groups.begin(), groups.end(), [&](const Proto::Group& g) { return g.id == group.id; });
        if (it != groups.end())
            *it = group;
    }
}

}  // namespace Processor
