/*
 * Keeps the state of refresh tokens, revoked access tokens and service accounts with single SQL
 * statements on the caller's connection. No function opens a transaction, so one that runs several
 * statements is atomic only inside the caller's write. Times are compared as plain integers in one
 * unit, with the caller supplying the present. Access tokens are checked against jwt_revoked,
 * which holds two kinds of row: one for a single token, with an expiry, and one cut-off per user,
 * without an expiry, that ends the tokens issued before it.
 */
#include "hub/stores/TokenStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor::TokenStore {

namespace {

// A statement prepared and bound; false when either failed.
bool Prepared(db::query& q, std::string_view sql, std::initializer_list<Stores::Value> values)
{
    return q.prepare(sql) == db::result::ok && Stores::Bind(q, values);
}

}  // namespace

// The expiry is exclusive: a token with expires_at 100 is found at 99 and no longer at 100.
// PurgeRefresh deletes from the same moment on, so it takes no token that is still usable. The
// owner is written only from a row.
Lookup FindRefreshOwner(db::connection& con, std::string_view hash, std::int64_t now, std::int64_t& owner)
{
    return Stores::ReadRow(con,
                           "select client_id from refresh_tokens where token_hash = ? and revoked_at is null and "
                           "expires_at > ?",
                           {hash, static_cast<long long>(now)}, [&](db::query& r) { owner = r.get_int64(0); });
}

Lookup FindIssuedRefresh(db::connection& con, std::string_view hash)
{
    // Only the existence of the row counts, so the callback reads nothing, and revoked or expired
    // rows match as long as they haven't been purged.
    return Stores::ReadRow(con, "select 1 from refresh_tokens where token_hash = ?", {hash}, [](db::query&) {});
}

bool InsertRefresh(db::connection& con, std::string_view hash, std::int64_t user_id, std::int64_t issued_at,
                   std::int64_t expires_at)
{
    db::query q(con);
    return Prepared(q, "insert into refresh_tokens (token_hash, client_id, issued_at, expires_at) values (?, ?, ?, ?)",
                    {hash, static_cast<long long>(user_id), static_cast<long long>(issued_at),
                     static_cast<long long>(expires_at)}) &&
           Stores::StepDone(q);
}

// The check and the change are one update, so two requests can't both win. The first sets
// revoked_at and counts 1 changed row; the second no longer matches the condition, counts 0 and
// gets false. False also stands for an unknown or expired token and for a failed statement.
bool ConsumeRefresh(db::connection& con, std::string_view hash, std::int64_t now)
{
    {
        db::query q(con);
        if (!Prepared(q,
                      "update refresh_tokens set revoked_at = ? where token_hash = ? and revoked_at is null and "
                      "expires_at > ?",
                      {static_cast<long long>(now), hash, static_cast<long long>(now)}) ||
            !Stores::StepDone(q))
            return false;
    }
    std::int64_t changed = 0;
    // SQLite's changes() tells of the connection's latest insert, update or delete, so no other
    // write may come between the update and this query.
    return Stores::ReadRow(con, "select changes()", {}, [&](db::query& r) { changed = r.get_int64(0); }) ==
               Lookup::found &&
           changed == 1;
}

// True means that the statement ran, not that a token was revoked: an unknown hash, another user's
// token or one revoked before changes no row and still gives true.
bool RevokeRefresh(db::connection& con, std::string_view hash, std::int64_t user_id, std::int64_t now)
{
    db::query q(con);
    return Prepared(q,
                    "update refresh_tokens set revoked_at = ? where token_hash = ? and client_id = ? and revoked_at "
                    "is null",
                    {static_cast<long long>(now), hash, static_cast<long long>(user_id)}) &&
           Stores::StepDone(q);
}

void PurgeRefresh(db::connection& con, std::int64_t now, std::int64_t revoked_before)
{
    db::query q(con);
    // A revoked row is kept while revoked_at is at or after revoked_before, unless it has expired;
    // until then FindIssuedRefresh still finds it.
    if (Prepared(q, "delete from refresh_tokens where expires_at <= ? or (revoked_at is not null and revoked_at < ?)",
                 {static_cast<long long>(now), static_cast<long long>(revoked_before)}))
        Stores::StepDone(q);
}

bool RevokeAccess(db::connection& con, std::string_view jti, std::int64_t user_id, std::int64_t expires_at,
                  std::int64_t now, std::string_view reason)
{
    db::query q(con);
    // When the insert is ignored because the jti is there already, the statement still ends as
    // done, so a repeated call returns true and the first row keeps its time and reason.
    return Prepared(q,
                    "insert or ignore into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
                    "(?, ?, ?, ?, ?)",
                    {jti, static_cast<long long>(user_id), static_cast<long long>(expires_at),
                     static_cast<long long>(now), reason}) &&
           Stores::StepDone(q);
}

Lookup FindRevokedAccess(db::connection& con, std::string_view jti, std::int64_t now)
{
    return Stores::ReadRow(con, "select 1 from jwt_revoked where jti = ? and (expires_at is null or expires_at > ?)",
                           {jti, static_cast<long long>(now)}, [](db::query&) {});
}

namespace {

// The jwt_revoked key of a user's cut-off: a token's jti is hexadecimal digits only.
std::string CutOffKey(std::int64_t user_id)
{
    return "user:" + std::to_string(user_id);
}

}  // namespace

Lookup FindRevokedAccess(db::connection& con, std::string_view jti, std::int64_t sub, std::int64_t iat,
                         std::int64_t now)
{
    // The bound value is only a view of this text, so the string needs a name that outlives the
    // query.
    const std::string cut_off = CutOffKey(sub);
    // The first half looks for the token itself, the second for its user's cut-off. With a cut-off
    // of 101, a token issued at 100 is revoked and one issued at 101 stands. The cut-off has no
    // expiry to test, and both rows may match, hence the limit.
    return Stores::ReadRow(con,
                           "select 1 from jwt_revoked where (jti = ? and (expires_at is null or expires_at > ?)) or "
                           "(jti = ? and revoked_at > ?) limit 1",
                           {jti, static_cast<long long>(now), std::string_view(cut_off), static_cast<long long>(iat)},
                           [](db::query&) {});
}

Lookup FindCutOff(db::connection& con, std::int64_t user_id, std::int64_t& floor)
{
    // When the user has no cut-off, floor keeps the value the caller gave it.
    const std::string cut_off = CutOffKey(user_id);
    return Stores::ReadRow(con, "select revoked_at from jwt_revoked where jti = ?", {std::string_view(cut_off)},
                           [&](db::query& r) { floor = r.get_int64(0); });
}

bool RevokeAllTokens(db::connection& con, std::int64_t user_id, const std::vector<LiveAccessToken>& live,
                     std::int64_t now, std::string_view reason)
{
    const std::string cut_off = CutOffKey(user_id);
    {
        // The cut-off moves past this second, and past any earlier cut-off of this same second
        // (the tokens issued after that one carry its second).
        db::query q(con);
        // The new cut-off is one past the later of now and the old cut-off. At now 100 the first
        // call stores 101, a second call in that same second stores 102, and a call at 200 stores
        // 201. The subquery reads the old row before the replace removes it. The null expiry keeps
        // the row out of PurgeRevokedAccess, which would otherwise let older tokens back in.
        if (!Prepared(q,
                      "insert or replace into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
                      "(?1, ?2, null, max(?3, coalesce((select revoked_at from jwt_revoked where jti = ?1), 0)) + 1, "
                      "?4)",
                      {std::string_view(cut_off), static_cast<long long>(user_id), static_cast<long long>(now),
                       reason}) ||
            !Stores::StepDone(q))
            return false;
    }
    {
        db::query q(con);
        // Refresh tokens take now itself, not the cut-off. Those revoked earlier keep their first
        // time, from which PurgeRefresh counts their age.
        if (!Prepared(q, "update refresh_tokens set revoked_at = ? where client_id = ? and revoked_at is null",
                      {static_cast<long long>(now), static_cast<long long>(user_id)}) ||
            !Stores::StepDone(q))
            return false;
    }
    // A failure here leaves the earlier statements done, so the caller must roll back on false.
    for (const LiveAccessToken& t : live)
        if (!RevokeAccess(con, t.jti, user_id, t.expires_at, now, reason))
            return false;
    return true;
}

void PurgeRevokedAccess(db::connection& con, std::int64_t now)
{
    db::query q(con);
    if (Prepared(q, "delete from jwt_revoked where expires_at is not null and expires_at <= ?",
                 {static_cast<long long>(now)}))
        Stores::StepDone(q);
}

// False covers an unknown, disabled or expired account as well as a failed read, and the three
// outputs are then not to be used. Null scopes read as an empty JSON list, a null expiry means no
// end, and a null in enabled counts as disabled because the comparison yields null.
bool FindServiceAccount(db::connection& con, std::string_view name, std::int64_t now, std::int64_t& client_id,
                        std::string& scopes, std::int64_t& cut_off)
{
    // The cut-off's row is keyed as the migration's triggers write it.
    return Stores::ReadRow(con,
                           "select client_id, coalesce(scopes, '[]'), coalesce((select revoked_at from jwt_revoked "
                           "where jti = 'service:' || name), 0) from service_accounts where name = ? and "
                           "enabled != 0 and (expires_at is null or expires_at > ?)",
                           {name, static_cast<long long>(now)}, [&](db::query& r) {
                               client_id = r.get_int64(0);
                               scopes = r.get_string(1);
                               cut_off = r.get_int64(2);
                           }) == Lookup::found;
}

void TouchServiceAccount(db::connection& con, std::string_view name, std::int64_t now)
{
    // The result is dropped: a failed update or an unknown name goes unreported.
    db::query q(con);
    if (Prepared(q, "update service_accounts set last_used_at = ? where name = ?", {static_cast<long long>(now), name}))
        Stores::StepDone(q);
}

}  // namespace Processor::TokenStore
