/*
 * Converts a push subscription record between JSON text and its fields. Parse accepts the
 * encryption keys either flat or inside a nested keys object and also keeps a compact dump of the
 * subscription; Serialize writes the flat form alone. Parse catches its own exceptions and reports
 * a bool, but fields assigned before a failure keep their new values, so use the record only after
 * true.
 */
#include "protocol/CmdPushSubscription.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "protocol/detail/Wire.h"

namespace Proto::PUSH_SUBSCRIPTION_UPDATE {

namespace {
using namespace detail;

// The text under key when it is a string, else empty.
std::string Text(const Json& obj, std::string_view key)
{
    const Json* v = Find(obj, key);
    // get_ptr gives null for another JSON type where get would throw, so a wrong type ends as
    // empty text.
    const auto* s = v ? v->get_ptr<const std::string*>() : nullptr;
    return s ? *s : std::string();
}

}  // namespace

bool Command::Parse(std::string_view text)
{
    try {
        const Json doc = ParseStrict(text);
        const Json& p = Payload(doc, NAME);
        endpoint = Text(p, kEndpoint);
        previous_endpoint = Text(p, kPreviousEndpoint);
        provider = Text(p, kProvider);
        token = Text(p, kToken);
        p256dh = Text(p, kP256dh);
        auth = Text(p, kAuth);
        permission = Text(p, kPermission);
        user_agent = Text(p, kUserAgent);
        platform = Text(p, kPlatform);
        supported = false;
        ReadBool(AsMap(p), kSupported, supported);
        // Null, text or a fraction such as 1.5 leaves expiration_time as it was, 0 in a fresh
        // Command.
        if (const Json* v = Find(p, kExpirationTime); v && v->is_number_integer())
            expiration_time = Number<std::int64_t>(*v);
        // Flat members win and the nested ones fill gaps: flat p256dh "A" with nested p256dh "B"
        // and auth "C" gives "A" and "C".
        if (const Json* keys = Find(p, kKeys); keys && keys->is_object()) {
            if (p256dh.empty())
                p256dh = Text(*keys, kP256dh);
            if (auth.empty())
                auth = Text(*keys, kAuth);
        }
        if (provider.empty())
            provider = kDefaultProvider;
        // Without a nested subscription object the whole payload is taken as the subscription.
        const Json* sub = Find(p, kSubscription);
        // The text was measured before it was parsed (ParseStrict), so writing it out recurses
        // only a few levels.
        subscription_json = (sub && sub->is_object() ? *sub : p).dump();
        return true;
    } catch (const Json::parse_error& e) {
        Common::ErrorLog()->critical("proto::{0} :: error parse json (what: {1})", NAME, ParseErrorText(e));
    } catch (const std::exception& e) {
        Common::ErrorLog()->critical("proto::{0} :: error parse json (what: {1})", NAME, e.what());
    }
    return false;
}

std::string Command::Serialize() const
{
    Json payload = Json::object();
    payload[kAuth] = auth;
    payload[kEndpoint] = endpoint;
    payload[kExpirationTime] = expiration_time;
    payload[kP256dh] = p256dh;
    payload[kPermission] = permission;
    payload[kPlatform] = platform;
    payload[kPreviousEndpoint] = previous_endpoint;
    payload[kProvider] = provider;
    payload[kSupported] = supported;
    payload[kToken] = token;
    payload[kUserAgent] = user_agent;
    Json doc = Json::object();
    doc[NAME] = std::move(payload);
    // dump throws on text that is not valid UTF-8, and unlike Parse this method lets the exception
    // out.
    return doc.dump();
}

}  // namespace Proto::PUSH_SUBSCRIPTION_UPDATE
