// Saving, deleting and listing conferences on a real main.db: the checks of a save, the rows and
// the registry it leaves, the lists every logged-on session receives, and the list's fields
// against a fixture.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/context/Ids.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "tests/hub/HubAreas.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/hub/PinnedZone.h"
#include "tests/hub/RunningHub.h"

namespace {

using nlohmann::json;
using zvtest::RecordingSession;

// Runs conference administration against a temporary SQLite database and recording sessions. A
// test writes the rows it needs with Sql, then calls Build, which sets up the hub's areas over
// that database, so conferences inserted beforehand are already in the registry. What admin_ does
// is then checked from three sides: the rows read back with Sql, the registry in
// areas_->ctx.conferences, and the messages the sessions recorded. Rows changed by Sql after Build
// bypass the registry, which one test uses to make the two disagree.
class ConferenceAdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = (dir_ / "main.db").string();
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(db_));
        // These ids are what the tests pass to LogOn and Participant and as founders. Alice alone
        // has a non-zero account grant, and no account has id 99, which the orphan conference
        // relies on.
        Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values "
            "(1, 'alice', '', 'Alice', 101, 1, 1, 0, 0), (2, 'bob', '', 'Bob', 102, 1, 0, 0, 0), "
            "(3, 'carol', '', 'Carol', 103, 1, 0, 0, 0), (4, 'dave', '', 'Dave', 104, 1, 0, 0, 0)");
    }

    // Kept apart from SetUp so that a test can insert conferences, or a trigger, before the hub's
    // areas are built over the database. lists_ and admin_ are unusable until this has run.
    void Build()
    {
        // The clock is a lambda that reads now_ on each call, so the hub's time stands still at
        // that value unless a test changes the field.
        areas_ = std::make_unique<zvtest::HubAreas>(db_, [this] { return now_; });
        lists_ = &areas_->lists;
        admin_ = std::make_unique<Processor::ConferenceAdmin>(areas_->ctx, areas_->join, areas_->membership,
                                                             areas_->member_states, *lists_,
                                                             Processor::ConferenceAdmin::DirectoryHooks{});
    }

    // A logged-on command session of the user.
    std::shared_ptr<RecordingSession> LogOn(std::int64_t id, const std::string& login)
    {
        auto s = std::make_shared<RecordingSession>();
        areas_->ctx.clients.AddClient(s, Proto::MemberType::Ordinary, login, login, id, {}, 0, 0, 0, "", "",
                                      "inst-" + login);
        return s;
    }

    // Returns the result as text: columns separated by '|' and each row ended by a newline, which
    // is why a single count is compared with "0\n".
    std::string Sql(const std::string& sql) { return zvtest::Sqlite(db_, sql); }

    // A logged-on session of the user taking part in the conference.
    std::shared_ptr<RecordingSession> Participant(std::int64_t id, const std::string& login, const std::string& tag,
                                                  std::uint32_t flags, bool camera, bool microphone)
    {
        auto s = LogOn(id, login);
        // The entry goes straight into the registry instead of through the join area, so joining
        // leaves no messages in any recording. The user's id doubles as the order in the
        // conference.
        areas_->ctx.conferences.AddClient(tag, id, s, flags, static_cast<std::uint32_t>(id), camera, microphone,
                                          false);
        return s;
    }

    // Each message the session received since the last call, as (name, body); a bare-name text
    // such as {"disconnect_from_conference"} has a null body.
    static std::vector<std::pair<std::string, json>> Take(RecordingSession& s, std::size_t& seen)
    {
        // The caller keeps the position in seen, one counter per session, and the loop leaves it
        // at the end of what was written. Calling this without using the result therefore discards
        // the messages so far.
        std::vector<std::pair<std::string, json>> out;
        const auto written = s.Written();
        for (; seen < written.size(); ++seen) {
            const std::string& text = written[seen];
            // With exceptions turned off, a bare-name text, which is not valid JSON, gives a
            // discarded value that fails is_object() instead of throwing.
            const json j = json::parse(text, nullptr, false);
            // The fallback skips the leading brace and quote and reads up to the next quote. For
            // {"disconnect_from_conference"} that quote is at index 28, so substr(2, 26) yields
            // the name.
            if (j.is_object() && j.size() == 1)
                out.emplace_back(j.begin().key(), j.begin().value());
            else
                out.emplace_back(text.substr(2, text.find('"', 2) - 2), json());
        }
        return out;
    }
    static std::vector<std::string> NamesOf(const std::vector<std::pair<std::string, json>>& messages)
    {
        std::vector<std::string> names;
        for (const auto& m : messages)
            names.push_back(m.first);
        return names;
    }

    // The bodies of the conference lists the session received (all of them, in order).
    static std::vector<json> Lists(const RecordingSession& s)
    {
        // Unlike Take, this starts from the session's first message on each call, so the sizes the
        // tests expect count every list since the log-on.
        std::vector<json> out;
        for (const auto& text : s.Written()) {
            const json j = json::parse(text, nullptr, false);
            if (j.is_object() && j.contains("conferences_list"))
                out.push_back(j["conferences_list"]);
        }
        return out;
    }

    zvtest::TempDir dir_;
    std::string db_;
    std::time_t now_ = 1774256400;  // Monday 23 March 2026, 09:00 UTC
    std::unique_ptr<zvtest::HubAreas> areas_;
    // Points into areas_, so it is valid only while that object lives.
    Processor::ConferenceLists* lists_ = nullptr;
    // Declared after areas_, so it is destroyed first, while the parts it was constructed with
    // still exist.
    std::unique_ptr<Processor::ConferenceAdmin> admin_;
};

TEST_F(ConferenceAdminTest, RefusedSavesWriteAndSendNothing)
{
    Build();
    const auto watcher = LogOn(2, "bob");
    struct Case {
        const char* name;
        const char* tag;
        std::int64_t founder;
        const char* error;
    };
    // The first three cases leave out one required value each, with 0 standing for no founder. The
    // others each put one unacceptable character in the tag: an underscore, a space, a plus sign
    // and a two-byte UTF-8 letter.
    const Case cases[] = {
        {"", "t", 1, "Name, tag and founder are required"},
        {"n", "", 1, "Name, tag and founder are required"},
        {"n", "t", 0, "Name, tag and founder are required"},
        {"n", "a_b", 1, "Conference tag is invalid"},
        {"n", "a b", 1, "Conference tag is invalid"},
        {"n", "a+b", 1, "Conference tag is invalid"},
        {"n", "caf\xc3\xa9", 1, "Conference tag is invalid"},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty text shows that a refusal overwrites the caller's string
        // rather than adding to it or leaving it.
        std::string error = "left over";
        EXPECT_EQ(admin_->SaveConference(0, c.name, c.tag, "", c.founder, 0, 0, "", error), 0) << c.tag;
        EXPECT_EQ(error, c.error) << c.tag;
    }
    EXPECT_EQ(Sql("select count(*) from conferences"), "0\n");
    EXPECT_TRUE(Lists(*watcher).empty());
    // The counterpart to the refusals: upper and lower case letters, digits, '-' and '.' are
    // accepted together in one tag.
    EXPECT_TRUE(Processor::IsValidConferenceTag("Az-09.xY"));
}

TEST_F(ConferenceAdminTest, SavesKeepRowsRegistryAndListsInStep)
{
    Build();
    const auto alice = LogOn(1, "alice");
    const auto bob = LogOn(2, "bob");
    std::string error;

    // Plus signs in the name and the description are stored as spaces, so "Team+call" becomes
    // "Team call" and "a+b" becomes "a b". A plus in a tag is refused instead, as the previous
    // test shows.
    const std::int64_t first = admin_->SaveConference(0, "Team+call", "team", "a+b", 1, 2, 16, "av", error);
    ASSERT_GT(first, 0) << error;
    EXPECT_EQ(error, "");
    const std::int64_t second = admin_->SaveConference(0, "Other", "other", "", 2, 0, 0, "", error);
    EXPECT_GT(second, first);
    // The creation time comes from a clock, so the query reduces it to a comparison that prints 1
    // when it was filled in.
    EXPECT_EQ(Sql("select id, name, tag, descr, founder_id, type, grants, avatar, creation_time > 0 from conferences "
                  "where id = " + std::to_string(first)),
              std::to_string(first) + "|Team call|team|a b|1|2|16|av|1\n");
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceName(std::string_view("team")), "Team call");

    // Its own tag again passes; another conference's tag is refused.
    EXPECT_EQ(admin_->SaveConference(first, "Renamed", "team", "", 1, 2, 16, "", error), first);
    // A refused change must leave the conference as it was; the retagging below still finds it
    // under the same id.
    EXPECT_EQ(admin_->SaveConference(first, "Renamed", "other", "", 1, 2, 16, "", error), 0);
    EXPECT_EQ(error, "Conference tag already exists");
    EXPECT_EQ(admin_->SaveConference(0, "Again", "team", "", 1, 0, 0, "", error), 0);
    EXPECT_EQ(error, "Conference tag already exists");
    // A changed tag moves the registry entry.
    EXPECT_EQ(admin_->SaveConference(first, "Renamed", "team2", "", 1, 2, 16, "", error), first);
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("team"), -1);
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("team2"), first);

    // One fresh list per successful save, to every session.
    for (const auto& s : {alice, bob}) {
        const auto lists = Lists(*s);
        // Four saves succeeded: the two new conferences, the rename under the same tag and the
        // move to "team2". The two refused saves in between add nothing to the count.
        ASSERT_EQ(lists.size(), 4u);
        ASSERT_EQ(lists.back().size(), 2u);
        EXPECT_EQ(lists.back()[0]["name"], "Renamed");
        EXPECT_EQ(lists.back()[0]["tag"], "team2");
    }

    // A deleted conference's tag is free again, and deleting the old one again leaves the new one.
    admin_->DeleteConf(std::to_string(second));
    const std::int64_t reborn = admin_->SaveConference(0, "Reborn", "other", "", 2, 0, 0, "", error);
    // The deleted row stays in the table, marked, so its id is not handed out again and the new
    // conference gets a larger one.
    EXPECT_GT(reborn, second);
    admin_->DeleteConf(std::to_string(second));
    // The second delete names an id whose old tag now belongs to another conference. Removing the
    // registry entry by that tag would take the new conference with it.
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("other"), reborn);
}

// A new stored conference never takes an id from the band temporary conferences draw from,
// wherever the table's sequence stands.
TEST_F(ConferenceAdminTest, NewConferencesSkipTheTemporaryConferencesIds)
{
    constexpr std::int64_t first = Processor::TemporaryConferenceIds::first;
    constexpr std::int64_t last = Processor::TemporaryConferenceIds::last;
    Build();
    // The sequence holds the last id used, so the plain next id is one more. From first - 2 that
    // is first - 1, just below the band; from first - 1 it would be first, so the id jumps to last
    // + 1; from last + 5 the band is already behind and last + 6 follows normally.
    const struct {
        std::int64_t sequence, id;
    } cases[] = {
        {first - 2, first - 1}, {first - 1, last + 1}, {first + 7, last + 1},
        {last - 1, last + 1},   {last, last + 1},      {last + 5, last + 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Deleting the rows does not reset SQLite's sequence, so its entry is removed and written
        // again to place each case exactly.
        Sql("delete from conferences; delete from sqlite_sequence where name = 'conferences';"
            "insert into sqlite_sequence (name, seq) values ('conferences', " + std::to_string(c.sequence) + ")");
        // Each case needs its own tag, because the raw delete above leaves the earlier cases'
        // conferences in the registry.
        const std::string tag = "c" + std::to_string(n++);
        std::string error;
        EXPECT_EQ(admin_->SaveConference(0, "C", tag, "", 1, 0, 0, "", error), c.id) << c.sequence << " " << error;
        EXPECT_EQ(areas_->ctx.conferences.GetConferenceId(tag), c.id) << c.sequence;
        // Exactly one row may remain, so skipping the band must not leave a spare row behind.
        EXPECT_EQ(Sql("select id from conferences"), std::to_string(c.id) + "\n") << c.sequence;
    }
}

TEST_F(ConferenceAdminTest, FailedInsertIsReportedNotAnsweredWithAnId)
{
    // The trigger makes SQLite abort the insert after the arguments have passed the checks, which
    // is the one way this test reaches a failing write.
    Sql("create trigger refuse before insert on conferences begin select raise(abort, 'refused'); end;");
    Build();
    const auto alice = LogOn(1, "alice");
    std::string error;
    EXPECT_EQ(admin_->SaveConference(0, "Team", "team", "", 1, 0, 0, "", error), 0);
    EXPECT_FALSE(error.empty());
    // A conference whose row could not be written must not appear in the registry either, or users
    // could join something that is not stored.
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("team"), -1);
    EXPECT_TRUE(Lists(*alice).empty());
}

TEST_F(ConferenceAdminTest, DeleteMarksTheRowDropsItsRowsAndTellsEverySession)
{
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (7, 'gone', 'Gone', 1, 0);"
        "insert into conference_clients (conference_id, client_id, rank, grants) values (7, 2, 0, 0);"
        "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (7, 0, 2, 60);");
    Build();
    const auto carol = LogOn(3, "carol");  // knows nothing of it
    admin_->DeleteConf("7");
    EXPECT_EQ(Sql("select deleted from conferences where id = 7"), "1\n");
    // Adding the two counts checks both tables at once: the sum is zero only if the member row and
    // the schedule row are both gone.
    EXPECT_EQ(Sql("select (select count(*) from conference_clients) + (select count(*) from conference_scheduler)"),
              "0\n");
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("gone"), -1);
    const auto lists = Lists(*carol);
    ASSERT_EQ(lists.size(), 1u);
    // The list sent on deletion carries a reduced entry with the id and deleted set to 1, without
    // name or tag. It reaches Carol although she is neither founder nor member.
    EXPECT_EQ(lists[0], json::parse(R"([{"id":7,"avatar":"","participants_count":0,"deleted":1,"members":[]}])"));
    // A list asked for afterwards leaves the conference out altogether, so the deletion entry
    // belongs to the list sent at that moment.
    lists_->ConferencesList(carol);
    EXPECT_EQ(Lists(*carol).back(), json::array());
}

// Conference 1: founded by Alice, members Bob (rank 0) and Alice (rank 1), a weekly and a one-off
// row, one participant. Conference 2: Bob's, no members. Conference 3: its founder has no row.
TEST_F(ConferenceAdminTest, ListFieldsFollowTheAskingUser)
{
    Sql("insert into conferences (id, tag, name, descr, founder_id, type, grants, avatar, creation_time) values "
        "(1, 'one', 'One', 'd1', 1, 2, 16, 'av1', 0), (2, 'two', 'Two', '', 2, 0, 0, '', 0), "
        "(3, 'orphan', 'Orphan', '', 99, 0, 0, '', 0);"
        "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1, 1, 4096), "
        "(1, 2, 0, 8192);"
        "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values "
        "(1, 36000, 2, 3600), (1, 1774260000, 0, 600);");
    // The weekly row's 36000 seconds are 10:00 local time and its day value 2 is Monday. Summer
    // time in this zone starts on the last Sunday of March, the 29th in 2026, so on the 23rd local
    // time is UTC+1 and 10:00 is 09:00 UTC, exactly now_.
    const zvtest::PinnedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    Build();
    const auto alice = LogOn(1, "alice");
    const auto bob = LogOn(2, "bob");
    const auto dave = LogOn(4, "dave");
    areas_->ctx.conferences.AddClient("one", 2, bob, 0, 0, false, false, false);
    // Bob was put into the registry directly, which sends nothing. This one refresh gives each
    // session the single list that one_for expects, with Bob already counted.
    lists_->RefreshConferenceLists();

    // The records are in rank order, Bob before Alice, not in id order. Bob's grants are the 8192
    // of his member row; Alice's 5120 are her stored 4096 plus 1024, which her member row does not
    // hold. Both have state 2, though only Bob takes part.
    const json member_records = json::parse(
        R"([{"id":2,"type":1,"state":2,"login":"bob","name":"Bob","grants":8192},
            {"id":1,"type":1,"state":2,"login":"alice","name":"Alice","grants":5120}])");
    // GoogleTest's ASSERT macros need a function returning void, so this lambda, which returns the
    // entry, has to use EXPECT.
    const auto one_for = [&](const RecordingSession& s) {
        const auto lists = Lists(s);
        EXPECT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists.back().size(), 2u);  // the orphan is not listed
        EXPECT_EQ(lists.back()[1]["id"], 2);
        return lists.back()[0];
    };
    const json as_founder = one_for(*alice);
    EXPECT_EQ(as_founder["tag"], "one");
    EXPECT_EQ(as_founder["descr"], "d1");
    EXPECT_EQ(as_founder["avatar"], "av1");
    EXPECT_EQ(as_founder["founder"], "Alice");
    EXPECT_EQ(as_founder["founder_id"], 1);
    EXPECT_EQ(as_founder["participants_count"], 1);
    // value() with a default accepts a field that is left out as well as one that is 0. Indexing a
    // const object with a missing key is undefined in this JSON library.
    EXPECT_EQ(as_founder.value("connect_members", 0), 1);
    EXPECT_EQ(as_founder.value("deleted", 0), 0);
    // The weekly Monday 10:00 (09:00 UTC) is now, not after it: the one-off row at 10:00 UTC is
    // the next start.
    EXPECT_EQ(as_founder["schedule_soon_time"], 1774260000);
    // The duration and the empty week days must come from the same row as the start time: 600 and
    // 0 belong to the one-off row, while the weekly one has 3600 and 2.
    EXPECT_EQ(as_founder["schedule_duration"], 600);
    EXPECT_EQ(as_founder.value("schedule_week_days", 0), 0);
    ASSERT_EQ(as_founder["members"].size(), 2u);
    // Only the keys in the fixture are compared, so a member entry may carry further fields
    // without failing here.
    for (std::size_t i = 0; i < 2; ++i)
        for (const auto& [key, value] : member_records[i].items())
            EXPECT_EQ(as_founder["members"][i][key], value) << key;

    const json as_member = one_for(*bob);
    EXPECT_EQ(as_member.value("connect_members", 0), 0);
    EXPECT_EQ(as_member.value("deleted", 0), 0);
    EXPECT_EQ(as_member["members"], as_founder["members"]);

    const json as_outsider = one_for(*dave);
    // Dave is neither founder nor member, so the entry is marked deleted and its member list is
    // empty, although the row itself is not deleted. The participant count is still given to him.
    EXPECT_EQ(as_outsider.value("deleted", 0), 1);
    EXPECT_EQ(as_outsider["members"], json::array());
    EXPECT_EQ(as_outsider["participants_count"], 1);

    // The administrative list has the orphan too, with no founder name.
    const auto all = lists_->GetConferencesList();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].tag, "orphan");
    EXPECT_EQ(all[2].founder_name, "");
    EXPECT_EQ(all[0].founder_name, "Alice");
}

// Conference 1 "live" of Alice with Alice and Bob as members; Alice and Bob take part, Bob with a
// camera and a microphone; Carol is logged on elsewhere.
TEST_F(ConferenceAdminTest, MemberEditsReachRowsRegistryAndParticipants)
{
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (1, 'live', 'Live', 1, 0), "
        "(2, 'empty', 'Empty', 1, 0);"
        "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1, 0, 0), (1, 2, 1, 0);");
    Build();
    auto alice = Participant(1, "alice", "live", 0, false, false);
    auto bob = Participant(2, "bob", "live", 0, true, true);
    auto carol = LogOn(3, "carol");
    std::size_t seen_alice = 0, seen_bob = 0, seen_carol = 0;
    // Formats each row as client:rank:grants. Without ifnull, a null grants value would make the
    // whole concatenated text null and hide the row's other values.
    const auto members = [&](int conference) {
        return Sql("select client_id || ':' || rank || ':' || ifnull(grants, 'null') from conference_clients where "
                   "conference_id = " + std::to_string(conference) + " order by client_id");
    };

    EXPECT_EQ(admin_->EditConfMembers("2", "3", "add"), "ok");
    EXPECT_EQ(admin_->EditConfMembers("2", "4", "add"), "ok");
    // In an empty conference the first member added gets rank 1 and the next one 2. Their grants
    // stay null rather than 0.
    EXPECT_EQ(members(2), "3:1:null\n4:2:null\n");
    EXPECT_TRUE(areas_->ctx.conferences.IsConferenceMember("empty", 4));
    EXPECT_EQ(NamesOf(Take(*carol, seen_carol)), (std::vector<std::string>{"conferences_list", "conferences_list"}));

    // The swap exchanges the ranks and leaves the grants: Alice goes from 0 to 1 and Bob from 1 to
    // 0. The member argument is empty, because the ids are inside the action text.
    EXPECT_EQ(admin_->EditConfMembers("1", "", "swap(1,2)"), "ok");
    EXPECT_EQ(members(1), "1:1:0\n2:0:0\n");
    // The refused forms lack a second id, use the id 0, or have text after the closing bracket.
    for (const char* bad : {"swap(1)", "swap(0,2)", "swap(1,2)(3)"})
        EXPECT_EQ(admin_->EditConfMembers("1", "", bad), "err") << bad;
    // Clears the messages of the edits so far, so that the next Take calls show just what the
    // read-only switch sends.
    Take(*alice, seen_alice);
    Take(*bob, seen_bob);
    Take(*carol, seen_carol);

    // Read-only on: every participant is told Bob's new flags, Bob switches off what he sends.
    EXPECT_EQ(admin_->EditConfMembers("1", "2", "switch_readonly"), "ok");
    EXPECT_EQ(members(1), "1:1:0\n2:0:16384\n");
    const auto to_alice = Take(*alice, seen_alice);
    ASSERT_EQ(NamesOf(to_alice), (std::vector<std::string>{"conferences_list", "change_member_state"}));
    EXPECT_EQ(to_alice[1].second[0]["id"], 2);
    EXPECT_EQ(to_alice[1].second[0]["grants"].get<unsigned>() & 0x4000u, 0x4000u);
    const auto to_bob = Take(*bob, seen_bob);
    // Bob joined with camera and microphone on, so two switch-off messages follow his state
    // change, with actions 1 and 2.
    ASSERT_EQ(NamesOf(to_bob), (std::vector<std::string>{"conferences_list", "change_member_state", "member_action",
                                                         "member_action"}));
    EXPECT_EQ(to_bob[2].second["action"], 1);
    EXPECT_EQ(to_bob[3].second["action"], 2);
    // Carol is logged on but not in the conference, so she gets the new list and no member state.
    EXPECT_EQ(NamesOf(Take(*carol, seen_carol)), (std::vector<std::string>{"conferences_list"}));
    // And off again: no switch-off.
    EXPECT_EQ(admin_->EditConfMembers("1", "2", "switch_readonly"), "ok");
    EXPECT_EQ(NamesOf(Take(*bob, seen_bob)), (std::vector<std::string>{"conferences_list", "change_member_state"}));
    Take(*alice, seen_alice);

    // A kick sends Bob out and keeps his membership; a delete also drops it.
    EXPECT_EQ(admin_->EditConfMembers("1", "2", "kick"), "ok");
    const auto kicked = NamesOf(Take(*bob, seen_bob));
    ASSERT_FALSE(kicked.empty());
    EXPECT_EQ(kicked[0], "disconnect_from_conference");
    EXPECT_EQ(areas_->ctx.conferences.GetConnectedClientConferenceTag(bob), "");
    EXPECT_EQ(members(1), "1:1:0\n2:0:0\n");
    // The kick took Bob out of the conference, so he is put back for the delete to have a
    // participant to send out.
    areas_->ctx.conferences.AddClient("live", 2, bob, 0, 2, false, false, false);
    EXPECT_EQ(admin_->EditConfMembers("1", "2", "delete"), "ok");
    EXPECT_EQ(NamesOf(Take(*bob, seen_bob))[0], "disconnect_from_conference");
    EXPECT_EQ(members(1), "1:1:0\n");
    EXPECT_FALSE(areas_->ctx.conferences.IsConferenceMember("live", 2));
}

TEST_F(ConferenceAdminTest, MemberListReplacedAndParticipantsTold)
{
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (1, 'live', 'Live', 1, 0);"
        "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 4, 0, 0);");
    Build();
    auto alice = Participant(1, "alice", "live", 0, false, false);
    auto bob = Participant(2, "bob", "live", 0, false, false);
    std::size_t seen_alice = 0;
    std::vector<Proto::Member> list;
    // Ranks come from the position in the list, not from the ids: 3, 2, 1 are stored with ranks 0,
    // 1, 2. Dave, the previous member, is not listed and loses his row.
    for (std::int64_t id : {3, 2, 1}) {
        Proto::Member m(id);
        m.grants = id == 2 ? 0x1000u : 0u;
        list.push_back(m);
    }
    admin_->SetConferenceMembers(1, list);
    EXPECT_EQ(Sql("select group_concat(client_id || ':' || rank || ':' || grants, ' ') from (select * from "
                  "conference_clients where conference_id = 1 order by rank)"),
              "3:0:0 2:1:4096 1:2:0\n");
    const auto members = areas_->ctx.conferences.GetMembers("live");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].client_id, 2);
    EXPECT_EQ(members[1].order, 1u);
    // Bob joined with flags 0, so finding 0x1000 here shows that the new grants also reach a
    // participant already in the conference, not just the stored member.
    EXPECT_EQ(areas_->ctx.conferences.GetMemberValues("live", bob) & 0x1000u, 0x1000u);
    // Alice gets the list, then Bob's state and her own (the listed members taking part).
    const auto to_alice = Take(*alice, seen_alice);
    // Carol is listed first but takes no part, so no state is sent for her. The other two follow
    // in list order.
    ASSERT_EQ(NamesOf(to_alice),
              (std::vector<std::string>{"conferences_list", "change_member_state", "change_member_state"}));
    EXPECT_EQ(to_alice[1].second[0]["id"], 2);
    EXPECT_EQ(to_alice[2].second[0]["id"], 1);

    admin_->SetConferenceMembers(1, {});
    EXPECT_EQ(Sql("select count(*) from conference_clients"), "0\n");
}

// An edit of rows that are not there changes nothing, not even half of what it was asked: a swap
// with a non-member leaves the member's rank, a role switch or removal of a non-member stores
// nothing. A conference deleted behind the registry's back takes no rows: every write under its
// id finds it gone.
TEST_F(ConferenceAdminTest, EditsOfRowsThatAreNotThereChangeNothing)
{
    // Rank 5 is a value no fresh numbering would give, so a swap that stored one half would show.
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (1, 'live', 'Live', 1, 0);"
        "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1, 5, 0);");
    Build();
    const auto rows = [&] {
        return Sql("select client_id || ':' || rank || ':' || grants from conference_clients order by client_id") +
               Sql("select count(*) from conference_scheduler") + Sql("select name from conferences");
    };
    for (const char* action : {"swap(1,3)", "swap(3,1)", "switch_moderator", "switch_presenter", "delete"})
        admin_->EditConfMembers("1", "3", action);
    EXPECT_EQ(rows(), "1:5:0\n0\nLive\n");
    EXPECT_FALSE(areas_->ctx.conferences.IsConferenceMember("live", 3));

    // This changes the database alone: the registry still holds the conference as live, so the
    // calls below get past a registry lookup and must be stopped by the row's state.
    Sql("update conferences set deleted = 1 where id = 1");
    Proto::Member bob(2);
    EXPECT_FALSE(admin_->SetConferenceMembers(1, {bob}));
    EXPECT_FALSE(admin_->ReplaceSchedule(1, {{3600, 2, 600}}));
    const std::string_view days[7] = {"", "on"};
    admin_->EditScheduleConf("1", "", "9:30", days, "1:30", "add");
    for (const char* action : {"add", "switch_moderator", "delete"})
        admin_->EditConfMembers("1", "1", action);
    std::string error;
    EXPECT_EQ(admin_->SaveConference(1, "Mine", "live", "", 1, 0, 0, "", error), 0);
    EXPECT_EQ(error, "Conference not found");
    EXPECT_FALSE(admin_->DeleteConf("1"));
    // The earlier snapshot must still hold: Alice's member row survives the "delete" action, no
    // schedule row was added, and the name did not become "Mine".
    EXPECT_EQ(rows(), "1:5:0\n0\nLive\n");
}

TEST_F(ConferenceAdminTest, ScheduleRowsFromAdministrationTexts)
{
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (9, 'nine', 'Nine', 1, 0), "
        "(8, 'gone', 'Gone', 1, 0); update conferences set deleted = 1 where id = 8");
    Build();
    const std::string_view days[7] = {"", "on", "", "", "", "x", ""};  // Monday and Friday
    EXPECT_EQ(admin_->EditScheduleConf("9", "", "9:30", days, "1:30", "add"), "ok");
    const std::string_view none[7] = {};
    EXPECT_EQ(admin_->EditScheduleConf("9", "", "930", none, "0:0:45", "add"), "ok");
    // 9:30 is 9 * 3600 + 30 * 60 = 34200 and 1:30 is 5400. Days set bits by index, Sunday being
    // bit 0, so indexes 1 and 5 give 2 + 32 = 34; any non-empty text counts. "930" has no colon
    // and is stored as 0, while a third part counts as seconds, so "0:0:45" is 45.
    EXPECT_EQ(Sql("select schedule_time, weak_days, time_limit from conference_scheduler order by id"),
              "34200|34|5400\n0|0|45\n");
    const std::string first = Sql("select min(id) from conference_scheduler");
    EXPECT_EQ(admin_->EditScheduleConf("9", first, "", none, "", "delete"), "ok");
    // An unknown action is answered with "ok" but neither adds nor removes a row, which the count
    // below confirms.
    EXPECT_EQ(admin_->EditScheduleConf("9", "", "1:00", none, "", "other"), "ok");
    EXPECT_EQ(Sql("select count(*) from conference_scheduler"), "1\n");

    // A deleted conference's id, and one no conference has yet, take no schedule row.
    for (const char* id : {"8", "10"})
        EXPECT_EQ(admin_->EditScheduleConf(id, "", "9:30", days, "1:30", "add"), "err") << id;
    EXPECT_EQ(Sql("select count(*) from conference_scheduler"), "1\n");
}

// Three participants are sent out; while the shut-down pauses, the hub goes on serving others.
TEST_F(ConferenceAdminTest, ShutdownDisconnectsEveryParticipantAndPausesOnlyItsCaller)
{
    zvtest::LogCapture log;
    Sql("insert into conferences (id, tag, name, founder_id, creation_time) values (1, 'live', 'Live', 1, 0);");
    Build();
    auto a = Participant(1, "alice", "live", 0, false, false);
    auto b = Participant(2, "bob", "live", 0, false, false);
    auto c = Participant(3, "carol", "live", 0, false, false);
    auto outsider = LogOn(4, "dave");

    std::atomic<bool> returned{false};
    const auto started = std::chrono::steady_clock::now();
    // ShutdownConf blocks its caller, so it runs on its own thread. Until the join below the test
    // uses EXPECT alone: an ASSERT would return early and destroy a joinable thread, which ends
    // the process.
    std::thread shutdown([&] {
        admin_->ShutdownConf("1");
        returned = true;
    });
    // The lists go out before the pause.
    while (Lists(*outsider).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto lists_sent = std::chrono::steady_clock::now();
    // Others are served meanwhile: a list and a save complete while the shut-down still pauses.
    lists_->ConferencesList(outsider);
    std::string error;
    EXPECT_GT(admin_->SaveConference(0, "Other", "other", "", 4, 0, 0, "", error), 0) << error;
    // Read before the join, since afterwards the flag is true in any case.
    const bool served_during_pause = !returned;
    shutdown.join();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(served_during_pause);
    // The polling loop notices the list slightly after it was sent, so the measured time is a
    // little shorter than the real pause.
    EXPECT_GE(ended - lists_sent, std::chrono::milliseconds(2900));
    EXPECT_LT(lists_sent - started, std::chrono::seconds(2));

    for (auto* s : {a.get(), b.get(), c.get()}) {
        std::size_t seen = 0;
        const auto names = NamesOf(Take(*s, seen));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "disconnect_from_conference");
        // The first list already counts 0 participants, so all three were removed before it was
        // sent. Later lists, such as the one from the save, come after it.
        EXPECT_EQ(Lists(*s).front()[0]["participants_count"], 0);
    }
    EXPECT_TRUE(areas_->ctx.conferences.GetClients("live").empty());
    // Shutting down empties the conference but keeps it registered.
    EXPECT_EQ(areas_->ctx.conferences.GetConferenceId("live"), 1);
    EXPECT_EQ(log.Count("Processor::ShutdownConf :: Conference live shutdown, disconnected clients: 3"), 1u);
}

}  // namespace
