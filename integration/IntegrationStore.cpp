/*
 * Keeps the integration's accounts, issued tokens, rooms, webhook subscriptions and deliveries in
 * one SQLite database and brings its schema up to date. EnsureSchema has to succeed on a file
 * before the stores work on it, because their statements take the tables and columns for granted.
 * Reads pass a lambda that fills the result from the row; writes run in a transaction of their
 * own. A delivery starts as 'pending', is picked by NextDue, turned to 'sending' by Claim, and
 * then marked 'delivered', 'failed' or 'retry', from which it is picked again.
 */
#include "integration/IntegrationStore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/Db.h"
#include "hub/stores/SchemaVersion.h"
#include "hub/stores/Rows.h"

namespace Integration {

namespace {

namespace Stores = Processor::Stores;
using Stores::Lookup;

// Run at every start; "if not exists" leaves existing tables as they are, so a column added here
// does not reach an older file without a step in SchemaSteps. A new file has version 0 and goes
// through all the steps after this list, so each step must also work on the tables as created
// here.
constexpr const char* kSchema[] = {
    "create table if not exists service_accounts (name text not null primary key, client_id integer not null, "
    "secret_hash text not null, scopes text, enabled integer not null default 1, created_at integer not null, "
    "expires_at integer, last_used_at integer)",
    "create table if not exists rooms (external_id text not null, conference_id integer not null, "
    "founder_id integer not null, conference_type integer not null, conference_grants integer not null, "
    "tag text not null unique, title text not null, description text, avatar text, starts_at text, ends_at text, "
    "status text not null default 'scheduled', teacher_token text not null unique, "
    "student_token text not null unique, teacher_display_name text, student_display_name text, "
    "created_at integer not null, updated_at integer not null, cancelled_at integer, closed_at integer, "
    "primary key (founder_id, external_id))",
    "create index if not exists idx_rooms_conference_id on rooms(conference_id)",
    "create index if not exists idx_rooms_teacher_token on rooms(teacher_token)",
    "create index if not exists idx_rooms_student_token on rooms(student_token)",
    "create table if not exists webhook_subscriptions (client_id integer not null primary key, url text not null, "
    "secret text not null, events text not null, enabled integer not null default 1, created_at integer not null, "
    "updated_at integer not null)",
    "create table if not exists webhook_deliveries (id text not null primary key, client_id integer not null, "
    "event_type text not null, event_key text not null, payload text not null, "
    "status text not null default 'pending', attempts integer not null default 0, "
    "next_attempt_at integer not null, last_status integer, last_error text, created_at integer not null, "
    "delivered_at integer, unique(client_id, event_type, event_key))",
    "create index if not exists idx_webhook_deliveries_due on webhook_deliveries(status, next_attempt_at)",
};

// Used for both halves of step 1's copy, so each value lands in the column of its own name
// whatever the old table's column order. It is tied to that step: a name added here must exist in
// the old rooms table and in rooms_keyed, or the copy fails.
constexpr const char* kRoomColumns =
    "external_id, conference_id, founder_id, conference_type, conference_grants, tag, title, description, avatar, "
    "starts_at, ends_at, status, teacher_token, student_token, teacher_display_name, student_display_name, "
    "created_at, updated_at, cancelled_at, closed_at";

// The database's own clock, in Unix seconds, for its triggers.
constexpr const char* kNowSql = "cast(strftime('%s', 'now') as integer)";

// Changes of an older database, in order; the database's user_version counts those it has had.
// Each step runs in one transaction with the version's raise.
struct SchemaStep {
    // Run in the order given. In step 1 the rows must be copied before the old table is dropped,
    // and the drop must come before the rename that takes over its name.
    std::vector<std::string> statements;
};

// The position in the list is the version: step n takes a database from version n - 1 to n. A
// database that has had a step never runs it again, so changing a released step does not reach it,
// and removing one would make its version look newer than this list.
const std::vector<SchemaStep>& SchemaSteps()
{
    // Step 1 builds a new table because SQLite cannot alter a primary key; dropping the old one
    // takes its indexes along, so they are created anew. Step 3's triggers compare with "is not",
    // which treats null as a value, while a null expires_at makes "<=" null and lapses nothing.
    // Testing old.expires_at as well catches an expired account that is given a later date: its
    // earlier tokens stay ended.
    static const std::vector<SchemaStep> steps = {
        // 1: a room's external id is its partner's own: the key is (founder, external id), so that
        // partners neither see nor block each other's ids. Rows keep every value.
        {{"create table rooms_keyed (external_id text not null, conference_id integer not null, "
          "founder_id integer not null, conference_type integer not null, conference_grants integer not null, "
          "tag text not null unique, title text not null, description text, avatar text, starts_at text, "
          "ends_at text, status text not null default 'scheduled', teacher_token text not null unique, "
          "student_token text not null unique, teacher_display_name text, student_display_name text, "
          "created_at integer not null, updated_at integer not null, cancelled_at integer, closed_at integer, "
          "primary key (founder_id, external_id))",
          std::string("insert into rooms_keyed (") + kRoomColumns + ") select " + kRoomColumns + " from rooms",
          "drop table rooms", "alter table rooms_keyed rename to rooms",
          "create index if not exists idx_rooms_conference_id on rooms(conference_id)",
          "create index if not exists idx_rooms_teacher_token on rooms(teacher_token)",
          "create index if not exists idx_rooms_student_token on rooms(student_token)"}},
        // 2: the service tokens handed out, each with the account it was issued for and a digest
        // of that account's secret then: a disabled account, or a new secret, ends them.
        {{"create table if not exists service_tokens (jti text not null primary key, name text not null, "
          "secret_digest text not null, expires_at integer not null)"}},
        // 3: a token ended stays ended: whatever makes its account stop standing (disabled,
        // expired, removed, renamed, given to another user or a new secret) marks the tokens
        // issued so far, whoever writes the database, so that the account standing again (enabled
        // with the same secret) takes back none of them.
        {{"alter table service_tokens add column lapsed integer not null default 0",
          std::string("create trigger if not exists service_tokens_lapse after update of name, client_id, "
                      "secret_hash, enabled, expires_at on service_accounts when old.enabled = 0 or "
                      "new.enabled = 0 or new.name is not old.name or new.client_id is not old.client_id or "
                      "new.secret_hash is not old.secret_hash or old.expires_at <= ") +
              kNowSql + " or new.expires_at <= " + kNowSql +
              " begin update service_tokens set lapsed = 1 where name = old.name; end",
          "create trigger if not exists service_tokens_removed after delete on service_accounts begin "
          "update service_tokens set lapsed = 1 where name = old.name; end"}},
    };
    return steps;
}

// One statement in a write of its own; false, with the database's message in `error` when
// given, when it failed.
bool WriteOne(db::connection& con, std::string_view sql, std::initializer_list<Stores::Value> values,
              std::string* error = nullptr)
{
    // The constructor begins a transaction, and SQLite does not nest them, so this must not be
    // called while another Write is open on the same connection.
    Stores::Write w(con);
    // The result can be ignored, since Commit returns false after a failed step. Step, unlike
    // Change, accepts a statement that matched no row, so an update of a missing room or delivery
    // still counts as success.
    w.Step("statement", sql, values);
    if (w.Commit())
        return true;
    if (error)
        *error = w.error();
    return false;
}

// Whether the statement finds a row (a failed read finds none).
bool Found(db::connection& con, std::string_view sql, std::initializer_list<Stores::Value> values)
{
    // ReadRow wants a reader, but only its result matters here, so the lambda does nothing.
    return Stores::ReadRow(con, sql, values, [](db::query&) {}) == Lookup::found;
}

}  // namespace

// Reads the version and refuses a file it cannot handle before anything is written, then creates
// missing tables, then runs the missing steps. On a file that is up to date a second call changes
// no table and runs no step.
bool EnsureSchema(db::connection& con, std::string* failure)
{
    const auto& steps = SchemaSteps();
    // Returns false, so that one return statement reports and leaves; the caller may pass no place
    // for the text.
    const auto fail = [&](std::string text) {
        if (failure)
            *failure = std::move(text);
        return false;
    };
    // Changes this release does not know came from a newer one: nothing is written into them.
    const std::int64_t found = Stores::ReadUserVersion(con);
    // A negative number stands for a failed read. Taken as 0 it would run every step again on a
    // database that may have had them.
    if (found < 0)
        return fail("its version cannot be read: " + std::string(con.get_error_message()));
    // With three steps, a file at version 3 passes and has nothing to run, while one at version 4
    // is refused.
    if (found > static_cast<std::int64_t>(steps.size()))
        return fail("it was written by a newer release (schema version " + std::to_string(found) + ")");
    // Write-ahead logging: a commit costs one sync of the log, and readers (the routes, the join
    // checks) do not wait for the queue's writes.
    Stores::Exec(con, "pragma journal_mode = WAL");
    // The tables, then each change an older database lacks with its version's raise: each step
    // whole or not at all, and the first that fails ends the start.
    {
        // The block ends this Write before the loop below opens its own on the same connection.
        Stores::Write w(con);
        // The statement serves as its own step name, so a failure reports the very SQL that
        // failed.
        for (const char* sql : kSchema)
            w.Step(sql, sql);
        if (!w.Commit())
            return fail(w.failed_step() + ": " + w.error());
    }
    // The version is also the index of the first missing step: a new file starts at 0 and runs all
    // three, one at version 2 starts at index 2 and runs only the third.
    for (auto at = static_cast<std::size_t>(std::max<std::int64_t>(found, 0)); at < steps.size(); ++at) {
        Stores::Write w(con);
        for (const std::string& sql : steps[at].statements)
            w.Step(sql, sql);
        w.Step("version " + std::to_string(at + 1), "pragma user_version = " + std::to_string(at + 1));
        if (!w.Commit())
            return fail(w.failed_step() + ": " + w.error());
    }
    return true;
}

// Hands over the same number EnsureSchema compares with, so this early check and the upgrade agree
// on what is too new.
bool AcceptSchemaVersion(const std::string& path)
{
    return Stores::AcceptSchemaGeneration("integration", path, SchemaVersion());
}

// Derived from the list, so adding a step raises the version with no second place to change.
std::int64_t SchemaVersion()
{
    return static_cast<std::int64_t>(SchemaSteps().size());
}

// ---- accounts ----

std::optional<ServiceAccount> AccountStore::Find(std::string_view name, std::int64_t now)
{
    // Stays empty for an unknown name, a disabled or expired account and a failed read alike; the
    // caller cannot tell them apart. The expiry is exclusive: with expires_at 1000 the account is
    // gone at now = 1000.
    std::optional<ServiceAccount> account;
    Stores::ReadRow(con_,
                    "select client_id, secret_hash, coalesce(scopes, '[]') from service_accounts where name = ? and "
                    "enabled != 0 and (expires_at is null or expires_at > ?)",
                    {name, now},
                    [&](db::query& q) { account = ServiceAccount{q.get_int64(0), q.get_string(1), q.get_string(2)}; });
    return account;
}

void AccountStore::StampUsed(std::string_view name, std::int64_t now)
{
    // last_used_at is not among the columns the service_tokens_lapse trigger watches, so this
    // update ends no tokens. A failure is dropped, as the stamp decides nothing about the account.
    WriteOne(con_, "update service_accounts set last_used_at = ? where name = ?", {now, name});
}

bool AccountStore::RecordToken(std::string_view jti, std::string_view name, std::string_view secret_digest,
                               std::int64_t expires_at, std::int64_t now)
{
    // The numbered placeholders let the insert use ?2 twice, as the value to store and as the
    // account to look for, while the name is bound once.
    Stores::Write w(con_);
    // Each new token clears out those that have expired, which keeps the table from growing
    // without end. A purged token is afterwards answered with Lookup::none.
    w.Step("purge", "delete from service_tokens where expires_at <= ?", {now});
    // Recorded only while its account stands: one disabled meanwhile has ended it already.
    w.Change("record",
             "insert into service_tokens (jti, name, secret_digest, expires_at) select ?1, ?2, ?3, ?4 where exists "
             "(select 1 from service_accounts where name = ?2 and enabled != 0 and (expires_at is null or "
             "expires_at > ?5))",
             {jti, name, secret_digest, expires_at, now});
    // False when the account no longer stood and the select gave no row, or when the jti was
    // already recorded; the purge is then undone too. A secret replaced since Find is not noticed
    // here: the digest is of the secret that was checked, so ServiceTokenStands finds the
    // difference later.
    return w.Commit();
}

Lookup AccountStore::FindToken(std::string_view jti, std::int64_t now, IssuedServiceToken& out)
{
    // Cleared first, so nothing from an earlier call remains when no row is found.
    out = IssuedServiceToken{};
    // The left join keeps the token's row when its account was removed or renamed: the account's
    // columns are null, the first column becomes 0 and the token is found but unusable. An inner
    // join would answer none, as if it had never been issued. The values follow the order of the
    // question marks, so now comes before jti.
    return Stores::ReadRow(con_,
                           "select a.name is not null and a.enabled != 0 and (a.expires_at is null or a.expires_at > "
                           "?) and t.lapsed = 0, coalesce(a.client_id, 0), coalesce(a.secret_hash, ''), "
                           "t.secret_digest from service_tokens t left join service_accounts a on a.name = t.name "
                           "where t.jti = ?",
                           {now, jti}, [&](db::query& q) {
                               out = IssuedServiceToken{q.get_int64(0) != 0, q.get_int64(1), q.get_string(2),
                                                        q.get_string(3)};
                           });
}

// ---- rooms ----

RoomStore::RoomStore(db::connection& con) : con_(con)
{
    // Set in the constructor, so code that makes a RoomStore need not do it; for a WebhookStore
    // the caller does, as HandleWebhook shows.
    ApplyBusyTimeout(con_);
}

namespace {

// Ends in "where " so that the readers append only their condition. RoomOf takes the columns by
// position, 0 to 15, so this order and its indexes must change together.
constexpr const char* kReadRoom =
    "select conference_id, founder_id, conference_type, conference_grants, external_id, tag, title, "
    "coalesce(description, ''), coalesce(avatar, ''), coalesce(starts_at, ''), coalesce(ends_at, ''), "
    "coalesce(status, 'scheduled'), teacher_token, student_token, coalesce(teacher_display_name, ''), "
    "coalesce(student_display_name, '') from rooms where ";

Room RoomOf(db::query& q)
{
    Room r;
    r.conference_id = q.get_int64(0);
    r.founder_id = q.get_int64(1);
    r.conference_type = q.get_int32(2);
    // Read as 64 bits because the grants are unsigned: with only bit 31 set the stored number is
    // 2147483648, too large for a signed 32-bit integer. Insert and Cancel widen them the same
    // way.
    r.conference_grants = static_cast<std::uint32_t>(q.get_int64(3));
    r.external_id = q.get_string(4);
    r.tag = q.get_string(5);
    r.title = q.get_string(6);
    r.description = q.get_string(7);
    r.avatar = q.get_string(8);
    r.starts_at = q.get_string(9);
    r.ends_at = q.get_string(10);
    r.status = q.get_string(11);
    r.teacher_token = q.get_string(12);
    r.student_token = q.get_string(13);
    r.teacher_display_name = q.get_string(14);
    r.student_display_name = q.get_string(15);
    return r;
}

}  // namespace

std::optional<Room> RoomStore::Read(std::int64_t founder_id, std::string_view external_id)
{
    // Both parts of the key are needed, since two partners may use the same external id. A failed
    // read looks like a missing room here; ReadByTag keeps the two apart.
    std::optional<Room> found;
    Stores::ReadRow(con_, std::string(kReadRoom) + "founder_id = ? and external_id = ?", {founder_id, external_id},
                    [&](db::query& q) { found = RoomOf(q); });
    return found;
}

Stores::Lookup RoomStore::ReadByTag(std::string_view tag, Room& room)
{
    // Hands back the Lookup itself, so the caller can tell a failed read from a missing room. The
    // room is assigned only from a row that was read.
    return Stores::ReadRow(con_, std::string(kReadRoom) + "tag = ?", {tag}, [&](db::query& q) { room = RoomOf(q); });
}

std::optional<std::pair<std::string, std::int64_t>> RoomStore::FindByToken(std::string_view token)
{
    // The founder comes back with the external id because the id alone does not name a room. Which
    // of the two tokens matched is not told.
    std::optional<std::pair<std::string, std::int64_t>> found;
    Stores::ReadRow(con_, "select external_id, founder_id from rooms where teacher_token = ? or student_token = ?",
                    {token, token}, [&](db::query& q) { found.emplace(q.get_string(0), q.get_int64(1)); });
    return found;
}

std::optional<RoomAccess> RoomStore::FindByTag(std::string_view tag)
{
    // The query does not filter by status: cancelled and closed rooms come back too, and the
    // caller has to look at the status.
    std::optional<RoomAccess> found;
    Stores::ReadRow(con_, "select external_id, teacher_token, student_token, status from rooms where tag = ?", {tag},
                    [&](db::query& q) {
                        found = RoomAccess{q.get_string(0), q.get_string(1), q.get_string(2), q.get_string(3)};
                    });
    return found;
}

std::optional<std::pair<std::string, std::int64_t>> RoomStore::OwnerByTag(std::string_view tag)
{
    // The tag is unique, so there is at most one row. The pair is the room's key, but in the
    // opposite order to Read's parameters.
    std::optional<std::pair<std::string, std::int64_t>> found;
    Stores::ReadRow(con_, "select external_id, founder_id from rooms where tag = ?", {tag},
                    [&](db::query& q) { found.emplace(q.get_string(0), q.get_int64(1)); });
    return found;
}

bool RoomStore::FounderHasTag(std::string_view tag, std::int64_t founder_id)
{
    // A failed read gives false, so that doubt counts as not being the founder.
    return Found(con_, "select 1 from rooms where tag = ? and founder_id = ? limit 1", {tag, founder_id});
}

bool RoomStore::Insert(const Room& r, std::int64_t now)
{
    // The avatar is stored empty and the status as 'scheduled' whatever the Room holds, so 18
    // columns take 16 bound values. A second room with the same founder and external id, or with a
    // tag or token in use, breaks a unique key and gives false.
    return WriteOne(con_,
                    "insert into rooms(external_id, conference_id, founder_id, conference_type, conference_grants, "
                    "tag, title, description, avatar, starts_at, ends_at, status, teacher_token, student_token, "
                    "teacher_display_name, student_display_name, created_at, updated_at) "
                    "values (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, 'scheduled', ?, ?, ?, ?, ?, ?)",
                    {r.external_id, r.conference_id, r.founder_id, r.conference_type,
                     static_cast<long long>(r.conference_grants), r.tag, r.title, r.description, r.starts_at,
                     r.ends_at, r.teacher_token, r.student_token, r.teacher_display_name, r.student_display_name, now,
                     now});
}

bool RoomStore::Patch(const Room& r, std::int64_t now)
{
    // Saves only the title, the times and the display names; other fields changed in the Room are
    // not written.
    return WriteOne(con_,
                    "update rooms set title = ?, starts_at = ?, ends_at = ?, teacher_display_name = ?, "
                    "student_display_name = ?, updated_at = ? where founder_id = ? and external_id = ?",
                    {r.title, r.starts_at, r.ends_at, r.teacher_display_name, r.student_display_name, now,
                     r.founder_id, r.external_id});
}

bool RoomStore::Cancel(std::int64_t founder_id, std::string_view external_id, std::uint32_t grants, std::int64_t now)
{
    // The grants change in the same statement as the status, so no reader sees a cancelled room
    // with its old grants. The row stays, and with it the claim on its external id, tag and
    // tokens.
    return WriteOne(con_,
                    "update rooms set status = 'cancelled', conference_grants = ?, cancelled_at = ?, updated_at = ? "
                    "where founder_id = ? and external_id = ?",
                    {static_cast<long long>(grants), now, now, founder_id, external_id});
}

bool RoomStore::Close(std::int64_t founder_id, std::string_view external_id, std::int64_t now)
{
    // Unlike Cancel this leaves conference_grants alone, and an earlier cancelled_at is kept. The
    // present status is not checked, so a cancelled room becomes 'closed'.
    return WriteOne(con_,
                    "update rooms set status = 'closed', closed_at = ?, updated_at = ? where founder_id = ? and "
                    "external_id = ?",
                    {now, now, founder_id, external_id});
}

// ---- webhooks ----

std::optional<Subscription> WebhookStore::FindSubscription(std::int64_t client_id)
{
    // Disabled subscriptions are returned as well, so that HandleWebhook can show them and carry
    // their values over; HasEnabledSubscription leaves them out.
    std::optional<Subscription> found;
    Stores::ReadRow(con_, "select url, secret, events, enabled, created_at from webhook_subscriptions where client_id = ?",
                    {client_id}, [&](db::query& q) {
                        found = Subscription{q.get_string(0), q.get_string(1), q.get_string(2), q.get_int64(3) != 0,
                                             q.get_int64(4)};
                    });
    return found;
}

bool WebhookStore::HasEnabledSubscription(std::int64_t client_id)
{
    return Found(con_, "select 1 from webhook_subscriptions where client_id = ? and enabled != 0", {client_id});
}

std::optional<std::int64_t> WebhookStore::EnabledSubscriptionSavedAt(std::int64_t client_id)
{
    // updated_at is written by each save, so this is the time of the latest one, not of the first.
    std::optional<std::int64_t> saved;
    Stores::ReadRow(con_, "select updated_at from webhook_subscriptions where client_id = ? and enabled != 0",
                    {client_id}, [&](db::query& q) { saved = q.get_int64(0); });
    return saved;
}

bool WebhookStore::SaveSubscription(std::int64_t client_id, const Subscription& s, std::int64_t now)
{
    // Both steps share one transaction, so a subscription is not seen as disabled while its
    // deliveries are still waiting.
    Stores::Write w(con_);
    // "insert or replace" removes the old row and writes a new one, so every column has to be
    // given: one left out would not keep its earlier value.
    w.Step("subscription",
           "insert or replace into webhook_subscriptions(client_id, url, secret, events, enabled, created_at, "
           "updated_at) values (?, ?, ?, ?, ?, ?, ?)",
           {client_id, s.url, s.secret, s.events, s.enabled ? 1LL : 0LL, s.created_at, now});
    // A delivery already 'sending' is left to finish. Enabling the subscription again does not
    // bring the cancelled ones back.
    if (!s.enabled)
        w.Step("cancel deliveries",
               "update webhook_deliveries set status = 'cancelled' where client_id = ? and status in ('pending', "
               "'retry')",
               {client_id});
    return w.Commit();
}

bool WebhookStore::InsertDelivery(const std::string& id, std::int64_t client_id, std::string_view event_type,
                                  std::string_view event_key, const std::string& payload, std::int64_t now,
                                  bool& inserted, std::string& error)
{
    // The return value tells whether the write went through, inserted whether a row is new. A
    // repeat of the same client, type and key is skipped by the unique constraint, so it returns
    // true with inserted false.
    inserted = false;
    // ForEachRow works on the connection directly and knows nothing of this Write. So ok() is
    // asked first, or the insert would run without a transaction after a failed begin, and its own
    // failure has to be reported through Fail for Commit to refuse.
    Stores::Write w(con_);
    // The row comes back only when it was inserted (not one already queued).
    if (w.ok() &&
        !Stores::ForEachRow(con_,
                            "insert or ignore into webhook_deliveries(id, client_id, event_type, event_key, payload, "
                            "status, attempts, next_attempt_at, created_at) values (?, ?, ?, ?, ?, 'pending', 0, ?, ?) "
                            "returning id",
                            {id, client_id, event_type, event_key, payload, now, now},
                            [&](db::query&) { inserted = true; }))
        w.Fail("delivery");
    if (!w.Commit()) {
        error = w.error();
        // The row may have been inserted and then lost with the failed commit, so the flag is
        // taken back.
        inserted = false;
        return false;
    }
    return true;
}

bool WebhookStore::HasDelivery(std::int64_t client_id, std::string_view event_type, std::string_view event_key)
{
    // Counts a row in any status, failed and cancelled included: an event stays known until
    // PurgeFinished removes it.
    return Found(con_, "select 1 from webhook_deliveries where client_id = ? and event_type = ? and event_key = ?",
                 {client_id, event_type, event_key});
}

void WebhookStore::SyncLazily()
{
    // In WAL mode NORMAL does not sync the log at every commit, so a power loss can undo the
    // latest ones without damaging the file. The setting belongs to this connection, not to the
    // database; other connections keep theirs.
    Stores::Exec(con_, "pragma synchronous = NORMAL");
}

void WebhookStore::RecoverSending(std::int64_t now)
{
    // NextDue does not pick 'sending' rows, so one left by a run that ended in mid-delivery would
    // wait for ever. Call this only while no delivery is under way, since it cannot tell a live
    // one from a leftover. The attempt counted by Claim remains counted.
    WriteOne(con_, "update webhook_deliveries set status = 'retry', next_attempt_at = ? where status = 'sending'",
             {now});
}

void WebhookStore::PurgeFinished(std::int64_t before)
{
    // The age is counted from creation, not from the end of the delivery, and unfinished rows stay
    // however old they are. A purged row no longer blocks its event key, so the same event could
    // be queued again; kReadyCatchUpSec in the manager is kept shorter for this reason.
    WriteOne(con_, "delete from webhook_deliveries where status in ('delivered', 'failed', 'cancelled') and created_at < ?",
             {before});
}

std::optional<Delivery> WebhookStore::NextDue(std::int64_t now, const std::set<std::int64_t>& busy)
{
    std::optional<Delivery> due;
    // The clients to skip travel as one JSON array, such as [3,7], which json_each unfolds into
    // rows. One parameter thus serves a set of any size, and an empty set gives [] and skips
    // nobody.
    nlohmann::json skip = nlohmann::json::array();
    for (const std::int64_t id : busy)
        skip.push_back(id);
    // Only reads; the delivery is not taken until Claim. The url and secret come from the
    // subscription as it is now, not as it was when the event was queued. The longest due goes
    // first, and equal due times are ordered by creation.
    Stores::ReadRow(con_,
                    "select d.id, d.client_id, d.event_type, d.payload, d.attempts, s.url, s.secret "
                    "from webhook_deliveries d join webhook_subscriptions s on s.client_id = d.client_id "
                    "where d.status in ('pending', 'retry') and d.next_attempt_at <= ? and s.enabled != 0 "
                    "and d.client_id not in (select value from json_each(?)) "
                    "order by d.next_attempt_at, d.created_at limit 1",
                    {now, skip.dump()}, [&](db::query& q) {
                        Delivery& d = due.emplace();
                        d.id = q.get_string(0);
                        d.client_id = q.get_int64(1);
                        d.event_type = q.get_string(2);
                        d.payload = q.get_string(3);
                        d.attempts = q.get_int32(4);
                        d.url = q.get_string(5);
                        d.secret = q.get_string(6);
                    });
    return due;
}

WebhookStore::Claimed WebhookStore::Claim(Delivery& d, std::string& error)
{
    // Stays false when the delivery left 'pending' or 'retry' after NextDue read it, for example
    // cancelled by SaveSubscription. That is no error: the write commits with nothing changed and
    // the answer is gone.
    bool changed = false;
    Stores::Write w(con_);
    // The row comes back only when this call changed it.
    if (w.ok() && !Stores::ForEachRow(con_,
                                      "update webhook_deliveries set attempts = ?, status = 'sending' where id = ? and "
                                      "status in ('pending', 'retry') returning id",
                                      {d.attempts + 1LL, d.id}, [&](db::query&) { changed = true; }))
        w.Fail("claim");
    if (!w.Commit()) {
        error = w.error();
        return Claimed::failed;
    }
    if (!changed)
        return Claimed::gone;
    // The caller's copy is raised only after the commit, so it matches the row: a first attempt
    // goes from 0 to 1 in both, and after a failed claim it still holds the old count.
    ++d.attempts;
    return Claimed::claimed;
}

bool WebhookStore::MarkDelivered(std::string_view id, int status, std::int64_t now, std::string& error)
{
    // Empties last_error, so a delivery that succeeded after retries does not keep the message of
    // an earlier attempt.
    return WriteOne(con_,
                    "update webhook_deliveries set status = 'delivered', last_status = ?, last_error = '', "
                    "delivered_at = ? where id = ?",
                    {status, now, id}, &error);
}

bool WebhookStore::MarkFailed(std::string_view id, bool final, std::int64_t next_attempt_at, int status,
                              std::string_view last_error, std::string& error)
{
    // A 'failed' row is not picked by NextDue again, so next_attempt_at is ignored here; a 'retry'
    // row returns once that time is reached. Neither update touches attempts, because Claim has
    // already counted this one.
    if (final)
        return WriteOne(con_, "update webhook_deliveries set status = 'failed', last_status = ?, last_error = ? where id = ?",
                        {status, last_error, id}, &error);
    return WriteOne(con_,
                    "update webhook_deliveries set status = 'retry', next_attempt_at = ?, last_status = ?, "
                    "last_error = ? where id = ?",
                    {next_attempt_at, status, last_error, id}, &error);
}

}  // namespace Integration
