/*
 * Turns the scope list stored for a service account into the scopes its tokens carry, reads and
 * stamps the account's row in the main database, and has a service token signed for a user. The
 * caller looks the account up first, hands its widened scopes to the issuing function, and stamps
 * the row only after a token came out. A refusal leaves the token empty and puts a fixed text in
 * the error.
 */
#include "hub/logon/ServiceTokens.h"

#include <set>

#include <nlohmann/json.hpp>

#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "state/UserList.h"
#include "hub/stores/TokenStore.h"
#include "protocol/JsonLimit.h"

namespace Processor {

namespace {
constexpr size_t kMaxScope = 128;
}

std::vector<std::string> ServiceTokenScopes(std::string_view scopes_json)
{
    const auto parsed = Proto::ParseOutsideJson(scopes_json);
    if (!parsed.is_array())
        return {};
    std::set<std::string> scopes;
    for (const auto& element : parsed) {
        if (!element.is_string())
            continue;
        const auto& text = element.get_ref<const std::string&>();
        if (!text.empty() && text.size() <= kMaxScope)
            scopes.insert(text);
    }
    if (scopes.empty())
        return {};
    // The rules test this copy of the configured scopes, so what one rule adds cannot set off
    // another. For example, ["media:render"] gives "control", "media" and "media:render".
    const std::set<std::string> given = scopes;
    if (given.count("conference:join") || given.count("chat:write"))
        scopes.insert("control");
    if (given.count("media:render")) {
        scopes.insert("control");
        scopes.insert("media");
    }
    if (given.count("storage:write")) {
        scopes.insert("api");
        scopes.insert("blob");
    }
    return {scopes.begin(), scopes.end()};
}

ServiceAccountLookup FindServiceAccount(const std::string& main_db_path, std::string_view name, std::int64_t now,
                                        ServiceAccount& out)
{
    out = ServiceAccount{};
    db::connection con(db::dbms::sqlite, main_db_path);
    if (!con.is_ok())
        return ServiceAccountLookup::not_configured;
    std::string scopes;
    if (!TokenStore::FindServiceAccount(con, name, now, out.client_id, scopes, out.cut_off))
        return ServiceAccountLookup::not_configured;
    // An account whose stored text yields no usable scope still counts as found; its empty list is
    // refused later, when a token is to be issued.
    out.scopes = ServiceTokenScopes(scopes);
    return ServiceAccountLookup::found;
}

void TouchServiceAccount(const std::string& main_db_path, std::string_view name, std::int64_t now)
{
    db::connection con(db::dbms::sqlite, main_db_path);
    TokenStore::TouchServiceAccount(con, name, now);
}

bool IssueServiceTokenForUser(const UserList& users, std::int64_t user_id, std::string_view service_name,
                              const std::vector<std::string>& scopes, const TokenSettings& settings,
                              std::string& token, std::string& error)
{
    token.clear();
    error.clear();
    if (settings.secret.empty()) {
        error = kServiceNoSecret;
        return false;
    }
    // The registry answers an unknown id with a record whose id is -1. Login, name and grants in
    // the token come from this record, not from the service account.
    const Client user = users.GetClient(user_id);
    if (user.id == -1) {
        error = kServiceNoUser;
        return false;
    }
    if (scopes.empty()) {
        error = kServiceNoScopes;
        return false;
    }
    // settings.now may lie ahead of the clock, since the caller can raise it to a cut-off; iat and
    // exp then move together and the lifetime stays the same.
    token = MakeServiceAccessToken(TokenSubject{user.id, user.login, user.name, user.grants}, service_name, scopes,
                                   settings.secret, settings.now, settings.access_lifetime);
    if (token.empty()) {
        error = kServiceNotIssued;
        return false;
    }
    return true;
}

}  // namespace Processor
