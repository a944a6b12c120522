#include "integration/IntegrationStore.h"

#include <algorithm>

#include "foundation/Db.h"

namespace Integration {

namespace {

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

constexpr const char* kRoomColumns =
    "external_id, conference_id, founder_id, conference_type, conference_grants, tag, title, description, avatar, "
    "starts_at, ends_at, status, teacher_token, student_token, teacher_display_name, student_display_name, "
    "created_at, updated_at, cancelled_at, closed_at";

// Changes of an older database, in order; the database's user_version counts those it has had.
// Each step runs in one transaction with the version's raise.
struct SchemaStep {
    std::vector<std::string> statements;
};

const std::vector<SchemaStep>& SchemaSteps()
{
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
    };
    return steps;
}

// Runs one statement to its end; true when it finished without error.
template <class Bind>
bool Exec(db::connection& con, std::string_view sql, Bind&& bind)
{
    db::query q(con);
    if (q.prepare(sql) != db::result::ok)
        return false;
    bind(q);
    q.step();
    return q.last_result() == db::result::done;
}

bool Exec(db::connection& con, std::string_view sql)
{
    return Exec(con, sql, [](db::query&) {});
}

}  // namespace

void EnsureSchema(db::connection& con)
{
    // Write-ahead logging: a commit costs one sync of the log, and readers (the routes, the join
    // checks) do not wait for the queue's writes.
    Exec(con, "pragma journal_mode = WAL");
    db::transaction tx(con);
    tx.start();
    for (const char* sql : kSchema)
        Exec(con, sql);
    tx.commit();

    std::int64_t version = 0;
    {
        db::query q(con);
        if (q.prepare("pragma user_version") == db::result::ok && q.step())
            version = q.get_int64(0);
    }
    const auto& steps = SchemaSteps();
    for (auto at = static_cast<std::size_t>(std::max<std::int64_t>(version, 0)); at < steps.size(); ++at) {
        db::transaction step(con);
        step.start();
        bool ok = true;
        for (const std::string& sql : steps[at].statements)
            ok = ok && Exec(con, sql);
        ok = ok && Exec(con, "pragma user_version = " + std::to_string(at + 1));
        if (!ok)
            return;  // rolled back: the next start tries again
        step.commit();
    }
}

// ---- accounts ----

std::optional<ServiceAccount> AccountStore::Find(std::string_view name, std::int64_t now)
{
    db::query q(con_);
    if (q.prepare("select client_id, secret_hash, coalesce(scopes, '[]') from service_accounts where name = ? and "
                  "enabled != 0 and (expires_at is null or expires_at > ?)") != db::result::ok)
        return std::nullopt;
    q.set(0, name);
    q.set(1, now);
    if (!q.step())
        return std::nullopt;
    return ServiceAccount{q.get_int64(0), q.get_string(1), q.get_string(2)};
}

void AccountStore::StampUsed(std::string_view name, std::int64_t now)
{
    Exec(con_, "update service_accounts set last_used_at = ? where name = ?", [&](db::query& q) {
        q.set(0, now);
        q.set(1, name);
    });
}

// ---- rooms ----

std::optional<Room> RoomStore::Read(std::int64_t founder_id, std::string_view external_id)
{
    db::query q(con_);
    if (q.prepare("select conference_id, founder_id, conference_type, conference_grants, external_id, tag, title, "
                  "coalesce(description, ''), coalesce(avatar, ''), coalesce(starts_at, ''), coalesce(ends_at, ''), "
                  "coalesce(status, 'scheduled'), teacher_token, student_token, coalesce(teacher_display_name, ''), "
                  "coalesce(student_display_name, '') from rooms where founder_id = ? and external_id = ?") !=
        db::result::ok)
        return std::nullopt;
    q.set(0, founder_id);
    q.set(1, external_id);
    if (!q.step())
        return std::nullopt;
    Room r;
    r.conference_id = q.get_int64(0);
    r.founder_id = q.get_int64(1);
    r.conference_type = q.get_int32(2);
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

std::optional<std::pair<std::string, std::int64_t>> RoomStore::FindByToken(std::string_view token)
{
    db::query q(con_);
    if (q.prepare("select external_id, founder_id from rooms where teacher_token = ? or student_token = ?") !=
        db::result::ok)
        return std::nullopt;
    q.set(0, token);
    q.set(1, token);
    if (!q.step())
        return std::nullopt;
    return std::make_pair(q.get_string(0), q.get_int64(1));
}

std::optional<RoomAccess> RoomStore::FindByTag(std::string_view tag)
{
    db::query q(con_);
    if (q.prepare("select external_id, teacher_token, student_token, status from rooms where tag = ?") !=
        db::result::ok)
        return std::nullopt;
    q.set(0, tag);
    if (!q.step())
        return std::nullopt;
    return RoomAccess{q.get_string(0), q.get_string(1), q.get_string(2), q.get_string(3)};
}

std::optional<std::pair<std::string, std::int64_t>> RoomStore::OwnerByTag(std::string_view tag)
{
    db::query q(con_);
    if (q.prepare("select external_id, founder_id from rooms where tag = ?") != db::result::ok)
        return std::nullopt;
    q.set(0, tag);
    if (!q.step())
        return std::nullopt;
    return std::make_pair(q.get_string(0), q.get_int64(1));
}

bool RoomStore::FounderHasTag(std::string_view tag, std::int64_t founder_id)
{
    db::query q(con_);
    if (q.prepare("select 1 from rooms where tag = ? and founder_id = ? limit 1") != db::result::ok)
        return false;
    q.set(0, tag);
    q.set(1, founder_id);
    return q.step();
}

bool RoomStore::Insert(const Room& r, std::int64_t now)
{
    return Exec(con_,
                "insert into rooms(external_id, conference_id, founder_id, conference_type, conference_grants, tag, "
                "title, description, avatar, starts_at, ends_at, status, teacher_token, student_token, "
                "teacher_display_name, student_display_name, created_at, updated_at) "
                "values (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, 'scheduled', ?, ?, ?, ?, ?, ?)",
                [&](db::query& q) {
                    q.set(0, r.external_id);
                    q.set(1, r.conference_id);
                    q.set(2, r.founder_id);
                    q.set(3, r.conference_type);
                    q.set(4, static_cast<long long>(r.conference_grants));
                    q.set(5, r.tag);
                    q.set(6, r.title);
                    q.set(7, r.description);
                    q.set(8, r.starts_at);
                    q.set(9, r.ends_at);
                    q.set(10, r.teacher_token);
                    q.set(11, r.student_token);
                    q.set(12, r.teacher_display_name);
                    q.set(13, r.student_display_name);
                    q.set(14, now);
                    q.set(15, now);
                });
}

bool RoomStore::Patch(const Room& r, std::int64_t now)
{
    return Exec(con_,
                "update rooms set title = ?, starts_at = ?, ends_at = ?, teacher_display_name = ?, "
                "student_display_name = ?, updated_at = ? where founder_id = ? and external_id = ?",
                [&](db::query& q) {
                    q.set(0, r.title);
                    q.set(1, r.starts_at);
                    q.set(2, r.ends_at);
                    q.set(3, r.teacher_display_name);
                    q.set(4, r.student_display_name);
                    q.set(5, now);
                    q.set(6, r.founder_id);
                    q.set(7, r.external_id);
                });
}

bool RoomStore::Cancel(std::int64_t founder_id, std::string_view external_id, std::uint32_t grants, std::int64_t now)
{
    return Exec(con_,
                "update rooms set status = 'cancelled', conference_grants = ?, cancelled_at = ?, updated_at = ? "
                "where founder_id = ? and external_id = ?",
                [&](db::query& q) {
                    q.set(0, static_cast<long long>(grants));
                    q.set(1, now);
                    q.set(2, now);
                    q.set(3, founder_id);
                    q.set(4, external_id);
                });
}

bool RoomStore::Close(std::int64_t founder_id, std::string_view external_id, std::int64_t now)
{
    return Exec(con_,
                "update rooms set status = 'closed', closed_at = ?, updated_at = ? where founder_id = ? and "
                "external_id = ?",
                [&](db::query& q) {
                    q.set(0, now);
                    q.set(1, now);
                    q.set(2, founder_id);
                    q.set(3, external_id);
                });
}

// ---- webhooks ----

std::optional<Subscription> WebhookStore::FindSubscription(std::int64_t client_id)
{
    db::query q(con_);
    if (q.prepare("select url, secret, events, enabled, created_at from webhook_subscriptions where client_id = ?") !=
        db::result::ok)
        return std::nullopt;
    q.set(0, client_id);
    if (!q.step())
        return std::nullopt;
    return Subscription{q.get_string(0), q.get_string(1), q.get_string(2), q.get_int64(3) != 0, q.get_int64(4)};
}

bool WebhookStore::HasEnabledSubscription(std::int64_t client_id)
{
    db::query q(con_);
    if (q.prepare("select 1 from webhook_subscriptions where client_id = ? and enabled != 0") != db::result::ok)
        return false;
    q.set(0, client_id);
    return q.step();
}

std::optional<std::int64_t> WebhookStore::EnabledSubscriptionSavedAt(std::int64_t client_id)
{
    db::query q(con_);
    if (q.prepare("select updated_at from webhook_subscriptions where client_id = ? and enabled != 0") !=
        db::result::ok)
        return std::nullopt;
    q.set(0, client_id);
    if (!q.step())
        return std::nullopt;
    return q.get_int64(0);
}

bool WebhookStore::SaveSubscription(std::int64_t client_id, const Subscription& s, std::int64_t now)
{
    db::transaction tx(con_);
    if (tx.start() != db::result::ok)
        return false;
    const bool saved = Exec(con_,
                            "insert or replace into webhook_subscriptions(client_id, url, secret, events, enabled, "
                            "created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?)",
                            [&](db::query& q) {
                                q.set(0, client_id);
                                q.set(1, s.url);
                                q.set(2, s.secret);
                                q.set(3, s.events);
                                q.set(4, s.enabled ? 1 : 0);
                                q.set(5, s.created_at);
                                q.set(6, now);
                            });
    if (!saved)
        return false;
    if (!s.enabled &&
        !Exec(con_,
              "update webhook_deliveries set status = 'cancelled' where client_id = ? and status in ('pending', "
              "'retry')",
              [&](db::query& q) { q.set(0, client_id); }))
        return false;
    return tx.commit() == db::result::ok;
}

bool WebhookStore::InsertDelivery(const std::string& id, std::int64_t client_id, std::string_view event_type,
                                  std::string_view event_key, const std::string& payload, std::int64_t now,
                                  bool& inserted, std::string& error)
{
    inserted = false;
    db::query q(con_);  // one statement: its own transaction
    if (q.prepare("insert or ignore into webhook_deliveries(id, client_id, event_type, event_key, payload, status, "
                  "attempts, next_attempt_at, created_at) values (?, ?, ?, ?, ?, 'pending', 0, ?, ?) returning id") !=
        db::result::ok) {
        error = con_.get_error_message();
        return false;
    }
    q.set(0, id);
    q.set(1, client_id);
    q.set(2, event_type);
    q.set(3, event_key);
    q.set(4, payload);
    q.set(5, now);
    q.set(6, now);
    inserted = q.step();
    if (inserted)
        q.step();
    if (q.last_result() != db::result::done) {
        error = con_.get_error_message();
        inserted = false;
        return false;
    }
    return true;
}

bool WebhookStore::HasDelivery(std::int64_t client_id, std::string_view event_type, std::string_view event_key)
{
    db::query q(con_);
    if (q.prepare("select 1 from webhook_deliveries where client_id = ? and event_type = ? and event_key = ?") !=
        db::result::ok)
        return false;
    q.set(0, client_id);
    q.set(1, event_type);
    q.set(2, event_key);
    return q.step();
}

void WebhookStore::SyncLazily()
{
    Exec(con_, "pragma synchronous = NORMAL");
}

void WebhookStore::RecoverSending(std::int64_t now)
{
    Exec(con_, "update webhook_deliveries set status = 'retry', next_attempt_at = ? where status = 'sending'",
         [&](db::query& q) { q.set(0, now); });
}

void WebhookStore::PurgeFinished(std::int64_t before)
{
    Exec(con_,
         "delete from webhook_deliveries where status in ('delivered', 'failed', 'cancelled') and created_at < ?",
         [&](db::query& q) { q.set(0, before); });
}

std::optional<Delivery> WebhookStore::NextDue(std::int64_t now)
{
    db::query q(con_);
    if (q.prepare("select d.id, d.client_id, d.event_type, d.payload, d.attempts, s.url, s.secret "
                  "from webhook_deliveries d join webhook_subscriptions s on s.client_id = d.client_id "
                  "where d.status in ('pending', 'retry') and d.next_attempt_at <= ? and s.enabled != 0 "
                  "order by d.next_attempt_at, d.created_at limit 1") != db::result::ok)
        return std::nullopt;
    q.set(0, now);
    if (!q.step())
        return std::nullopt;
    Delivery d;
    d.id = q.get_string(0);
    d.client_id = q.get_int64(1);
    d.event_type = q.get_string(2);
    d.payload = q.get_string(3);
    d.attempts = q.get_int32(4);
    d.url = q.get_string(5);
    d.secret = q.get_string(6);
    return d;
}

WebhookStore::Claimed WebhookStore::Claim(Delivery& d, std::string& error)
{
    db::query q(con_);
    if (q.prepare("update webhook_deliveries set attempts = ?, status = 'sending' where id = ? and status in "
                  "('pending', 'retry') returning id") != db::result::ok) {
        error = con_.get_error_message();
        return Claimed::failed;
    }
    q.set(0, d.attempts + 1);
    q.set(1, d.id);
    const bool changed = q.step();
    if (changed)
        q.step();
    if (q.last_result() != db::result::done) {
        error = con_.get_error_message();
        return Claimed::failed;
    }
    if (!changed)
        return Claimed::gone;
    ++d.attempts;
    return Claimed::claimed;
}

bool WebhookStore::MarkDelivered(std::string_view id, int status, std::int64_t now, std::string& error)
{
    const bool ok = Exec(con_,
                         "update webhook_deliveries set status = 'delivered', last_status = ?, last_error = '', "
                         "delivered_at = ? where id = ?",
                         [&](db::query& q) {
                             q.set(0, status);
                             q.set(1, now);
                             q.set(2, id);
                         });
    if (!ok)
        error = con_.get_error_message();
    return ok;
}

bool WebhookStore::MarkFailed(std::string_view id, bool final, std::int64_t next_attempt_at, int status,
                              std::string_view last_error, std::string& error)
{
    const bool ok =
        final ? Exec(con_,
                     "update webhook_deliveries set status = 'failed', last_status = ?, last_error = ? where id = ?",
                     [&](db::query& q) {
                         q.set(0, status);
                         q.set(1, last_error);
                         q.set(2, id);
                     })
              : Exec(con_,
                     "update webhook_deliveries set status = 'retry', next_attempt_at = ?, last_status = ?, "
                     "last_error = ? where id = ?",
                     [&](db::query& q) {
                         q.set(0, next_attempt_at);
                         q.set(1, status);
                         q.set(2, last_error);
                         q.set(3, id);
                     });
    if (!ok)
        error = con_.get_error_message();
    return ok;
}

}  // namespace Integration
