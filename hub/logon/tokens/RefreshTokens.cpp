#include "hub/logon/tokens/RefreshTokens.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/stores/TokenStore.h"
#include "hub/stores/Write.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "protocol/JsonLimit.h"

namespace Processor {

namespace {

using nlohmann::json;

// A revoked row stays a day before the purge at a logon removes it.
constexpr std::int64_t kRevokedRowKeep = 86400;

TokenReply Reply(int status, const char* message)
{
    return {status, json{{"result", status}, {"message", message}}.dump()};
}

TokenReply InvalidJson()
{
    return Reply(400, "Invalid JSON");
}

TokenReply Unauthorized()
{
    return Reply(401, "Unauthorized");
}

TokenReply AccountNotFound()
{
    return {404, json{{"result", 404}, {"code", "account_not_found"}, {"message", "Account not found"}}.dump()};
}

TokenReply AccessTokenNotIssued()
{
    return Reply(500, "Access token was not issued");
}

TokenReply RefreshTokenNotIssued()
{
    return Reply(500, "Refresh token was not issued");
}

// The body as a JSON object; false for anything else (empty text, bad syntax, another type).
bool ParseObject(std::string_view body, json& out)
{
    out = Proto::ParseOutsideJson(body);
    return out.is_object();
}

// A text member, "" when absent; false when present with another type.
bool ReadText(const json& object, const char* name, std::string& out)
{
    out.clear();
    const auto it = object.find(name);
    if (it == object.end())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

using TokenStore::Lookup;

bool InsertRefreshToken(db::connection& con, std::string_view hash, std::int64_t user_id,
                        const TokenSettings& settings)
{
    return TokenStore::InsertRefresh(con, hash, user_id, settings.now, settings.now + settings.refresh_lifetime);
}

TokenSubject SubjectOf(const Client& user)
{
    return TokenSubject{user.id, user.login, user.name, user.grants};
}

// The answer for a token that identifies nobody: a login that names no user is told apart.
TokenReply UnknownToken(const std::string& login, const UserList& users)
{
    return !login.empty() && users.GetClient(std::string_view(login)).id == -1 ? AccountNotFound() : Unauthorized();
}

}  // namespace

TokenSettings TokenSettings::Current()
{
    return TokenSettings{GetJwtSecret(), static_cast<std::int64_t>(std::time(nullptr)), GetAccessTokenLifetime(),
                         GetRefreshTokenLifetime()};
}

std::string IssueStoredRefreshToken(const std::string& main_db_path, std::int64_t user_id,
                                    const TokenSettings& settings)
{
    if (settings.secret.empty() || user_id <= 0)
        return {};
    std::string token = genKeyHex(32);
    const std::string hash = HashRefreshToken(settings.secret, token);
    if (token.empty() || hash.empty())
        return {};

    db::connection con(db::dbms::sqlite, main_db_path);
    if (!con.is_ok())
        return {};
    Stores::Write w(con);
    if (!w.ok())
        return {};
    TokenStore::PurgeRefresh(con, settings.now, settings.now - kRevokedRowKeep);
    if (!InsertRefreshToken(con, hash, user_id, settings) || !w.Commit())
        return {};
    return token;
}

TokenReply ExchangeRefreshToken(std::string_view body, const std::string& main_db_path, const UserList& users,
                                const TokenSettings& settings)
{
    json request;
    std::string login;
    std::string presented;
    if (!ParseObject(body, request) || !ReadText(request, "login", login) ||
        !ReadText(request, "refresh_token", presented))
        return InvalidJson();

    const std::string hash = HashRefreshToken(settings.secret, presented);
    if (hash.empty())
        return UnknownToken(login, users);  // no token given (or none can be): no guess either

    db::connection con(db::dbms::sqlite, main_db_path);
    if (!con.is_ok())
        return RefreshTokenNotIssued();
    // Everything from the look-up to the successor's insert is one write transaction: either the
    // presented token is consumed and its successor stored, or nothing changed.
    Stores::Write w(con);
    if (!w.ok())
        return RefreshTokenNotIssued();

    std::int64_t owner = 0;
    switch (TokenStore::FindRefreshOwner(con, hash, settings.now, owner)) {
    case Lookup::found: break;
    case Lookup::none: {
        // A token that was never issued is a guess; one consumed, revoked or expired was its
        // holder's (a refresh racing another of the same token).
        TokenReply reply = UnknownToken(login, users);
        reply.unknown_token = TokenStore::FindIssuedRefresh(con, hash) == Lookup::none;
        return reply;
    }
    case Lookup::failed: return RefreshTokenNotIssued();
    }
    if (!TokenStore::ConsumeRefresh(con, hash, settings.now))
        return Unauthorized();

    const Client user = users.GetClient(owner);
    if (user.id == -1)
        return AccountNotFound();
    const std::string access_token =
        MakeServiceAccessToken(SubjectOf(user), "", UserTokenScopes(), settings.secret,
                               IssueTime(con, user.id, settings.now), settings.access_lifetime);
    if (access_token.empty())
        return AccessTokenNotIssued();
    const std::string successor = genKeyHex(32);
    const std::string successor_hash = HashRefreshToken(settings.secret, successor);
    if (successor.empty() || successor_hash.empty())
        return RefreshTokenNotIssued();
    // Answering with a token that was never stored would log the client out at its next refresh.
    if (!InsertRefreshToken(con, successor_hash, user.id, settings) || !w.Commit())
        return RefreshTokenNotIssued();

    return {200, json{{"result", 200},
                      {"access_token", access_token},
                      {"refresh_token", successor},
                      {"expires_in", settings.access_lifetime},
                      {"refresh_expires_in", settings.refresh_lifetime},
                      {"token_type", "Bearer"}}
                     .dump()};
}

TokenReply RevokeTokens(std::string_view access_token, std::string_view body, const std::string& main_db_path,
                        const UserList& users, const TokenSettings& settings, spdlog::logger& error_log)
{
    std::string presented;
    if (!body.empty()) {
        json request;
        if (!ParseObject(body, request) || !ReadText(request, "refresh_token", presented))
            return InvalidJson();
    }
    const std::string hash = HashRefreshToken(settings.secret, presented);

    // The caller: the user of a valid access token, whatever its scopes: whoever holds a token may
    // revoke it (a service token without the "api" scope too). Opaque session tokens are
    // accepted only by the channels of their own session, never here.
    Client caller;
    AccessTokenClaims claims;
    bool have_jti = false;
    if (VerifyAccessToken(error_log, access_token, "", settings.secret, settings.now, main_db_path, claims) ==
        TokenStatus::ok) {
        caller = users.GetClient(claims.sub);
        have_jti = caller.id != -1;
    }

    db::connection con(db::dbms::sqlite, main_db_path);
    if (!con.is_ok())
        return Reply(500, "Tokens were not revoked");
    Stores::Write w(con);
    if (!w.ok())
        return Reply(500, "Tokens were not revoked");

    if (!hash.empty()) {
        std::int64_t owner = 0;
        if (TokenStore::FindRefreshOwner(con, hash, settings.now, owner) == Lookup::failed)
            return Reply(500, "Tokens were not revoked");
        if (caller.id != -1 && owner != 0 && owner != caller.id)
            return Unauthorized();
        if (caller.id == -1 && owner != 0)
            caller = users.GetClient(owner);  // a deleted owner identifies nobody
    }
    if (caller.id == -1)
        return Unauthorized();

    if (have_jti && !TokenStore::RevokeAccess(con, claims.jti, caller.id, claims.exp, settings.now, "logout"))
        return Reply(500, "Tokens were not revoked");
    if (!hash.empty() && !TokenStore::RevokeRefresh(con, hash, caller.id, settings.now))
        return Reply(500, "Tokens were not revoked");
    TokenStore::PurgeRevokedAccess(con, settings.now);  // rows of expired tokens are only clutter
    if (!w.Commit())
        return Reply(500, "Tokens were not revoked");
    return Reply(200, "OK");
}

std::vector<TokenStore::LiveAccessToken> LiveAccessTokens(const ClientContainer& clients, std::int64_t user_id,
                                                          const std::string& main_db_path, spdlog::logger& error_log)
{
    std::vector<TokenStore::LiveAccessToken> live;
    for (const auto& session : clients.GetSessions(user_id)) {
        const std::string token = clients.GetClient(session).access_token;
        AccessTokenClaims claims;
        if (!token.empty() && VerifyAccessToken(error_log, token, "", main_db_path, claims) == TokenStatus::ok &&
            claims.sub == user_id)
            live.push_back({claims.jti, claims.exp});
    }
    return live;
}

}  // namespace Processor
