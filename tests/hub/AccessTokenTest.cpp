/*
 * Exercises access tokens from building and signing through verification, revocation and settings.
 * Tokens come from the server's builder, from a Python script or from hand-written JSON signed in
 * the fixture, and go to the verifier with a fixed clock, a fixed secret and the path of a SQLite
 * database. That database is shared by the whole suite, so its revocation rows are cleared before
 * each test. Python and openssl recompute signatures separately, so an error shared by the
 * server's own signing and checking would still show.
 */
#include "hub/logon/tokens/AccessToken.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Log.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "hub/stores/TokenStore.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using namespace zvtest;
using Processor::AccessTokenClaims;
using Processor::TokenStatus;
using nlohmann::json;

namespace {

// Passed as the current time wherever a test needs exact edges, so results do not depend on the
// real clock.
constexpr int64_t kNow = 1700000000;
const std::string kSecret = "test-secret/with+bytes";

// Checks and decodes a token with Python's own hmac and base64, independently of the server's
// code. Prints the expected signature, whether it matches, and the decoded header and payload.
const char* const kPythonCheck = R"(
import base64, hashlib, hmac, sys
token, key = sys.argv[1], sys.argv[2]
h, p, s = token.split('.')
sig = base64.urlsafe_b64encode(hmac.new(key.encode(), (h + '.' + p).encode(), hashlib.sha256).digest()).rstrip(b'=').decode()
unb64 = lambda t: base64.urlsafe_b64decode(t + '=' * (-len(t) % 4)).decode()
print(sig)
print(sig == s)
print(unb64(h))
print(unb64(p))
)";

// Builds and signs a service token the way any other HS256 implementation would.
const char* const kPythonForge = R"(
import base64, hashlib, hmac, json, sys
key, now = sys.argv[1], int(sys.argv[2])
enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()
header = enc(json.dumps({'typ': 'JWT', 'alg': 'HS256'}).encode())
payload = enc(json.dumps({'iss': 'Zentrovia', 'aud': 'zentrovia', 'typ': 'access', 'sub': 7, 'iat': now,
                          'exp': now + 100, 'jti': 'forged-1', 'scope': ['media:render', 'control'],
                          'service': True, 'service_account': 'recorder'}).encode())
sig = enc(hmac.new(key.encode(), (header + '.' + payload).encode(), hashlib.sha256).digest())
print(header + '.' + payload + '.' + sig, end='')
)";

// Returns only lines that end in a newline; text after the last one is dropped. A failed script is
// a non-fatal failure here, so callers assert the line count before indexing.
std::vector<std::string> PythonLines(const std::vector<std::string>& argv)
{
    const auto r = zvtest::Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    return lines;
}

// Database and directory are static and live for the suite, while the log capture is a member and
// starts afresh with each test.
class AccessTokenTest : public ::testing::Test {
protected:
    // One migrated main database for the suite (it only gains revocation rows).
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        db_ = (*dir_ / "main.db").string();
        MakeCurrentMainDb(db_);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // Most tests use user 7, so a cut-off row left by one test would revoke the tokens of the
    // next.
    void SetUp() override { Sqlite(db_, "delete from jwt_revoked"); }

    // The 5 appears as the "grants" claim, and the Cyrillic name shows that UTF-8 text reaches the
    // payload unescaped.
    static Processor::TokenSubject Anna() { return {7, "anna", "Анна / A", 5}; }

    std::string Make(const std::vector<std::string>& scopes = Processor::UserTokenScopes(),
                     std::string_view service = "", int64_t lifetime = 604800)
    {
        return Processor::MakeServiceAccessToken(Anna(), service, scopes, kSecret, kNow, lifetime);
    }
    // Returns only the status and drops the claims; tests that need the claims call the verifier
    // directly. An empty scope asks for no particular one.
    TokenStatus Check(std::string_view token, std::string_view scope = "control", int64_t now = kNow)
    {
        AccessTokenClaims claims;
        return Processor::VerifyAccessToken(*Common::ErrorLog(), token, scope, kSecret, now, db_, claims);
    }
    // A token with these header and payload texts, correctly signed.
    static std::string Signed(const std::string& header, const std::string& payload)
    {
        // The signature covers the two encoded parts and the dot between them, not the JSON
        // itself, so any header or payload text can be given a valid signature.
        std::string t = Common::toBase64Url(header) + "." + Common::toBase64Url(payload);
        return t + "." + Common::toBase64Url(Common::HmacSha256(kSecret, t));
    }
    // Holds a full set of claims that passes as it stands, so a case that changes one claim tests
    // just that claim.
    static json GoodPayload()
    {
        return {{"aud", "zentrovia"}, {"exp", kNow + 100}, {"iat", kNow}, {"iss", "Zentrovia"}, {"jti", "j1"},
                {"scope", {"control"}}, {"sub", 7},         {"typ", "access"}};
    }

    LogCapture log;
    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string db_;
};

TEST_F(AccessTokenTest, TokenTextIsStandardHs256CheckedByAnIndependentHmac)
{
    const std::string token = Make();
    ASSERT_FALSE(token.empty());
    // The script prints four lines: the expected signature, whether it matches, the header and the
    // payload.
    const auto py = PythonLines({"/usr/bin/python3", "-c", kPythonCheck, token, kSecret});
    ASSERT_EQ(py.size(), 4u);
    EXPECT_EQ(py[1], "True") << "expected signature " << py[0];
    // An HMAC-SHA256 is 32 bytes, which base64 writes as 43 characters once the padding is gone.
    EXPECT_EQ(py[0].size(), 43u);
    EXPECT_EQ(py[2], R"({"alg":"HS256","typ":"JWT"})");
    const std::string jti = json::parse(py[3]).at("jti");
    EXPECT_EQ(jti.size(), 32u);
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The whole text is compared, so key order, sorted scopes and missing spaces are all fixed.
    // The expiry is 1700000000 + 604800 = 1700604800.
    EXPECT_EQ(py[3], R"({"aud":"zentrovia","exp":1700604800,"grants":5,"iat":1700000000,"iss":"Zentrovia","jti":")" +
                         jti +
                         R"(","login":"anna","name":"Анна / A","scope":["api","blob","control","media"],"sub":7,)"
                         R"("typ":"access"})");

    AccessTokenClaims claims;
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "media", kSecret, kNow, db_, claims), TokenStatus::ok);
    EXPECT_EQ(claims.sub, 7);
    EXPECT_EQ(claims.iat, kNow);
    EXPECT_EQ(claims.exp, kNow + 604800);
    EXPECT_EQ(claims.jti, jti);
    EXPECT_EQ(claims.scopes, (std::vector<std::string>{"api", "blob", "control", "media"}));
    EXPECT_FALSE(claims.service);
}

TEST_F(AccessTokenTest, TokensOfAnotherImplementationAreAccepted)
{
    // Python writes its JSON with spaces and in another key order, so acceptance must not depend
    // on the server's own layout. The script prints no final newline, since the output is used as
    // the token unchanged.
    const auto r = zvtest::Run({"/usr/bin/python3", "-c", kPythonForge, kSecret, std::to_string(kNow)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    AccessTokenClaims claims;
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), r.out, "control", kSecret, kNow, db_, claims), TokenStatus::ok);
    EXPECT_EQ(claims.sub, 7);
    EXPECT_TRUE(claims.service);
    EXPECT_EQ(claims.service_account, "recorder");
    // The order is that of the token: the builder sorts scopes, but reading them does not.
    EXPECT_EQ(claims.scopes, (std::vector<std::string>{"media:render", "control"}));
}

TEST_F(AccessTokenTest, RefusedTokens)
{
    const std::string good = Make();
    // The unchanged token must pass first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(Check(good), TokenStatus::ok);
    const auto parts = Processor::SplitJwt(good);
    const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
    // Starts from the good payload for each case and signs after the changes, so the signature is
    // right and only the claim can be at fault. A null value removes the claim instead of storing
    // a JSON null.
    auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
        json p = GoodPayload();
        for (const auto& [k, v] : changes)
            v.is_null() ? p.erase(k) : (p[k] = v, 0);
        return Signed(hs, p.dump());
    };
    std::string flipped_payload = good;
    // The index skips the header and the dot and lands on the fifth payload character.
    flipped_payload[parts[0].size() + 5] ^= 1;
    std::string flipped_signature = good;
    // The 43 characters carry 258 bits for a 256-bit signature, so the last one has two spare
    // bits. Turning A into B changes only those, and even that must be refused.
    flipped_signature.back() = flipped_signature.back() == 'A' ? 'B' : 'A';
    const std::string other_secret =
        Processor::MakeServiceAccessToken(Anna(), "", {"control"}, "another secret", kNow, 600);

    struct Case {
        const char* name;
        std::string token;
        const char* scope;
        TokenStatus expected;
    };
    // The expired status also covers tokens issued too far ahead and an expiry before the issue
    // time. The fractional expiry lies in the future, so its type alone causes the refusal. A
    // scope list holding a number is refused even when no scope is asked for, so the list is
    // checked regardless of the request.
    const Case cases[] = {
        {"payload changed", flipped_payload, "control", TokenStatus::bad_signature},
        {"signature changed", flipped_signature, "control", TokenStatus::bad_signature},
        {"signed with another secret", other_secret, "control", TokenStatus::bad_signature},
        {"four parts", good + ".x", "control", TokenStatus::malformed},
        {"empty signature", parts[0] + "." + parts[1] + ".", "control", TokenStatus::malformed},
        {"empty", "", "control", TokenStatus::malformed},
        {"expired (exp = now)", with({{"exp", kNow}}), "control", TokenStatus::expired},
        {"issued 61 s ahead", with({{"iat", kNow + 61}}), "control", TokenStatus::expired},
        {"iat 0", with({{"iat", 0}}), "control", TokenStatus::expired},
        {"exp before iat", with({{"iat", kNow - 10}, {"exp", kNow - 20}}), "control", TokenStatus::expired},
        {"fractional exp", with({{"exp", 1.8e9}}), "control", TokenStatus::invalid},
        {"sub missing", with({{"sub", nullptr}}), "control", TokenStatus::invalid},
        {"sub 0", with({{"sub", 0}}), "control", TokenStatus::invalid},
        {"jti empty", with({{"jti", ""}}), "control", TokenStatus::invalid},
        {"jti 129 bytes", with({{"jti", std::string(129, 'a')}}), "control", TokenStatus::invalid},
        {"wrong scope", with({{"scope", {"api"}}}), "control", TokenStatus::wrong_scope},
        {"scope not a list", with({{"scope", "control"}}), "control", TokenStatus::invalid},
        {"scope with a number", with({{"scope", {"control", 5}}}), "control", TokenStatus::invalid},
        {"scope with a number, any scope", with({{"scope", {"control", 5}}}), "", TokenStatus::invalid},
        {"refresh typ", with({{"typ", "refresh"}}), "control", TokenStatus::invalid},
        {"other issuer", with({{"iss", "Other"}}), "control", TokenStatus::invalid},
        {"audience missing", with({{"aud", nullptr}}), "control", TokenStatus::invalid},
        {"issuer not a text", with({{"iss", 1}}), "control", TokenStatus::invalid},
        {"service not a flag", with({{"service", "yes"}}), "control", TokenStatus::invalid},
        {"alg none", Signed(R"({"alg":"none","typ":"JWT"})", GoodPayload().dump()), "control", TokenStatus::invalid},
        {"payload not JSON", Signed(hs, "{\"sub\":"), "control", TokenStatus::invalid},
        {"payload a list", Signed(hs, "[1]"), "control", TokenStatus::invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.token, c.scope), c.expected) << c.name;

    // Cheap refusals never reach the parser; parse failures are logged.
    log.Clear();
    Check(flipped_payload);
    EXPECT_FALSE(log.Has("JWT parse failed"));
    Check(with({{"iss", 1}}));
    EXPECT_TRUE(log.Has("TryGetClientByAccessToken :: JWT parse failed: "));

    AccessTokenClaims claims;
    // With an empty secret even a correctly built token gets its own status instead of a signature
    // error.
    EXPECT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), good, "control", "", kNow, db_, claims), TokenStatus::no_secret);
}

TEST_F(AccessTokenTest, TimeLimitsAndScopesAtTheirEdges)
{
    // An issue time 60 seconds ahead is still accepted; the table of refused tokens has the other
    // side of this edge at 61.
    EXPECT_EQ(Check(Signed(R"({"alg":"HS256","typ":"JWT"})", [] {
                  json p = GoodPayload();
                  p["iat"] = kNow + 60;
                  p["exp"] = kNow + 120;
                  return p.dump();
              }())),
              TokenStatus::ok);
    const std::string token = Make({"api"}, "", 60);
    // The expiry is kNow + 60 and is itself already too late: the last valid second is kNow + 59.
    EXPECT_EQ(Check(token, "api", kNow + 59), TokenStatus::ok);
    EXPECT_EQ(Check(token, "api", kNow + 60), TokenStatus::expired);
    EXPECT_EQ(Check(token, "", kNow), TokenStatus::ok);
    EXPECT_EQ(Check(token, "control", kNow), TokenStatus::wrong_scope);
}

TEST_F(AccessTokenTest, RevokedTokensAreRefusedUntilTheirRowExpires)
{
    const std::string token = Make();
    AccessTokenClaims claims;
    // The builder returns only the token text, so its jti is obtained by verifying it once.
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "control", kSecret, kNow, db_, claims), TokenStatus::ok);
    const std::string jti = claims.jti;

    struct Case {
        const char* expires_at;
        TokenStatus expected;
    };
    // A row counts while its expiry is later than the current time, so 1700000001 still revokes at
    // 1700000000 and an equal value no longer does. A null expiry never runs out.
    const Case cases[] = {
        {"null", TokenStatus::revoked},
        {"1700000001", TokenStatus::revoked},
        {"1700000000", TokenStatus::ok},  // the row ran out with the token's old life
        {"1600000000", TokenStatus::ok},
    };
    for (const auto& c : cases) {
        // The expiry is inserted without quotes, so the text null becomes an SQL NULL and the
        // others become integers.
        Sqlite(db_, "delete from jwt_revoked; insert into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) "
                    "values ('" + jti + "', 7, " + c.expires_at + ", 1, 'logout')");
        EXPECT_EQ(Check(token), c.expected) << c.expires_at;
    }
}

// A password change revokes every token of its user issued up to it, those of its own second
// included, by a cut-off row of the user, and the live tokens it names by jti; a token issued
// after it takes the cut-off as its issue time and stays valid, also within the same second and
// across a second change of that second. Other users keep theirs.
TEST_F(AccessTokenTest, RevokingAllTokensOfAUserEndsThoseIssuedUpToIt)
{
    // A lifetime of 3600 seconds keeps all these tokens unexpired at the times checked, so a
    // refusal comes from revocation alone.
    const auto token = [&](std::int64_t sub, std::int64_t iat) {
        return Processor::MakeServiceAccessToken({sub, "u", "U", 0}, "", Processor::UserTokenScopes(), kSecret, iat,
                                                 3600);
    };
    db::connection con(db::dbms::sqlite, db_);
    EXPECT_EQ(Processor::IssueTime(con, 7, kNow), kNow) << "no change yet";
    // The empty list names no single token, so the refusals below rest on the user's cut-off row
    // alone.
    ASSERT_TRUE(Processor::TokenStore::RevokeAllTokens(con, 7, {}, kNow, "password change"));
    struct Case {
        const char* name;
        std::int64_t sub, iat;
        TokenStatus expected;
    } cases[] = {
        {"issued a minute before", 7, kNow - 60, TokenStatus::revoked},
        {"issued the second before", 7, kNow - 1, TokenStatus::revoked},
        {"issued in the change's second, before it", 7, kNow, TokenStatus::revoked},
        {"issued after, in the change's second", 7, Processor::IssueTime(con, 7, kNow), TokenStatus::ok},
        {"issued the second after", 7, Processor::IssueTime(con, 7, kNow + 1), TokenStatus::ok},
        {"another user's", 8, kNow - 60, TokenStatus::ok},
        {"another user's, issued now", 8, Processor::IssueTime(con, 8, kNow), TokenStatus::ok},
    };
    // Checking at kNow + 10 keeps the tokens issued at kNow + 1 from lying in the future.
    for (const auto& c : cases)
        EXPECT_EQ(Check(token(c.sub, c.iat), "control", kNow + 10), c.expected) << c.name;
    EXPECT_EQ(Processor::IssueTime(con, 7, kNow + 5), kNow + 5) << "a later second is its own";
    EXPECT_EQ(Processor::IssueTime(con, 8, kNow), kNow);

    // A second change in the same second ends what was issued after the first one; a live token
    // it names by jti ends whatever its second.
    const std::string between = token(7, Processor::IssueTime(con, 7, kNow));
    // Issued 30 seconds after the change, this token lies beyond the cut-off, so only a row with
    // its own jti can end it.
    const std::string live = token(7, kNow + 30);
    AccessTokenClaims claims;
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), live, "", kSecret, kNow + 30, db_, claims),
              TokenStatus::ok);
    // The time is again kNow although tokens were issued since, so the cut-off has to move past
    // the issue time handed out after the first change.
    ASSERT_TRUE(Processor::TokenStore::RevokeAllTokens(con, 7, {{claims.jti, claims.exp}}, kNow, "password change"));
    EXPECT_EQ(Check(between, "control", kNow + 10), TokenStatus::revoked);
    EXPECT_EQ(Check(live, "control", kNow + 31), TokenStatus::revoked);
    EXPECT_EQ(Check(token(7, Processor::IssueTime(con, 7, kNow)), "control", kNow + 10), TokenStatus::ok);
    // The purge of expired rows keeps the cut-off.
    Processor::TokenStore::PurgeRevokedAccess(con, kNow + 7200);
    // The purge ran with a clock two hours on, but the check uses kNow + 10: the token is
    // unexpired there, so only a surviving cut-off can refuse it.
    EXPECT_EQ(Check(token(7, kNow), "control", kNow + 10), TokenStatus::revoked);
}

// A cut-off row stored before the change of this release still means what it meant: tokens
// issued before its second are revoked, those of its second are not.
TEST_F(AccessTokenTest, AStoredCutOffKeepsItsMeaning)
{
    // The row is written by hand in the stored form: the key "user:7", no expiry, and the cut-off
    // second in revoked_at.
    Sqlite(db_, "insert into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
                "('user:7', 7, null, " + std::to_string(kNow) + ", 'password change')");
    const auto token = [&](std::int64_t iat) {
        return Processor::MakeServiceAccessToken({7, "u", "U", 0}, "", Processor::UserTokenScopes(), kSecret, iat,
                                                 3600);
    };
    // An issue time below the cut-off is revoked and one equal to it is not, which is why the next
    // two checks differ by one second.
    EXPECT_EQ(Check(token(kNow - 1), "control", kNow + 10), TokenStatus::revoked);
    EXPECT_EQ(Check(token(kNow), "control", kNow + 10), TokenStatus::ok);
    db::connection con(db::dbms::sqlite, db_);
    // The cut-off equals the current second and tokens of that second are valid, so the issue time
    // needs no shift.
    EXPECT_EQ(Processor::IssueTime(con, 7, kNow), kNow);
    // A new change in that second moves the cut-off past it.
    ASSERT_TRUE(Processor::TokenStore::RevokeAllTokens(con, 7, {}, kNow, "password change"));
    EXPECT_EQ(Check(token(kNow), "control", kNow + 10), TokenStatus::revoked);
    // The cut-off is now kNow + 1, so a token issued at kNow must carry that later second to be
    // valid.
    EXPECT_EQ(Processor::IssueTime(con, 7, kNow), kNow + 1);
}

TEST_F(AccessTokenTest, ARevocationCheckThatCannotRunRefusesTheToken)
{
    const std::string token = Make();
    TempDir d;
    const std::string base = (d / "base.db").string();
    MakeBaseMainDb(base);  // no jwt_revoked table yet
    AccessTokenClaims claims;
    // Two ways for the lookup to fail: a database without the table, and a path whose directory
    // does not exist. The token is otherwise good, so the refusal can only come from the lookup.
    for (const std::string& path : {base, (d / "missing" / "main.db").string()}) {
        log.Clear();
        EXPECT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "control", kSecret, kNow, path, claims),
                  TokenStatus::revocation_unavailable)
            << path;
        EXPECT_TRUE(log.Has("TryGetClientByAccessToken :: Revocation check failed, token refused (path: " + path + ")"));
    }
    // A failed lookup has its own result, distinct from finding no row, so the caller can refuse
    // the token instead of taking it as not revoked.
    EXPECT_EQ(Processor::CheckRevoked(base, "x", kNow), Processor::Revocation::unknown);
    EXPECT_EQ(Processor::CheckRevoked(db_, "x", kNow), Processor::Revocation::not_revoked);
}

TEST_F(AccessTokenTest, BuilderKeepsValidScopesAndServiceClaims)
{
    // Of the five scopes the duplicate, the 129-character one and the empty one are dropped, and
    // the two left are sorted.
    const std::string token = Make({"media", "api", "media", std::string(129, 's'), ""}, "recorder", 600);
    const auto py = PythonLines({"/usr/bin/python3", "-c", kPythonCheck, token, kSecret});
    ASSERT_EQ(py.size(), 4u);
    const json payload = json::parse(py[3]);
    EXPECT_EQ(payload.at("scope"), json({"api", "media"}));
    EXPECT_EQ(payload.at("service"), true);
    EXPECT_EQ(payload.at("service_account"), "recorder");
    EXPECT_NE(py[3].find(R"("scope":["api","media"],"service":true,"service_account":"recorder","sub":7)"),
              std::string::npos)
        << py[3];

    AccessTokenClaims claims;
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "media", kSecret, kNow, db_, claims), TokenStatus::ok);
    EXPECT_TRUE(claims.service);

    // When no valid scope is left the builder returns an empty text, not a token without scopes.
    EXPECT_EQ(Make({std::string(129, 's'), ""}), "");
    EXPECT_EQ(Make({}), "");
    EXPECT_EQ(Processor::MakeServiceAccessToken(Anna(), "", {"api"}, "", kNow, 60), "");
    Processor::TokenSubject bad = Anna();
    // These bytes are not valid UTF-8 and cannot be written as JSON text; the builder answers with
    // an empty token.
    bad.login = "\xff\xfe";
    EXPECT_EQ(Processor::MakeServiceAccessToken(bad, "", {"api"}, kSecret, kNow, 60), "");
}

TEST_F(AccessTokenTest, SecretAndLifetimesComeFromTheSettingsAtEveryUse)
{
    TempDir d;
    WriteFile(d / "zv.conf", "[Auth]\nJwtSecret = from-ini\nJwtTtlSec = 3600\n");
    // The settings and the environment belong to the process, so each variable set here is unset
    // again before the next step relies on the file.
    ASSERT_TRUE(kiv::config::use_ini_file((d / "zv.conf").string()));
    // An empty variable counts as not set and the file's value is used; a non-empty one wins over
    // the file.
    setenv("ZV_JWT_SECRET", "", 1);
    EXPECT_EQ(Processor::GetJwtSecret(), "from-ini");
    setenv("ZV_JWT_SECRET", "from-env", 1);
    EXPECT_EQ(Processor::GetJwtSecret(), "from-env");
    unsetenv("ZV_JWT_SECRET");

    EXPECT_EQ(Processor::GetAccessTokenLifetime(), 3600);
    // Neither the file nor the environment sets this one, so it is the default of 30 days.
    EXPECT_EQ(Processor::GetRefreshTokenLifetime(), 2592000);
    setenv("ZV_JWT_TTL_SEC", "30", 1);
    setenv("ZV_REFRESH_TTL_SEC", "10", 1);
    // Lifetimes of 30 and 10 seconds are both raised to the minimum of 60.
    EXPECT_EQ(Processor::GetAccessTokenLifetime(), 60);
    EXPECT_EQ(Processor::GetRefreshTokenLifetime(), 60);
    unsetenv("ZV_JWT_TTL_SEC");
    unsetenv("ZV_REFRESH_TTL_SEC");
    WriteFile(d / "zv.conf", "[Auth]\nJwtSecret = from-ini\n");
    // The file is loaded again after each rewrite. With the lifetime gone from it and the variable
    // unset, the default of seven days applies.
    ASSERT_TRUE(kiv::config::use_ini_file((d / "zv.conf").string()));
    EXPECT_EQ(Processor::GetAccessTokenLifetime(), 604800);

    // The convenience forms read the same settings and the clock.
    const std::string token = Processor::MakeAccessToken(Anna());
    AccessTokenClaims claims;
    // This overload takes neither secret nor time, so the token must verify against the current
    // settings and the real clock.
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "blob", db_, claims), TokenStatus::ok);
    // The real clock makes the absolute times unpredictable, so only their difference is compared.
    EXPECT_EQ(claims.exp - claims.iat, 604800);
    WriteFile(d / "zv.conf", "");
    ASSERT_TRUE(kiv::config::use_ini_file((d / "zv.conf").string()));
    // With no secret in the file or the environment, the builder gives an empty text and the
    // verifier reports the missing secret.
    EXPECT_EQ(Processor::MakeAccessToken(Anna()), "");
    EXPECT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "blob", db_, claims), TokenStatus::no_secret);
}

TEST_F(AccessTokenTest, SharedCodecs)
{
    const std::string key = Processor::genKeyHex(32);
    // Each random byte becomes two hex digits, so 32 bytes give 64.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, Processor::genKeyHex(32));
    EXPECT_EQ(Processor::genKeyHex(0), "");

    // Empty parts are kept, also after a trailing dot, so a token with an empty signature still
    // has three parts. An empty text is one empty part.
    EXPECT_EQ(Processor::SplitJwt("a..b."), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(Processor::SplitJwt(""), (std::vector<std::string>{""}));
    // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8": the first two are
    // where base64url differs from plain base64.
    EXPECT_EQ(Common::toBase64Url("\xfb\xff"), "-_8");
    EXPECT_EQ(Common::fromBase64Url("-_8"), "\xfb\xff");
    EXPECT_EQ(Common::fromBase64Url("-_8="), "\xfb\xff");
    // One character holds only six bits, too few for a byte, so nothing is decoded.
    EXPECT_EQ(Common::fromBase64Url("a"), "");

    // The stored form of a refresh token, checked against openssl's HMAC.
    const std::string hash = Processor::HashRefreshToken(kSecret, key);
    EXPECT_EQ(hash.size(), 43u);
    // The message is the hex text of the key, not the bytes it stands for, and printf adds no
    // newline that would change the HMAC. The tr calls turn plain base64 into the unpadded URL
    // form.
    const auto r = zvtest::Run({"sh", "-c", "printf %s \"$1\" | openssl dgst -sha256 -hmac \"$2\" -binary | base64 | "
                                    "tr '+/' '-_' | tr -d '=\\n'",
                        "sh", key, kSecret});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(hash, r.out);
    // An empty secret or an empty token gives an empty result, not the HMAC of an empty text.
    EXPECT_EQ(Processor::HashRefreshToken("", key), "");
    EXPECT_EQ(Processor::HashRefreshToken(kSecret, ""), "");
}

}  // namespace
