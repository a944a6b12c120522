// The conference registry: conferences, members, joining and leaving, and its indexes by id,
// session and member against its own records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "FakeSession.h"
#include "state/ConferenceContainer.h"

using Processor::ConferenceContainer;
using Processor::SessionPtr;
using hubtest::NewSession;

namespace {

// The type with value 0, equal to the value-initialised type that GetConfType returns for an
// unknown tag.
constexpr auto kPlain = Proto::ConferenceType{0};

// Used where the order of the returned tags does not matter to the test.
std::set<std::string> AsSet(const std::vector<std::string>& tags)
{
    return {tags.begin(), tags.end()};
}

// Keeps the order of the entries, so comparing the result also checks the order in which the
// registry returns them.
std::vector<std::int64_t> ClientIds(const std::vector<ConferenceContainer::Client>& entries)
{
    std::vector<std::int64_t> ids;
    for (const auto& e : entries)
        ids.push_back(e.client_id);
    return ids;
}

void Join(ConferenceContainer& r, std::string_view tag, std::int64_t client, const SessionPtr& s,
          std::uint32_t flags = 0, std::uint32_t order = 0)
{
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on with the
    // failure recorded.
    ASSERT_TRUE(r.TryAddClient(tag, client, s, flags, order, true, true, false));
}

}  // namespace

TEST(ConferenceContainer, UnknownTagsAndIdsYieldTheDocumentedDefaults)
{
    ConferenceContainer r;
    r.AddConference("known", 1, "Known", "", kPlain, 7, 0x10, false);
    EXPECT_EQ(r.GetConferenceId("nope"), -1);
    EXPECT_EQ(r.GetConferenceFounder("nope"), -1);
    // The spelled-out integer type selects the overload that looks up by id rather than by tag.
    EXPECT_EQ(r.GetConferenceFounder(std::int64_t{99}), -1);
    EXPECT_EQ(r.GetConferenceGrants("nope"), 0u);
    EXPECT_EQ(r.GetConfType("nope"), Proto::ConferenceType{});
    EXPECT_EQ(r.GetConferenceLayout("nope"), 0u);
    EXPECT_EQ(r.GetConferenceTag(99), "");
    EXPECT_EQ(r.GetConferenceName(std::int64_t{99}), "");
    EXPECT_EQ(r.GetConferenceName("nope"), "");
    EXPECT_FALSE(r.GetConferenceTemp("nope"));
    EXPECT_FALSE(r.IsAnyPresenterConnected("nope"));
    EXPECT_TRUE(r.GetMembers("nope").empty());
    EXPECT_TRUE(r.GetClients("nope").empty());
    EXPECT_TRUE(r.DeleteClients("nope").empty());
    // Joining does not create a conference: an unknown tag is refused with false.
    EXPECT_FALSE(r.TryAddClient("nope", 1, NewSession(), 0, 0, false, false, false));
    // Tags match byte for byte.
    EXPECT_EQ(r.GetConferenceId("Known"), -1);
    EXPECT_EQ(r.GetConferenceId("known"), 1);
    EXPECT_EQ(r.GetConferenceTag(1), "known");
    EXPECT_EQ(r.GetConferenceFounder(std::int64_t{1}), 7);
    EXPECT_EQ(r.GetConferenceGrants("known"), 0x10u);
    // Setting the layout of an unknown tag is ignored, with no error and no new record. The next
    // call uses the same value on a filed tag, where it is kept.
    r.SetConferenceLayout("nope", 3);
    r.SetConferenceLayout("known", 3);
    EXPECT_EQ(r.GetConferenceLayout("known"), 3u);
}

TEST(ConferenceContainer, SummaryIsOneCopyOfWhatTheGettersTell)
{
    ConferenceContainer r;
    EXPECT_EQ(r.GetSummary("nope").id, -1);
    EXPECT_EQ(r.GetSummary("nope").founder_id, -1);
    r.AddConference("known", 4, "Known", "descr", Proto::ConferenceType::Symmetric, 7, 0x10, true);
    // AddConference takes no layout, so it is set separately to give the summary a value other
    // than the starting 0.
    r.SetConferenceLayout("known", 3);
    // The summary is checked field by field against the single getters, so the two ways of reading
    // a conference cannot drift apart. The founder, grants and layout are non-zero, so a field
    // left at zero would show.
    const auto s = r.GetSummary("known");
    EXPECT_EQ(s.id, r.GetConferenceId("known"));
    EXPECT_EQ(s.founder_id, r.GetConferenceFounder("known"));
    EXPECT_EQ(s.name, r.GetConferenceName("known"));
    EXPECT_EQ(s.type, r.GetConfType("known"));
    EXPECT_EQ(s.grants, r.GetConferenceGrants("known"));
    EXPECT_EQ(s.temp, r.GetConferenceTemp("known"));
    EXPECT_EQ(s.layout, r.GetConferenceLayout("known"));
    EXPECT_EQ(s.layout, 3u);
}

TEST(ConferenceContainer, AddingUnderAFiledTagReplacesEverything)
{
    ConferenceContainer r;
    const SessionPtr s = NewSession();
    r.AddConference("t", 1, "First", "d1", kPlain, 10, 1, false);
    // Client 100 is a plain member and 101 a participant, so the old record has entries in both
    // the member and the session index when it is replaced.
    r.AddMember(1, 100, 0, 0, false);
    Join(r, "t", 101, s);
    r.SetConferenceLayout("t", 4);

    // The new record has another id under the same tag. Members, participants and layout are not
    // carried over; the layout is back at 0.
    r.AddConference("t", 2, "Second", "d2", Proto::ConferenceType::Symmetric, 20, 2, true);
    EXPECT_EQ(r.GetConferenceId("t"), 2);
    EXPECT_EQ(r.GetConferenceName("t"), "Second");
    EXPECT_TRUE(r.GetConferenceTemp("t"));
    EXPECT_TRUE(r.GetMembers("t").empty());
    EXPECT_TRUE(r.GetClients("t").empty());
    EXPECT_EQ(r.GetConferenceLayout("t"), 0u);
    // Nothing of the old record is reachable through the indexes.
    EXPECT_EQ(r.GetConferenceTag(1), "");
    // An index entry that survived the replacement would still lead from the old session to "t",
    // where it is no longer a participant.
    EXPECT_EQ(r.GetConnectedClientConferenceTag(s), "");
    EXPECT_TRUE(r.GetMembersConferences(100).empty());
}

TEST(ConferenceContainer, UpdateMovesTheConferenceToItsNewTag)
{
    ConferenceContainer r;
    const SessionPtr s = NewSession();
    const SessionPtr victim = NewSession();
    r.AddConference("old", 1, "Old", "", kPlain, 10, 0, false);
    r.AddConference("new", 2, "Taken", "", kPlain, 11, 0, false);
    r.AddMember(std::int64_t{1}, 100, 0x400, 1, false);
    Join(r, "old", 101, s);
    r.SetConferenceLayout("old", 6);
    // The victim takes part in the conference whose tag is about to be taken over, so that the
    // update has someone to remove.
    Join(r, "new", 102, victim);

    // Conference 1 takes the tag that conference 2 holds. Conference 2 is dropped with its
    // participant, while conference 1 brings its members, participants and layout along.
    r.UpdateConference(1, "new", "Renamed", "descr", Proto::ConferenceType::Symmetric, 12, 0x40, true);
    EXPECT_EQ(r.GetConferenceId("old"), -1);
    EXPECT_EQ(r.GetConferenceId("new"), 1);
    EXPECT_EQ(r.GetConferenceName("new"), "Renamed");
    EXPECT_EQ(r.GetConferenceFounder("new"), 12);
    EXPECT_EQ(r.GetConferenceGrants("new"), 0x40u);
    EXPECT_TRUE(r.GetConferenceTemp("new"));
    EXPECT_EQ(r.GetConferenceLayout("new"), 6u);
    // Client 101 was never added as a member; joining gave it a transient member entry, and that
    // entry moves with the conference.
    EXPECT_EQ(ClientIds(r.GetMembers("new")), (std::vector<std::int64_t>{100, 101}));
    EXPECT_EQ(ClientIds(r.GetClients("new")), (std::vector<std::int64_t>{101}));
    EXPECT_EQ(r.GetConferenceTag(1), "new");
    EXPECT_EQ(r.GetConferenceTag(2), "");
    EXPECT_EQ(r.GetConnectedClientConferenceTag(s), "new");
    EXPECT_EQ(r.GetConnectedClientConferenceTag(victim), "");
    EXPECT_EQ(r.GetMembersConferences(100), std::vector<std::string>{"new"});
    // Client 102 had just the transient entry from joining the dropped conference, so the member
    // index must no longer know it.
    EXPECT_TRUE(r.GetMembersConferences(102).empty());

    // An unknown id changes nothing; the same tag changes only the attributes.
    r.UpdateConference(99, "new", "X", "", kPlain, 0, 0, false);
    EXPECT_EQ(r.GetConferenceName("new"), "Renamed");
    r.UpdateConference(1, "new", "Again", "", kPlain, 12, 0, false);
    EXPECT_EQ(r.GetConferenceName("new"), "Again");
    // Updating under the same tag must not be treated as a replacement, which would empty the
    // conference.
    EXPECT_EQ(r.GetClients("new").size(), 1u);
}

TEST(ConferenceContainer, OperationsByIdActOnTheFirstConferenceFiledWithIt)
{
    ConferenceContainer r;
    r.AddConference("a", 5, "A", "", kPlain, 1, 0, false);
    // Tags are unique but ids are not: two conferences may be filed with the same id.
    r.AddConference("b", 5, "B", "", kPlain, 2, 0, false);
    EXPECT_EQ(r.GetConferenceTag(5), "a");
    r.AddMember(std::int64_t{5}, 100, 0, 0, false);
    EXPECT_TRUE(r.IsConferenceMember("a", 100));
    EXPECT_FALSE(r.IsConferenceMember("b", 100));
    r.DeleteConference("a");
    // Once the first one is gone, the id leads to the second, so deleting a conference must not
    // simply erase its id from the index.
    EXPECT_EQ(r.GetConferenceTag(5), "b");
    EXPECT_EQ(r.GetConferenceFounder(std::int64_t{5}), 2);
}

TEST(ConferenceContainer, Members)
{
    ConferenceContainer r;
    r.AddConference("a", 1, "A", "", kPlain, 1, 0, false);
    r.AddConference("b", 2, "B", "", kPlain, 1, 0, false);
    r.AddMember(std::int64_t{1}, 100, 0x400, 3, false);
    r.AddMember("a", 100, 0x1000, 9, true);  // already a member: nothing changes
    r.AddMember("b", 100, 0, 0, false);
    r.AddMember("b", 200, 0, 0, false);
    // Adding a member under an unknown id or tag does nothing; client 300 ends up in no
    // conference.
    r.AddMember(std::int64_t{99}, 300, 0, 0, false);
    r.AddMember("nope", 300, 0, 0, false);

    const auto members = r.GetMembers("a");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].flags, 0x400u);
    // The second AddMember asked for order 9 and other flags, so 3 and 0x400 show that the first
    // entry was left as it was.
    EXPECT_EQ(members[0].order, 3u);
    EXPECT_FALSE(members[0].transient);
    // A member added without joining has no session.
    EXPECT_EQ(members[0].session, nullptr);
    EXPECT_EQ(AsSet(r.GetMembersConferences(100)), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(r.GetMembersConferences(300).empty());

    r.DeleteMember(100);  // from every conference
    EXPECT_TRUE(r.GetMembersConferences(100).empty());
    EXPECT_TRUE(r.IsConferenceMember("b", 200));
    // With two arguments the first is the conference id and the second the client. The form with
    // one argument above takes just the client.
    r.DeleteMember(2, 200);
    EXPECT_FALSE(r.IsConferenceMember("b", 200));
    r.AddMember("a", 1, 0, 0, false);
    r.AddMember("a", 2, 0, 0, false);
    // The 1 is the conference id, although a client with the same number is a member here.
    r.DeleteAllMembers(1);
    EXPECT_TRUE(r.GetMembers("a").empty());
    EXPECT_TRUE(r.GetMembersConferences(1).empty());
}

TEST(ConferenceContainer, ActiveConferencesAreThoseWithParticipants)
{
    ConferenceContainer r;
    r.AddConference("members-only", 1, "M", "", kPlain, 1, 0, false);
    // A member who has not joined does not make a conference active.
    r.AddMember(std::int64_t{1}, 100, 0, 0, false);
    r.AddConference("live", 2, "L", "", kPlain, 1, 0, false);
    const SessionPtr s = NewSession();
    Join(r, "live", 100, s, 0x400);
    const auto active = r.GetActiveConferences();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].tag, "live");
    EXPECT_EQ(active[0].participants.size(), 1u);
    // No schedule was set for this conference, and its next start then reads 2000000000.
    EXPECT_EQ(active[0].next_start, 2000000000);
    EXPECT_TRUE(r.IsAnyPresenterConnected("live"));
    EXPECT_FALSE(r.IsAnyPresenterConnected("members-only"));
}

TEST(ConferenceContainer, JoiningOrdersAndTransientMembers)
{
    ConferenceContainer r;
    r.AddConference("c", 1, "C", "", kPlain, 1, 0, false);
    r.AddMember("c", 100, 0, 0, false);
    const SessionPtr a = NewSession();
    const SessionPtr b1 = NewSession();
    const SessionPtr b2 = NewSession();

    Join(r, "c", 100, a, 0, 0);  // empty conference: the requested order, 0 included
    // GetMemberValues packs two numbers: the order is in the upper 32 bits, so the shift extracts
    // it.
    EXPECT_EQ(r.GetMemberValues("c", a) >> 32, 0u);
    // Order 0 is held by the first session, so this one gets the largest order in use plus one: 0
    // + 1 = 1. The next join asks for 7, which nobody has, and keeps it even though that leaves a
    // gap.
    Join(r, "c", 200, b1, 0, 0);  // taken: largest + 1
    EXPECT_EQ(r.GetMemberValues("c", b1) >> 32, 1u);
    Join(r, "c", 200, b2, 0, 7);  // free: kept
    EXPECT_EQ(r.GetMemberValues("c", b2) >> 32, 7u);

    // The non-member got one transient member entry carrying its first session.
    auto members = r.GetMembers("c");
    // Three sessions are in the conference but there are two member entries, because both sessions
    // of client 200 share one.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_FALSE(members[0].transient);
    EXPECT_TRUE(members[1].transient);
    EXPECT_EQ(members[1].client_id, 200);
    EXPECT_EQ(members[1].session, b1);
    EXPECT_EQ(r.GetMembersConferences(200), std::vector<std::string>{"c"});

    r.DeleteClient("c", b1);  // another session of 200 remains: the member entry stays
    EXPECT_TRUE(r.IsConferenceMember("c", 200));
    // This was the client's last session, so the transient entry goes with it. The entry of client
    // 100 was added by AddMember and survives the same step below.
    r.DeleteClient("c", b2);
    EXPECT_FALSE(r.IsConferenceMember("c", 200));
    EXPECT_TRUE(r.GetMembersConferences(200).empty());
    r.DeleteClient("c", a);  // a real member entry stays
    EXPECT_TRUE(r.IsConferenceMember("c", 100));
    EXPECT_EQ(r.GetConferenceId("c"), 1);  // permanent: stays with no participants
    EXPECT_TRUE(r.GetClients("c").empty());
}

TEST(ConferenceContainer, TemporaryConferenceEndsWithItsLastParticipant)
{
    ConferenceContainer r;
    r.AddConference("tmp", 1001, "T", "", Proto::ConferenceType::Symmetric, 1, 0, true);
    const SessionPtr a = NewSession();
    const SessionPtr b = NewSession();
    Join(r, "tmp", 1, a);
    Join(r, "tmp", 2, b);
    r.DeleteClient("tmp", a);
    EXPECT_EQ(r.GetConferenceId("tmp"), 1001);
    // The last one to leave removes the conference itself, and the lookup by id ends with it.
    r.DeleteClient("tmp", b);
    EXPECT_EQ(r.GetConferenceId("tmp"), -1);
    EXPECT_EQ(r.GetConferenceTag(1001), "");

    // Also when the leaving session was never in it.
    r.AddConference("tmp2", 1002, "T", "", kPlain, 1, 0, true);
    // What counts is that nobody is left after the call, not that anyone was removed by it.
    r.DeleteClient("tmp2", NewSession());
    EXPECT_EQ(r.GetConferenceId("tmp2"), -1);
}

TEST(ConferenceContainer, DeleteClientsEmptiesTheConference)
{
    ConferenceContainer r;
    r.AddConference("c", 1, "C", "", kPlain, 1, 0, false);
    r.AddMember("c", 100, 0, 0, false);
    const SessionPtr a = NewSession();
    const SessionPtr b = NewSession();
    const SessionPtr c2 = NewSession();
    Join(r, "c", 100, a);
    Join(r, "c", 200, b);
    Join(r, "c", 200, c2);
    const auto removed = r.DeleteClients("c");
    // The removed entries come back in the order of joining, one per session, so client 200
    // appears twice. The caller can still reach each session through them after the registry has
    // let them go.
    EXPECT_EQ(ClientIds(removed), (std::vector<std::int64_t>{100, 200, 200}));
    EXPECT_EQ(removed[2].session, c2);
    EXPECT_TRUE(r.GetClients("c").empty());
    // Client 200 had just a transient member entry and is gone; client 100, a real member, stays.
    EXPECT_EQ(ClientIds(r.GetMembers("c")), std::vector<std::int64_t>{100});
    EXPECT_EQ(r.GetConnectedClientConferenceTag(b), "");
    EXPECT_EQ(r.GetConferenceId("c"), 1);

    r.AddConference("t", 2, "T", "", kPlain, 1, 0, true);
    Join(r, "t", 300, a);
    // Emptying a temporary conference this way ends it, just as the last DeleteClient does.
    EXPECT_EQ(r.DeleteClients("t").size(), 1u);
    EXPECT_EQ(r.GetConferenceId("t"), -1);
}

TEST(ConferenceContainer, SessionReplacementAndTagLookups)
{
    ConferenceContainer r;
    r.AddConference("c", 1, "C", "", kPlain, 1, 0, false);
    r.AddConference("d", 2, "D", "", kPlain, 1, 0, false);
    const SessionPtr old_session = NewSession();
    const SessionPtr other = NewSession();
    Join(r, "c", 100, old_session, 0x400, 5);
    Join(r, "c", 200, other);
    // The session is now in two conferences at once, so a replacement has to deal with more than
    // one entry.
    Join(r, "d", 100, old_session);
    EXPECT_EQ(AsSet(r.GetConnectedClientConferenceTags(old_session)), (std::set<std::string>{"c", "d"}));

    // The new session is already in the first conference: refused, both entries unchanged.
    EXPECT_FALSE(r.ReplaceClientSession(old_session, other));
    EXPECT_EQ(r.GetClients("c")[0].session, old_session);
    EXPECT_EQ(r.GetClients("c")[1].session, other);
    // A session that takes part in no conference cannot be replaced, and the call says so with
    // false.
    EXPECT_FALSE(r.ReplaceClientSession(NewSession(), other));

    const SessionPtr fresh = NewSession();
    // With this entry gone, the session is in "c" alone when it is replaced.
    r.DeleteClient("d", old_session);
    ASSERT_TRUE(r.ReplaceClientSession(old_session, fresh));
    // The new session takes over the entry as it stands: flags 0x400 and order 5 are those the old
    // one joined with.
    EXPECT_EQ(r.GetClientGrants("c", fresh), 0x400u);
    EXPECT_EQ(r.GetMemberValues("c", fresh) >> 32, 5u);
    // A session that is not in the conference has grants 0, so the old one no longer counts as a
    // participant.
    EXPECT_EQ(r.GetClientGrants("c", old_session), 0u);
    EXPECT_EQ(r.GetConnectedClientConferenceTag(fresh), "c");
    EXPECT_EQ(r.GetConnectedClientConferenceTag(old_session), "");
    EXPECT_TRUE(r.GetConnectedClientConferenceTags(old_session).empty());
    // The transient member entry keeps the session it was made with.
    EXPECT_EQ(r.GetMembers("c")[0].session, old_session);
}

// Random joins, leaves, replacements, member changes and conference moves; after every step the
// session and member indexes answer what a walk over every conference's entries says.
TEST(ConferenceContainer, IndexesAgreeWithTheRecordsUnderRandomChanges)
{
    ConferenceContainer r;
    // The fixed seed repeats the same sequence on each run, so the step number in a failure
    // message can be used to get back to it.
    std::mt19937 rng(11);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The ranges are small on purpose of collision: five tags, three conference ids and four
    // clients make reused ids, moves onto a taken tag and clients with several sessions come up
    // often.
    const std::vector<std::string> tags = {"t0", "t1", "t2", "t3", "t4"};
    std::vector<SessionPtr> sessions;
    for (int i = 0; i < 12; ++i)
        sessions.push_back(NewSession());

    for (int step = 0; step < 4000; ++step) {
        const std::string& tag = tags[pick(tags.size())];
        const SessionPtr& s = sessions[pick(sessions.size())];
        const std::int64_t client = static_cast<std::int64_t>(pick(4));
        // The ten values are not spread evenly: joining takes two of them, so conferences fill up
        // faster than single leaves empty them.
        switch (pick(10)) {
        case 0:
            r.AddConference(tag, static_cast<std::int64_t>(pick(3)), "n", "", kPlain, 0, 0, pick(2) == 0);
            break;
        case 1:
            // The tag is drawn independently of the id, so the update may keep the tag, move to a
            // free one, push out another conference, or name an id nobody has.
            r.UpdateConference(static_cast<std::int64_t>(pick(3)), tag, "n", "", kPlain, 0, 0, pick(2) == 0);
            break;
        case 2:
        case 3:
            r.TryAddClient(tag, client, s, 0, 0, false, false, false);
            break;
        case 4:
            r.DeleteClient(tag, s);
            break;
        case 5:
            // The replacement may be the same session, or one that already takes part, so refusals
            // are exercised too.
            r.ReplaceClientSession(s, sessions[pick(sessions.size())]);
            break;
        case 6:
            if (pick(2))
                r.AddMember(tag, client, 0, 0, pick(2) == 0);
            else
                r.DeleteMember(client);
            break;
        case 7:
            r.DeleteClients(tag);
            break;
        case 8:
            r.DeleteMember(static_cast<std::int64_t>(pick(3)), client);
            break;
        default:
            // Deleting a whole conference is kept rare, about one step in forty, so that records
            // live long enough to gather entries.
            if (pick(4) == 0)
                r.DeleteConference(tag);
            else
                r.DeleteAllMembers(static_cast<std::int64_t>(pick(3)));
        }

        for (const auto& session : sessions) {
            // The expected answer is built from the participant entries themselves, without using
            // the session index.
            std::set<std::string> in;
            for (const auto& t : tags)
                for (const auto& p : r.GetClients(t))
                    if (p.session == session) {
                        // insert reports false when the tag is already in the set, which would
                        // mean the session has two entries in one conference.
                        ASSERT_TRUE(in.insert(t).second) << "two entries of one session, step " << step;
                    }
            ASSERT_EQ(AsSet(r.GetConnectedClientConferenceTags(session)), in) << "step " << step;
        }
        // The member index is checked the same way. Transient entries count too, since GetMembers
        // returns them with the others.
        for (std::int64_t c = 0; c < 4; ++c) {
            std::set<std::string> in;
            for (const auto& t : tags) {
                const auto members = r.GetMembers(t);
                if (std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.client_id == c; }))
                    in.insert(t);
            }
            ASSERT_EQ(AsSet(r.GetMembersConferences(c)), in) << "step " << step;
        }
        for (std::int64_t id = 0; id < 3; ++id) {
            const std::string t = r.GetConferenceTag(id);
            const bool filed = std::any_of(tags.begin(), tags.end(), [&](const auto& x) { return r.GetConferenceId(x) == id; });
            // An id must lead to a tag exactly when at least one conference is filed with it: both
            // a stale entry and a lost one fail here.
            ASSERT_EQ(!t.empty(), filed) << "step " << step;
            if (!t.empty()) {
                // Several conferences may share the id, so the check accepts any tag whose
                // conference really has it, not a particular one.
                ASSERT_EQ(r.GetConferenceId(t), id);
            }
        }
    }
}
