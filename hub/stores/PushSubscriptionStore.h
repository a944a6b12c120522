#pragma once
// The Web Push subscriptions of main.db (push_subscriptions), one row per user and endpoint.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class connection;
}

namespace Processor {

struct PushSubscriptionRow {
    std::int64_t client_id = 0;
    std::string endpoint;  // the key: the endpoint URL, or a provider's device token
    std::string provider;
    std::string token, p256dh, auth, permission, user_agent, platform, subscription_json;
    std::int64_t expiration_time = 0;
    std::int64_t updated_at = 0;
};

// In one transaction: the row of `previous_endpoint` goes when it is set and differs from the new
// key; the row is inserted or replaced when its key is not empty, and the user then keeps only his
// `keep` most recently stored rows (at least the new one). False, with the failed step and its
// message in `error`, when nothing could be written.
bool UpdatePushSubscription(db::connection& main_db, const PushSubscriptionRow& row, std::string_view previous_endpoint,
                            std::int64_t keep, std::string& error);

// The user's Web Push subscriptions with permission granted (provider empty or "webpush"): their
// client id, endpoint, p256dh and auth. False when they could not be read.
bool LoadWebPushSubscriptions(db::connection& main_db, std::int64_t client_id, std::vector<PushSubscriptionRow>& rows);

// Removes the user's subscription of `endpoint`; false, with the failure in `error`, when it could
// not be removed.
bool DeletePushSubscription(db::connection& main_db, std::int64_t client_id, std::string_view endpoint,
                            std::string& error);

}  // namespace Processor
