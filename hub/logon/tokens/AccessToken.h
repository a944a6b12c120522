#pragma once
// Access tokens: JSON Web Tokens signed with HMAC-SHA256 (HS256) under the server's secret
// ([Auth] JwtSecret, environment ZV_JWT_SECRET), and the small codecs the logon and the refresh
// and service tokens share.
//
// Tokens are stateless: building one stores nothing. Verification checks the structure and the
// signature before it parses anything, then the claims, then the revocation list (jwt_revoked in
// the main database). It stops short of the user: the caller looks `sub` up in its user registry
// (a token of a deleted user must be refused there) and treats `service` as the service member
// type. Without a secret no token is made and none is accepted. Everything here is thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class connection;
}
namespace spdlog {
class logger;
}

namespace Processor {

// What a token says about its user (taken from the user registry when the token is made).
struct TokenSubject {
    int64_t id = -1;
    std::string login;
    std::string name;
    uint32_t grants = 0;
};

// The claims a verified token carries that the server acts on.
struct AccessTokenClaims {
    int64_t sub = 0;  // the user id (at least 1)
    int64_t iat = 0;
    int64_t exp = 0;
    std::string jti;
    std::vector<std::string> scopes;
    bool service = false;         // service = true, or a non-empty service_account: member type 2
    std::string service_account;  // the service's name, when the token carries one
};

enum class TokenStatus {
    ok,
    no_secret,               // no secret configured: no token is accepted
    malformed,               // not three non-empty parts
    bad_signature,
    invalid,                 // header or claims missing, of the wrong type or with wrong values
    expired,                 // outside iat - 60 s .. exp
    wrong_scope,
    revoked,
    revocation_unavailable,  // the revocation list could not be read: refused as revoked
};
const char* toString(TokenStatus status);

// The scopes of a user's own token: control session, media and blob channels, HTTP API.
inline const std::vector<std::string>& UserTokenScopes()
{
    static const std::vector<std::string> scopes = {"control", "media", "blob", "api"};
    return scopes;
}

// The signing secret, read anew at every call (no copy is kept, so a changed secret ends every
// token at once); empty when none is configured.
std::string GetJwtSecret();
// Lifetimes in seconds, at least 60: [Auth] JwtTtlSec (ZV_JWT_TTL_SEC, default 604800) and
// [Auth] RefreshTtlSec (ZV_REFRESH_TTL_SEC, default 2592000).
int64_t GetAccessTokenLifetime();
int64_t GetRefreshTokenLifetime();

// n random bytes (OpenSSL RAND_bytes) as 2n lower-case hexadecimal digits; empty when n is 0 or
// above 2147483647 or the generator fails.
std::string genKeyHex(size_t n);

// The text cut at every "." (n dots give n + 1 parts, empty parts kept).
std::vector<std::string> SplitJwt(std::string_view token);
// The stored form of a refresh token: base64url(HMAC-SHA256(secret, token)), 43 characters;
// empty when the secret or the token is empty.
std::string HashRefreshToken(std::string_view secret, std::string_view token);

// Builds and signs a token for the user with the given scopes (each 1 to 128 bytes, sorted, no
// duplicates; others dropped). A non-empty service name adds the claims service = true and
// service_account. Empty when no secret is given, no scope is left, no random jti could be made
// or the login or name is not valid UTF-8.
std::string MakeServiceAccessToken(const TokenSubject& user, std::string_view service_name,
                                   const std::vector<std::string>& scopes, std::string_view secret, int64_t now,
                                   int64_t lifetime);
// The same with the configured secret and lifetime and the system clock.
std::string MakeServiceAccessToken(const TokenSubject& user, std::string_view service_name,
                                   const std::vector<std::string>& scopes);
// A user's own token: MakeServiceAccessToken(user, "", UserTokenScopes()).
std::string MakeAccessToken(const TokenSubject& user);
// The same, issued at IssueTime(main_db, user.id, the system clock).
std::string MakeAccessToken(const TokenSubject& user, db::connection& main_db);

// The issue time of a new token of the user at `now`: `now`, or the user's cut-off when that
// lies ahead (his tokens were all revoked in this very second, by a password change, and a token
// issued after the change must not fall under it). `now` when the cut-off cannot be read.
int64_t IssueTime(db::connection& main_db, int64_t user_id, int64_t now);
int64_t IssueTime(const std::string& main_db_path, int64_t user_id, int64_t now);

// Verifies a token for the required scope (empty: any) at `now`; the revocation list is read
// from the main database at `main_db_path` on a connection of its own. `out` is filled only
// when the result is ok, but for its `sub`: a token whose signature holds and that names a user
// sets it also when it is refused later (expired, revoked, out of scope...), so that a caller
// tells whose stale token it is. A token that cannot be parsed or checked against the revocation
// list is logged on `error_log`.
TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              std::string_view secret, int64_t now, const std::string& main_db_path,
                              AccessTokenClaims& out);
// The same with the configured secret and the system clock.
TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              const std::string& main_db_path, AccessTokenClaims& out);
// The same, reading the revocation list on the caller's connection to the main database (one
// that serves the caller's other reads too).
TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              db::connection& main_db, AccessTokenClaims& out);

enum class Revocation { not_revoked, revoked, unknown };
// Whether jwt_revoked holds the jti with an expires_at that is null or later than now; unknown
// when the database or the table cannot be read.
Revocation CheckRevoked(const std::string& main_db_path, std::string_view jti, int64_t now);
Revocation CheckRevoked(db::connection& main_db, std::string_view jti, int64_t now);
// The check a verification runs: the jti, and every token of the user `sub` issued before the
// latest revocation of all his tokens (a password change) counts as revoked too.
Revocation CheckRevoked(db::connection& main_db, const AccessTokenClaims& claims, int64_t now);

}  // namespace Processor
