#pragma once
// The integration database's SQL, one class per family of tables: the schema, the partners'
// service accounts, the rooms, the webhook subscriptions and the webhook delivery queue. Each
// works on a connection its caller opened; nothing here locks or logs.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/stores/Write.h"
#include "integration/WebhookDelivery.h"

namespace db {
class connection;
}

namespace Integration {

// Creates the tables and indexes that are missing, in one transaction, then the changes an older
// database lacks, each in its own transaction with the raise of its version. False, with
// `failure` saying why, when the database has had changes this release does not know (a newer
// release wrote it: nothing is written) or when a step could not be written (nothing of that step
// is: the database stays at the version before it).
bool EnsureSchema(db::connection& con, std::string* failure = nullptr);
// False (logged critical) when the database at `path` was written by a newer release; true when
// there is none yet. For the start, before any database is written.
bool AcceptSchemaVersion(const std::string& path);
// The number of changes this release knows (the user_version of a database it made or brought up
// to date).
std::int64_t SchemaVersion();

struct ServiceAccount {
    std::int64_t client_id = 0;
    std::string secret_hash;
    std::string scopes;  // JSON text, "[]" when null
};

// A service token handed out, as its account stands now.
struct IssuedServiceToken {
    bool usable = false;        // its account is there, enabled and unexpired, and has been since
    std::int64_t client_id = 0;
    std::string secret_hash;    // the account's secret now
    std::string secret_digest;  // the digest of the account's secret when the token was issued
};

class AccountStore {
public:
    explicit AccountStore(db::connection& con) : con_(con) {}
    // The enabled, unexpired account of that name.
    std::optional<ServiceAccount> Find(std::string_view name, std::int64_t now);
    void StampUsed(std::string_view name, std::int64_t now);
    // Records a service token issued for the account (its jti, and the digest of the account's
    // secret), dropping the records of tokens expired by `now`. False when it was not stored, the
    // account no longer standing (disabled or expired meanwhile) among the reasons.
    bool RecordToken(std::string_view jti, std::string_view name, std::string_view secret_digest,
                     std::int64_t expires_at, std::int64_t now);
    // The record of the token of that jti, with its account as it stands at `now` (gone,
    // disabled or expired, or any of these since the token was issued: not usable); none when no
    // token of that jti is recorded.
    Processor::Stores::Lookup FindToken(std::string_view jti, std::int64_t now, IssuedServiceToken& out);

private:
    db::connection& con_;
};

struct Room {
    std::int64_t conference_id = 0;
    std::int64_t founder_id = 0;
    int conference_type = 0;
    std::uint32_t conference_grants = 0;
    std::string external_id, tag, title, description, avatar, starts_at, ends_at, status, teacher_token,
        student_token, teacher_display_name, student_display_name;
};

struct RoomAccess {
    std::string external_id, teacher_token, student_token, status;
};

class RoomStore {
public:
    // Raises the connection's busy timeout to the integration's (ApplyBusyTimeout): a room's
    // writes wait their turn through a stall like every other write of integration.db.
    explicit RoomStore(db::connection& con);
    // A room is known by its partner (founder) and the partner's external id for it.
    std::optional<Room> Read(std::int64_t founder_id, std::string_view external_id);
    // The room whose conference has the tag: found (into `room`), none, or a read that failed.
    Processor::Stores::Lookup ReadByTag(std::string_view tag, Room& room);
    // (external id, founder) of the room holding this teacher or student token.
    std::optional<std::pair<std::string, std::int64_t>> FindByToken(std::string_view token);
    std::optional<RoomAccess> FindByTag(std::string_view tag);
    // (external id, founder) of the room whose conference has this tag.
    std::optional<std::pair<std::string, std::int64_t>> OwnerByTag(std::string_view tag);
    bool FounderHasTag(std::string_view tag, std::int64_t founder_id);
    bool Insert(const Room& room, std::int64_t now);
    bool Patch(const Room& room, std::int64_t now);
    bool Cancel(std::int64_t founder_id, std::string_view external_id, std::uint32_t grants, std::int64_t now);
    bool Close(std::int64_t founder_id, std::string_view external_id, std::int64_t now);

private:
    db::connection& con_;
};

struct Subscription {
    std::string url, secret, events;
    bool enabled = false;
    std::int64_t created_at = 0;
};

class WebhookStore {
public:
    explicit WebhookStore(db::connection& con) : con_(con) {}

    std::optional<Subscription> FindSubscription(std::int64_t client_id);
    bool HasEnabledSubscription(std::int64_t client_id);
    // When the partner's enabled subscription was last saved (Unix seconds); nothing when it has
    // none or it is off.
    std::optional<std::int64_t> EnabledSubscriptionSavedAt(std::int64_t client_id);
    // Saves the subscription and, when it is switched off, cancels the partner's waiting
    // deliveries, in one transaction.
    bool SaveSubscription(std::int64_t client_id, const Subscription& s, std::int64_t now);

    // Stores a new pending delivery unless one with the same id or event exists. `inserted`
    // tells which; false on a database failure (its message in `error`).
    bool InsertDelivery(const std::string& id, std::int64_t client_id, std::string_view event_type,
                        std::string_view event_key, const std::string& payload, std::int64_t now, bool& inserted,
                        std::string& error);
    // Whether a delivery of this event exists, in whatever state.
    bool HasDelivery(std::int64_t client_id, std::string_view event_type, std::string_view event_key);
    // Commits of this connection reach the disk with the next checkpoint instead of each commit:
    // for the worker's state changes, whose loss by a power cut only repeats a delivery.
    void SyncLazily();
    // Rows left 'sending' become 'retry', due now.
    void RecoverSending(std::int64_t now);
    // Finished rows created before `before` are deleted.
    void PurgeFinished(std::int64_t before);
    // The oldest due delivery of a partner with an enabled subscription.
    // The oldest due delivery of a partner not in `busy`.
    std::optional<Delivery> NextDue(std::int64_t now, const std::set<std::int64_t>& busy = {});
    // 'sending' with attempts + 1 when the row still waits: claimed. `gone` when it no longer
    // waits (cancelled or taken meanwhile); `failed` with the error text on a database failure.
    enum class Claimed { claimed, gone, failed };
    Claimed Claim(Delivery& d, std::string& error);
    bool MarkDelivered(std::string_view id, int status, std::int64_t now, std::string& error);
    bool MarkFailed(std::string_view id, bool final, std::int64_t next_attempt_at, int status,
                    std::string_view last_error, std::string& error);

private:
    db::connection& con_;
};

}  // namespace Integration
