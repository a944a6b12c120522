// The contact lists kept between requests: every kind of change, by the hub or by anything else
// writing main.db, shows in the next list, and a kept list is the one a fresh read makes.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Db.h"
#include "hub/context/HubContext.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/directory/DirectoryCache.h"
#include "hub/logon/LastSeen.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdUserUpdate.h"
#include "tests/hub/DirectoryFixture.h"
#include "tests/hub/MainDbFixture.h"

using namespace zvtest;

namespace {

// Adds Max, who starts in the dev group 2 alone, to the users of the shared fixture. Tests change
// the directory through the hub or by SQL on main.db, then ask for a list over a recording session
// and read the last message it was sent.
class DirectoryCache : public DirectoryFixture {
protected:
    void SetUp() override
    {
        DirectoryFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before the hub is used.
        if (HasFatalFailure())
            return;
        max_ = hub().CreateUser({Proto::Group(2, false)}, "Max", "max", "max-pw", 0, 0, false, false, false, "");
        ASSERT_GT(max_, 0);
    }

    // The full contact list the session receives now.
    std::string List(const std::shared_ptr<RecordingSession>& s, const Proto::AvatarHashes& known = {})
    {
        // The reply is written before SearchContact returns, so the list is whatever was added
        // last. Exactly one message must have been added: an unexpected notice to the session
        // could otherwise be taken for the list. known holds the avatar hashes the receiver claims
        // to have.
        const std::size_t from = s->Written().size();
        hub().SearchContact(s, Proto::SEARCH_CONTACT::Command(Proto::SEARCH_CONTACT::UPDATE_QUERY, known));
        const auto written = s->Written();
        EXPECT_EQ(written.size(), from + 1);
        return written.empty() ? std::string() : written.back();
    }

    // The group list the session receives now.
    std::string Groups(const std::shared_ptr<RecordingSession>& s)
    {
        const std::size_t from = s->Written().size();
        hub().GroupList(s);
        const auto written = s->Written();
        EXPECT_EQ(written.size(), from + 1);
        return written.empty() ? std::string() : written.back();
    }

    // Has the next list read everything again: the notes of what changed since the kept one are
    // lost, as when more changes were made than main.db keeps notes of.
    void LoseNotes()
    {
        // Raising the sequence by 10000 makes the next entry of directory_log skip far past the
        // 4096 that main.db keeps, which looks like lost entries. The update that follows sets a
        // name to itself: the contents stay the same, but a new entry gets written at the raised
        // number.
        Db("update sqlite_sequence set seq = seq + 10000 where name = 'directory_log';"
           "update groups set name = name where id = 1");
    }

    static std::vector<std::int64_t> Order(const std::string& text)
    {
        Proto::CONTACT_LIST::Command list;
        EXPECT_TRUE(list.Parse(text)) << text;
        std::vector<std::int64_t> ids;
        for (const auto& m : list.members)
            ids.push_back(m.id);
        return ids;
    }
    // No value means the list does not carry the user at all, which is how the tests see that
    // someone is hidden from the reader. A deleted account can still have a card, marked as
    // deleted.
    static std::optional<Proto::Member> Card(const std::string& text, std::int64_t id)
    {
        Proto::CONTACT_LIST::Command list;
        EXPECT_TRUE(list.Parse(text)) << text;
        for (const auto& m : list.members)
            if (m.id == id)
                return m;
        return std::nullopt;
    }
    // Cuts the field out of the message text, comma included, so that everything else can still be
    // compared character by character.
    static std::string WithoutLastSeen(const std::string& text)
    {
        static const std::regex last_seen("\"last_seen\":[0-9]+,");
        return std::regex_replace(text, last_seen, "");
    }
    // A missing card also gives false, so a negative check does not prove that the user is in the
    // list.
    static bool InGroup(const std::optional<Proto::Member>& m, std::int64_t group)
    {
        if (m)
            for (const auto& g : m->groups)
                if (g.id == group)
                    return true;
        return false;
    }

    std::int64_t max_ = -1;
};

TEST_F(DirectoryCache, EveryKindOfChangeShowsInTheNextList)
{
    auto ann = LogOn("ann");  // in the main group: sees everyone
    auto lee = LogOn("lee");  // only in the limited group
    // Ann's personal contacts live in a group of their own, marked by grants = 2 and her id as
    // owner. The query prints a line break after the number, and stoll stops there.
    const std::int64_t ann_contacts = std::stoll(Db("select id from groups where grants = 2 and owner_id = " +
                                                    std::to_string(ann_)));
    std::int64_t kim = -1, club = -1, abe = -1;
    const std::string avatar = "AV";

    // The cases build on one another and their order matters: Kim is created, moved and deleted,
    // Abe is added, renamed, given id 9000 and removed, and club is joined by Lee before it turns
    // private. Each make runs once, then check gets the lists asked for after it, Ann's first and
    // Lee's second.
    const struct Case {
        const char* change;
        std::function<void()> make;
        // ann's and lee's next lists
        std::function<void(const std::string&, const std::string&)> check;
    } cases[] = {
        {"account created",
         [&] { kim = hub().CreateUser({Proto::Group(2, false)}, "Kim", "kim", "kim-pw", 0, 0, false, false, false, ""); },
         [&](const std::string& a, const std::string& l) {
             ASSERT_TRUE(Card(a, kim));
             EXPECT_EQ(Card(a, kim)->name, "Kim");
             EXPECT_FALSE(Card(l, kim));  // the limited user does not see the dev group
             EXPECT_FALSE(Card(l, max_));
         }},
        {"account edited",
         [&] {
             // Moves Kim from group 2 to group 3 along with the new name and number, so one change
             // makes the card appear in Lee's list.
             ASSERT_TRUE(hub().EditUser(kim, {Proto::Group(3, false)}, "Kim K", "", "", 77, -1, -1, -1, -1, "", "",
                                        "", "", "", "", "", "", "", false, false, false, false, false, false, false,
                                        false, -1, true));
         },
         [&](const std::string& a, const std::string& l) {
             EXPECT_EQ(Card(a, kim)->name, "Kim K");
             EXPECT_EQ(Card(a, kim)->number, "77");
             EXPECT_TRUE(InGroup(Card(l, kim), 3));  // now in the limited group
             EXPECT_FALSE(InGroup(Card(l, kim), 2));
         }},
        {"profile changed",
         [&] {
             Proto::USER_UPDATE_REQUEST::Command cmd(Proto::USER_UPDATE_REQUEST::Action::ChangeMeta, ann_, "", avatar,
                                                     "", "");
             cmd.has_avatar = true;
             cmd.position = "Boss";
             cmd.has_position = true;
             hub().UserUpdate(ann, cmd);
         },
         [&](const std::string& a, const std::string&) {
             EXPECT_EQ(Card(a, ann_)->position, "Boss");
             EXPECT_EQ(Card(a, ann_)->avatar, avatar);
         }},
        {"last seen stored",
         [&] {
             const std::string main = running_.Main();
             Processor::LastSeenRecorder times(main, Common::ErrorLog());
             times.Record(max_, 1234567);
             ASSERT_TRUE(times.Store());
         },
         [&](const std::string& a, const std::string&) { EXPECT_EQ(Card(a, max_)->last_seen, 1234567); }},
        {"user online", [&] { LogOn("max"); },
         [&](const std::string& a, const std::string&) {
             EXPECT_EQ(Card(a, max_)->state, Proto::MemberState::Online);
         }},
        {"personal contact added",
         [&] { hub().UpdateContacts(ann, {Proto::CONTACTS_UPDATE::Action::Add, max_}); },
         [&](const std::string& a, const std::string&) { EXPECT_TRUE(InGroup(Card(a, max_), ann_contacts)); }},
        {"personal contact removed",
         [&] { hub().UpdateContacts(ann, {Proto::CONTACTS_UPDATE::Action::Remove, max_}); },
         [&](const std::string& a, const std::string&) { EXPECT_FALSE(InGroup(Card(a, max_), ann_contacts)); }},
        {"group edited", [&] { ASSERT_TRUE(hub().EditGroup(3, -1, "Lim 2", "", 0, "", 0, "")); },
         [&](const std::string&, const std::string& l) {
             EXPECT_NE(Groups(lee).find("\"Lim 2\""), std::string::npos);
             EXPECT_FALSE(Card(l, max_));  // still limited: the edit does not clear the flag
         }},
        {"group created and joined by tag",
         [&] {
             club = hub().CreateGroup(1, "Club", "club", "club-pw", false, "", 0);
             ASSERT_GT(club, 0);
             hub().UpdateGroup(lee, {Proto::GROUP_UPDATE_REQUEST::Action::Join, Proto::Group("club", "club-pw")});
         },
         [&](const std::string& a, const std::string&) { EXPECT_TRUE(InGroup(Card(a, lee_), club)); }},
        {"group deleted", [&] { ASSERT_TRUE(hub().DeleteGroup(3)); },
         [&](const std::string& a, const std::string&) { EXPECT_FALSE(InGroup(Card(a, kim), 3)); }},
        {"account deleted", [&] { ASSERT_TRUE(hub().DeleteUser(kim)); },
         [&](const std::string& a, const std::string&) { EXPECT_TRUE(Card(a, kim)->deleted); }},
        {"bulk import", [&] { hub().LoadUsersList("Pat;;;pat;pat-pw\n"); },
         [&](const std::string& a, const std::string&) {
             const std::string pat = Db("select id from clients where login = 'pat'");
             // stoll throws on empty text, so a failed import has to stop here.
             ASSERT_FALSE(pat.empty());
             EXPECT_EQ(Card(a, std::stoll(pat))->name, "Pat");
         }},
        {"another writer's card change",
         [&] { Db("update clients set email = 'max@example.org' where id = " + std::to_string(max_)); },
         [&](const std::string& a, const std::string&) { EXPECT_EQ(Card(a, max_)->email, "max@example.org"); }},
        {"another writer's membership change",
         [&] {
             Db("insert into client_groups (client_id, group_id) values (" + std::to_string(max_) + ", 1)");
         },
         [&](const std::string& a, const std::string&) { EXPECT_TRUE(InGroup(Card(a, max_), 1)); }},
        {"another writer's user added with a membership",
         [&] {
             // Two tables change in one call, and the membership looks up the id the first
             // statement has just given. The next list has to take in both the new row and its
             // group.
             Db("insert into clients (name, login, number) values ('Abe', 'abe', 500);"
                "insert into client_groups (client_id, group_id) select id, 3 from clients where login = 'abe'");
             abe = std::stoll(Db("select id from clients where login = 'abe'"));
         },
         [&](const std::string& a, const std::string& l) {
             EXPECT_EQ(Order(a).front(), abe);  // first by name
             EXPECT_TRUE(InGroup(Card(l, abe), 3));
         }},
        {"another writer's rename moves the user",
         [&] { Db("update clients set name = 'Zed' where id = " + std::to_string(abe)); },
         [&](const std::string& a, const std::string&) {
             EXPECT_EQ(Order(a).back(), abe);
             EXPECT_EQ(Card(a, abe)->name, "Zed");
         }},
        {"another writer's users of one name",
         [&] {
             // With three users named Ann the order falls back on the id: ann_ was created first,
             // then max_, then abe.
             Db("update clients set name = 'Ann' where id in (" + std::to_string(abe) + ", " + std::to_string(max_) +
                ")");
         },
         [&](const std::string& a, const std::string&) {
             const auto order = Order(a);
             const auto at = std::find(order.begin(), order.end(), ann_);
             ASSERT_LE(at + 3, order.end());
             EXPECT_EQ(std::vector<std::int64_t>(at, at + 3), (std::vector<std::int64_t>{ann_, max_, abe}));
         }},
        {"another writer's membership and group changes",
         [&] {
             Db("delete from client_groups where client_id = " + std::to_string(abe) +
                "; update groups set parent_id = 2, name = 'Club House' where id = " + std::to_string(club) +
                "; insert into client_groups (client_id, group_id) values (" + std::to_string(max_) + ", " +
                std::to_string(club) + ")");
         },
         [&](const std::string& a, const std::string&) {
             EXPECT_FALSE(InGroup(Card(a, abe), 3));
             EXPECT_TRUE(InGroup(Card(a, max_), club));
             EXPECT_NE(Groups(ann).find("Club House"), std::string::npos);
         }},
        {"another writer makes a group private",
         [&] { Db("update groups set grants = 2, owner_id = " + std::to_string(ann_) + " where id = " + std::to_string(club)); },
         [&](const std::string&, const std::string& l) {
             // Lee, limited, is left in another user's contacts group: it shows him its owner, not
             // the owner's other contacts.
             EXPECT_TRUE(Card(l, ann_));
             // Club is Lee's one remaining group since group 3 was deleted, so Max, who is in it
             // too, would be visible if the group still counted as an ordinary one.
             EXPECT_FALSE(Card(l, max_));
         }},
        {"another writer makes it public again",
         [&] { Db("update groups set grants = 0, owner_id = 0 where id = " + std::to_string(club)); },
         [&](const std::string&, const std::string& l) { EXPECT_TRUE(InGroup(Card(l, max_), club)); }},
        {"another writer's user given another id",
         [&] { Db("update clients set id = 9000 where id = " + std::to_string(abe)); },
         [&](const std::string& a, const std::string&) {
             EXPECT_TRUE(Card(a, 9000));
             EXPECT_FALSE(Card(a, abe));
         }},
        {"another writer's user removed", [&] { Db("delete from clients where id = 9000"); },
         [&](const std::string& a, const std::string&) { EXPECT_FALSE(Card(a, 9000)); }},
        {"another writer's hundred users at once",
         [&] {
             Db("with recursive n(i) as (select 1 union all select i + 1 from n where i < 100) insert into clients "
                "(name, login, number) select 'Bulk ' || i, 'bulk' || i, 2000 + i from n");
         },
         [&](const std::string& a, const std::string&) {
             const auto order = Order(a);
             // One insert gives the hundred users consecutive ids, so they fill the range from
             // first to first + 99.
             const std::int64_t first = std::stoll(Db("select min(id) from clients where login like 'bulk%'"));
             EXPECT_EQ(std::count_if(order.begin(), order.end(),
                                     [&](std::int64_t id) { return id >= first && id < first + 100; }),
                       100);
         }},
        {"sorted by number",
         [&] {
             Db("update clients set number = -5 where id = " + std::to_string(max_));
             // From here on lists are ordered by number, for the next case too. Max has -5, below
             // the other users, and comes first.
             hub().ChangeUserSetting("ust", "1");
         },
         [&](const std::string& a, const std::string&) {
             Proto::CONTACT_LIST::Command list;
             ASSERT_TRUE(list.Parse(a));
             ASSERT_FALSE(list.members.empty());
             EXPECT_EQ(list.members[0].id, max_);
         }},
        {"another writer's renumbering while sorted by number",
         [&] { Db("update clients set number = 100000 where id = " + std::to_string(max_)); },
         [&](const std::string& a, const std::string&) { EXPECT_EQ(Order(a).back(), max_); }},
    };
    // These first lists make the hub keep a directory, so that even the first case is answered
    // from a kept one brought up to date.
    List(ann);
    List(lee);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        const std::string a = List(ann), l = List(lee);
        c.check(a, l);
        // The kept lists are the ones a fresh read makes, for a receiver holding avatars too. The
        // hub's timer may store last-seen times of the logons meanwhile: those are left out of
        // the comparison.
        const Proto::AvatarHashes known = {{ann_, "stale"}, {max_, ""}};
        // Taken before the notes are lost, so this list and the group lists still come from the
        // kept directory.
        const std::string a_known = List(ann, known);
        const std::string ann_groups = Groups(ann), lee_groups = Groups(lee);
        // The line between the two reads: lists asked for before it were brought up to date from
        // notes, those after it are read whole, and any difference is an error in applying a
        // change.
        LoseNotes();
        EXPECT_EQ(WithoutLastSeen(List(ann)), WithoutLastSeen(a));
        EXPECT_EQ(WithoutLastSeen(List(lee)), WithoutLastSeen(l));
        EXPECT_EQ(WithoutLastSeen(List(ann, known)), WithoutLastSeen(a_known));
        EXPECT_EQ(Groups(ann), ann_groups);
        EXPECT_EQ(Groups(lee), lee_groups);
    }
}

// More changes than main.db notes, and a main.db that notes nothing: the lists read again.
TEST_F(DirectoryCache, ListsStayRightWhenChangesAreNotNoted)
{
    auto ann = LogOn("ann");
    List(ann);
    // 5,000 updates in one write, the i-th binding i and the id of max (odd i) or lee (even i).
    const auto write_many = [&](const char* sql) {
        // A connection of its own with one transaction, so the hub meets all 5,000 updates at once
        // instead of catching up between them.
        db::connection con(db::dbms::sqlite, running_.Main());
        db::transaction t(con);
        ASSERT_EQ(t.start(), db::result::ok);
        db::query q(con);
        ASSERT_EQ(q.prepare(sql), db::result::ok);
        for (long long i = 1; i <= 5000; ++i) {
            // A statement has to be reset before it can be bound again. Parameters count from 0
            // here: i goes to the first mark and the user id to the second.
            q.reset();
            q.set(0, i);
            q.set(1, static_cast<long long>(i % 2 ? max_ : lee_));
            ASSERT_FALSE(q.step());
        }
        ASSERT_EQ(t.commit(), db::result::ok);
    };
    write_many("update clients set last_seen = ? where id = ?");
    // 4096 of the 5,000 changes are still noted, so 904 are missing and the notes alone no longer
    // tell all that changed.
    EXPECT_EQ(Db("select count(*) from directory_changes"), "4096\n");
    // The last odd i is 4999 and the last even one 5000, which are the values left on Max and Lee.
    EXPECT_EQ(Card(List(ann), max_)->last_seen, 4999);
    EXPECT_EQ(Card(List(ann), lee_)->last_seen, 5000);

    write_many("update clients set name = 'User ' || ? where id = ?");
    EXPECT_EQ(Db("select count(*) from directory_log"), "4096\n");
    EXPECT_EQ(Card(List(ann), max_)->name, "User 4999");
    EXPECT_EQ(Card(List(ann), lee_)->name, "User 5000");
    // Read again whole, a user whose row is as it was shows his new membership.
    LoseNotes();
    Db("insert into client_groups (client_id, group_id) values (" + std::to_string(max_) + ", 1)");
    EXPECT_TRUE(InGroup(Card(List(ann), max_), 1));

    std::string drop;
    // The triggers go before the tables they serve: one left behind could fail later writes to
    // clients, groups or client_groups.
    for (const char* t : {"clients_insert", "clients_delete", "clients_update", "clients_card", "groups_insert",
                          "groups_delete", "groups_update", "client_groups_insert", "client_groups_delete",
                          "client_groups_update"})
        drop += std::string("drop trigger directory_") + t + ";";
    Db(drop + "drop table directory_changes; drop table directory_version");
    // Has the hub keep a list from a main.db that counts nothing any more, so the update that
    // follows leaves no trace but the row itself.
    List(ann);
    Db("update clients set position = 'Ops', name = 'Maxim' where id = " + std::to_string(max_));
    EXPECT_EQ(Card(List(ann), max_)->position, "Ops");
    EXPECT_EQ(Card(List(ann), max_)->name, "Maxim");
}

// A directory a list still holds stays as it was read while the next list gets the change.
TEST_F(DirectoryCache, AHeldDirectoryStaysAsItWasRead)
{
    // A context and cache apart from the running hub's, on the same main.db, so that this test
    // alone decides who holds a directory. The context is declared first and so outlives the cache
    // built on it.
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    ctx.db.main = running_.Main();
    Processor::DirectoryCache cache(ctx);
    const auto names = [](const Processor::DirectoryView& d) {
        std::vector<std::string> out;
        for (const auto& r : d.rows)
            out.push_back(r.name);
        return out;
    };
    const auto held = cache.Current();
    const auto before = names(*held);
    ASSERT_EQ(before, (std::vector<std::string>{"Ann", "Lee", "Max"}));

    Db("update clients set name = 'Zed' where id = " + std::to_string(ann_) +
       "; insert into client_groups (client_id, group_id) values (" + std::to_string(max_) + ", 3)");
    auto changed = cache.Current();
    // held is still in use, so the change must go into a new object.
    EXPECT_NE(changed, held);
    EXPECT_EQ(names(*held), before);
    // Read from held after the change: had the new membership leaked into it, group 3 would
    // already be in max_groups and with_lim would contain it twice.
    const auto max_groups = held->groups_by_user.at(max_);
    EXPECT_EQ(names(*changed), (std::vector<std::string>{"Lee", "Max", "Zed"}));
    auto with_lim = max_groups;
    with_lim.push_back(3);
    EXPECT_EQ(changed->groups_by_user.at(max_), with_lim);

    // Nothing but the cache holds it now: the next change is made in place.
    const Processor::DirectoryView* kept = changed.get();
    // A bare pointer, kept for its address alone: a shared one would count as a holder, and the
    // change below could not be made in place.
    changed.reset();
    Db("update clients set name = 'Ann' where id = " + std::to_string(ann_));
    const auto again = cache.Current();
    EXPECT_EQ(again.get(), kept);
    EXPECT_EQ(names(*again), before);
}

// A main.db that counts the changes of the shape without noting what they were (an older one):
// a changed card is still read alone, any other change has everything read again.
TEST_F(DirectoryCache, AnOlderMainDbStillKeepsItsLists)
{
    const std::string path = (running_.dir() / "older.db").string();
    MakeBaseMainDb(path);
    // Stops the update at a fixed version, and asserts it was reached, so the file keeps the older
    // way of noting changes whatever newer versions bring.
    ASSERT_EQ(Processor::UpdateDatabase(path, "3.0.261214").to, "3.0.261214");
    Sqlite(path, "insert into clients (id, name, login, number) values (1, 'Bo', 'bo', 1), (2, 'Cy', 'cy', 2)");
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    ctx.db.main = path;
    Processor::DirectoryCache cache(ctx);
    const auto first = cache.Current();

    Sqlite(path, "update clients set email = 'bo@example.org' where id = 1");
    // first is still held here, yet the same object comes back with the new email: a card change
    // is written into the directory in place, even while someone holds it, as it leaves the order
    // and groups alone.
    ASSERT_EQ(cache.Current(), first);
    EXPECT_EQ(first->rows[0].email, "bo@example.org");

    // Bo becomes Di and moves behind Cy, so the order changes and a new directory is expected.
    Sqlite(path, "update clients set name = 'Di' where id = 1");
    const auto second = cache.Current();
    ASSERT_NE(second, first);
    ASSERT_EQ(second->rows.size(), 2u);
    EXPECT_EQ(second->rows[0].name, "Cy");
    EXPECT_EQ(second->rows[1].name, "Di");
    EXPECT_EQ(cache.Current(), second);
}

}  // namespace
