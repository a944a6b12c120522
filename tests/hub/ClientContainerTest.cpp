// The client registry: default answers, connection ids, channels, the stale life of command
// sessions, per-session and per-user changes, and its indexes against its own records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <unordered_set>

#include "FakeSession.h"
#include "state/ClientContainer.h"

using Processor::Client;
using Processor::ClientContainer;
using Processor::ConnectionType;
using Processor::SessionPtr;
using hubtest::NewSession;

namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
    // Starts at 1000 seconds, not at zero, so a stamp taken from this clock differs from an empty
    // TimePoint.
    std::atomic<std::int64_t> ns{1000000000000};
    ClientContainer::Clock Fn()
    {
        // The function keeps a pointer to this clock, so the clock must outlive the registry. The
        // tests declare it first for that reason.
        return [this] { return ClientContainer::TimePoint(std::chrono::nanoseconds(ns.load())); };
    }
    void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

Proto::Group MakeGroup(std::int64_t id, std::string name)
{
    Proto::Group g;
    g.id = id;
    g.name = std::move(name);
    return g;
}

// Registers a command session with fixed values that later checks rely on: group 7 named staff,
// grants 0x20000, a limit of 3600, the key named key, and 100 plus the id as number, so user 42
// has 142. Leaving the token empty asks the registry to make one.
Client Logon(ClientContainer& registry, const SessionPtr& session, std::int64_t id, std::string login,
             std::string instance = "app-1", std::string token = "")
{
    return registry.AddClient(session, Proto::MemberType::Ordinary, login, "Name " + login, id,
                              {MakeGroup(7, "staff")}, 100 + static_cast<int>(id), 0x20000, 3600, "key", token,
                              instance);
}

// Makes comparisons independent of the order in which the registry lists sessions. A session
// listed twice would collapse into one entry and go unnoticed.
std::set<IWSSession*> AsSet(const std::vector<SessionPtr>& sessions)
{
    std::set<IWSSession*> out;
    for (const auto& s : sessions)
        out.insert(s.get());
    return out;
}

bool IsLowerHex32(const std::string& s)
{
    // 32 lowercase hex digits, the form in which 16 bytes are written. Uppercase digits do not
    // pass.
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TEST(ClientContainer, UnknownSessionYieldsTheDocumentedDefaults)
{
    ClientContainer registry;
    // One real user is registered so that the lookups below miss in a filled registry and not
    // merely in an empty one.
    Logon(registry, NewSession(), 1, "alice");
    const SessionPtr unknown = NewSession();

    // An unknown session yields a default record, not an error. Callers recognise it by the id -1.
    const Client c = registry.GetClient(unknown);
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.connection_id, -1);
    EXPECT_EQ(c.stat_id, -1);
    EXPECT_EQ(c.max_input_bitrate, 1073741824u);
    EXPECT_EQ(c.connection_type, ConnectionType::None);
    EXPECT_TRUE(c.login.empty() && c.name.empty() && c.access_token.empty() && c.secure_key.empty());
    EXPECT_TRUE(c.groups.empty() && c.devices.empty() && c.ssrcs.empty() && !c.session);

    // The single getters do not pass on the record's defaults: id and connection id are 0 here but
    // -1 in the record, and the bitrate is 0 instead of 1073741824. The statistics id is -1 both
    // ways.
    EXPECT_EQ(registry.GetId(unknown), 0);
    EXPECT_EQ(registry.GetConnectionId(unknown), 0);
    EXPECT_EQ(registry.GetNumber(unknown), 0);
    EXPECT_EQ(registry.GetName(unknown), "");
    EXPECT_TRUE(registry.GetGroups(unknown).empty());
    EXPECT_EQ(registry.GetTimeLimit(unknown), 0u);
    EXPECT_EQ(registry.GetSecureKey(unknown), "");
    EXPECT_EQ(registry.GetMaxInputBitrate(unknown), 0u);
    EXPECT_EQ(registry.GetStatId(unknown), -1);
    EXPECT_EQ(registry.GetConferenceAttendanceId(unknown), 0);
    EXPECT_TRUE(registry.GetDevices(unknown).empty());
    EXPECT_TRUE(registry.GetSSRCs(unknown).empty());
    EXPECT_EQ(registry.GetDeviceType(unknown, 1), Proto::DeviceType{});
    EXPECT_FALSE(registry.IsStale(unknown));
    EXPECT_FALSE(registry.IsStale(unknown, 0));

    // Unknown users, logins and tokens.
    EXPECT_FALSE(registry.IsOnline(std::int64_t{2}));
    EXPECT_FALSE(registry.IsOnline("bob"));
    EXPECT_FALSE(registry.IsOnline("Alice"));  // logins match byte for byte
    EXPECT_TRUE(registry.GetSessions(std::int64_t{2}).empty());
    // User 1 is online, but has no connection 99.
    EXPECT_EQ(registry.GetSession(1, 99), nullptr);
    EXPECT_EQ(registry.GetTimeLimit(std::int64_t{2}), 0u);
    EXPECT_EQ(registry.GetName(std::int64_t{2}), "");
    EXPECT_EQ(registry.GetClientByAccessToken("nope").id, -1);
    // An empty token matches nobody, so a request without a token cannot find a session by
    // accident.
    EXPECT_EQ(registry.GetClientByAccessToken("").id, -1);

    // Changes to an unknown session change nothing (and create nothing).
    registry.AddSSRC(unknown, 5);
    registry.AddDevice(unknown, 1, Proto::DeviceType::Camera, 720, "cam", "");
    registry.SetStatId(unknown, 9);
    EXPECT_EQ(registry.GetClients().size(), 1u);
}

TEST(ClientContainer, CommandSessionRecordCarriesTheLogonData)
{
    ClientContainer registry;
    const SessionPtr s = NewSession();
    const Client c = Logon(registry, s, 42, "alice", "inst", "presented-token");
    EXPECT_EQ(c.id, 42);
    EXPECT_EQ(c.connection_id, 1);
    EXPECT_EQ(c.session, s);
    EXPECT_EQ(c.connection_type, ConnectionType::Command);
    EXPECT_EQ(c.access_token, "presented-token");
    EXPECT_EQ(c.login, "alice");
    EXPECT_EQ(c.name, "Name alice");
    // 100 + 42, as the helper computes it.
    EXPECT_EQ(c.number, 142);
    EXPECT_EQ(c.grants, 0x20000u);
    EXPECT_EQ(c.time_limit, 3600u);
    EXPECT_EQ(c.secure_key, "key");
    EXPECT_EQ(c.control_instance_id, "inst");
    ASSERT_EQ(c.groups.size(), 1u);
    EXPECT_TRUE(c.password.empty());
    // Read back from the registry, to show that the stored record has the token too and not just
    // the returned copy.
    EXPECT_EQ(registry.GetClient(s).access_token, "presented-token");
    EXPECT_EQ(registry.GetClientsCount(), 1u);
}

TEST(ClientContainer, EmptyTokenGetsARandomOpaqueOne)
{
    ClientContainer registry;
    const std::string a = Logon(registry, NewSession(), 1, "alice").access_token;
    const std::string b = Logon(registry, NewSession(), 1, "alice").access_token;
    EXPECT_TRUE(IsLowerHex32(a)) << a;
    EXPECT_TRUE(IsLowerHex32(b)) << b;
    // The same user logs on twice, so the token does not depend on the user.
    EXPECT_NE(a, b);
}

TEST(ClientContainer, ConnectionIdsCountUpPerUserAndAreNeverReused)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr first = NewSession();
    const Client control = Logon(registry, first, 5, "eve");
    EXPECT_EQ(control.connection_id, 1);
    EXPECT_EQ(Logon(registry, NewSession(), 6, "other").connection_id, 1);  // counted per user

    const SessionPtr media = NewSession();
    const SessionPtr blob = NewSession();
    // Channels draw from the same per-user counter as command sessions, so the media channel gets
    // 2 and the blob channel 3.
    EXPECT_EQ(registry.AddClient(media, control.access_token, ConnectionType::WSMedia).connection_id, 2);
    EXPECT_EQ(registry.AddClient(blob, control.access_token, ConnectionType::BlobChannel).connection_id, 3);

    // A stale record and the channels count: the next command session is 1 + 3 records.
    std::uint64_t generation = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(first, generation));
    const SessionPtr second = NewSession();
    EXPECT_EQ(Logon(registry, second, 5, "eve").connection_id, 4);

    // Records going away do not hand their numbers out again: a call still addressed to
    // (5, 2) must not reach a newer session.
    registry.DeleteClient(media);
    // Two records of user 5 remain, the stale 1 and the blob channel's 3. An id made as one more
    // than the number of records would be 3 again and collide with the blob channel.
    registry.DeleteClient(second);
    const SessionPtr third = NewSession();
    EXPECT_EQ(Logon(registry, third, 5, "eve").connection_id, 5);
    EXPECT_EQ(registry.GetSession(5, 2), nullptr);
    // Looks up by user and connection id together, so the highest number so far leads to the
    // newest session.
    EXPECT_EQ(registry.GetSession(5, 5), third);
    EXPECT_EQ(registry.GetSession(5, 1), nullptr);  // stale records are skipped
    EXPECT_EQ(registry.GetSession(5, 3), blob);     // any connection type

    // A user whose sessions are all gone continues where it left off.
    for (const auto& s : registry.GetSessions(std::int64_t{5}))
        registry.DeleteClient(s);
    EXPECT_FALSE(registry.IsOnline(std::int64_t{5}));
    const auto online = registry.GetOnlineIds();
    EXPECT_EQ(std::count(online.begin(), online.end(), 5), 0);
    // The counter is kept apart from the records: none is left for user 5, and still the next id
    // is 6, not 1.
    EXPECT_EQ(Logon(registry, NewSession(), 5, "eve").connection_id, 6);
}

TEST(ClientContainer, SecondRegistrationOfASessionIsRefusedButAChannelReplaces)
{
    ClientContainer registry;
    const SessionPtr s = NewSession();
    const Client first = Logon(registry, s, 1, "alice");

    // The logon form refuses a session that already has a record, even for another user. The
    // answer has id -1 and the first record stays whole.
    const Client again = Logon(registry, s, 2, "bob");
    EXPECT_EQ(again.id, -1);
    EXPECT_EQ(registry.GetClient(s).login, "alice");
    EXPECT_EQ(registry.GetClient(s).connection_id, 1);

    // The token form files its record over whatever the session had.
    const SessionPtr control = NewSession();
    const Client owner = Logon(registry, control, 3, "carol");
    // The other form of AddClient finds the user by the token, so the session changes from user 1
    // to user 3.
    const Client channel = registry.AddClient(s, owner.access_token, ConnectionType::BlobChannel);
    EXPECT_EQ(channel.id, 3);
    EXPECT_EQ(registry.GetClient(s).connection_type, ConnectionType::BlobChannel);
    // This session was user 1's single record. Replacing it must also take it out of the indexes
    // by user, login and token, or the user would still appear online.
    EXPECT_FALSE(registry.IsOnline(std::int64_t{1}));
    EXPECT_FALSE(registry.IsOnline("alice"));
    EXPECT_EQ(registry.GetClientByAccessToken(first.access_token).id, -1);
    // Channels are not counted, so carol's command session is the one left.
    EXPECT_EQ(registry.GetClientsCount(), 1u);
}

TEST(ClientContainer, ChannelsAttachThroughTheCommandSessionToken)
{
    ClientContainer registry;
    const SessionPtr control = NewSession();
    // The token is given here, so the channel can present a known value below.
    const Client owner = Logon(registry, control, 9, "dave", "inst", "tok-9");

    const SessionPtr media = NewSession();
    const Client channel = registry.AddClient(media, "tok-9", ConnectionType::WSMedia);
    EXPECT_EQ(channel.id, 9);
    EXPECT_EQ(channel.login, "dave");
    EXPECT_EQ(channel.access_token, "tok-9");
    EXPECT_EQ(channel.connection_type, ConnectionType::WSMedia);
    EXPECT_EQ(channel.session, media);
    // A channel takes over the user's id, login and token. Name, groups and key stay empty, so
    // code that needs them has to go to the command session.
    EXPECT_TRUE(channel.name.empty() && channel.groups.empty() && channel.secure_key.empty());
    EXPECT_EQ(channel.member_type, Proto::MemberType{});

    // No record carries these tokens: refused, nothing filed.
    const SessionPtr stray = NewSession();
    // Tokens are compared byte for byte, so the uppercase form is as unknown as the others.
    for (const char* token : {"tok-unknown", "", "TOK-9"}) {
        EXPECT_EQ(registry.AddClient(stray, token, ConnectionType::WSMedia).id, -1) << token;
        EXPECT_EQ(registry.GetClient(stray).id, -1);
    }

    // The token finds the command record, never the channel, even with the command record gone.
    EXPECT_EQ(registry.GetClientByAccessToken("tok-9").session, control);
    registry.DeleteClient(control);
    EXPECT_EQ(registry.GetClientByAccessToken("tok-9").id, -1);
    EXPECT_TRUE(registry.IsOnline(std::int64_t{9}));  // the channel still counts
    EXPECT_EQ(registry.GetOnlineIds(), (std::vector<std::int64_t>{9}));
    // Presence and this count differ: the user is online through the channel, but there is no
    // command session to count.
    EXPECT_EQ(registry.GetClientsCount(), 0u);
    EXPECT_TRUE(registry.GetCommandSessions(std::int64_t{9}).empty());
    (void)owner;
}

// A session's new token takes the channels proven its own along (they find their command session
// by it); a channel of another user, of another session's token, or one that only carries the
// token, keeps its own; the old token finds no command session. Only a live command session is given one.
TEST(ClientContainer, ANewTokenTakesTheSessionsChannelsAlong)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr control = NewSession();
    const SessionPtr other = NewSession();
    Logon(registry, control, 9, "dave", "inst", "tok-old");
    // A second session of the same user under another token, so that belonging to a session can be
    // told apart from belonging to a user.
    Logon(registry, other, 9, "dave", "inst-2", "tok-other");
    const SessionPtr media = NewSession();
    const SessionPtr blob = NewSession();
    const SessionPtr foreign = NewSession();
    ASSERT_NE(registry.AddClient(media, "tok-old", ConnectionType::WSMedia).id, -1);
    ASSERT_NE(registry.AddClient(blob, "tok-old", ConnectionType::BlobChannel).id, -1);
    // This channel has the right user but the other session's token.
    ASSERT_NE(registry.AddClient(foreign, "tok-other", ConnectionType::BlobChannel).id, -1);
    // Only a channel that presents its session's secret is the session's own: not its key, which
    // announcements of its devices carry to others, nor another session's secret.
    registry.SetSessionSecret(control, "secret", nullptr);
    // Different secrets for the two sessions let the test below try one session's secret on the
    // other's channel.
    registry.SetSessionSecret(other, "secret-2", nullptr);
    registry.SetSessionSecret(media, "secret-3", nullptr);  // a channel holds none
    EXPECT_TRUE(registry.GetClient(media).session_secret.empty());
    const SessionPtr copy = NewSession();
    ASSERT_NE(registry.AddClient(copy, "tok-old", ConnectionType::WSMedia).id, -1);
    // The refusals in turn: the session's key, the secret of the user's other session, a value of
    // equal length that differs in its last letter, and an empty one. The last call has the right
    // secret but names the command session, which is not a channel.
    EXPECT_FALSE(registry.BindChannel(copy, "key"));
    EXPECT_FALSE(registry.BindChannel(copy, "secret-2"));
    EXPECT_FALSE(registry.BindChannel(copy, "secreu"));
    EXPECT_FALSE(registry.BindChannel(copy, ""));
    EXPECT_FALSE(registry.BindChannel(control, "secret"));
    // From here media and blob are bound to the session, while copy merely carries the same token.
    for (const SessionPtr& channel : {media, blob})
        ASSERT_TRUE(registry.BindChannel(channel, "secret"));

    // Returns the updated record. Key and secret stay as they were; just the token changes.
    const Client renewed = registry.ReplaceAccessToken(control, "tok-new");
    EXPECT_EQ(renewed.session, control);
    EXPECT_EQ(renewed.access_token, "tok-new");
    EXPECT_EQ(renewed.secure_key, "key");
    EXPECT_EQ(renewed.session_secret, "secret");
    for (const SessionPtr& channel : {media, blob}) {
        EXPECT_EQ(registry.GetClient(channel).access_token, "tok-new");
        // Follows the path a channel takes in use: from its own token to the command session that
        // holds it.
        EXPECT_EQ(registry.GetClientByAccessToken(registry.GetClient(channel).access_token).session, control);
    }
    EXPECT_EQ(registry.GetClient(foreign).access_token, "tok-other");
    EXPECT_EQ(registry.GetClient(copy).access_token, "tok-old") << "a channel not proven its own stays behind";
    EXPECT_EQ(registry.GetClientByAccessToken("tok-other").session, other);
    // The copy still carries tok-old, but this lookup considers command sessions, so a channel's
    // token does not count.
    EXPECT_EQ(registry.GetClientByAccessToken("tok-old").id, -1);
    // Once the channel left behind is gone too (a password change ends it), the old token
    // registers nothing.
    registry.DeleteClient(copy);
    const SessionPtr late = NewSession();
    EXPECT_EQ(registry.AddClient(late, "tok-old", ConnectionType::BlobChannel).id, -1);
    EXPECT_EQ(registry.AddClient(late, "tok-new", ConnectionType::BlobChannel).id, 9);

    // An empty token is replaced by an opaque one.
    const Client opaque = registry.ReplaceAccessToken(control, "");
    EXPECT_TRUE(IsLowerHex32(opaque.access_token)) << opaque.access_token;
    // The binding outlasts a renewal: media follows this second change without presenting the
    // secret again.
    EXPECT_EQ(registry.GetClient(media).access_token, opaque.access_token);

    // A channel, a stale session, one being removed and an unknown one get none.
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(other, g));
    const SessionPtr removed = NewSession();
    Logon(registry, removed, 3, "carol");
    // The record still exists after this, but its removal has begun, and that alone makes it
    // refuse a new token.
    registry.ClaimRemoval(removed);
    for (const SessionPtr& refused : {media, other, removed, NewSession()})
        EXPECT_EQ(registry.ReplaceAccessToken(refused, "tok-x").id, -1);
    // A refused call must not leave its token behind in the index.
    EXPECT_EQ(registry.GetClientByAccessToken("tok-x").id, -1);
    EXPECT_EQ(registry.GetClient(other).access_token, "tok-other");
}

TEST(ClientContainer, MarkingStaleIsRefusedWithoutTouchingTheGeneration)
{
    ClientContainer registry;
    const SessionPtr control = NewSession();
    const Client owner = Logon(registry, control, 1, "alice");
    const SessionPtr media = NewSession();
    registry.AddClient(media, owner.access_token, ConnectionType::WSMedia);
    const SessionPtr blob = NewSession();
    // With the media channel this covers both channel types, since only a command session can turn
    // stale.
    registry.AddClient(blob, owner.access_token, ConnectionType::BlobChannel);
    const SessionPtr stale = NewSession();
    Logon(registry, stale, 1, "alice");
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(stale, g));
    // The generation starts counting at 1 with the first turn to stale.
    EXPECT_EQ(g, 1u);

    const struct {
        const char* what;
        SessionPtr session;
    } refused[] = {{"media channel", media}, {"blob channel", blob}, {"already stale", stale}, {"unknown", NewSession()}};
    for (const auto& r : refused) {
        // An arbitrary value that a refused call must leave untouched; a write to it would show.
        std::uint64_t out = 777;
        EXPECT_FALSE(registry.MarkCommandSessionStale(r.session, out)) << r.what;
        EXPECT_EQ(out, 777u) << r.what;
    }
    EXPECT_EQ(registry.GetClient(stale).stale_generation, 1u);
    EXPECT_TRUE(registry.IsStale(stale));
    // With a generation given, the answer is yes only for the stale period of that number. Here 1
    // is the current one and 2 has not been reached.
    EXPECT_TRUE(registry.IsStale(stale, 1));
    EXPECT_FALSE(registry.IsStale(stale, 2));
    EXPECT_FALSE(registry.IsStale(control));
    // A live session is not stale under generation 0 either.
    EXPECT_FALSE(registry.IsStale(control, 0));
}

TEST(ClientContainer, ExpiryCountsFromTheMomentTheSessionTurnedStale)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr a = NewSession();
    const SessionPtr b = NewSession();
    Logon(registry, a, 1, "alice");
    Logon(registry, b, 2, "bob");
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(a, g));
    // Puts b's turn to stale five seconds behind a's, so that the two expire at different moments.
    clock.Advance(5s);
    ASSERT_TRUE(registry.MarkCommandSessionStale(b, g));

    // 5 + 14.9 = 19.9 seconds since a turned stale, just short of the limit.
    clock.Advance(19900ms - 5s);
    EXPECT_TRUE(registry.FindExpiredStaleCommandSessions(20).empty());  // a: 19.9 s
    clock.Advance(100ms);
    EXPECT_EQ(AsSet(registry.FindExpiredStaleCommandSessions(20)), AsSet({a}));  // a: exactly 20 s
    // Now a has been stale for 25 seconds and b for exactly 20. The limit itself counts as
    // expired.
    clock.Advance(5s);
    EXPECT_EQ(AsSet(registry.FindExpiredStaleCommandSessions(20)), AsSet({a, b}));
    // So many seconds do not fit into a count of nanoseconds. An overflow could turn the limit
    // negative and make both sessions expire at once.
    EXPECT_TRUE(registry.FindExpiredStaleCommandSessions(std::numeric_limits<std::int64_t>::max()).empty());

    registry.DeleteClient(a);
    EXPECT_EQ(AsSet(registry.FindExpiredStaleCommandSessions(20)), AsSet({b}));
}

TEST(ClientContainer, StaleAndActiveSearchesByUserAndInstance)
{
    ClientContainer registry;
    const SessionPtr s1 = NewSession();
    const SessionPtr s2 = NewSession();
    const SessionPtr s3 = NewSession();
    const SessionPtr s4 = NewSession();
    const SessionPtr other_user = NewSession();
    Logon(registry, s1, 1, "alice", "inst-a");  // 1, turns stale
    Logon(registry, s2, 1, "alice", "inst-a");  // 2, live
    Logon(registry, s3, 1, "alice", "inst-a");  // 3, turns stale
    Logon(registry, s4, 1, "alice", "inst-b");  // 4, turns stale
    Logon(registry, other_user, 2, "bob", "inst-a");
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(s1, g));
    ASSERT_TRUE(registry.MarkCommandSessionStale(s3, g));
    ASSERT_TRUE(registry.MarkCommandSessionStale(s4, g));
    ASSERT_TRUE(registry.MarkCommandSessionStale(other_user, g));

    EXPECT_EQ(AsSet(registry.FindStaleCommandSessions(1)), AsSet({s1, s3, s4}));
    EXPECT_EQ(AsSet(registry.FindStaleCommandSessions(1, "inst-a")), AsSet({s1, s3}));
    // An empty instance is not a wildcard; it finds nothing. Leaving the argument out is what
    // searches across instances.
    EXPECT_TRUE(registry.FindStaleCommandSessions(1, "").empty());
    EXPECT_TRUE(registry.FindStaleCommandSessions(1, "INST-A").empty());
    const SessionPtr any = registry.FindStaleCommandSession(1);
    // The user has three stale sessions and the registry does not promise which one is returned,
    // so each is accepted.
    EXPECT_TRUE(any == s1 || any == s3 || any == s4);
    EXPECT_EQ(registry.FindStaleCommandSession(3), nullptr);

    // The highest connection id among live ones; stale s3 (3) does not count.
    EXPECT_EQ(registry.FindActiveCommandSession(1, "inst-a"), s2);
    const SessionPtr s5 = NewSession();
    Logon(registry, s5, 1, "alice", "inst-a");  // 5
    // The newer live session takes over as the answer, because its id 5 is above 2.
    EXPECT_EQ(registry.FindActiveCommandSession(1, "inst-a"), s5);
    EXPECT_EQ(registry.FindActiveCommandSession(1, ""), nullptr);
    EXPECT_EQ(registry.FindActiveCommandSession(1, "inst-b"), nullptr);  // only a stale one

    // Live lists leave stale records out; presence keeps them.
    EXPECT_EQ(AsSet(registry.GetCommandSessions(std::int64_t{1})), AsSet({s2, s5}));
    EXPECT_EQ(AsSet(registry.GetCommandSessions("alice")), AsSet({s2, s5}));
    EXPECT_EQ(AsSet(registry.GetCommandSessions()), AsSet({s2, s5}));
    // The sessions s2 and s5 are counted. Bob's is stale and does not add to the number.
    EXPECT_EQ(registry.GetClientsCount(), 2u);
    // Lists by login include the stale sessions, which still count as present.
    EXPECT_EQ(AsSet(registry.GetSessions("alice")), AsSet({s1, s2, s3, s4, s5}));
    EXPECT_TRUE(registry.IsOnline(std::int64_t{2}));
}

// Messages are kept only while a command session is stale, or taken over and not caught up yet;
// they move with its take-over, are handed out once (not while the session is stale again), and go
// with a removed record.
TEST(ClientContainer, WhatAStaleSessionMissedGoesToItsTakeOverOnce)
{
    ClientContainer registry;
    const SessionPtr live = NewSession();
    const Client owner = Logon(registry, live, 1, "alice", "inst");
    const SessionPtr media = NewSession();
    registry.AddClient(media, owner.access_token, ConnectionType::WSMedia);
    const SessionPtr away = NewSession();
    Logon(registry, away, 2, "bob", "inst");
    const SessionPtr gone = NewSession();
    Logon(registry, gone, 3, "carol", "inst");
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(away, g));
    ASSERT_TRUE(registry.MarkCommandSessionStale(gone, g));

    // A live command session, a channel and an unknown session keep nothing. The false answer
    // tells the caller that the message was not taken.
    for (const SessionPtr& refused : {live, media, NewSession()})
        EXPECT_FALSE(registry.KeepWhileStale(refused, "x"));
    EXPECT_TRUE(registry.TakeKept(live).empty());
    // Five messages more than fit. The call still answers true for the surplus, so the caller does
    // not learn that these were dropped.
    for (std::size_t i = 0; i < ClientContainer::kKeptPerSession + 5; ++i)
        EXPECT_TRUE(registry.KeepWhileStale(away, std::to_string(i)));
    EXPECT_TRUE(registry.KeepWhileStale(gone, "lost"));

    // The first take-over: the kept messages move to the new session but are not collected yet.
    const SessionPtr back = NewSession();
    ASSERT_EQ(registry.RestoreStaleCommandSession(away, back, Proto::MemberType::Ordinary, "bob", "B", {}, 1, 0, 0,
                                                  "k", "", "inst")
                  .id,
              2);
    EXPECT_TRUE(registry.KeepWhileStale(back, "late"));  // not caught up yet: behind the others
    EXPECT_TRUE(registry.GetViewer(back).Waits());
    // Going stale again before collecting must not lose the messages, so they have to pass through
    // a second take-over.
    ASSERT_TRUE(registry.MarkCommandSessionStale(back, g));
    EXPECT_TRUE(registry.TakeKept(back).empty());  // gone again: for the next take-over
    const SessionPtr again = NewSession();
    ASSERT_EQ(registry.RestoreStaleCommandSession(back, again, Proto::MemberType::Ordinary, "bob", "B", {}, 1, 0, 0,
                                                  "k", "", "inst")
                  .id,
              2);
    // Collecting hands the messages over and ends the waiting state in one step.
    const std::vector<std::string> kept = registry.TakeKept(again);
    ASSERT_EQ(kept.size(), ClientContainer::kKeptPerSession);
    // The first messages are the ones that stay. What arrived after the limit was reached is
    // missing, including the late one.
    EXPECT_EQ(kept.front(), "0");
    EXPECT_EQ(kept.back(), std::to_string(ClientContainer::kKeptPerSession - 1));
    EXPECT_FALSE(registry.KeepWhileStale(again, "later"));  // caught up: the caller writes it
    // With nothing left to catch up on, messages go straight to the session again.
    EXPECT_FALSE(registry.GetViewer(again).Waits());
    EXPECT_TRUE(registry.TakeKept(again).empty());
    EXPECT_TRUE(registry.TakeKept(away).empty());

    registry.DeleteClient(gone);
    const SessionPtr reuse = NewSession();
    Logon(registry, reuse, 3, "carol", "inst");
    // Messages kept for a deleted record do not come back when the same user logs on anew.
    EXPECT_TRUE(registry.TakeKept(reuse).empty());
}

// Device withdrawals are remembered with the record (the newest, bounded) across take-overs and
// handed out as often as asked, those of the given last seconds; one for a stale session, or for
// one taken over and not caught up yet, is not to be written by the caller.
TEST(ClientContainer, RecentWithdrawalsStayWithTheRecordAcrossTakeOvers)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr live = NewSession();
    Logon(registry, live, 2, "bob", "inst");
    // Three withdrawals more than fit, at time zero. The session is live, so false leaves the
    // writing to the caller, yet the withdrawals are remembered all the same.
    for (std::uint32_t device = 0; device < ClientContainer::kWithdrawalsPerSession + 3; ++device)
        EXPECT_FALSE(registry.KeepWithdrawal(live, device, "w" + std::to_string(device)));
    clock.Advance(10s);
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(live, g));
    // The session is stale now, so true tells the caller not to write.
    EXPECT_TRUE(registry.KeepWithdrawal(live, 1000, "w1000"));

    const SessionPtr back = NewSession();
    ASSERT_EQ(registry.RestoreStaleCommandSession(live, back, Proto::MemberType::Ordinary, "bob", "B", {}, 1, 0, 0,
                                                  "k", "", "inst")
                  .id,
              2);
    EXPECT_TRUE(registry.KeepWithdrawal(back, 1001, "w1001"));  // not caught up yet
    auto recent = registry.RecentWithdrawals(back, 20s);
    // The limit plus five were recorded in all: three surplus ones, w1000 and w1001. Devices 0 to
    // 4 fell out, which makes 5 the first. This is the reverse of kept messages, where the newest
    // are dropped.
    ASSERT_EQ(recent.size(), ClientContainer::kWithdrawalsPerSession);
    EXPECT_EQ(recent.front().device_id, 5u);
    EXPECT_EQ(recent.front().message, "w5");
    EXPECT_EQ(recent.back().message, "w1001");
    EXPECT_EQ(registry.RecentWithdrawals(back, 20s).size(), recent.size());  // not handed out once
    // Withdrawals are not among the kept messages, so the list is empty. The call still matters:
    // it marks the session as caught up, which the next line depends on.
    EXPECT_TRUE(registry.TakeKept(back).empty());
    EXPECT_FALSE(registry.KeepWithdrawal(back, 1002, "w1002"));  // caught up: the caller writes it

    // The early withdrawals are now 15 seconds old, w1000 and the two after it 5 seconds.
    clock.Advance(5s);
    recent = registry.RecentWithdrawals(back, 8s);  // the ones before the stale time are forgotten
    // Within 8 seconds lie w1000, w1001 and w1002. The last one was remembered although its caller
    // wrote it.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent.front().message, "w1000");
    registry.DeleteClient(back);
    // A removed record takes its withdrawals with it, even those within the time asked for.
    EXPECT_TRUE(registry.RecentWithdrawals(back, 20s).empty());
}

TEST(ClientContainer, TakingOverAStaleSessionKeepsItsPlaceAndMovesItsKey)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr old_session = NewSession();
    const Client before = Logon(registry, old_session, 1, "alice", "inst", "old-token");
    // The values set from here on belong to the ongoing call and must survive the take-over,
    // unlike the logon data, which the new logon replaces.
    registry.AddDevice(old_session, 1001, Proto::DeviceType::Camera, 720, "cam", "{}");
    registry.AddSSRC(old_session, 5000);
    registry.SetStatId(old_session, 12);
    registry.SetConferenceAttendanceId(old_session, 34);
    registry.SetMaxBitrate(old_session, 2048);
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(old_session, g));

    // Refusals change nothing.
    const SessionPtr busy = NewSession();
    Logon(registry, busy, 1, "alice", "inst");
    // Refused because the target session already has a record of its own, which the take-over
    // would overwrite.
    EXPECT_EQ(registry.RestoreStaleCommandSession(old_session, busy, Proto::MemberType::Ordinary, "alice", "A", {}, 1,
                                                  0, 0, "k", "", "inst")
                  .id,
              -1);
    EXPECT_EQ(registry.RestoreStaleCommandSession(busy, NewSession(), Proto::MemberType::Ordinary, "alice", "A", {},
                                                  1, 0, 0, "k", "", "inst")
                  .id,
              -1);  // not stale
    EXPECT_EQ(registry.RestoreStaleCommandSession(NewSession(), NewSession(), Proto::MemberType::Ordinary, "alice",
                                                  "A", {}, 1, 0, 0, "k", "", "inst")
                  .id,
              -1);  // unknown
    // The old session is still there to be taken over after three refusals, which the successful
    // call below needs.
    EXPECT_TRUE(registry.IsStale(old_session));
    registry.SetSessionSecret(old_session, "old-secret", nullptr);

    const SessionPtr new_session = NewSession();
    // Login, name, group, key and instance all differ from the old ones, so a value left behind
    // would show. The empty token asks for a new random one.
    const Client after = registry.RestoreStaleCommandSession(old_session, new_session, Proto::MemberType::Ordinary,
                                                             "alice2", "Alice Two", {MakeGroup(8, "new")}, 77, 0x1,
                                                             99, "new-key", "", "inst-2");
    EXPECT_EQ(after.id, 1);
    // The id stays the same, so calls addressed to this user and connection reach the new session.
    EXPECT_EQ(after.connection_id, before.connection_id);
    EXPECT_EQ(after.session, new_session);
    EXPECT_FALSE(after.stale);
    // It went to 1 when the session turned stale and to 2 with the take-over. Someone still
    // holding 1 can tell that this stale period is over.
    EXPECT_EQ(after.stale_generation, 2u);
    // Cleared, so a later turn to stale does not start from the old moment.
    EXPECT_EQ(after.stale_since, ClientContainer::TimePoint{});
    EXPECT_TRUE(after.devices.Has(1001));
    EXPECT_EQ(after.ssrcs, std::vector<std::uint32_t>{5000});
    EXPECT_EQ(after.stat_id, 12);
    EXPECT_EQ(after.attendance_id, 34);
    EXPECT_EQ(after.max_input_bitrate, 2048u);
    EXPECT_EQ(after.login, "alice2");
    EXPECT_EQ(after.secure_key, "new-key");
    EXPECT_TRUE(after.session_secret.empty()) << "the new logon gives its own";
    EXPECT_EQ(after.control_instance_id, "inst-2");
    EXPECT_TRUE(IsLowerHex32(after.access_token));

    EXPECT_EQ(registry.GetClient(old_session).id, -1);
    EXPECT_EQ(registry.GetClient(new_session).connection_id, before.connection_id);
    // The indexes follow the new login and token.
    EXPECT_EQ(registry.GetClientByAccessToken("old-token").id, -1);
    // The lookup by token must lead to the new session object, not to the one it replaced.
    EXPECT_EQ(registry.GetClientByAccessToken(after.access_token).session, new_session);
    EXPECT_TRUE(registry.IsOnline("alice2"));
    EXPECT_EQ(AsSet(registry.GetCommandSessions(std::int64_t{1})), AsSet({busy, new_session}));
    // With a limit of 0, a leftover stale entry would be listed at once. Both sessions of the user
    // are live, so there is none.
    EXPECT_TRUE(registry.FindExpiredStaleCommandSessions(0).empty());
}

TEST(ClientContainer, SsrcsDevicesAndSessionFields)
{
    ClientContainer registry;
    const SessionPtr s = NewSession();
    Logon(registry, s, 1, "alice");
    registry.AddSSRC(s, 10);
    registry.AddSSRC(s, 20);
    // Adding 10 a second time neither repeats it nor moves it, as the list below shows.
    registry.AddSSRC(s, 10);
    registry.AddSSRC(s, 30);
    EXPECT_EQ(registry.GetSSRCs(s), (std::vector<std::uint32_t>{10, 20, 30}));
    // Removing a number that is not in the list changes nothing.
    registry.DeleteSSRC(s, 99);
    registry.DeleteSSRC(s, 20);
    EXPECT_EQ(registry.GetSSRCs(s), (std::vector<std::uint32_t>{10, 30}));

    registry.AddDevice(s, 1, Proto::DeviceType::Camera, 720, "cam", "meta");
    registry.AddDevice(s, 2, Proto::DeviceType::Microphone, 0, "mic", "");
    registry.SetDeviceResolution(s, 1, 1080);
    // Device 3 does not exist. The call must not create it, which the size of 2 below confirms.
    registry.SetDeviceResolution(s, 3, 1080);
    EXPECT_EQ(registry.GetDeviceType(s, 2), Proto::DeviceType::Microphone);
    EXPECT_EQ(registry.GetDeviceType(s, 3), Proto::DeviceType{});
    const auto devices = registry.GetDevices(s);
    ASSERT_EQ(devices.size(), 2u);
    // The change of resolution leaves the metadata in place.
    EXPECT_EQ(devices.at(1).resolution, 1080u);
    EXPECT_EQ(devices.at(1).metadata, "meta");

    // A copy taken before a removal still lists the device.
    const Client copy = registry.GetClient(s);
    registry.DeleteDevice(s, 1);
    EXPECT_TRUE(copy.devices.Has(1));
    EXPECT_FALSE(registry.GetClient(s).devices.Has(1));

    registry.SetMaxBitrate(s, 512);
    registry.SetStatId(s, 4);
    registry.SetConferenceAttendanceId(s, 5);
    EXPECT_EQ(registry.GetMaxInputBitrate(s), 512u);
    EXPECT_EQ(registry.GetStatId(s), 4);
    EXPECT_EQ(registry.GetConferenceAttendanceId(s), 5);
}

// A channel presenting the command session's token from an address of the other family proves
// that address for the session; an address of the session's own family, or the one proved
// already, changes nothing; a new address of the session drops the proof.
TEST(ClientContainer, AnAddressOfTheOtherFamilyIsProvedThroughTheTokenAndGoesWithANewAddress)
{
    // A pair of addresses and whether the second, presented with the session's token, becomes
    // proven for the first.
    struct Case {
        const char* session;
        const char* channel;
        bool proved;
    };
    const Case cases[] = {
        {"::1", "127.0.0.1", true},
        {"127.0.0.1", "2001:db8::5", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "2001:db8::5", false},
        {"127.0.0.1", "::ffff:10.0.0.1", false},  // IPv4, written mapped
        {"127.0.0.1", "not an address", false},
        {"", "::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " / " + c.channel);
        // A new registry for each pair, so a proof from one case cannot influence the next.
        ClientContainer registry;
        const SessionPtr s = NewSession();
        Logon(registry, s, 1, "alice", "app-1", "token-1");
        registry.SetAddress(s, c.session);
        // Gives the session something recognisable, to check that a proof returns the session's
        // full record.
        registry.AddSSRC(s, 10);
        const Client proved = registry.ProveAddress("token-1", c.channel);
        // The id -1 means that nothing was changed. The session itself is still registered.
        EXPECT_EQ(proved.id, c.proved ? 1 : -1);
        EXPECT_EQ(registry.GetProvenAddress(s), c.proved ? c.channel : "");
        if (c.proved) {
            EXPECT_EQ(proved.ssrcs, (std::vector<std::uint32_t>{10}));
        }
    }

    ClientContainer registry;
    const SessionPtr s = NewSession();
    Logon(registry, s, 1, "alice", "app-1", "token-1");
    registry.SetAddress(s, "::1");
    // A token without a session proves nothing, even though the address would suit.
    EXPECT_EQ(registry.ProveAddress("token-2", "127.0.0.1").id, -1);
    EXPECT_EQ(registry.ProveAddress("token-1", "127.0.0.1").id, 1);
    // The answer is the same as for a refusal, but the earlier proof is still in place, as the
    // check after the next call shows.
    EXPECT_EQ(registry.ProveAddress("token-1", "127.0.0.1").id, -1) << "proved already";
    registry.SetAddress(s, "::1");
    EXPECT_EQ(registry.GetProvenAddress(s), "127.0.0.1") << "the same address keeps it";
    registry.SetAddress(s, "2001:db8::7");
    EXPECT_EQ(registry.GetProvenAddress(s), "") << "a new address drops it";
}

TEST(ClientContainer, ChangesByUserReachEveryRecordOfTheUser)
{
    ClientContainer registry;
    const SessionPtr control = NewSession();
    const Client owner = Logon(registry, control, 1, "alice");
    const SessionPtr media = NewSession();
    registry.AddClient(media, owner.access_token, ConnectionType::WSMedia);
    const SessionPtr stale = NewSession();
    Logon(registry, stale, 1, "alice");
    std::uint64_t g = 0;
    registry.MarkCommandSessionStale(stale, g);
    const SessionPtr bob = NewSession();
    Logon(registry, bob, 2, "bob");

    // The groups are replaced, not added to: staff goes and the group with id 3 remains.
    registry.Update(1, "alice.new", "Alice New", {MakeGroup(3, "x")}, 555, 60);
    // The channel and the stale session are included, so a later take-over or lookup does not
    // bring back old data.
    for (const auto& s : {control, media, stale}) {
        const Client c = registry.GetClient(s);
        EXPECT_EQ(c.login, "alice.new");
        EXPECT_EQ(c.name, "Alice New");
        EXPECT_EQ(c.number, 555);
        EXPECT_EQ(c.time_limit, 60u);
        ASSERT_EQ(c.groups.size(), 1u);
    }
    // The login changed, so its index has to move with it. A leftover entry would keep the old
    // name online.
    EXPECT_FALSE(registry.IsOnline("alice"));
    EXPECT_EQ(AsSet(registry.GetSessions("alice.new")), AsSet({control, media, stale}));
    EXPECT_EQ(registry.GetName(std::int64_t{1}), "Alice New");
    EXPECT_EQ(registry.GetTimeLimit(std::int64_t{1}), 60u);

    registry.SetGrants(1, 0xABC);
    EXPECT_EQ(registry.GetClient(media).grants, 0xABCu);
    EXPECT_EQ(registry.GetClient(bob).grants, 0x20000u);

    // AddToGroup does not look for the group; UpdateGroup changes the first copy only.
    const Proto::Group g9 = MakeGroup(9, "nine");
    // Called twice on purpose, since the result is two entries for the same group.
    registry.AddToGroup(1, g9);
    registry.AddToGroup(1, g9);
    for (const auto& s : {control, media, stale}) {
        const auto groups = registry.GetGroups(s);
        // The group from the update comes first, followed by the two copies of group 9.
        ASSERT_EQ(groups.size(), 3u);
        EXPECT_EQ(groups[1].id, 9);
        EXPECT_EQ(groups[2].id, 9);
    }
    // Takes no user: it goes by the group's id through the records that hold it.
    registry.UpdateGroup(MakeGroup(9, "renamed"));
    const auto groups = registry.GetGroups(control);
    EXPECT_EQ(groups[1].name, "renamed");
    EXPECT_EQ(groups[2].name, "nine");
    EXPECT_EQ(registry.GetGroups(bob)[0].name, "staff");  // holds no group 9
}

// Random registrations, channels, stale turns, take-overs, renames and removals; after every step
// each index answers exactly what a walk over the registry's own records says.
TEST(ClientContainer, IndexesAgreeWithTheRecordsUnderRandomChanges)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    // The fixed seed makes a failure repeatable with the same build. Another compiler or standard
    // library may take a different path, since neither the distribution nor the order in which
    // arguments are evaluated is fixed by the language.
    std::mt19937 rng(7);
    std::vector<SessionPtr> pool;
    // Few sessions for many steps, so registrations, channels and take-overs often meet a session
    // already in use.
    for (int i = 0; i < 24; ++i)
        pool.push_back(NewSession());
    // Holds both a and A, so an index that ignored letter case would mix them up. Logins are drawn
    // independently of the user id, so one user can hold several at once.
    const std::vector<std::string> logins = {"a", "b", "c", "A"};
    // Gives an index from 0 to n - 1. It must not be called with 0, because n - 1 would wrap
    // around to the largest value.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    for (int step = 0; step < 3000; ++step) {
        const SessionPtr& s = pool[pick(pool.size())];
        const std::int64_t id = static_cast<std::int64_t>(pick(4));
        switch (pick(8)) {
        case 0:
        case 1:
            // Two times in three the token is empty and becomes random. Otherwise it is one of
            // three fixed ones, so different records end up sharing a token.
            Logon(registry, s, id, logins[pick(logins.size())], pick(2) ? "i1" : "i2",
                  pick(3) ? "" : "tok" + std::to_string(pick(3)));
            break;
        case 2: {
            // Takes the token of a random record, which can be a channel's whose command session
            // is gone. The check for an empty list protects the draw below it.
            const auto clients = registry.GetClients();
            if (!clients.empty())
                registry.AddClient(s, clients[pick(clients.size())].access_token,
                                   pick(2) ? ConnectionType::WSMedia : ConnectionType::BlobChannel);
            break;
        }
        case 3: {
            std::uint64_t g = 0;
            registry.MarkCommandSessionStale(s, g);
            // Moves on even when the session could not turn stale, so the stale moments of
            // sessions differ.
            clock.Advance(1s);
            break;
        }
        case 4:
            // Source and target are drawn separately and may be the same session, or unsuited in
            // other ways. Refusals are part of the mix and must leave the indexes correct too.
            registry.RestoreStaleCommandSession(s, pool[pick(pool.size())], Proto::MemberType::Ordinary,
                                                logins[pick(logins.size())], "n", {}, 0, 0, 0, "k",
                                                pick(2) ? "" : "tok0", "i1");
            break;
        case 5:
            registry.Update(id, logins[pick(logins.size())], "n", {}, 0, 0);
            break;
        case 6:
            registry.ReplaceAccessToken(s, pick(3) ? "" : "tok" + std::to_string(pick(3)));
            break;
        default:
            registry.DeleteClient(s);
        }

        // This list serves as the reference: the expected answers below are computed from it by
        // walking over it, then compared with what the indexes say.
        const auto clients = registry.GetClients();
        std::size_t live = 0;
        for (const auto& c : clients) {
            EXPECT_EQ(registry.GetClient(c.session).connection_id, c.connection_id);
            live += c.IsLiveCommand();
        }
        ASSERT_EQ(registry.GetClientsCount(), live) << "step " << step;
        for (std::int64_t uid = 0; uid < 4; ++uid) {
            // Rebuilt for each user: the sessions of the user, the live command sessions among
            // them and the stale ones.
            std::set<IWSSession*> all, commands, stale;
            std::set<std::int32_t> ids;
            for (const auto& c : clients)
                if (c.id == uid) {
                    all.insert(c.session.get());
                    if (c.IsLiveCommand())
                        commands.insert(c.session.get());
                    if (c.IsCommand() && c.stale)
                        stale.insert(c.session.get());
                    // The insert fails if two records of one user share a connection id, since a
                    // call addressed by user and id could then reach the wrong one.
                    ASSERT_TRUE(ids.insert(c.connection_id).second) << "connection id reused, step " << step;
                }
            ASSERT_EQ(AsSet(registry.GetSessions(uid)), all) << "step " << step;
            ASSERT_EQ(AsSet(registry.GetCommandSessions(uid)), commands) << "step " << step;
            ASSERT_EQ(AsSet(registry.FindStaleCommandSessions(uid)), stale) << "step " << step;
            ASSERT_EQ(registry.IsOnline(uid), !all.empty());
        }
        for (const auto& login : logins) {
            std::set<IWSSession*> all;
            for (const auto& c : clients)
                if (c.login == login)
                    all.insert(c.session.get());
            ASSERT_EQ(AsSet(registry.GetSessions(login)), all) << "step " << step;
        }
        for (const auto& c : clients) {
            const Client found = registry.GetClientByAccessToken(c.access_token);
            // The token must be found exactly when some command record carries it, live or stale.
            // A token that is held by channels alone must not be found.
            const bool any_command = std::any_of(clients.begin(), clients.end(), [&](const Client& o) {
                return o.access_token == c.access_token && o.IsCommand();
            });
            ASSERT_EQ(found.id != -1, any_command) << "step " << step;
            if (any_command) {
                // Several command sessions may share a token, so which one is found is open. Just
                // the token is compared, not the session.
                ASSERT_EQ(found.access_token, c.access_token);
            }
        }
        std::set<IWSSession*> expired;
        for (const auto& c : clients)
            if (c.IsCommand() && c.stale)
                expired.insert(c.session.get());
        // A limit of 0 expires a session in the moment it turns stale, so the answer must equal
        // the full set of stale ones. No removal is claimed in this test, which would hide some of
        // them.
        ASSERT_EQ(AsSet(registry.FindExpiredStaleCommandSessions(0)), expired) << "step " << step;
    }
}

// Once a session's final removal has begun it is nobody's to take over: a logon racing the end of
// the grace period (or a second removal) finds nothing, and a live one no longer turns stale.
TEST(ClientContainer, ASessionWhoseRemovalBeganCannotBeTakenOver)
{
    ManualClock clock;
    ClientContainer registry(clock.Fn());
    const SessionPtr stale = NewSession();
    const SessionPtr live = NewSession();
    Logon(registry, stale, 1, "alice");
    Logon(registry, live, 2, "bob");
    std::uint64_t g = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(stale, g));
    // Beyond the 20 seconds used below, so without the claim the session would be listed as
    // expired.
    clock.Advance(30s);

    // Returns the record as it stood, so the one who claims it has the data needed to finish the
    // removal.
    const Client claimed = registry.ClaimRemoval(stale);
    EXPECT_EQ(claimed.id, 1);
    EXPECT_TRUE(claimed.stale);
    // The second claim gets an empty record. Two removals running at once therefore cannot both go
    // ahead.
    EXPECT_EQ(registry.ClaimRemoval(stale).id, -1);  // one removal only
    EXPECT_TRUE(registry.FindExpiredStaleCommandSessions(20).empty());
    EXPECT_EQ(registry.FindStaleCommandSession(1), nullptr);
    EXPECT_TRUE(registry.FindStaleCommandSessions(1).empty());
    EXPECT_TRUE(registry.FindStaleCommandSessions(1, "app-1").empty());
    const SessionPtr comer = NewSession();
    EXPECT_EQ(registry.RestoreStaleCommandSession(stale, comer, Proto::MemberType::Ordinary, "alice", "Alice", {}, 101,
                                                  0, 0, "key2", "", "app-1")
                  .id,
              -1);
    // The refused take-over has not filed a record for the newcomer, which is free to register in
    // the normal way.
    EXPECT_EQ(registry.GetClient(comer).id, -1);
    EXPECT_EQ(registry.GetClient(stale).id, 1);  // the record stays until it is deleted

    // A live session can be claimed as well. It then drops out of the search for active sessions
    // although its record still exists.
    ASSERT_EQ(registry.ClaimRemoval(live).id, 2);
    EXPECT_EQ(registry.FindActiveCommandSession(2, "app-1"), nullptr);
    std::uint64_t out = 5;
    EXPECT_FALSE(registry.MarkCommandSessionStale(live, out));
    // The output is left alone on refusal, as with the other refused sessions.
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(registry.ClaimRemoval(NewSession()).id, -1);

    registry.DeleteClient(stale);
    registry.DeleteClient(live);
    EXPECT_EQ(registry.GetClientsCount(), 0u);
}
