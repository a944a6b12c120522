// Service access tokens: the scopes an account's token carries, the account look-up and the
// token itself.
#include "hub/logon/ServiceTokens.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "state/UserList.h"
#include "tests/hub/MainDbFixture.h"

using namespace zvtest;
using namespace Processor;
using Scopes = std::vector<std::string>;

namespace {

// Follows service tokens from stored scope text to verified claims. One test feeds JSON straight
// into the scope widening, and the others share a fixture with a temporary main database and a
// user list holding user 7. Accounts are looked up by name in the database, while tokens are
// issued from the user list and a scope list the test supplies, then read back through the
// verifier. Time is passed in as this fixed value rather than taken from a clock, so expiry can be
// checked to the second.
constexpr std::int64_t kNow = 1700000000;

TEST(ServiceTokenScopes, WidenedExactlyAsTheServicesNeed)
{
    // A scope of 129 characters is dropped by itself: a usable neighbour in the same array
    // survives, and standing alone it leaves an empty list.
    const std::string long_scope(129, 's');
    struct Case {
        std::string json;
        // Whole vectors are compared, so order counts: results are sorted and free of duplicates,
        // as when transcribe, api, transcribe becomes api, transcribe.
        Scopes scopes;
    } cases[] = {
        {R"(["conference:join"])", {"conference:join", "control"}},
        {R"(["chat:write"])", {"chat:write", "control"}},
        {R"(["media:render"])", {"control", "media", "media:render"}},
        {R"(["storage:write"])", {"api", "blob", "storage:write"}},
        {R"(["media:render","storage:write"])", {"api", "blob", "control", "media", "media:render", "storage:write"}},
        // Other scopes pass as they are and widen nothing.
        {R"(["transcribe","api","transcribe"])", {"api", "transcribe"}},
        {R"(["control"])", {"control"}},
        {R"(["conference:join",5,"",")" + long_scope + R"("])", {"conference:join", "control"}},
        {"[]", {}},
        {"null", {}},
        {R"({"a":1})", {}},
        {"not json", {}},
        {R"([5,"",null])", {}},
        {R"([")" + long_scope + R"("])", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceTokenScopes(c.json), c.scopes) << c.json;
}

class ServiceTokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeCurrentMainDb(db_);
        // The last two rows sit on either side of the expiry limit: 1700000000 equals kNow and
        // already counts as expired, while 1700000001 is one second ahead and still valid. A null
        // expires_at sets no limit.
        Sqlite(db_, "insert into service_accounts (name, client_id, scopes, enabled, created_at, expires_at) values "
                    "('recorder', 7, '[\"media:render\",\"storage:write\"]', 1, 1, null), "
                    "('transcriber', 8, null, 1, 1, null), "
                    "('off', 7, '[\"control\"]', 0, 1, null), "
                    "('expired', 7, '[\"control\"]', 1, 1, 1700000000), "
                    "('until-later', 7, '[\"chat:write\"]', 1, 1, 1700000001)");
        users_.AddUser(7, Proto::MemberType{1}, 70, "svc-recorder", "", "Recorder", {}, 3, 0);
    }

    TempDir dir_;
    // Built from dir_, which therefore has to be declared first.
    std::string db_ = (dir_ / "main.db").string();
    UserList users_;
    TokenSettings settings_{"svc-secret", kNow, 600, 600};
};

TEST_F(ServiceTokens, AccountLookup)
{
    // One object serves all the look-ups, so the empty scopes expected for transcriber also prove
    // that a look-up replaces what recorder left there.
    ServiceAccount account;
    ASSERT_EQ(FindServiceAccount(db_, "recorder", kNow, account), ServiceAccountLookup::found);
    EXPECT_EQ(account.client_id, 7);
    EXPECT_EQ(account.scopes, (Scopes{"api", "blob", "control", "media", "media:render", "storage:write"}));
    ASSERT_EQ(FindServiceAccount(db_, "transcriber", kNow, account), ServiceAccountLookup::found);
    EXPECT_EQ(account.client_id, 8);
    EXPECT_TRUE(account.scopes.empty());
    ASSERT_EQ(FindServiceAccount(db_, "until-later", kNow, account), ServiceAccountLookup::found);
    EXPECT_EQ(account.scopes, (Scopes{"chat:write", "control"}));

    // Disabled, expired and unknown names get the same answer, and so does Recorder, because names
    // match case-sensitively.
    for (const char* name : {"off", "expired", "nobody", "Recorder"})
        EXPECT_EQ(FindServiceAccount(db_, name, kNow, account), ServiceAccountLookup::not_configured) << name;
    // The parent directory does not exist, so SQLite cannot create the file; a database that fails
    // to open is answered like an unknown account.
    EXPECT_EQ(FindServiceAccount((dir_ / "missing" / "main.db").string(), "recorder", kNow, account),
              ServiceAccountLookup::not_configured);

    // The query selects by the new time, 1700000000 + 5, so a single name in the result shows that
    // no other account was touched.
    TouchServiceAccount(db_, "recorder", kNow + 5);
    EXPECT_EQ(Sqlite(db_, "select name from service_accounts where last_used_at = 1700000005"), "recorder\n");
}

TEST_F(ServiceTokens, TokenCarriesTheServiceClaimsAndExactlyTheGivenScopes)
{
    // Filled beforehand so that the checks notice an output the call leaves untouched; success has
    // to clear the error as well.
    std::string token = "stale", error = "stale";
    ASSERT_TRUE(IssueServiceTokenForUser(users_, 7, "recorder", {"media:render", "control", "media"}, settings_, token,
                                         error));
    EXPECT_EQ(error, "");
    AccessTokenClaims claims;
    ASSERT_EQ(VerifyAccessToken(*Common::ErrorLog(), token, "media", "svc-secret", kNow, db_, claims), TokenStatus::ok);
    EXPECT_EQ(claims.sub, 7);
    EXPECT_TRUE(claims.service);
    EXPECT_EQ(claims.service_account, "recorder");
    EXPECT_EQ(claims.scopes, (Scopes{"control", "media", "media:render"}));
    EXPECT_EQ(claims.exp, kNow + 600);
    // The same token passes for media but not for api, which is not among its scopes.
    EXPECT_EQ(VerifyAccessToken(*Common::ErrorLog(), token, "api", "svc-secret", kNow, db_, claims), TokenStatus::wrong_scope);
}

TEST_F(ServiceTokens, Failures)
{
    const std::string long_scope(129, 'x');
    struct Case {
        TokenSettings settings;
        std::int64_t user;
        // An empty list and a list with no usable entry fail differently: the first is
        // kServiceNoScopes, the second, an overlong scope beside an empty one, is
        // kServiceNotIssued.
        Scopes scopes;
        const char* error;
    } cases[] = {
        {TokenSettings{"", kNow, 600, 600}, 7, {"control"}, kServiceNoSecret},
        {settings_, 99, {"control"}, kServiceNoUser},
        {settings_, -1, {"control"}, kServiceNoUser},
        {settings_, 7, {}, kServiceNoScopes},
        {settings_, 7, {long_scope, ""}, kServiceNotIssued},
    };
    for (const auto& c : cases) {
        std::string token = "stale", error = "stale";
        EXPECT_FALSE(IssueServiceTokenForUser(users_, c.user, "recorder", c.scopes, c.settings, token, error));
        EXPECT_EQ(token, "");
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
