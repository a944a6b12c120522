// The classic lists of older integrations on the real server (accounts with presence and the
// deleted flag, the group tree below the caller's id, the empty conference list), and the
// recordings archive handed through its gate unchanged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/api/ApiHarness.h"
#include "tests/api/StandaloneApi.h"

namespace {

using namespace apitest;

// Adds a deleted account and two groups to the seeded database, giving the lists one row to flag
// and one to leave out.
class ClassicLists : public Api {
protected:
    void SetUp() override
    {
        // Both groups hang below the admin's id, looked up by login. Group 50 has owner_id 0,
        // while group 51 is owned by the admin, which makes it the private one.
        extra_sql_ =
            "insert into clients (name, login, password, type, number, grants, time_limit, creation_time, deleted) "
            "values ('Gone', 'gone', '', 1, 900, 0, 0, 1, 1);"
            "insert into groups (id, parent_id, tag, name, password, grants, owner_id) select 50, id, 'below', "
            "'Below', 'stored-group-hash', 0, 0 from clients where login = 'admin';"
            "insert into groups (id, parent_id, tag, name, grants, owner_id) select 51, id, 'mine', 'Mine', 2, id "
            "from clients where login = 'admin';";
        // The base set-up comes last because the extra rows have to be in place by the time it
        // runs.
        Api::SetUp();
    }
};

TEST_F(ClassicLists, ListsBehindTheAdministratorGate)
{
    const std::string admin = Token("admin");
    Token("plain");
    const std::string plain = Token("plain");  // two sessions: still online once

    const Answer users = http_->Get("/api/v1/user_list", admin);
    ASSERT_EQ(users.status, 200);
    Proto::CONTACT_LIST::Command list;
    ASSERT_TRUE(list.Parse(users.body)) << users.body;
    EXPECT_TRUE(users.body.starts_with(R"({"contact_list":{"members":[)")) << users.body;
    // Flattening the members to one string checks order, presence and the deleted flag in a single
    // comparison. The expected order is by login, and state 2 marks the two users who hold a
    // session, 1 the rest.
    std::string seen;
    for (const auto& m : list.members)
        seen += m.login + ":" + m.number + ":" + std::to_string(static_cast<int>(m.state)) +
                (m.deleted ? ":deleted" : "") + " ";
    EXPECT_EQ(seen, "admin:102:2 gone:900:1:deleted owner:101:1 plain:103:2 rec:105:1 zero:104:1 ");

    // Page 3 is asked for although only one group qualifies, and that group still comes back, so
    // the page number does not cut this list.
    const Answer groups = http_->Get("/api/v1/group_list?page=3", admin);
    ASSERT_EQ(groups.status, 200);
    Proto::GROUP_LIST::Command tree;
    ASSERT_TRUE(tree.Parse(groups.body)) << groups.body;
    ASSERT_EQ(tree.groups.size(), 1u) << groups.body;  // the private group is left out
    EXPECT_EQ(tree.groups[0].tag, "below");
    // The raw body is searched because a parsed command could drop a field it does not know.
    EXPECT_EQ(groups.body.find("stored-group-hash"), std::string::npos) << "no password leaves the server";

    // An empty conference list is a 200 with no body at all, not an empty JSON array.
    const Answer conferences = http_->Raw("GET", "/api/v1/conference_list", admin);
    EXPECT_EQ(conferences.status, 200);
    EXPECT_EQ(conferences.body, "");

    for (const char* route : {"/api/v1/user_list", "/api/v1/group_list", "/api/v1/conference_list"}) {
        EXPECT_EQ(http_->Get(route, plain).body, R"({"code":403,"message":"Forbidden"})") << route;
        EXPECT_EQ(http_->Get(route, "").body, R"({"code":401,"message":"Unauthorized"})") << route;
    }
}

// The archive's text as the hub gives it, whatever it holds, to the rights that may read it.
class ArchiveHub : public zvtest::NullProcessor {
public:
    // The token carries its own rights in hex after the seven characters of "grants-":
    // "grants-400000" gives 0x400000. Text after the prefix that is not hex makes stoul throw.
    bool GetAccessTokenIdentity(std::string_view token, std::int64_t& id, std::uint32_t& grants,
                                std::string_view scope) const override
    {
        if (scope != "api" || !token.starts_with("grants-"))
            return false;
        id = 9;
        grants = static_cast<std::uint32_t>(std::stoul(std::string(token.substr(7)), nullptr, 16));
        return true;
    }
    std::string GetRecordingsArchive() override { return kArchive; }

    // Broken JSON with a trailing newline, so parsing, reformatting or trimming on the way out
    // would change it and fail the test.
    static constexpr const char* kArchive = "{\"recordings\":[{\"id\":1}] not JSON after all\n";
};

TEST(RecordingsArchive, GateByRightsThenTheHubsTextUnchanged)
{
    ArchiveHub hub;
    zvtest::StandaloneApi standalone(hub);
    // Any one of 0x100000, 0x200000 and 0x800000 opens the archive, and a further bit, as in
    // 800001, does no harm. 0x400000 does not open it. Rights of 0 count as not logged on and give
    // 401 rather than 403.
    const struct {
        std::string token;
        int status;
        std::string body;
    } cases[] = {
        {"", 401, R"({"message":"Unauthorized","result":401})"},
        {"grants-0", 401, R"({"message":"Unauthorized","result":401})"},
        {"grants-1", 403, R"({"message":"Forbidden","result":403})"},
        {"grants-400000", 403, R"({"message":"Forbidden","result":403})"},
        {"grants-100000", 200, ArchiveHub::kArchive},
        {"grants-200000", 200, ArchiveHub::kArchive},
        {"grants-800000", 200, ArchiveHub::kArchive},
        {"grants-800001", 200, ArchiveHub::kArchive},
    };
    for (const auto& c : cases) {
        // Starts at 0, so a successful call must also write its 200.
        int status = 0;
        EXPECT_EQ(standalone.api.GetRecordingsArchive(c.token, &status), c.body) << c.token;
        EXPECT_EQ(status, c.status) << c.token;
    }
}

// The group list's page as the router reads it: the digits after the first "?page=".
class PageHub : public zvtest::NullProcessor {
public:
    // Every token passes with sufficient rights, so each request gets as far as GetAPIGroups.
    bool GetAccessTokenIdentity(std::string_view, std::int64_t& id, std::uint32_t& grants,
                                std::string_view) const override
    {
        id = 1;
        grants = 0x100000;
        return true;
    }
    void GetAPIGroups(std::int64_t, int page, std::vector<Proto::Group>&) const override { pages.push_back(page); }

    // Mutable because the const override above records into it.
    mutable std::vector<int> pages;
};

TEST(GroupListPage, DigitsAfterTheFirstPageParameter)
{
    PageHub hub;
    zvtest::StandaloneApi standalone(hub);
    // Reading stops at the first non-digit, so "12x" gives 12, while a sign, a space or nothing
    // gives 0, as does a number too large for int. Without "?page=" the page is -1, and "&page=2"
    // does not count as one.
    const struct {
        std::string query;
        int page;
    } cases[] = {
        {"?page=3", 3},   {"?page=12x", 12}, {"?page=-3", 0},         {"?page=+3", 0},
        {"?page= 3", 0},  {"?page=", 0},     {"?page=99999999999", 0}, {"", -1},
        {"?sort=a&page=2", -1},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison with a one-element vector also proves the hub
        // was asked exactly once.
        hub.pages.clear();
        int status = 200;
        standalone.api.Handle("token", Processor::API::Get, Processor::API::V1, "v1/group_list" + c.query, "",
                              "127.0.0.1", &status);
        EXPECT_EQ(status, 200) << c.query;
        EXPECT_EQ(hub.pages, std::vector<int>{c.page}) << c.query;
    }
}

}  // namespace
