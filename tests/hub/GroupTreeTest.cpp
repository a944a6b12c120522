// The group tree as the directory reads it from main.db (fixtures written with sqlite3): walks
// with their cycle guard, the limited-user and visibility tests, the group list of each kind of
// user and the bulk import's lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/directory/GroupTree.h"
#include "hub/directory/Import.h"
#include "hub/stores/DirectoryStore.h"
#include "hub/stores/GroupStore.h"
#include "hub/stores/UserGroups.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

using namespace zvtest;
using Processor::GroupTree;

namespace {

class GroupTreeDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeCurrentMainDb(Main());
        Sqlite(Main(), "delete from groups; delete from client_groups;");
    }
    std::string Main() const { return (dir_ / "main.db").string(); }

    // The groups as (id, parent, name, grants[, deleted]) rows.
    GroupTree Tree(const std::string& rows)
    {
        Sqlite(Main(), "insert into groups (id, parent_id, name, grants, deleted, tag, owner_id) values " + rows);
        Processor::DirectoryStore store(Main());
        return GroupTree(store.Groups(), [this](const std::string& line) { cycles_.push_back(line); });
    }

    // "name:level" of each group of a walk.
    static std::string Listed(const std::vector<Proto::Group>& groups)
    {
        std::string out;
        for (const auto& g : groups)
            out += (out.empty() ? "" : " ") + g.name + ":" + std::to_string(g.level);
        return out;
    }

    TempDir dir_;
    std::vector<std::string> cycles_;
};

Proto::Group Id(std::int64_t id)
{
    return Proto::Group(id, false);
}

TEST_F(GroupTreeDb, WalksAreDepthFirstByNameAndCutCyclesAndDeletedBranches)
{
    const GroupTree tree = Tree(
        "(1, 0, 'm', null, null, 'm', 0), (2, 1, 'y', 0, null, 'y', 0), (3, 1, 'x', 0, null, 'x', 0), "
        "(4, 2, 'z', 0, null, 'z', 0), "
        // a deleted group hides its live child
        "(5, 1, 'gone', 0, 1, 'gone', 0), (6, 5, 'orphan', 0, null, 'orphan', 0), "
        // a and b are each other's parent, below no top-level group
        "(10, 11, 'a', 0, null, 'a', 0), (11, 10, 'b', 0, null, 'b', 0), "
        // s is its own parent
        "(20, 20, 's', 0, null, 's', 0)");
    EXPECT_EQ(Listed(tree.Subtree(0)), "m:0 x:1 y:1 z:2");
    EXPECT_TRUE(cycles_.empty());

    EXPECT_EQ(Listed(tree.Subtree(10)), "b:0");
    EXPECT_EQ(cycles_, (std::vector<std::string>{
                           "Processor::GetChildGroups skipped cyclic group (id: 10, parent_id: 11)"}));
    cycles_.clear();
    EXPECT_EQ(Listed(tree.Subtree(20)), "");
    EXPECT_EQ(cycles_, (std::vector<std::string>{
                           "Processor::GetChildGroups skipped cyclic group (id: 20, parent_id: 20)"}));
    EXPECT_EQ(Listed(tree.Subtree(5)), "orphan:0");  // below a deleted group, still reachable from it
}

// The base group that new groups and imported users go under: the live top-level group of lowest
// id whose grants are set and are not exactly 2; a NULL grants column does not qualify.
TEST_F(GroupTreeDb, BaseGroupIsTheFirstLiveTopGroupWithGrantsOtherThanPrivate)
{
    const struct {
        const char* rows;  // (id, parent, grants, deleted)
        std::int64_t base;
    } cases[] = {
        {"(1, 0, null, null)", 0},
        {"(1, 0, null, null), (2, 0, 2, null), (3, 1, 0, null), (4, 0, 0, null), (5, 0, 1, null)", 4},
        {"(1, 0, 0, 1), (2, 0, 1, null)", 2},
        {"(7, 0, 3, null), (2, 0, 2, null)", 7},
        {"", 0},
    };
    for (const auto& c : cases) {
        Sqlite(Main(), "delete from groups;");
        if (*c.rows)
            Sqlite(Main(), std::string("insert into groups (id, parent_id, grants, deleted, name, tag) select column1, "
                                       "column2, column3, column4, 'g', 'g' || column1 from (values ") +
                               c.rows + ")");
        EXPECT_EQ(Processor::GroupStore(Main()).BaseGroupId(), c.base) << c.rows;
    }
}

TEST_F(GroupTreeDb, LimitedUsersAndVisibility)
{
    // company(1) > sales(2) > east(3); limited L(4) > team(5); private P(6) of user 7.
    const GroupTree tree = Tree(
        "(1, 0, 'company', null, null, 'c', 0), (2, 1, 'sales', 0, null, 's', 0), (3, 2, 'east', 0, null, 'e', 0), "
        "(4, 1, 'L', 1, null, 'l', 0), (5, 4, 'team', 0, null, 't', 0), (6, 0, 'P', 2, null, 'p', 7)");
    struct Case {
        std::vector<Proto::Group> groups;
        bool limited;
        std::vector<std::int64_t> sees;  // of groups 1 to 6
    } cases[] = {
        {{}, true, {}},
        {{Id(1)}, false, {1, 2, 3, 4, 5}},  // an ordinary group with NULL grants
        {{Id(2)}, false, {2, 3}},
        {{Id(4), Id(6)}, true, {4, 5, 6}},
        {{Id(6)}, true, {6}},
        {{Id(99)}, true, {}},  // a group that does not exist
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tree.IsLimitedUser(c.groups), c.limited) << c.groups.size();
        std::vector<std::int64_t> seen;
        for (std::int64_t g = 1; g <= 6; ++g)
            if (tree.Sees(g, c.groups))
                seen.push_back(g);
        EXPECT_EQ(seen, c.sees);
    }
}

TEST_F(GroupTreeDb, GroupListsOfOrdinaryAndLimitedUsers)
{
    const GroupTree tree = Tree(
        "(1, 0, 'company', null, null, 'c', 0), (2, 1, 'sales', 0, null, 's', 0), (4, 1, 'L', 1, null, 'l', 0), "
        "(5, 4, 'team', 0, null, 't', 0), (6, 0, 'Ann', 2, null, 'ann', 7), (8, 0, 'Bob', 2, null, 'bob', 9), "
        "(10, 4, 'old', 1, 1, 'old', 0)");
    // An ordinary user sees the live tree with his own private group only, top groups renamed.
    const auto full = Processor::BuildGroupList(tree, {Id(2), Id(6)}, 7);
    EXPECT_EQ(Listed(full), std::string(Processor::kOwnContactsName) + ":0 " + Processor::kCompanyContactsName +
                                ":0 L:1 team:2 sales:1");
    // A limited user sees his groups as roots with their subtrees, named as stored, each once.
    const auto limited = Processor::BuildGroupList(tree, {Id(4), Id(6), Id(4)}, 7);
    EXPECT_EQ(Listed(limited), "L:0 team:1 Ann:0");
    EXPECT_EQ(limited[0].parent_id, 0);
    // A deleted limited group of the user is not sent, nor listed under its parent.
    EXPECT_EQ(Listed(Processor::BuildGroupList(tree, {Id(10), Id(6)}, 7)), "Ann:0");
}

// A user's groups read from main.db at logon and at start: a read that stops on a row it cannot
// read keeps the groups read before it. A limited user thus keeps his limited view instead of
// being taken for a user without groups, who sees the whole tree.
TEST_F(GroupTreeDb, AUsersGroupsReadInPartKeepThoseRead)
{
    const GroupTree tree = Tree(
        "(1, 0, 'company', null, null, 'c', 0), (4, 1, 'L', 1, null, 'l', 0), (5, 1, 'M', 1, null, 'm', 0), "
        "(6, 0, 'Ann', 2, null, 'ann', 7)");
    Sqlite(Main(), "insert into client_groups (client_id, group_id) values (7, 4), (7, 5), (7, 6);"
                   "alter table client_groups rename to membership_rows;"
                   "create view client_groups as select id, client_id, case when group_id = 5 then "
                   "json('unreadable') else group_id end as group_id, deleted from membership_rows;");
    LogCapture log;
    db::connection con(db::dbms::sqlite, Main());
    const auto at_logon = Processor::LoadUserGroups(con, 7);
    EXPECT_EQ(Listed(at_logon), "L:0");
    EXPECT_EQ(Listed(Processor::BuildGroupList(tree, at_logon, 7)), "L:0");
    // At start the private group comes first, then the memberships read.
    EXPECT_EQ(Listed(Processor::LoadStartUserGroups(con, 7)), "Ann:0 L:0");
    EXPECT_EQ(log.Count("Groups not read whole, rows left out (user_id: 7, error: malformed JSON)"), 2u)
        << Dump(log.Lines());
}

TEST(ImportText, LinesAsUsers)
{
    struct Case {
        std::string text;
        std::vector<std::string> users;  // name|login|password|number|time|grants
    } cases[] = {
        {"Ann;x;y;ann;pw", {"Ann|ann|pw|0|0|0"}},
        {"Ann,x,y,ann,pw\tBob", {"Ann|ann|pw|0|0|0"}},
        {"Ann\t\t\tann;pw;42;1:30;yes;0", {"Ann|ann|pw|42|5400|1"}},
        {"A;;;a;;7;1:2:3;0;1\r\nB;;;b;;;130;;x", {"A|a||7|3723|16", "B|b||0|0|16"}},
        {"too;few;fields\nno;login;here;;pw\n\n", {}},
        {"Bad\xff;;;bad", {"Bad\xEF\xBF\xBD|bad||0|0|0"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& u : Processor::ParseImportText(c.text))
            got.push_back(u.name + "|" + u.login + "|" + u.password + "|" + std::to_string(u.number) + "|" +
                          std::to_string(u.time_limit) + "|" + std::to_string(u.grants));
        EXPECT_EQ(got, c.users) << c.text;
    }
}

}  // namespace
