#include "hub/stores/PushSubscriptionStore.h"

#include "foundation/Db.h"
#include "hub/stores/Write.h"

namespace Processor {

bool UpdatePushSubscription(db::connection& main_db, const PushSubscriptionRow& r, std::string_view previous_endpoint)
{
    const long long id = static_cast<long long>(r.client_id);
    Stores::Write w(main_db);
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
    return w.Commit();
}

}  // namespace Processor
