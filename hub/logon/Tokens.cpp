// The token endpoints of the HTTP API (refresh and logout) and service access tokens.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "hub/logon/tokens/AccessToken.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "hub/context/HubContext.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/MediaLedger.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "hub/logon/ServiceTokens.h"
#include "state/UserList.h"
#include "security/Fail2Ban.h"

namespace Processor {

std::string LogonSessions::IssueRefreshToken(std::int64_t client_id)
{
    return IssueStoredRefreshToken(ctx_.db.main, client_id, TokenSettings::Current());
}

bool LogonSessions::IsSessionToken(std::string_view token) const
{
    // A text shaped like a signed token is never taken for an opaque one.
    return !token.empty() && SplitJwt(token).size() != 3 && ctx_.clients.GetClientByAccessToken(token).id != -1;
}

std::string LogonSessions::RefreshAccessToken(std::string_view body, std::string_view client_ip, int* status)
{
    // A valid refresh token is exchanged whatever the ban of its address: it proves no guessing.
    TokenReply reply = ExchangeRefreshToken(body, ctx_.db.main, ctx_.users, TokenSettings::Current());
    // A token that was never issued is a guess, whether the login it names exists (401) or not
    // (404); a token consumed by a racing refresh of its holder, or none presented, is none.
    if (reply.unknown_token && !client_ip.empty()) {
        fail2ban_.AddFail(client_ip, Security::InterfaceType::ClientApplication);
        ctx_.error_log->warn("RefreshAccessToken :: Unknown refresh token (status: {0}, client: {1})", reply.status,
                             client_ip);
    }
    if (reply.status != 200 && !client_ip.empty() &&
        fail2ban_.CheckBanned(client_ip, Security::InterfaceType::ClientApplication)) {
        ctx_.error_log->warn("RefreshAccessToken :: Banned (status: {0}, client: {1})", reply.status, client_ip);
        *status = 403;
        return R"({"message":"Banned","result":403})";
    }
    *status = reply.status;
    return std::move(reply.body);
}

std::string LogonSessions::LogoutAccessToken(std::string_view token, std::string_view body, int* status)
{
    TokenReply reply = RevokeTokens(token, body, ctx_.db.main, ctx_.users, TokenSettings::Current(), *ctx_.error_log);
    *status = reply.status;
    if (reply.status == 200 && !token.empty())
        EndSessionsCarrying(token);
    return std::move(reply.body);
}

void LogonSessions::EndSessionsCarrying(std::string_view token)
{
    // The token is revoked now: whoever carries it (the user's own session, or one that logged
    // on with a copy, and their channels) acts no more. Only a token the server signed names its
    // user; one that names nobody ends nothing.
    AccessTokenClaims claims;
    VerifyAccessToken(*ctx_.error_log, token, "", ctx_.db.main, claims);
    if (claims.sub <= 0)
        return;
    for (const SessionPtr& session : ctx_.clients.GetSessionsCarrying(claims.sub, token)) {
        const Client record = ctx_.clients.GetClient(session);
        ctx_.system_log->warn("LogoutAccessToken :: session of the revoked token removed (client_id: {0}, "
                              "connection_id: {1}, connection_type: {2}, client_socket: {3}:{4})",
                              record.id, record.connection_id, static_cast<std::int32_t>(record.connection_type),
                              session->client_ip(), session->client_port());
        HardLogout(session, false);
        // Closed also when another thread's removal of it had begun.
        session->close();
    }
}

bool LogonSessions::IssueServiceAccessToken(std::string_view account, std::string& token, std::string& error) const
{
    token.clear();
    error.clear();
    const TokenSettings settings = TokenSettings::Current();
    if (settings.secret.empty()) {
        error = kServiceNoSecret;
        return false;
    }
    ServiceAccount found;
    if (FindServiceAccount(ctx_.db.main, account, settings.now, found) != ServiceAccountLookup::found) {
        error = kServiceNoAccount;
        return false;
    }
    if (!IssueServiceToken(found.client_id, account, found.scopes, found.cut_off, token, error))
        return false;
    TouchServiceAccount(ctx_.db.main, account, settings.now);
    return true;
}

bool LogonSessions::IssueServiceAccessTokenForClient(std::int64_t client_id, std::string_view account,
                                                 const std::vector<std::string>& scopes, std::string& token,
                                                 std::string& error) const
{
    return IssueServiceToken(client_id, account, scopes, 0, token, error);
}

bool LogonSessions::IssueServiceToken(std::int64_t client_id, std::string_view account,
                                      const std::vector<std::string>& scopes, std::int64_t floor, std::string& token,
                                      std::string& error) const
{
    // A token issued right after a password change of the account's user, or right after the
    // account stood again, in the same second, stays valid.
    TokenSettings settings = TokenSettings::Current();
    settings.now = std::max(IssueTime(ctx_.db.main, client_id, settings.now), floor);
    return IssueServiceTokenForUser(ctx_.users, client_id, account, scopes, settings, token, error);
}

}  // namespace Processor
