#pragma once
// The token tables of main.db: refresh_tokens (keyed hashes of refresh tokens), jwt_revoked
// (access tokens revoked before their expiry) and service_accounts. The calls run on the caller's
// connection, so a caller can put several of them into one write transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/Write.h"

namespace db {
class connection;
}

namespace Processor::TokenStore {

using Lookup = Stores::Lookup;

// The owner of a usable refresh token (not revoked, not expired).
Lookup FindRefreshOwner(db::connection& con, std::string_view hash, std::int64_t now, std::int64_t& owner);
// Whether the hash is of a refresh token that was issued (whatever became of it since).
Lookup FindIssuedRefresh(db::connection& con, std::string_view hash);
bool InsertRefresh(db::connection& con, std::string_view hash, std::int64_t user_id, std::int64_t issued_at,
                   std::int64_t expires_at);
// Marks the token consumed; true only when this call changed it (a racing request finds it
// consumed already).
bool ConsumeRefresh(db::connection& con, std::string_view hash, std::int64_t now);
// Revokes the user's refresh token (a token of another user is left alone).
bool RevokeRefresh(db::connection& con, std::string_view hash, std::int64_t user_id, std::int64_t now);
// Removes expired rows and rows revoked before `revoked_before`. A purge that fails only leaves
// old rows for the next one, so it reports nothing.
void PurgeRefresh(db::connection& con, std::int64_t now, std::int64_t revoked_before);

// Revokes an access token (by its jti) until its expiry; a second revocation changes nothing.
bool RevokeAccess(db::connection& con, std::string_view jti, std::int64_t user_id, std::int64_t expires_at,
                  std::int64_t now, std::string_view reason);
// Whether the access token is revoked now: found, none (not revoked) or failed (unknown).
Lookup FindRevokedAccess(db::connection& con, std::string_view jti, std::int64_t now);
// The same for a token of user `sub` issued at `iat`, which is revoked also when it was issued
// before the user's cut-off (RevokeAllTokens).
Lookup FindRevokedAccess(db::connection& con, std::string_view jti, std::int64_t sub, std::int64_t iat,
                         std::int64_t now);
// The user's cut-off: the first issue second whose tokens stay valid; none when his tokens were
// never all revoked.
Lookup FindCutOff(db::connection& con, std::int64_t user_id, std::int64_t& floor);

// An access token that is known to be in use (a live session's), by its jti and expiry.
struct LiveAccessToken {
    std::string jti;
    std::int64_t expires_at = 0;
};
// Revokes every token of the user at `now`: each refresh token, each access token issued up to
// this second, this second included (one row per user in jwt_revoked, keyed by a text no token's
// jti can be, that stays: its revoked_at is the cut-off, the first issue second whose tokens
// stay valid, past `now` and past any earlier cut-off), and by jti the live tokens given. A token
// issued after the change in its own second takes the cut-off as its issue time (FindCutOff),
// so it stays valid. False when a statement failed; callers run it inside their write.
bool RevokeAllTokens(db::connection& con, std::int64_t user_id, const std::vector<LiveAccessToken>& live,
                     std::int64_t now, std::string_view reason);
// Removes the rows of access tokens that have expired anyway (reports nothing, like PurgeRefresh).
void PurgeRevokedAccess(db::connection& con, std::int64_t now);

// An enabled, unexpired service account: its user id, its scopes as stored (JSON text) and its
// cut-off, the first issue second whose tokens stand (0 when the account never stopped standing).
// main.db's own triggers move the cut-off past the second in which the account stops standing
// (disabled, expired, removed, renamed or given to another user, or changed while it stood not),
// whoever writes the database: tokens issued before stay ended when it stands again.
bool FindServiceAccount(db::connection& con, std::string_view name, std::int64_t now, std::int64_t& client_id,
                        std::string& scopes, std::int64_t& cut_off);
void TouchServiceAccount(db::connection& con, std::string_view name, std::int64_t now);

}  // namespace Processor::TokenStore
