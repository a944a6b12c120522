/*
 * Builds and checks the server's signed access tokens. Making one runs from the scope filter
 * through a random jti and the JSON payload to an HMAC over header and payload; the shorter
 * overloads only supply secret, clock and lifetime. Checking starts with the split text and its
 * signature and goes on to claims, times, scope and the revocation list, which the public
 * overloads hand in as a callable so that they share one routine. Where the main database is at
 * hand, the issue time of a new token is raised to its user's cut-off, so that the revocation
 * look-up does not count it among the older ones.
 */
#include "hub/logon/tokens/AccessToken.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/SettingKeys.h"
#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "hub/stores/TokenStore.h"
#include "protocol/JsonLimit.h"

namespace Processor {

namespace {

constexpr int64_t kMinLifetime = 60;
// Allowed only for an iat ahead of this clock; exp gets no such grace.
constexpr int64_t kClockSkew = 60;
constexpr size_t kMaxScope = 128;
constexpr size_t kMaxJti = 128;
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The encoded signature of "<header>.<payload>".
std::string Sign(std::string_view secret, std::string_view signing_input)
{
    return Common::toBase64Url(Common::HmacSha256(secret, signing_input));
}

}  // namespace

const char* toString(TokenStatus status)
{
    switch (status) {
    case TokenStatus::ok: return "ok";
    case TokenStatus::no_secret: return "no secret";
    case TokenStatus::malformed: return "malformed";
    case TokenStatus::bad_signature: return "bad signature";
    case TokenStatus::invalid: return "invalid";
    case TokenStatus::expired: return "expired";
    case TokenStatus::wrong_scope: return "wrong scope";
    case TokenStatus::revoked: return "revoked";
    case TokenStatus::revocation_unavailable: return "revocation unavailable";
    }
    // Reached only by a value outside the enumeration. Without a default label the compiler can
    // warn when a new status has no text here.
    return "unknown";
}

std::string GetJwtSecret()
{
    return Common::Setting::Get(Common::Setting::kAuthJwtSecret);
}

int64_t GetAccessTokenLifetime()
{
    // A smaller setting is raised, not refused: 0 or 10 gives 60, while 3600 stays 3600.
    return std::max<int64_t>(kMinLifetime, Common::Setting::Get(Common::Setting::kAuthJwtTtlSec));
}

int64_t GetRefreshTokenLifetime()
{
    return std::max<int64_t>(kMinLifetime, Common::Setting::Get(Common::Setting::kAuthRefreshTtlSec));
}

std::string genKeyHex(size_t n)
{
    // RAND_bytes takes its length as an int, so a larger n would not survive the cast below.
    if (n == 0 || n > 2147483647u)
        return {};
    std::string bytes(n, '\0');
    // Any result but 1 means the buffer may not hold random bytes, so nothing of it is handed out;
    // callers take the empty text as a failure.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        return {};
    return Common::toHex(bytes);
}

std::vector<std::string> SplitJwt(std::string_view token)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = token.find('.', start);
        if (dot == std::string_view::npos) {
            // The rest after the last dot is always added, so "a.b" gives "a" and "b", "a." gives
            // "a" and "", and an empty text gives one empty part.
            parts.emplace_back(token.substr(start));
            return parts;
        }
        parts.emplace_back(token.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string HashRefreshToken(std::string_view secret, std::string_view token)
{
    // The empty result stands for "no token" with the callers; an HMAC of an empty text would look
    // like a real hash and be searched for in the database.
    if (secret.empty() || token.empty())
        return {};
    return Common::toBase64Url(Common::HmacSha256(secret, token));
}

std::string MakeServiceAccessToken(const TokenSubject& user, std::string_view service_name,
                                   const std::vector<std::string>& scopes, std::string_view secret, int64_t now,
                                   int64_t lifetime)
{
    if (secret.empty() || scopes.empty())
        return {};
    // The set drops duplicates and sorts, so the same scopes give the same claim in whatever order
    // they were passed.
    std::set<std::string> kept;
    for (const auto& s : scopes)
        if (!s.empty() && s.size() <= kMaxScope)
            kept.insert(s);
    if (kept.empty())
        return {};
    // 16 bytes make 32 hexadecimal digits, well under the kMaxJti limit a verification sets. The
    // jti is what a logout revokes, so a token without one is not made.
    const std::string jti = genKeyHex(16);
    if (jti.empty())
        return {};

    std::string payload_text;
    try {
        // nlohmann's default object keeps its members sorted by name, and dump() writes compact
        // JSON with raw UTF-8 and an unescaped slash.
        nlohmann::json payload = nlohmann::json::object();
        payload["iss"] = "Zentrovia";
        payload["typ"] = "access";
        payload["aud"] = "zentrovia";
        payload["jti"] = jti;
        payload["sub"] = user.id;
        payload["login"] = user.login;
        payload["name"] = user.name;
        payload["grants"] = user.grants;
        payload["scope"] = nlohmann::json(std::vector<std::string>(kept.begin(), kept.end()));
        payload["iat"] = now;
        // With now = 1000 and a lifetime of 3600, exp is 4600; a verification accepts the token up
        // to second 4599.
        payload["exp"] = now + lifetime;
        // A user's own token passes an empty name and carries neither claim, which a verification
        // reads as service = false.
        if (!service_name.empty()) {
            payload["service"] = true;
            payload["service_account"] = std::string(service_name);
        }
        payload_text = payload.dump();
    } catch (const std::exception&) {
        // A login or name that is not valid UTF-8 cannot be written as JSON.
        return {};
    }
    std::string token = Common::toBase64Url(kHeader);
    token += '.';
    token += Common::toBase64Url(payload_text);
    // At this point token holds "<header>.<payload>", exactly the text Verify cuts out again
    // before it computes the signature anew. Nothing may be added to it before this line.
    const std::string signature = Sign(secret, token);
    if (signature.empty())
        return {};
    token += '.';
    token += signature;
    return token;
}

std::string MakeServiceAccessToken(const TokenSubject& user, std::string_view service_name,
                                   const std::vector<std::string>& scopes)
{
    return MakeServiceAccessToken(user, service_name, scopes, GetJwtSecret(), Now(), GetAccessTokenLifetime());
}

std::string MakeAccessToken(const TokenSubject& user)
{
    // Stamped with the plain clock, without a look at the user's cut-off; the overload that takes
    // a database does that.
    return MakeServiceAccessToken(user, "", UserTokenScopes());
}

std::string MakeAccessToken(const TokenSubject& user, db::connection& main_db)
{
    return MakeServiceAccessToken(user, "", UserTokenScopes(), GetJwtSecret(), IssueTime(main_db, user.id, Now()),
                                  GetAccessTokenLifetime());
}

int64_t IssueTime(db::connection& main_db, int64_t user_id, int64_t now)
{
    int64_t floor = 0;
    // With the clock at 1000 and a cut-off of 1001 the token is issued at 1001. Verify accepts it
    // at once, as an iat may lie up to kClockSkew seconds ahead.
    if (main_db.is_ok() && TokenStore::FindCutOff(main_db, user_id, floor) == TokenStore::Lookup::found)
        return std::max(now, floor);
    return now;
}

int64_t IssueTime(const std::string& main_db_path, int64_t user_id, int64_t now)
{
    db::connection con(db::dbms::sqlite, main_db_path);
    // A connection that failed to open needs no check here: the overload called tests it and
    // answers now.
    return IssueTime(con, user_id, now);
}

Revocation CheckRevoked(db::connection& main_db, std::string_view jti, int64_t now)
{
    if (!main_db.is_ok())
        return Revocation::unknown;
    switch (TokenStore::FindRevokedAccess(main_db, jti, now)) {
    case TokenStore::Lookup::found: return Revocation::revoked;
    case TokenStore::Lookup::none: return Revocation::not_revoked;
    case TokenStore::Lookup::failed: break;
    }
    // A failed look-up is kept apart from an empty one, so that the caller can refuse the token
    // instead of taking it for a good one.
    return Revocation::unknown;
}

Revocation CheckRevoked(db::connection& main_db, const AccessTokenClaims& claims, int64_t now)
{
    if (!main_db.is_ok())
        return Revocation::unknown;
    // The subject and the issue time go along with the jti, so one look-up covers both the single
    // revoked token and the cut-off of all the user's tokens.
    switch (TokenStore::FindRevokedAccess(main_db, claims.jti, claims.sub, claims.iat, now)) {
    case TokenStore::Lookup::found: return Revocation::revoked;
    case TokenStore::Lookup::none: return Revocation::not_revoked;
    case TokenStore::Lookup::failed: break;
    }
    return Revocation::unknown;
}

Revocation CheckRevoked(const std::string& main_db_path, std::string_view jti, int64_t now)
{
    db::connection con(db::dbms::sqlite, main_db_path);
    return CheckRevoked(con, jti, now);
}

namespace {

// A token whose signature and claims hold is looked up in the revocation list by `revoked`
// (`where` names the database in the log).
template <class RevocationCheck>
TokenStatus Verify(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                   std::string_view secret, int64_t now, std::string_view where, const RevocationCheck& revoked,
                   AccessTokenClaims& out)
{
    // Must come before the signature check: without a secret there is nothing to compare a
    // signature against.
    if (secret.empty())
        return TokenStatus::no_secret;
    const auto parts = SplitJwt(token);
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
        return TokenStatus::malformed;
    // The signature covers the text up to the second dot; a forged or damaged token costs one HMAC.
    const std::string_view signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());
    // The encoded texts are compared, so the presented signature is never decoded. Nothing of the
    // token is parsed as JSON before this holds.
    if (!Common::SecretsEqual(Sign(secret, signing_input), parts[2]))
        return TokenStatus::bad_signature;

    // Reading a member of the wrong type throws in nlohmann's library; the catch below turns that
    // into invalid, so such a token ends as a refusal and not as an exception in the caller.
    try {
        const auto header = Proto::ParseOutsideJson(Common::fromBase64Url(parts[0]));
        const auto payload = Proto::ParseOutsideJson(Common::fromBase64Url(parts[1]));
        if (!header.is_object() || !payload.is_object())
            return TokenStatus::invalid;
        // A missing member reads as "", a member that is not a string throws.
        if (header.value("alg", std::string()) != "HS256" || header.value("typ", std::string()) != "JWT" ||
            payload.value("iss", std::string()) != "Zentrovia" || payload.value("aud", std::string()) != "zentrovia" ||
            payload.value("typ", std::string()) != "access")
            return TokenStatus::invalid;

        // contains() has to come first, because operator[] on a const object must not be given a
        // missing name. A number written as 1.0 or "1" is no integer here.
        const auto is_integer = [&](const char* name) {
            return payload.contains(name) && payload[name].is_number_integer();
        };
        if (!is_integer("sub") || !is_integer("iat") || !is_integer("exp") || !payload.contains("jti") ||
            !payload["jti"].is_string() || !payload.contains("scope") || !payload["scope"].is_array())
            return TokenStatus::invalid;

        AccessTokenClaims claims;
        claims.sub = payload["sub"].get<int64_t>();
        // Whatever fails from here on, the token is the server's own, issued to this subject.
        out.sub = claims.sub;
        claims.iat = payload["iat"].get<int64_t>();
        claims.exp = payload["exp"].get<int64_t>();
        // At now = 1000 an iat of 1060 passes and 1061 does not; an exp of 1001 passes and 1000
        // does not. A token from too far ahead, or one that ends before it begins, is answered as
        // expired too.
        if (claims.iat < 1 || claims.iat > now + kClockSkew || claims.exp <= now || claims.exp <= claims.iat)
            return TokenStatus::expired;

        claims.jti = payload["jti"].get<std::string>();
        if (claims.jti.empty() || claims.jti.size() > kMaxJti)
            return TokenStatus::invalid;

        // An empty required scope is met from the start. The loop still runs to the end after a
        // match, since it also collects the scopes and refuses an element that is no string.
        bool has_scope = required_scope.empty();
        for (const auto& s : payload["scope"]) {
            if (!s.is_string())
                return TokenStatus::invalid;
            claims.scopes.push_back(s.get<std::string>());
            has_scope = has_scope || claims.scopes.back() == required_scope;
        }
        if (!has_scope)
            return TokenStatus::wrong_scope;

        // Asked only once signature, times and scope hold, so a token refused for one of those
        // costs no database read.
        switch (revoked(claims)) {
        case Revocation::not_revoked: break;
        case Revocation::revoked: return TokenStatus::revoked;
        case Revocation::unknown:
            // Better to refuse a good token than to accept a revoked one.
            error_log.warn("TryGetClientByAccessToken :: Revocation check failed, token refused (path: {0})", where);
            return TokenStatus::revocation_unavailable;
        }

        // out.sub already holds this value, so a caller that uses the subject of a refused token
        // must test that it is positive, as the logout does.
        if (claims.sub < 1)
            return TokenStatus::invalid;

        if (payload.contains("service"))
            claims.service = payload["service"].get<bool>();
        if (payload.contains("service_account")) {
            const auto& account = payload["service_account"];
            // Read only when service is not true, as before; then it must be a string.
            if (!claims.service)
                claims.service_account = account.get<std::string>();
            else if (account.is_string())
                claims.service_account = account.get<std::string>();
            // A name alone makes a service token: {"service_account":"rec"} without a service
            // member gives service = true.
            claims.service = claims.service || !claims.service_account.empty();
        }
        // The caller's structure is replaced as a whole only here; on a refusal its members other
        // than sub stay as they were passed in.
        out = std::move(claims);
        return TokenStatus::ok;
    } catch (const std::exception& e) {
        error_log.warn("TryGetClientByAccessToken :: JWT parse failed: {0}", e.what());
        return TokenStatus::invalid;
    }
}

}  // namespace

TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              std::string_view secret, int64_t now, const std::string& main_db_path,
                              AccessTokenClaims& out)
{
    return Verify(
        error_log, token, required_scope, secret, now, main_db_path,
        [&](const AccessTokenClaims& claims) {
            // Opened inside the callable, so a token refused before the revocation check opens no
            // connection.
            db::connection con(db::dbms::sqlite, main_db_path);
            return CheckRevoked(con, claims, now);
        },
        out);
}

TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              const std::string& main_db_path, AccessTokenClaims& out)
{
    return VerifyAccessToken(error_log, token, required_scope, GetJwtSecret(), Now(), main_db_path, out);
}

TokenStatus VerifyAccessToken(spdlog::logger& error_log, std::string_view token, std::string_view required_scope,
                              db::connection& main_db, AccessTokenClaims& out)
{
    // Read once, so that the expiry and the revocation check judge the token at the same second.
    const int64_t now = Now();
    return Verify(error_log, token, required_scope, GetJwtSecret(), now, "main database",
                  [&](const AccessTokenClaims& claims) { return CheckRevoked(main_db, claims, now); }, out);
}

}  // namespace Processor
