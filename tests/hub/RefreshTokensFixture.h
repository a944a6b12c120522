/*
 * Gives each test a database file in a temporary directory and a user registry in memory, and
 * wraps the issue, exchange and access token calls. The wrappers share one secret and take the
 * time as an argument instead of reading the clock, so tests can compare whole rows with exact
 * numbers.
 */
#pragma once
// Refresh tokens on a real main database with two users, Alice and Bob (shared by the refresh
// token tests and their concurrency test).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/logon/tokens/AccessToken.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "state/UserList.h"
#include "tests/hub/MainDbFixture.h"

namespace hubtest {

constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kAlice = 11;
constexpr std::int64_t kBob = 12;

class RefreshTokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::MakeCurrentMainDb(db_);
        users_.AddUser(kAlice, Proto::MemberType{1}, 1, "alice", "", "Alice", {}, 5, 0);
        users_.AddUser(kBob, Proto::MemberType{1}, 2, "bob", "", "Bob", {}, 0, 0);
    }

    Processor::TokenSettings At(std::int64_t now) const
    {
        // Access tokens last 3600 seconds and refresh tokens 86400, so one issued at kNow expires
        // at 1700086400. The tests repeat these numbers and the secret literally.
        return Processor::TokenSettings{"refresh-secret", now, 3600, 86400};
    }

    std::string Issue(std::int64_t user, std::int64_t now = kNow)
    {
        const std::string token = Processor::IssueStoredRefreshToken(db_, user, At(now));
        // A non-fatal check, because gtest's ASSERT macros do not compile in a function that
        // returns a value.
        EXPECT_EQ(token.size(), 64u);
        return token;
    }

    Processor::TokenReply Refresh(const std::string& token, const std::string& login = "alice",
                                  std::int64_t now = kNow + 10)
    {
        return Processor::ExchangeRefreshToken(nlohmann::json{{"login", login}, {"refresh_token", token}}.dump(), db_,
                                               users_, At(now));
    }

    std::string RowOf(const std::string& token)
    {
        // The table holds the keyed hash instead of the token, so the row is looked up by hashing
        // again with the same secret. A token not revoked shows "-" in the last column.
        return zvtest::Sqlite(db_, "select client_id, issued_at, expires_at, ifnull(revoked_at, '-') from "
                                   "refresh_tokens where token_hash = '" +
                                       Processor::HashRefreshToken("refresh-secret", token) + "'");
    }

    std::string AccessToken(std::int64_t user, std::vector<std::string> scopes = Processor::UserTokenScopes(),
                            std::int64_t now = kNow)
    {
        const Processor::Client c = users_.GetClient(user);
        return Processor::MakeServiceAccessToken(Processor::TokenSubject{c.id, c.login, c.name, c.grants}, "", scopes,
                                                 "refresh-secret", now, 3600);
    }

    // Declared before db_, whose initializer uses it.
    zvtest::TempDir dir_;
    std::string db_ = (dir_ / "main.db").string();
    Processor::UserList users_;
};

}  // namespace hubtest
