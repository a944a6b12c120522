#pragma once
// Service access tokens: ordinary access tokens for the user accounts that stand for server-side
// services (recording and transcription workers, the partner integration's rooms), carrying the
// claims service = true and service_account = the service's name. Named services are configured
// in service_accounts of the main database with the scopes they may use.
//
// Stateless and thread-safe; each database access opens its own connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Processor {

class UserList;
struct TokenSettings;

// The failure texts of the two issuing operations.
inline constexpr const char* kServiceNoSecret = "JWT secret is not configured";
inline constexpr const char* kServiceNoAccount = "service account is not configured";
inline constexpr const char* kServiceNoUser = "service account user does not exist";
inline constexpr const char* kServiceNoScopes = "service account scopes are not configured";
inline constexpr const char* kServiceNotIssued = "access token was not issued";

// The scopes of a token for an account whose service_accounts.scopes holds `scopes_json`: every
// string element of 1 to 128 bytes as it is, widened by what the services need to act on them
// ("conference:join" and "chat:write" need "control"; "media:render" needs "control" and
// "media"; "storage:write" needs "api" and "blob"). Sorted, without duplicates; empty when the
// text is no array or holds no usable scope.
std::vector<std::string> ServiceTokenScopes(std::string_view scopes_json);

struct ServiceAccount {
    std::int64_t client_id = -1;
    std::vector<std::string> scopes;  // ServiceTokenScopes of the stored scopes
    // The first issue second whose tokens stand: the tokens issued before the account last
    // stopped standing (disabled, expired, removed...) stay ended once it stands again.
    std::int64_t cut_off = 0;
};

enum class ServiceAccountLookup { found, not_configured };

// The enabled, unexpired account of that name (a database that cannot be read has none).
ServiceAccountLookup FindServiceAccount(const std::string& main_db_path, std::string_view name, std::int64_t now,
                                        ServiceAccount& out);
// Records a successful issue in last_used_at.
void TouchServiceAccount(const std::string& main_db_path, std::string_view name, std::int64_t now);

// A service token for the user with exactly the given scopes (each 1 to 128 bytes). Clears token
// and error first; false with one of the texts above.
bool IssueServiceTokenForUser(const UserList& users, std::int64_t user_id, std::string_view service_name,
                              const std::vector<std::string>& scopes, const TokenSettings& settings,
                              std::string& token, std::string& error);

}  // namespace Processor
