#pragma once
// The Web Push subscriptions of main.db (push_subscriptions), one row per user and endpoint.
#include <cstdint>
#include <string>
#include <string_view>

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
// key; the row is inserted or replaced when its key is not empty. False when nothing could be
// written.
bool UpdatePushSubscription(db::connection& main_db, const PushSubscriptionRow& row, std::string_view previous_endpoint);

}  // namespace Processor
