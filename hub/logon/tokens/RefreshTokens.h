#pragma once
// Refresh tokens and the two token endpoints of the HTTP API.
//
// A refresh token is 64 random hexadecimal digits that only its holder knows: the main database
// keeps its keyed hash (HashRefreshToken) in refresh_tokens. A refresh consumes the presented
// token and hands out a new access token and a new refresh token in the same write transaction,
// so a token is exchanged at most once even when two requests race; a refresh that fails after
// the consumption rolls it back, and the presented token stays usable. A logout revokes the
// caller's access token (jwt_revoked) and, when given, one of its refresh tokens.
//
// Every function opens its own connection to the main database and keeps no state, so any I/O
// thread may call them at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/TokenStore.h"

namespace spdlog {
class logger;
}

namespace Processor {

class ClientContainer;
class UserList;

// What signs and times the tokens. Current() reads the configured secret and lifetimes and the
// system clock; tests give their own.
struct TokenSettings {
    std::string secret;
    std::int64_t now = 0;
    std::int64_t access_lifetime = 60;
    std::int64_t refresh_lifetime = 60;

    static TokenSettings Current();
};

// A JSON answer of a token endpoint (compact, members sorted by name) with its HTTP status.
struct TokenReply {
    int status = 0;
    std::string body;
    bool unknown_token = false;  // a refresh token was presented that was never issued (a guess)
};

// Stores a new refresh token of the user (purging expired rows and rows revoked more than a day
// ago on the way) and returns it. Empty when no secret is configured, the id is not a user id, or
// the token could not be made or stored: a logon then hands out no refresh token rather than one
// that was never stored.
std::string IssueStoredRefreshToken(const std::string& main_db_path, std::int64_t user_id,
                                    const TokenSettings& settings);

// The "auth_refresh" endpoint: the body is a JSON object with "login" and "refresh_token".
// 200 with the new tokens; 400 for a body that is not a JSON object or whose members are not
// texts; 401 for a token that is unknown, expired, consumed or revoked; 404 for a token whose
// user is gone (the token stays usable) or, instead of 401, when "login" names no user; 500 when
// no token could be issued or stored, the presented token staying usable.
TokenReply ExchangeRefreshToken(std::string_view body, const std::string& main_db_path, const UserList& users,
                                const TokenSettings& settings);

// The "auth_logout" endpoint: the caller's bearer token (an access token with the "api" scope)
// and an optional body {"refresh_token": ...}. Revokes the access token until its expiry and the
// refresh token when it belongs to the caller (or identifies the caller when the access token
// does not). Opaque session tokens are no API credentials and identify nobody here. 200 "OK";
// 400 for a bad body; 401 when nobody is identified or the refresh token is another user's;
// 500 when the revocation could not be stored.
TokenReply RevokeTokens(std::string_view access_token, std::string_view body, const std::string& main_db_path,
                        const UserList& users, const TokenSettings& settings, spdlog::logger& error_log);

// The access tokens that the user's live sessions carry, as their revocation names them (opaque
// session tokens and tokens that no longer verify are none).
std::vector<TokenStore::LiveAccessToken> LiveAccessTokens(const ClientContainer& clients, std::int64_t user_id,
                                                          const std::string& main_db_path, spdlog::logger& error_log);

}  // namespace Processor
