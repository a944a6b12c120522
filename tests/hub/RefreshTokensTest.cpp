// Refresh tokens and the token endpoints on a real main database: issue, single-use exchange
// (its racing exchanges are in race/), rollback of a failed exchange, and logout.
#include "hub/logon/tokens/RefreshTokens.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Log.h"
#include "hub/logon/tokens/AccessToken.h"
#include "state/UserList.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/hub/RefreshTokensFixture.h"

using namespace zvtest;
using namespace Processor;
using nlohmann::json;

namespace {

using hubtest::kAlice;
using hubtest::kBob;
using hubtest::kNow;
using hubtest::RefreshTokens;

TEST_F(RefreshTokens, IssueStoresOnlyTheKeyedHash)
{
    const std::string token = Issue(kAlice);
    // Together with the length checked in Issue, this makes the token 64 lower-case hex digits.
    for (char c : token)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    const std::string hash = HashRefreshToken("refresh-secret", token);
    // 43 characters is the length of 32 bytes in unpadded base64: 256 bits at 6 per character,
    // rounded up.
    EXPECT_EQ(hash.size(), 43u);
    // The expiry is the issue time plus the refresh lifetime, 1700000000 + 86400, and the dash
    // stands for a null revoked_at.
    EXPECT_EQ(Sqlite(db_, "select token_hash, client_id, issued_at, expires_at, ifnull(revoked_at, '-') from "
                          "refresh_tokens"),
              hash + "|11|1700000000|1700086400|-\n");
    // The wildcards also catch the token as a part of a longer value.
    EXPECT_EQ(Sqlite(db_, "select count(*) from refresh_tokens where token_hash like '%" + token + "%'"), "0\n");

    // No secret, or no user: nothing is issued and nothing stored.
    EXPECT_EQ(IssueStoredRefreshToken(db_, kAlice, TokenSettings{"", kNow, 60, 60}), "");
    EXPECT_EQ(IssueStoredRefreshToken(db_, -1, At(kNow)), "");
    EXPECT_EQ(Sqlite(db_, "select count(*) from refresh_tokens"), "1\n");
}

TEST_F(RefreshTokens, IssuePurgesExpiredAndLongRevokedRows)
{
    // The rows sit close to both limits as seen from kNow. A token whose expiry equals the current
    // second is already expired, one second later it is usable. Revoked rows are kept for a while:
    // 1699913599 is 86401 seconds back and goes, 1699913601 is 86399 seconds back and stays.
    Sqlite(db_, "insert into refresh_tokens (token_hash, client_id, issued_at, expires_at, revoked_at) values "
                "('expired', 11, 1, 1700000000, null), ('revoked-long-ago', 11, 1, 1800000000, 1699913599), "
                "('revoked-recently', 11, 1, 1800000000, 1699913601), ('usable', 11, 1, 1700000001, null)");
    // Issuing for Bob shows that the purge covers other users' rows, and keeps the new row out of
    // the select on client 11.
    Issue(kBob);
    EXPECT_EQ(Sqlite(db_, "select token_hash from refresh_tokens where client_id = 11 order by token_hash"),
              "revoked-recently\nusable\n");
}

TEST_F(RefreshTokens, ExchangedOnceAndRotated)
{
    const std::string first = Issue(kAlice);
    const TokenReply reply = Refresh(first);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = json::parse(reply.body);
    // Compact, members by name.
    EXPECT_EQ(reply.body, body.dump());
    // The access token comes first because the members are sorted by name.
    EXPECT_EQ(reply.body.rfind(R"({"access_token":")", 0), 0u) << reply.body;
    EXPECT_EQ(body["expires_in"], 3600);
    EXPECT_EQ(body["refresh_expires_in"], 86400);
    EXPECT_EQ(body["result"], 200);
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_EQ(body.size(), 6u);

    AccessTokenClaims claims;
    // Checked at the time of the exchange, with the secret that also keys the refresh token
    // hashes.
    ASSERT_EQ(VerifyAccessToken(*Common::ErrorLog(), body["access_token"].get<std::string>(), "api", "refresh-secret", kNow + 10, db_,
                                claims),
              TokenStatus::ok);
    EXPECT_EQ(claims.sub, kAlice);
    EXPECT_EQ(claims.scopes, (std::vector<std::string>{"api", "blob", "control", "media"}));

    const std::string second = body["refresh_token"];
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(second, first);
    // The exchanged token keeps its row, marked as revoked at the time of the exchange, kNow + 10.
    // The successor gets a full lifetime from that moment instead of the rest of the old one:
    // 1700000010 + 86400 = 1700086410.
    EXPECT_EQ(RowOf(first), "11|1700000000|1700086400|1700000010\n");
    EXPECT_EQ(RowOf(second), "11|1700000010|1700086410|-\n");

    EXPECT_EQ(Refresh(first).status, 401);
    EXPECT_EQ(Refresh(first).body, R"({"message":"Unauthorized","result":401})");
    // The two repeated uses of the first token above did not revoke its successor.
    EXPECT_EQ(Refresh(second, "alice", kNow + 20).status, 200);
}

TEST_F(RefreshTokens, RefusedTokensAndBodies)
{
    const std::string token = Issue(kAlice);
    const std::string not_found = R"({"code":"account_not_found","message":"Account not found","result":404})";
    // The first second at which the token no longer counts, since its expiry is exactly kNow +
    // 86400. At that time an unknown login still answers 404, while a known or absent login
    // answers 401 for the expired token.
    const std::int64_t after_expiry = kNow + 86400;
    struct Case {
        std::string body;
        std::int64_t now;
        int status;
        std::string answer;
    } cases[] = {
        {json{{"login", "alice"}, {"refresh_token", token}}.dump(), after_expiry, 401, ""},
        {json{{"login", "carol"}, {"refresh_token", token}}.dump(), after_expiry, 404, not_found},
        {json{{"refresh_token", token}}.dump(), after_expiry, 401, ""},
        {json{{"login", "alice"}, {"refresh_token", std::string(64, 'a')}}.dump(), kNow, 401, ""},
        {json{{"login", "alice"}}.dump(), kNow, 401, ""},
        {"", kNow, 400, R"({"message":"Invalid JSON","result":400})"},
        {"[]", kNow, 400, ""},
        {"{\"refresh_token\":", kNow, 400, ""},
        {R"({"refresh_token":5})", kNow, 400, ""},
        {R"({"login":null,"refresh_token":"x"})", kNow, 400, ""},
    };
    // The cases at the expiry time run first, yet the token must still work at kNow + 10 after the
    // loop, so a refused exchange may not purge its row either.
    for (const auto& c : cases) {
        const TokenReply r = ExchangeRefreshToken(c.body, db_, users_, At(c.now));
        EXPECT_EQ(r.status, c.status) << c.body;
        // An empty answer in the table means that only the status is compared.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        }
    }
    // None of them consumed the token.
    EXPECT_EQ(Refresh(token).status, 200);
}

TEST_F(RefreshTokens, WithoutSecretTheDatabaseIsNotTouched)
{
    // Not even the directory exists, so an attempt to create the path would show in the last
    // check.
    const std::string missing = (dir_ / "no" / "such" / "main.db").string();
    const TokenReply r = ExchangeRefreshToken(R"({"refresh_token":"abc"})", missing, users_, TokenSettings{"", kNow});
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

TEST_F(RefreshTokens, TokenOfAUserDeletedMeanwhileStaysUsable)
{
    const std::string token = Issue(kBob);
    users_.DeleteUser(kBob);
    const TokenReply r = Refresh(token, "bob");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["code"], "account_not_found");
    // The refusal left revoked_at null, so the token was not used up by an exchange that gave
    // nothing in return.
    EXPECT_EQ(RowOf(token), "12|1700000000|1700086400|-\n");
    // The row names its owner by id, so the user has to come back under the same id for the token
    // to work again.
    users_.AddUser(kBob, Proto::MemberType{1}, 2, "bob", "", "Bob", {}, 0, 0);
    EXPECT_EQ(Refresh(token, "bob").status, 200);
}

TEST_F(RefreshTokens, FailedInsertOfTheSuccessorKeepsThePresentedToken)
{
    const std::string token = Issue(kAlice);
    // Only inserts fail, updates still work. A revocation of the presented token made in the same
    // exchange therefore has to be undone along with the failed insert, or the client would be
    // left with no usable token.
    Sqlite(db_, "create trigger refuse_insert before insert on refresh_tokens begin select raise(abort, 'full'); end");
    const TokenReply r = Refresh(token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"message":"Refresh token was not issued","result":500})");
    EXPECT_EQ(RowOf(token), "11|1700000000|1700086400|-\n");
    EXPECT_EQ(Sqlite(db_, "select count(*) from refresh_tokens"), "1\n");
    // An issue at logon that cannot store its row hands out nothing.
    EXPECT_EQ(IssueStoredRefreshToken(db_, kAlice, At(kNow)), "");

    Sqlite(db_, "drop trigger refuse_insert");
    // The same token is exchanged once rows can be stored again, so a client may simply retry
    // after the 500.
    EXPECT_EQ(Refresh(token).status, 200);
}

TEST_F(RefreshTokens, LogoutRevokesTheAccessToken)
{
    const std::string access = AccessToken(kAlice);
    AccessTokenClaims claims;
    // Also fills `claims`, whose jti is needed to recognise the revocation row below.
    ASSERT_EQ(VerifyAccessToken(*Common::ErrorLog(), access, "api", "refresh-secret", kNow + 5, db_, claims), TokenStatus::ok);

    const TokenReply r = RevokeTokens(access, "", db_, users_, At(kNow + 5), *Common::ErrorLog());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"OK","result":200})");
    // The row carries the token's own expiry, 1700000000 + 3600, which lets a later logout purge
    // it once the token would have expired anyway.
    EXPECT_EQ(Sqlite(db_, "select jti, client_id, expires_at, revoked_at, reason from jwt_revoked"),
              claims.jti + "|11|1700003600|1700000005|logout\n");
    EXPECT_EQ(VerifyAccessToken(*Common::ErrorLog(), access, "api", "refresh-secret", kNow + 6, db_, claims), TokenStatus::revoked);
    // The revoked token identifies nobody afterwards.
    EXPECT_EQ(RevokeTokens(access, "{}", db_, users_, At(kNow + 6), *Common::ErrorLog()).status, 401);
}

// Whoever holds a token may revoke it, whatever its scopes: a token for control sessions only and
// a partner's service token without "api" end at their logout.
TEST_F(RefreshTokens, LogoutRevokesATokenWhateverItsScopes)
{
    const Processor::Client alice = users_.GetClient(kAlice);
    // The second token is built directly because it names a partner, which the fixture's helper
    // does not take as an argument.
    const std::string tokens[] = {
        AccessToken(kAlice, {"control"}),
        MakeServiceAccessToken(TokenSubject{alice.id, alice.login, alice.name, alice.grants}, "lms",
                               {"integration:rooms", "control"}, "refresh-secret", kNow, 3600),
    };
    for (const std::string& access : tokens) {
        EXPECT_EQ(RevokeTokens(access, "", db_, users_, At(kNow + 1), *Common::ErrorLog()).status, 200);
        AccessTokenClaims claims;
        EXPECT_EQ(VerifyAccessToken(*Common::ErrorLog(), access, "", "refresh-secret", kNow + 2, db_, claims),
                  TokenStatus::revoked);
    }
    // Both rows belong to Alice, since the partner's token was issued with her as its subject.
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked where client_id = 11"), "2\n");
    // It revokes what is its user's alone.
    const std::string bobs = Issue(kBob);
    // The access token is valid, but the refresh token in the body belongs to Bob, and that
    // mismatch refuses the request.
    EXPECT_EQ(RevokeTokens(AccessToken(kAlice, {"control"}), json{{"refresh_token", bobs}}.dump(), db_, users_,
                           At(kNow + 3), *Common::ErrorLog())
                  .status,
              401);
    EXPECT_EQ(RowOf(bobs), "12|1700000000|1700086400|-\n");
}

TEST_F(RefreshTokens, LogoutWithTheRefreshToken)
{
    const std::string alices = Issue(kAlice);
    const std::string bobs = Issue(kBob);
    const auto body = [](const std::string& t) { return json{{"refresh_token", t}}.dump(); };

    // Another user's refresh token: refused, nothing revoked.
    EXPECT_EQ(RevokeTokens(AccessToken(kAlice), body(bobs), db_, users_, At(kNow + 1), *Common::ErrorLog()).status, 401);
    // The refusal covers the whole request: Alice's valid access token is not revoked either.
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked"), "0\n");
    EXPECT_EQ(RowOf(bobs), "12|1700000000|1700086400|-\n");

    // An expired access token with the user's own refresh token: the refresh token identifies
    // the caller and is revoked; the access token is not written anywhere.
    const std::string expired = AccessToken(kAlice, UserTokenScopes(), kNow - 7200);
    // The access token was issued 7200 seconds before kNow for 3600 seconds, so it ran out an hour
    // before kNow.
    const TokenReply r = RevokeTokens(expired, body(alices), db_, users_, At(kNow + 2), *Common::ErrorLog());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(RowOf(alices), "11|1700000000|1700086400|1700000002\n");
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked"), "0\n");
    EXPECT_EQ(Refresh(alices).status, 401);

    // With a valid access token both go.
    const std::string access = AccessToken(kBob);
    EXPECT_EQ(RevokeTokens(access, body(bobs), db_, users_, At(kNow + 3), *Common::ErrorLog()).status, 200);
    EXPECT_EQ(RowOf(bobs), "12|1700000000|1700086400|1700000003\n");
    // The only revoked access token is Bob's, as Alice's expired one above left no row.
    EXPECT_EQ(Sqlite(db_, "select client_id from jwt_revoked"), "12\n");
}

TEST_F(RefreshTokens, LogoutRefusals)
{
    struct Case {
        std::string token;
        std::string body;
        int status;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "", 401},         // an opaque session token
        {"", "", 401},                                         // nothing at all
        {AccessToken(kAlice), "[1]", 400},                     // a body that is no object
        {AccessToken(kAlice), "{", 400},                       // bad JSON
        {AccessToken(kAlice), R"({"refresh_token":1})", 400},  // a member of the wrong type
        {"", R"({"refresh_token":"unknown"})", 401},           // a refresh token nobody has
    };
    for (const auto& c : cases)
        EXPECT_EQ(RevokeTokens(c.token, c.body, db_, users_, At(kNow + 1), *Common::ErrorLog()).status, c.status) << c.token << c.body;
    // Three of the cases carry a valid access token with a bad body. No row for them means that a
    // body is refused before the access token is revoked.
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked"), "0\n");

    // A deleted owner of the refresh token identifies nobody.
    const std::string bobs = Issue(kBob);
    users_.DeleteUser(kBob);
    // The refresh token itself is still unexpired and unrevoked, only its user is gone. Logout
    // answers 401 here, where an exchange for a deleted user answers 404.
    EXPECT_EQ(RevokeTokens("", json{{"refresh_token", bobs}}.dump(), db_, users_, At(kNow + 1), *Common::ErrorLog()).status, 401);
}

TEST_F(RefreshTokens, LogoutPurgesExpiredRevocations)
{
    // Seen from kNow, 'old' expires in this very second and is purged, 'later' has 999 seconds
    // left, and a null expiry is kept without limit.
    Sqlite(db_, "insert into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
                "('old', 11, 1700000000, 1, 'logout'), ('forever', 11, null, 1, 'logout'), "
                "('later', 11, 1700000999, 1, 'logout')");
    // The purge runs as part of a successful logout, so one has to take place first.
    EXPECT_EQ(RevokeTokens(AccessToken(kAlice), "", db_, users_, At(kNow), *Common::ErrorLog()).status, 200);
    // The list of names leaves out the row that this logout itself added for Alice's token.
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked where jti in ('old', 'forever', 'later')"), "2\n");
    EXPECT_EQ(Sqlite(db_, "select count(*) from jwt_revoked where jti = 'old'"), "0\n");
}

TEST(TokenSettings, LifetimesHaveAFloorOfOneMinute)
{
    ::setenv("ZV_REFRESH_TTL_SEC", "10", 1);
    ::setenv("ZV_JWT_TTL_SEC", "3600", 1);
    ::setenv("ZV_JWT_SECRET", "s", 1);
    // Reads the lifetimes and the secret from the environment: the 10 seconds for refresh tokens
    // are raised to 60, while 3600 is above the floor and passes unchanged.
    const TokenSettings s = TokenSettings::Current();
    // Non-fatal checks, so that a failure still reaches the unsetenv calls and the variables do
    // not leak into other tests of the process.
    EXPECT_EQ(s.refresh_lifetime, 60);
    EXPECT_EQ(s.access_lifetime, 3600);
    EXPECT_EQ(s.secret, "s");
    ::unsetenv("ZV_REFRESH_TTL_SEC");
    ::unsetenv("ZV_JWT_TTL_SEC");
    ::unsetenv("ZV_JWT_SECRET");
}

}  // namespace
