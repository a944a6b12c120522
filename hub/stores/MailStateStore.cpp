/*
 * Keeps the mail event log and the password reset tokens of the main database, on one connection
 * held for the object's life. Events are recorded and counted by sender, purpose and recipient
 * hash. A reset token is issued for a user, may be looked up while open, and is redeemed once by
 * ConsumeResetToken, which changes the password and ends the user's tokens together. Its state
 * lies in two columns: used_at, null while the token is open, and expires_at. Times are passed in
 * by the caller, in seconds.
 */
#include "hub/stores/MailStateStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

MailStateStore::MailStateStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here because the header only declares db::connection, and the unique_ptr needs the
// complete type to delete it.
MailStateStore::~MailStateStore() = default;

void MailStateStore::Cleanup(std::int64_t now)
{
    // With now at 1000000, tokens go when they expired or were used before 913600, and events when
    // they were created before 395200.
    const auto day_ago = static_cast<long long>(now - 86400);
    Stores::Write w(*con_);
    w.Step("old events", "delete from mail_delivery_log where created_at < ?", {static_cast<long long>(now - 604800)});
    w.Step("old tokens", "delete from password_reset_tokens where expires_at < ? or (used_at is not null and used_at < ?)",
           {day_ago, day_ago});
    w.Commit();
}

std::optional<std::int64_t> MailStateStore::CountEvents(std::int64_t sender_id, std::string_view purpose,
                                                        std::int64_t since, std::string_view recipient_hash)
{
    db::query q(*con_);
    std::string sql = "select count(*) from mail_delivery_log where sender_id = ? and purpose = ? and created_at >= ?";
    // The fourth placeholder exists only for a non-empty hash, so the binding of index 3 below
    // must keep the same condition.
    if (!recipient_hash.empty())
        sql += " and recipient_hash = ?";
    if (q.prepare(sql) != db::result::ok)
        return std::nullopt;
    q.set(0, static_cast<long long>(sender_id));
    q.set(1, purpose);
    q.set(2, static_cast<long long>(since));
    if (!recipient_hash.empty())
        q.set(3, recipient_hash);
    std::optional<std::int64_t> count;
    // An aggregate gives a row even when no event matches, so 0 means none and nullopt means that
    // the count was not read.
    Stores::ReadRow(q, [&](db::query& r) { count = r.get_int64(0); });
    return count;
}

std::optional<std::int64_t> MailStateStore::CountToRecipient(std::string_view purpose, std::int64_t since,
                                                             std::string_view recipient_hash)
{
    std::optional<std::int64_t> count;
    Stores::ReadRow(*con_,
                    "select count(*) from mail_delivery_log where recipient_hash = ? and purpose = ? and created_at >= ?",
                    {recipient_hash, purpose, static_cast<long long>(since)},
                    [&](db::query& r) { count = r.get_int64(0); });
    return count;
}

bool MailStateStore::RecordEvent(std::int64_t sender_id, std::string_view recipient_hash, std::string_view purpose,
                                 std::int64_t now)
{
    Stores::Write w(*con_);
    w.Step("event", "insert into mail_delivery_log(sender_id, recipient_hash, purpose, created_at) values (?, ?, ?, ?)",
           {static_cast<long long>(sender_id), recipient_hash, purpose, static_cast<long long>(now)});
    return w.Commit();
}

std::optional<MailStateStore::User> MailStateStore::FindUserByEmail(std::string_view email, bool* shared)
{
    std::vector<User> users;
    if (shared)
        *shared = false;
    // Two rows are enough to tell a single holder from several. SQLite's built-in lower folds only
    // ASCII letters, so other letters must match in case.
    Stores::ForEachRow(*con_, "select id, name from clients where deleted is null and lower(email) = lower(?) limit 2",
                       {email}, [&](db::query& q) {
                           if (q.get_int64(0) > 0)
                               users.push_back(User{q.get_int64(0), q.get_string(1)});
                       });
    if (users.size() > 1 && shared)
        *shared = true;
    if (users.size() != 1)
        return std::nullopt;
    return users.front();
}

bool MailStateStore::IssueResetToken(std::string_view token_hash, std::int64_t client_id, std::string_view email,
                                     std::int64_t now, std::int64_t expires_at)
{
    Stores::Write w(*con_);
    // Must come before the insert, or the new token would be closed with the old ones. A
    // superseded token gets used_at like a redeemed one, so the lookups treat both as closed.
    w.Step("supersede", "update password_reset_tokens set used_at = ? where client_id = ? and used_at is null",
           {static_cast<long long>(now), static_cast<long long>(client_id)});
    w.Step("token",
           "insert into password_reset_tokens(token_hash, client_id, email, created_at, expires_at, used_at) values "
           "(?, ?, ?, ?, ?, null)",
           {token_hash, static_cast<long long>(client_id), email, static_cast<long long>(now),
            static_cast<long long>(expires_at)});
    return w.Commit();
}

void MailStateStore::DeleteResetToken(std::string_view token_hash)
{
    Stores::Write w(*con_);
    w.Step("token", "delete from password_reset_tokens where token_hash = ?", {token_hash});
    w.Commit();
}

std::optional<std::int64_t> MailStateStore::OpenResetTokenUser(std::string_view token_hash, std::int64_t now)
{
    std::optional<std::int64_t> user;
    // The last second counts: a token with expires_at 1000 is open at 1000 and closed at 1001.
    // This only reads, so the token stays open, and ConsumeResetToken makes the same check again
    // before it changes anything.
    Stores::ReadRow(*con_,
                    "select client_id from password_reset_tokens where token_hash = ? and used_at is null and "
                    "expires_at >= ?",
                    {token_hash, static_cast<long long>(now)}, [&](db::query& q) {
                        if (q.get_int64(0) > 0)
                            user = q.get_int64(0);
                    });
    return user;
}

std::optional<std::int64_t> MailStateStore::ConsumeResetToken(std::string_view token_hash, std::int64_t now,
                                                              std::string_view password_hash,
                                                              const std::vector<TokenStore::LiveAccessToken>& live)
{
    // Begun before the token is read, so that the check and the changes it allows belong to one
    // transaction.
    Stores::Write w(*con_);
    std::int64_t id = 0;
    if (w.ok()) {
        if (Stores::ReadRow(*con_,
                            "select client_id from password_reset_tokens where token_hash = ? and used_at is null "
                            "and expires_at >= ?",
                            {token_hash, static_cast<long long>(now)},
                            [&](db::query& q) { id = q.get_int64(0); }) == Stores::Lookup::failed)
            return std::nullopt;
    }
    // Still 0 when no open token matched or the write could not begin; either way no change has
    // been made yet.
    if (id <= 0)
        return std::nullopt;
    const auto client = static_cast<long long>(id);
    w.Step("password", "update clients set password = ? where id = ? and deleted is null", {password_hash, client});
    // The redeemed token is among those closed here, which is what makes it usable only once.
    w.Step("tokens", "update password_reset_tokens set used_at = ? where client_id = ? and used_at is null",
           {static_cast<long long>(now), client});
    w.Step("refresh tokens", "delete from refresh_tokens where client_id = ?", {client});
    // Runs on the same connection, so its changes join this transaction. It is not a Step of w, so
    // its failure has to be handed over with Fail for the password change not to be kept without
    // the revocation.
    if (w.ok() && !TokenStore::RevokeAllTokens(*con_, id, live, now, "password reset"))
        w.Fail("access tokens");
    if (!w.Commit())
        return std::nullopt;
    return id;
}

}  // namespace Processor
