// The directory's administration side on a running hub: contact cards of new and deleted
// accounts, the end of a deleted user's sessions, group lists after group changes, the
// contact-list settings, the bulk import and the administration's group list.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/logon/Passwords.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "tests/hub/DirectoryFixture.h"

using namespace zvtest;
using nlohmann::json;

namespace {

class DirectoryHub : public DirectoryFixture {
protected:

    // The messages of one kind the session received from `from` on.
    static std::vector<std::string> Of(const RecordingSession& s, const std::string& key, std::size_t from = 0)
    {
        std::vector<std::string> out;
        const auto written = s.Written();
        for (std::size_t i = from; i < written.size(); ++i)
            if (written[i].rfind("{\"" + key + "\"", 0) == 0)
                out.push_back(written[i]);
        return out;
    }

};

TEST_F(DirectoryHub, NewAndDeletedAccountsReachEveryClient)
{
    auto ann = LogOn("ann");
    auto lee = LogOn("lee");
    const std::size_t a0 = ann->Written().size(), l0 = lee->Written().size();
    const std::int64_t kim = hub().CreateUser({Proto::Group(2, false)}, "Kim <K>", "kim", "kim-pw", 0, 0, false, false,
                                              false, "");
    ASSERT_GT(kim, 0);
    // Lee, a limited user, does not see the members of Dev: no card of kim reaches him.
    EXPECT_TRUE(Of(*lee, "contact_list", l0).empty());
    const std::int64_t joe = hub().CreateUser({Proto::Group(3, false)}, "Joe", "joe", "joe-pw", 0, 0, false, false,
                                              false, "");
    ASSERT_GT(joe, 0);
    for (const auto* s : {ann.get(), lee.get()}) {
        auto cards = Of(*s, "contact_list", s == ann.get() ? a0 : l0);
        // Ann sees both; the first card is kim's.
        ASSERT_EQ(cards.size(), s == ann.get() ? 2u : 1u);
        if (s == lee.get()) {
            Proto::CONTACT_LIST::Command card;
            ASSERT_TRUE(card.Parse(cards[0]));
            ASSERT_EQ(card.members.size(), 1u);
            EXPECT_EQ(card.members[0].id, joe);
            continue;
        }
        Proto::CONTACT_LIST::Command card;
        ASSERT_TRUE(card.Parse(cards[0]));
        ASSERT_EQ(card.members.size(), 1u);
        EXPECT_EQ(card.members[0].id, kim);
        EXPECT_EQ(card.members[0].name, "Kim <K>");
        EXPECT_EQ(card.members[0].state, Proto::MemberState::Offline);
        EXPECT_NE(cards[0].find("\"avatar\":\"\""), std::string::npos);  // written even empty
    }

    // Deleting ann: every client learns it, and ann's own session ends.
    const std::size_t l1 = lee->Written().size();
    hub().DeleteUser(ann_);
    EXPECT_EQ(Of(*lee, "contact_list", l1),
              std::vector<std::string>{Proto::CONTACT_LIST::Command({Proto::Member(ann_, true)}).Serialize()});
    EXPECT_TRUE(ann->closed());
    EXPECT_EQ(Db("select deleted, (select count(*) from client_groups where client_id = " + std::to_string(ann_) +
                 ") from clients where id = " + std::to_string(ann_)),
              "1|0\n");
}

TEST_F(DirectoryHub, GroupChangesReachTheClientsThatSeeThem)
{
    auto ann = LogOn("ann");  // in the main group: sees everything
    auto lee = LogOn("lee");  // only in the limited group
    const auto counts = [&] {
        return std::to_string(Of(*ann, "group_list").size()) + "," + std::to_string(Of(*lee, "group_list").size());
    };
    ASSERT_EQ(counts(), "1,1");
    const std::int64_t under_dev = hub().CreateGroup(2, "Ops", "ops", "", false, "", 0);
    ASSERT_GT(under_dev, 0);
    EXPECT_EQ(counts(), "2,1");  // lee cannot see it
    const std::int64_t under_lim = hub().CreateGroup(3, "Sub", "sub", "sub-pw", true, "", 0);
    EXPECT_EQ(counts(), "3,2");
    EXPECT_EQ(Db("select grants, substr(password, 1, 10) from groups where id = " + std::to_string(under_lim)),
              "1|$argon2id$\n");
    hub().EditGroup(under_lim, -1, "Sub2", "", 0, "", 1, "");
    EXPECT_EQ(counts(), "4,3");
    Proto::GROUP_LIST::Command list;
    ASSERT_TRUE(list.Parse(Of(*lee, "group_list").back()));
    ASSERT_EQ(list.groups.size(), 3u);  // his limited group with its subtree, and his private group
    EXPECT_EQ(list.groups[1].name, "Sub2");
    EXPECT_EQ(list.groups[1].level, 1);
    EXPECT_EQ(list.groups[2].name, "Lee");
    hub().DeleteGroup(under_dev);
    EXPECT_EQ(counts(), "5,4");

    // Tags are stored as given, any alphabet; only live groups hold theirs.
    const std::int64_t cyrillic = hub().CreateGroup(1, "Отдел", "отдел-1", "", false, "", 0);
    EXPECT_EQ(hub().GetGroupTag(cyrillic), "отдел-1");
    EXPECT_EQ(hub().GetGroupTag(under_dev), "");
    const struct {
        const char* tag;
        bool taken;
    } tags[] = {{"sub", true}, {"SUB", false}, {"ops", false}, {"отдел-1", true}, {"", false}};
    for (const auto& t : tags)
        EXPECT_EQ(hub().IsGroupTagDuplicated(t.tag), t.taken) << t.tag;

    // The administration's list leaves private groups out and appends.
    std::vector<Proto::Group> groups{Proto::Group(99, false)};
    hub().GetAPIGroups(0, 0, groups);
    std::string names;
    for (const auto& g : groups)
        names += g.name + ",";
    EXPECT_EQ(names, ",Main,Dev,Lim,Sub2,Отдел,");
}

// Which arguments of a group edit keep the stored values: owner 0 or below, parent below 0;
// limited other than 0 and -1 sets the flag and nothing clears it (a private group becomes 3). A
// group that is gone is reported, not stored.
TEST_F(DirectoryHub, GroupEditKeepsWhatIsNotGiven)
{
    Db("update groups set grants = 0 where id = 2");
    const struct {
        std::int64_t id;
        std::int64_t parent;
        std::int64_t owner;
        int limited;
        const char* stored;  // parent_id|owner_id|grants after the edit
    } edits[] = {
        {3, -1, 0, -1, "1|0|1"}, {3, -1, -1, -1, "1|0|1"}, {3, -1, 0, 0, "1|0|1"}, {3, -1, 0, -1, "1|0|1"},
        {3, -1, 5, 1, "1|5|1"},  {3, -1, -1, -1, "1|5|1"}, {3, 2, 0, -1, "2|5|1"}, {3, 0, 0, 0, "0|5|1"},
        {2, -1, 0, 0, "1|0|0"},  {2, -1, 0, 7, "1|0|1"},   {2, -1, 0, 0, "1|0|1"},
    };
    for (const auto& e : edits) {
        EXPECT_TRUE(hub().EditGroup(e.id, e.parent, "", "", e.owner, "", e.limited, ""));
        EXPECT_EQ(Db("select parent_id, owner_id, grants from groups where id = " + std::to_string(e.id)),
                  std::string(e.stored) + "\n")
            << e.id << " " << e.parent << " " << e.owner << " " << e.limited;
    }
    const std::string lee_private = Db("select id from groups where grants = 2 and owner_id = " + std::to_string(lee_));
    ASSERT_FALSE(lee_private.empty());
    EXPECT_TRUE(hub().EditGroup(std::stoll(lee_private), -1, "", "", 0, "", 1, ""));
    EXPECT_EQ(Db("select grants from groups where id = " + lee_private), "3\n");
    EXPECT_EQ(Db("select name, tag from groups where id = 3"), "Lim|lim\n");
    EXPECT_FALSE(hub().EditGroup(999, -1, "X", "", 0, "", -1, ""));
    EXPECT_TRUE(hub().DeleteGroup(2));
    EXPECT_FALSE(hub().EditGroup(2, -1, "X", "", 0, "", -1, ""));
}

TEST_F(DirectoryHub, SettingsChangeTheContactLists)
{
    auto ann = LogOn("ann");
    const std::size_t from = ann->Written().size();
    hub().ChangeUserSetting("ust", "1");
    EXPECT_EQ(Db("select value from enterprise where key = 'users_sort_type'"), "1\n");
    auto lists = Of(*ann, "contact_list", from);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NE(lists[0].find("\"sort_type\":2"), std::string::npos);
    hub().ChangeUserSetting("ust", "true");  // only "1" sets it
    EXPECT_EQ(Db("select value from enterprise where key = 'users_sort_type'"), "true\n");
    EXPECT_NE(Of(*ann, "contact_list", from).back().find("\"sort_type\":1"), std::string::npos);

    hub().ChangeUserSetting("aroc", "0");
    EXPECT_FALSE(hub().GetAllowRegisterOnClient());
    hub().ChangeUserSetting("users_sort_type", "1");  // not a setting key
    EXPECT_EQ(Of(*ann, "contact_list", from).size(), 2u);
    EXPECT_EQ(Db("select value from enterprise where key = 'users_sort_type'"), "true\n");
}

TEST_F(DirectoryHub, BulkImportStoresNewLoginsOnce)
{
    auto ann = LogOn("ann");
    const std::size_t from = ann->Written().size();
    hub().LoadUsersList("Pat <P>;x;y;pat;pat-pw;500;1:30;1\n"
                        "Pat again;;;pat;other\n"
                        "Ann's twin;;;ann;pw\n"
                        "Ann in capitals;;;ANN;pw\n"
                        "Pat in capitals;;;Pat;pw\n"
                        "Pat with a blank;;;pat\u2800;pw\n"
                        "Ann by sight;;;\u0430nn;pw\n"
                        "Pat by sight;;;PA\u0422;pw\n"
                        "short;line\n"
                        "Quinn\t\t\tquinn\n"
                        "Quinn by sight\t\t\tqu\u0131nn\n"
                        "Eve;;;Eve&Co;Eve&Co-pw\n"
                        "Eve in capitals;;;EVE&CO;pw\n");
    EXPECT_EQ(Db("select name, login, number, time_limit, grants, type from clients where login in ('pat', 'quinn') "
                 "order by id"),
              "Pat &lt;P&gt;|pat|500|5400|1|1\nQuinn|quinn|501|0|0|1\n");
    EXPECT_EQ(Db("select count(*) from clients where login = 'ann'"), "1\n");
    EXPECT_EQ(Db("select count(*) from clients where name like '%capitals' or name like '%blank' or name like "
                 "'%by sight'"),
              "0\n");
    // The new accounts log on at once.
    const auto pat = LogOn("pat");
    bool logged_on = false;
    for (const std::string& text : pat->Written())
        logged_on = logged_on || (text.find("connect_response") != std::string::npos &&
                                  text.find("\"result\":1") != std::string::npos);
    EXPECT_TRUE(logged_on);
    EXPECT_EQ(Db("select group_id from client_groups where client_id = (select id from clients where login = 'pat')"),
              "1\n");  // the base group, no private group
    const std::string stored = Db("select password from clients where login = 'pat'");
    EXPECT_TRUE(Processor::Password::Verify("pat-pw", stored.substr(0, stored.size() - 1)).ok);
    const auto cards = Of(*ann, "contact_list", from);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_NE(cards[0].find("\"name\":\"Pat <P>\""), std::string::npos);
    // A login with HTML's special characters is stored escaped and logs on as typed.
    EXPECT_EQ(Db("select name from clients where login = 'Eve&amp;Co'"), "Eve\n");
    bool eve_logged_on = false;
    for (const std::string& text : LogOn("Eve&Co")->Written())
        eve_logged_on = eve_logged_on || (text.find("connect_response") != std::string::npos &&
                                          text.find("\"result\":1") != std::string::npos);
    EXPECT_TRUE(eve_logged_on);

    // A top-level group whose grants are NULL is no base group: without another one, group 0.
    Db("update groups set grants = null where id = 1");
    hub().LoadUsersList("Rae;;;rae");
    EXPECT_EQ(Db("select group_id from client_groups where client_id = (select id from clients where login = 'rae')"),
              "0\n");
}

}  // namespace
