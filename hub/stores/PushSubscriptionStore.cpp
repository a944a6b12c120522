/*
 * Keeps the push_subscriptions rows of a user: storing one with a cap on their number, listing
 * those fit for Web Push, and deleting one by endpoint. Writes queue their statements in a
 * Stores::Write and take effect at its Commit, and a failure comes back as one text made of the
 * step's name and its message. All statements are bound to the client id, so no call touches
 * another user's rows.
 */
#include "hub/stores/PushSubscriptionStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"
#include "hub/stores/Write.h"

namespace Processor {

bool UpdatePushSubscription(db::connection& main_db, const PushSubscriptionRow& r, std::string_view previous_endpoint,
                            std::int64_t keep, std::string& error)
{
    const long long id = static_cast<long long>(r.client_id);
    Stores::Write w(main_db);
    // An unchanged endpoint needs no delete, since the store step replaces its row. With an empty
    // new endpoint this is the only step that can run, which makes the call a plain removal.
    if (!previous_endpoint.empty() && previous_endpoint != r.endpoint)
        w.Step("remove-previous", "delete from push_subscriptions where client_id = ? and endpoint = ?",
               {id, previous_endpoint});
    if (!r.endpoint.empty())
        w.Step("store",
               "insert or replace into push_subscriptions (client_id, endpoint, provider, token, p256dh, auth, "
               "permission, user_agent, platform, expiration_time, subscription_json, updated_at) values (?, ?, ?, ?, "
               "?, ?, ?, ?, ?, ?, ?, ?)",
               {id, std::string_view(r.endpoint), std::string_view(r.provider), std::string_view(r.token),
                std::string_view(r.p256dh), std::string_view(r.auth), std::string_view(r.permission),
                std::string_view(r.user_agent), std::string_view(r.platform), static_cast<long long>(r.expiration_time),
                std::string_view(r.subscription_json), static_cast<long long>(r.updated_at)});
    // A stored row takes a row id above every other (a replaced one too), so the rows with the
    // lowest ids are the user's oldest, whatever the clock said.
    if (!r.endpoint.empty())
        w.Step("keep-newest",
               "delete from push_subscriptions where client_id = ? and rowid not in (select rowid from "
               "push_subscriptions where client_id = ? order by rowid desc limit ?)",
               {id, id, static_cast<long long>(keep < 1 ? 1 : keep)});
    // The trim has to follow the store step, so that the new row already holds the highest row id
    // and survives. A `keep` of 0 or less counts as 1; with keep = 2 and row ids 4, 7 and 9, row 4
    // goes.
    if (w.Commit())
        return true;
    error = w.failed_step() + ": " + w.error();
    return false;
}

bool LoadWebPushSubscriptions(db::connection& main_db, std::int64_t client_id, std::vector<PushSubscriptionRow>& rows)
{
    return Stores::ForEachRow(main_db,
                              "select endpoint, p256dh, auth from push_subscriptions where client_id = ? and permission = "
                              "'granted' and (provider is null or provider = '' or provider = 'webpush')",
                              {static_cast<long long>(client_id)}, [&](db::query& q) {
                                  // Rows are appended to what `rows` already holds, and those read
                                  // before a failure stay in it. The fields not selected keep
                                  // their defaults, so storing such a row again would blank its
                                  // permission and drop it from this list.
                                  PushSubscriptionRow& r = rows.emplace_back();
                                  r.client_id = client_id;
                                  r.endpoint = q.get_string(0);
                                  r.p256dh = q.get_string(1);
                                  r.auth = q.get_string(2);
                              });
}

bool DeletePushSubscription(db::connection& main_db, std::int64_t client_id, std::string_view endpoint,
                            std::string& error)
{
    Stores::Write w(main_db);
    w.Step("delete", "delete from push_subscriptions where client_id = ? and endpoint = ?",
           {static_cast<long long>(client_id), endpoint});
    if (w.Commit())
        return true;
    error = w.failed_step() + ": " + w.error();
    return false;
}

}  // namespace Processor
