/*
 * Answers the partner API's requests and brings the integration up at start. Handle sorts a
 * request by method and path: the token exchange and the join links go ahead without an access
 * token, while the other routes run only after the hub's check, the service claim and the token's
 * record have all passed. Start has to succeed first, because it sets the enabled flag and the
 * paths that the request code reads. Database connections are opened where they are needed and
 * dropped with the call, so what requests share is the configuration, the paths, the dispatcher
 * and the mutexes.
 */
#include "integration/IntegrationManager.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "hub/stores/PartnerRoomChanges.h"
#include "integration/IntegrationStore.h"
#include "integration/IntegrationText.h"
#include "integration/Methods.h"
#include "integration/WebhookDispatcher.h"
#include "seam/IProcessor.h"

namespace Integration {

using json = nlohmann::json;

namespace {

// The closing slash belongs to the prefix: what follows it goes to HandleJoin as the token's text,
// and "integration/join" alone is no join request.
constexpr std::string_view kJoinPrefix = "integration/join/";
constexpr std::string_view kRoomsPrefix = "integration/rooms/";

// Sets the status and returns the text, so a route can do both in one return. The pointer is
// written unchecked: callers must pass a valid one.
std::string Reply(int* status, int code, const json& body)
{
    *status = code;
    // dump throws on text that is not valid UTF-8. Handle catches that and replaces the status set
    // here with 400.
    return body.dump();
}

std::string Error(int* status, int code, std::string_view message)
{
    *status = code;
    return JsonError(code, message);
}

// The claims of a token of three parts, as a JSON value (a discarded one when they do not parse).
json TokenClaims(std::string_view token)
{
    // Only the token's shape is looked at here, not its signature, so callers pass a token the hub
    // has accepted (Handle) or just issued (HandleTokenExchange).
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return json(json::value_t::discarded);
    const auto second = token.find('.', first + 1);
    // Exactly two dots are taken: "a.b.c" yields "b", while "a.b" and "a.b.c.d" yield a discarded
    // value.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return json(json::value_t::discarded);
    // For "aa.bbb.c" the dots are at 2 and 6, so the middle part starts at 3 and has 6 - 2 - 1 = 3
    // characters.
    std::string middle(token.substr(first + 1, second - first - 1));
    for (char& c : middle) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Token parts come without base64 padding: a part of 6 characters gets two '=' and one of 7
    // gets one.
    while (middle.size() % 4 != 0)
        middle += '=';
    // With false as the third argument parse does not throw; bad text becomes a discarded value,
    // which fails the callers' is_object test.
    return json::parse(Common::fromBase64(middle), nullptr, false);
}

// A service token carries "service": true or a non-empty "service_account" among its claims.
bool IsServiceToken(const json& claims)
{
    if (!claims.is_object())
        return false;
    // Only the boolean true counts. A "service" of 1 or "true" falls through to the account's
    // name.
    if (auto it = claims.find("service"); it != claims.end() && it->is_boolean() && it->get<bool>())
        return true;
    auto it = claims.find("service_account");
    return it != claims.end() && it->is_string() && !it->get<std::string>().empty();
}

// A text claim, else "".
std::string TextClaim(const json& claims, const char* name)
{
    // A claim of another type reads as missing instead of throwing: a "jti" of 5 gives "", which
    // ServiceTokenStands answers with nullopt.
    const auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The string member, else "" (a member of another type is a bad request).
std::string StringMember(const json& body, const char* name)
{
    // Null counts as absent. For any other type that is not a string, get throws, and Handle's
    // catch turns that into the 400, so callers need no check of their own.
    auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return {};
    return it->get<std::string>();
}

// The stored text's prefix tells how the secret is kept: in clear after "plain:", or as a
// base64url HMAC-SHA256 under the key after "hmac-sha256:". A text with neither prefix matches
// nothing.
bool SecretMatches(std::string_view stored, std::string_view secret, const std::string& key)
{
    constexpr std::string_view kPlain = "plain:", kHmac = "hmac-sha256:";
    // An empty secret is refused first, so a stored "plain:" with nothing behind it cannot be
    // matched by sending nothing.
    if (stored.starts_with(kPlain))
        return !secret.empty() && Common::SecretsEqual(stored.substr(kPlain.size()), secret);
    if (stored.starts_with(kHmac)) {
        // Under an empty key anybody could compute the digest, so no secret matches then.
        if (key.empty())
            return false;
        return Common::SecretsEqual(stored, std::string(kHmac) + Common::toBase64Url(Common::HmacSha256(key, secret)));
    }
    return false;
}

// Gives GET and PUT the same answer. The secret itself is left out; that one is configured can be
// stated outright because HandleWebhook saves no subscription without one.
json WebhookSettingsJson(std::string_view url, bool enabled, std::string_view events_text)
{
    auto events = json::parse(events_text, nullptr, false);
    if (!events.is_array())
        events = json::array({"recording.ready"});
    return json{{"configured", true}, {"enabled", enabled},         {"events", std::move(events)},
                {"result", 200},      {"secret_configured", true}, {"url", url}};
}

}  // namespace

// The dispatcher gets the members, not the parameters, which are empty after the moves. This
// relies on system_ and error_ being declared before dispatcher_ in the class.
IntegrationManager::IntegrationManager(Processor::IProcessor& hub, Processor::ConferenceContainer& conferences,
                                       const Common::ServerConfig& config, std::shared_ptr<spdlog::logger> system,
                                       std::shared_ptr<spdlog::logger> error)
    : hub_(hub),
      conferences_(conferences),
      config_(config),
      system_(std::move(system)),
      error_(std::move(error)),
      dispatcher_(std::make_unique<WebhookDispatcher>(system_, error_))
{
}

// Defined here because the header only declares WebhookDispatcher, and unique_ptr needs the
// complete type to delete it.
IntegrationManager::~IntegrationManager() = default;

bool IntegrationManager::AcceptSchemaVersion(std::string_view main_db_path) const
{
    // Asks the configuration, not enabled_, which is still false before Start.
    if (!config_.integration.enabled)
        return true;
    // The namespace has to be written out: the bare name would find this method again and recurse
    // without end.
    return Integration::AcceptSchemaVersion(DatabasePath(main_db_path));
}

std::string IntegrationManager::DatabasePath(std::string_view main_db_path) const
{
    return config_.integration.enabled ? ResolveIntegrationDbPath(config_.integration.db, main_db_path) : std::string();
}

bool IntegrationManager::MakeSchema(const std::string& path) const
{
    db::connection con(db::dbms::sqlite, path);
    std::string failure;
    if (!con.is_ok())
        error_->critical("Can't open integration database (path: {0})", path);
    else if (!EnsureSchema(con, &failure))
        error_->critical("Can't start: the integration database \"{0}\" is not ready: {1}", path, failure);
    else
        return true;
    return false;
}

bool IntegrationManager::Start(std::string_view main_db_path)
{
    // Raised before the work is done and lowered at the end if a step fails, so that after a
    // failed Start Handle answers 404.
    enabled_ = config_.integration.enabled;
    if (!enabled_) {
        db_path_.clear();
        system_->info("Partner integration disabled");
        return true;
    }
    db_path_ = DatabasePath(main_db_path);
    main_db_path_ = std::string(main_db_path);
    // The tables must exist before room changes are settled against them, and the dispatcher
    // starts last, on a database that is ready.
    bool ok = MakeSchema(db_path_);
    if (ok) {
        db::connection main_db(db::dbms::sqlite, main_db_path_);
        const auto changes = Processor::PartnerRoomChanges::All(main_db);
        // No value means the notes could not be read and ends the start; an empty list is the
        // normal case and goes on.
        if (!changes) {
            error_->critical("Can't start: the partner rooms' changes cannot be read (main database: {0}, error: {1})",
                             main_db_path_, main_db.get_error_message());
            ok = false;
        }
        // The first change that cannot be settled clears ok and ends the loop; those before it
        // stay settled.
        for (std::size_t i = 0; ok && changes && i < changes->size(); ++i)
            if (!SettleRoomChange((*changes)[i].tag, (*changes)[i].external_id)) {
                error_->critical("Can't start: a partner room and its conference do not agree and cannot be made to "
                                 "(conference: {0}, external_id: {1})",
                                 (*changes)[i].tag, (*changes)[i].external_id);
                ok = false;
            }
    }
    if (ok && dispatcher_->Start(db_path_)) {
        system_->info("Partner integration enabled (db: {0})", db_path_);
        return true;
    }
    enabled_ = false;
    return false;
}

std::optional<bool> IntegrationManager::ServiceTokenStands(std::string_view jti, std::int64_t client_id) const
{
    if (!enabled_ || jti.empty())
        return std::nullopt;
    // Every use looks at the account as it is now: disabled, expired, given to another user or
    // given a new secret since the token was issued, it ends the token.
    db::connection con(db::dbms::sqlite, db_path_);
    AccountStore accounts(con);
    IssuedServiceToken issued;
    // A lapsed token still has its row and counts as found; usable is then false, so the answer is
    // false and not nullopt.
    switch (accounts.FindToken(jti, NowSeconds(), issued)) {
    case Processor::Stores::Lookup::none:
        return std::nullopt;
    case Processor::Stores::Lookup::failed:
        return false;  // a check that cannot run refuses
    case Processor::Stores::Lookup::found:
        break;
    }
    // The record keeps a digest of the account's secret_hash from the time of issue. Hashing the
    // present secret_hash and comparing shows whether the secret was replaced since.
    return issued.usable && issued.client_id == client_id &&
           Common::SecretsEqual(issued.secret_digest, Common::Sha256Hex(issued.secret_hash));
}

std::string IntegrationManager::Handle(std::string_view token, int method, std::string_view path,
                                       std::string_view body, int* status)
{
    if (!enabled_)
        return Error(status, 404, "Integration API is disabled");
    try {
        // These two routes come before the token check: the first is where a partner obtains his
        // token, and the second carries a token in its path.
        if (method == Method::post && path == "integration/auth/token")
            return HandleTokenExchange(body, status);
        if (method == Method::get && path.starts_with(kJoinPrefix))
            return HandleJoin(path.substr(kJoinPrefix.size()), status);

        // The hub's check of the token holds a service token to its record (ours among them).
        std::int64_t partner = -1;
        std::uint32_t grants = 0;
        // An id of zero or less is refused even if the check passed, so the routes below can rely
        // on a positive partner id.
        if (!hub_.GetAccessTokenIdentity(token, partner, grants, "integration:rooms") || partner <= 0)
            return Error(status, 401, "Unauthorized");
        const json claims = TokenClaims(token);
        if (!IsServiceToken(claims))
            return Error(status, 403, "Service token is required");
        // The partner routes take only the tokens this integration issued to a partner.
        if (ServiceTokenStands(TextClaim(claims, "jti"), partner) != std::optional<bool>(true))
            return Error(status, 401, "Unauthorized");

        // All methods go in, because HandleWebhook itself answers 404 to those it does not serve.
        if (path == "integration/webhook")
            return HandleWebhook(partner, method, body, status);
        if (method == Method::get && path == "integration/server_info")
            return HandleServerInfo(status);
        if (path.starts_with(kRoomsPrefix))
            return HandleRooms(partner, method, path.substr(kRoomsPrefix.size()), body, status);
        return Error(status, 404, "Integration endpoint not found");
    } catch (const json::exception&) {
        // A member of an unexpected type.
        return Error(status, 400, "Bad request");
    }
}

// Checks the account and secret, has the hub issue a token, and records the token before handing
// it out. In another order a partner could hold a token without a record, which Handle answers
// with 401.
std::string IntegrationManager::HandleTokenExchange(std::string_view body_text, int* status)
{
    const auto body = json::parse(body_text, nullptr, false);
    if (!body.is_object())
        return Error(status, 400, "Bad request");
    // "client_id" is read only when "service_account" is absent. With "service_account" null and
    // "client_id" "x" the account is empty and the answer is 401.
    std::string account = body.contains("service_account") ? StringMember(body, "service_account")
                                                           : StringMember(body, "client_id");
    const std::string secret = StringMember(body, "client_secret");
    if (account.empty() || secret.empty())
        return Error(status, 401, "service_account and client_secret are required");

    db::connection con(db::dbms::sqlite, db_path_);
    AccountStore accounts(con);
    // Find leaves out disabled and expired accounts, so these get the same answer as an unknown
    // name.
    const auto row = accounts.Find(account, NowSeconds());
    if (!row)
        return Error(status, 401, "service account is not configured");
    std::vector<std::string> scopes;
    // Entries that are not non-empty strings are dropped, and text that is no array leaves the
    // list empty.
    if (const auto parsed = json::parse(row->scopes, nullptr, false); parsed.is_array()) {
        for (const auto& s : parsed)
            if (s.is_string() && !s.get<std::string>().empty())
                scopes.push_back(s.get<std::string>());
    }
    // The key is the JWT secret, so changing jwt_secret also stops the stored "hmac-sha256:"
    // secrets from matching.
    if (!SecretMatches(row->secret_hash, secret, config_.auth.jwt_secret))
        return Error(status, 401, "invalid client_secret");

    std::string access_token, error;
    if (!hub_.IssueServiceAccessTokenForClient(row->client_id, account, scopes, access_token, error))
        return Error(status, 400, error.empty() ? "Cannot issue service token" : error);
    // The token is good while the account stays enabled and keeps this secret: what it was issued
    // under is recorded, and a token with no record opens nothing.
    const json claims = TokenClaims(access_token);
    const std::string jti = claims.is_object() ? TextClaim(claims, "jti") : std::string();
    const auto exp = claims.is_object() ? claims.find("exp") : claims.end();
    // RecordToken stands last, so nothing is written for a token without a jti or a whole-number
    // expiry. It also fails when the account was disabled after Find, and the issued token is then
    // withheld.
    if (jti.empty() || exp == claims.end() || !exp->is_number_integer() ||
        !accounts.RecordToken(jti, account, Common::Sha256Hex(row->secret_hash), exp->get<std::int64_t>(),
                              NowSeconds()))
        return Error(status, 400, "Cannot issue service token");
    accounts.StampUsed(account, NowSeconds());
    // The reported lifetime is at least 60 seconds: a configured 30 is given as 60, and 3600 stays
    // 3600.
    const auto ttl = std::max<std::int64_t>(60, config_.auth.jwt_ttl_sec);
    return Reply(status, 200,
                 json{{"access_token", access_token},
                      {"expires_in", ttl},
                      {"refresh_token", nullptr},
                      {"result", 200},
                      {"token_type", "Bearer"}});
}

std::string IntegrationManager::HandleServerInfo(int* status)
{
    // Parsed so that it nests as an object and not as quoted text. If it is no object, the partner
    // still gets the api part beside an empty one.
    auto server = json::parse(hub_.GetServerInfo(false), nullptr, false);
    if (!server.is_object())
        server = json::object();
    json api{{"base_path", "/api/v1/integration"},
             {"features",
              {"rooms.idempotent_put", "rooms.status_polling", "signed_join_links", "signed_join_links.resolve",
               "signed_join_links.display_name", "signed_join_links.teacher_moderator", "rooms.partner_videoroom",
               "rooms.automatic_recording", "webhooks.recording_ready"}},
             {"version", "v1"}};
    return Reply(status, 200, json{{"api", std::move(api)}, {"result", 200}, {"server", std::move(server)}});
}

std::string IntegrationManager::HandleWebhook(std::int64_t partner, int method, std::string_view body_text,
                                              int* status)
{
    if (method != Method::get && method != Method::put)
        return Error(status, 404, "Integration endpoint not found");
    // Held from the read to the save, because a PUT builds the new row from the stored one. Of two
    // at once, one changing the url and one the secret, the later would otherwise write back the
    // other's old value.
    std::lock_guard lock(webhook_mutex_);
    db::connection con(db::dbms::sqlite, db_path_);
    // Without this check a database that does not open would look like a partner with no
    // subscription, since FindSubscription returns nothing for both.
    if (!con.is_ok())
        return Error(status, 500, "Integration database is unavailable");
    ApplyBusyTimeout(con);
    WebhookStore store(con);
    const auto stored = store.FindSubscription(partner);
    if (method == Method::get) {
        if (!stored)
            return Reply(status, 200,
                         json{{"configured", false},
                              {"enabled", false},
                              {"events", {"recording.ready"}},
                              {"result", 200},
                              {"secret_configured", false}});
        return Reply(status, 200, WebhookSettingsJson(stored->url, stored->enabled, stored->events));
    }

    const auto body = json::parse(body_text, nullptr, false);
    if (!body.is_object())
        return Error(status, 400, "Bad request");
    // A url or secret left out of the body keeps its stored value, but enabled and events return
    // to their defaults: a PUT with only a url switches a disabled subscription on.
    Subscription next;
    next.url = stored ? stored->url : std::string();
    if (auto it = body.find("url"); it != body.end()) {
        if (!it->is_string())
            return Error(status, 400, "url must be a string");
        next.url = it->get<std::string>();
    }
    if (next.url.empty())
        return Error(status, 400, "url is required for initial configuration");
    if (std::string error; !ValidateUrl(next.url, error))
        return Error(status, 400, error);
    next.enabled = true;
    if (auto it = body.find("enabled"); it != body.end()) {
        if (!it->is_boolean())
            return Error(status, 400, "enabled must be boolean");
        next.enabled = it->get<bool>();
    }
    next.secret = stored ? stored->secret : std::string();
    if (auto it = body.find("secret"); it != body.end()) {
        if (!it->is_string())
            return Error(status, 400, "secret must be a string");
        next.secret = it->get<std::string>();
    }
    // One check covers a secret just sent, one taken over from the stored row, and none at all on
    // the first PUT, whose length is 0.
    if (next.secret.size() < 16 || next.secret.size() > 256)
        return Error(status, 400, "secret must contain 16 to 256 characters");
    json events = json::array({"recording.ready"});
    if (auto it = body.find("events"); it != body.end()) {
        if (!it->is_array() || it->empty())
            return Error(status, 400, "events must be a non-empty array");
        for (const auto& e : *it)
            if (!e.is_string() || e.get<std::string>() != "recording.ready")
                return Error(status, 400, "recording.ready is the only supported webhook event");
        events = *it;
    }
    next.events = events.dump();
    const std::int64_t now = NowSeconds();
    // Carried over because SaveSubscription replaces the whole row; otherwise each change would
    // reset the creation time.
    next.created_at = stored ? stored->created_at : now;
    if (!store.SaveSubscription(partner, next, now))
        return Error(status, 500, "Cannot save webhook settings");
    // Comes after the commit, so that the new settings can already be read when the dispatcher
    // looks.
    dispatcher_->Wake();
    return Reply(status, 200, WebhookSettingsJson(next.url, next.enabled, next.events));
}

}  // namespace Integration
