// Logon, stale command sessions and logout through the logon area built on a hub context, with
// sessions that record what the hub writes to them and direct access to the registries for the
// conference places and devices that the conference runtime would otherwise set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/RecordingSession.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/logon/LastSeen.h"
#include "hub/logon/Passwords.h"
#include "state/UserList.h"
#include "hub/WorkTimer.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/hub/HubAreas.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/LogonFixture.h"
#include "tests/hub/MainDbFixture.h"


namespace {

using nlohmann::json;

// The settings the start-up load read, in one line.
std::string LoadedSettings(const Processor::HubSettings& s)
{
    const auto live = s.Live();
    return live->organisation_name + "|" + live->organisation_id + "|" + live->organisation_email + "|" +
           std::to_string(s.contacts_sorted_by_number) + std::to_string(s.allow_register_on_client) +
           std::to_string(s.show_number_in_contacts) + "|" + live->address + "|" + live->bind_address + "|" +
           std::to_string(live->translator_start_port) + "|" + std::to_string(live->translator_count) + "|" +
           std::to_string(live->max_output_bitrate) + "|" + std::to_string(live->recording_enabled) +
           live->recording_path;
}

using hubtest::HubLogon;
using hubtest::Session;
using zvtest::RecordingSession;

bool UdpPortTaken(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}


TEST_F(HubLogon, ReconnectWithinTheGraceKeepsRecordAndConferencePlace)
{
    Start();
    AddRoom("room", 10);
    struct Case {
        std::string old_ip;
        std::string new_ip;
        bool reset_media;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "10.0.0.1", false},
        {"::ffff:10.0.0.1", "10.0.0.1", false},
        {"10.0.0.1", "10.0.0.2", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].old_ip + " -> " + cases[i].new_ip);
        const std::string instance = "inst-" + std::to_string(i);
        const Session first = LogOn("alice", "alice-pw", instance, cases[i].old_ip);
        ASSERT_EQ(first->Reply()["result"], 1);
        Join("room", 1, first);
        Drop(first);
        // Stale: still registered, online and in its conference; nobody is told.
        EXPECT_TRUE(clients().IsStale(first));
        EXPECT_TRUE(clients().IsOnline(1));
        EXPECT_TRUE(InRoom("room", first));
        EXPECT_FALSE(first->closed());

        const Session second = LogOn("alice", "alice-pw", instance, cases[i].new_ip);
        const json reply = second->Reply();
        EXPECT_EQ(reply["result"], 1);
        EXPECT_EQ(reply["connection_id"], first->Reply()["connection_id"]);
        EXPECT_EQ(reply["restore_stale_session"], true);
        EXPECT_EQ(reply.value("reset_media_transport", false), cases[i].reset_media);
        EXPECT_EQ(reply["stale_conference_tag"], "room");
        EXPECT_TRUE(InRoom("room", second));
        EXPECT_FALSE(InRoom("room", first));
        EXPECT_FALSE(clients().IsStale(second));
        EXPECT_EQ(clients().GetClient(first).id, -1);
        EXPECT_EQ(logs.Has("Client IP changed during stale restore"), cases[i].reset_media);
        hub->logon.Logout(second, true);
        EXPECT_FALSE(InRoom("room", second));
        logs.Clear();
    }
}

TEST_F(HubLogon, TheTakeOverPrefersAConferencePlaceThenTheNewestConnection)
{
    Start();
    AddRoom("room", 10);
    // Three stale sessions of different instances; only the first sits in a conference, the
    // others have higher connection ids.
    const Session in_room = LogOn("alice", "alice-pw", "inst");
    Join("room", 1, in_room);
    const Session newer = LogOn("alice", "alice-pw", "other");
    const Session plain = LogOn("alice", "alice-pw", "inst2");
    Drop(in_room);
    Drop(plain);
    Drop(newer);

    // Without an instance id every stale session of the user is a candidate; the one in a
    // conference wins and the others are removed and closed.
    const Session back = LogOn("alice", "alice-pw", "");
    EXPECT_EQ(back->Reply()["connection_id"], in_room->Reply()["connection_id"]);
    EXPECT_EQ(back->Reply()["stale_conference_tag"], "room");
    EXPECT_TRUE(plain->closed());
    EXPECT_TRUE(newer->closed());
    EXPECT_FALSE(in_room->closed());
    EXPECT_EQ(clients().GetClient(plain).id, -1);
    EXPECT_EQ(clients().GetClient(newer).id, -1);
    EXPECT_EQ(logs.Count("LogonClient :: Removed leftover stale command session (sid_login: alice, id: 1"), 2u);

    // None in a conference: the highest connection id is taken over.
    const Session older = LogOn("bob", "bob-pw", "b");
    const Session younger = LogOn("bob", "bob-pw", "b2");
    Drop(older);
    Drop(younger);
    const Session bob = LogOn("bob", "bob-pw", "");
    EXPECT_EQ(bob->Reply()["connection_id"], younger->Reply()["connection_id"]);
    EXPECT_FALSE(bob->Reply().contains("restore_stale_session"));  // no conference place was moved
    EXPECT_TRUE(older->closed());
}

TEST_F(HubLogon, ASecondLogonOfTheSameInstanceAdoptsTheLiveSession)
{
    Start();
    AddRoom("room", 10);
    const Session first = LogOn("alice", "alice-pw", "inst");
    Join("room", 1, first);
    const Session second = LogOn("alice", "alice-pw", "inst");
    EXPECT_EQ(second->Reply()["connection_id"], first->Reply()["connection_id"]);
    EXPECT_EQ(second->Reply()["restore_stale_session"], true);
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(InRoom("room", second));
    EXPECT_TRUE(logs.Has("LogonClient :: Adopting active command session for same control instance (sid_login: "
                         "alice, id: 1, connection_id: 1, control_instance_id: inst, conference: room"));

    // Without an instance id a live session is never adopted.
    const Session third = LogOn("alice", "alice-pw", "");
    EXPECT_NE(third->Reply()["connection_id"], second->Reply()["connection_id"]);
    EXPECT_FALSE(second->closed());
}

TEST_F(HubLogon, TheSweepEndsExpiredSessionsAndEveryoneSeesThemGo)
{
    Start();
    AddRoom("room", 10);
    auto& pool = hub->ctx.translators;
    const Session observer = LogOn("bob", "bob-pw", "b");
    const Session alice = LogOn("alice", "alice-pw", "a");
    Join("room", 1, alice);
    Join("room", 2, observer);
    // Alice announces a camera (relayed) and receives Bob's microphone.
    clients().AddDevice(alice, 1001, Proto::DeviceType{1}, 0, "cam", "");
    clients().AddDevice(observer, 1002, Proto::DeviceType{4}, 0, "mic", "");
    ASSERT_NE(pool.AddTranslation(1001, 5001, Transport::MediaSource::Session("127.0.0.1")), 0);
    ASSERT_NE(pool.AddTranslation(1002, 5002, Transport::MediaSource::Session("127.0.0.1")), 0);
    pool.AddReceiver(1002, 6001, Transport::MediaSource::Session("127.0.0.1"));
    clients().AddSSRC(alice, 6001);
    Drop(alice);
    observer->Clear();

    // Within the grace the sweep leaves the session alone.
    Sweep(20);
    EXPECT_TRUE(clients().IsStale(alice));
    EXPECT_TRUE(observer->Named("change_contact_state").empty());

    Sweep(0);
    EXPECT_EQ(clients().GetClient(alice).id, -1);
    EXPECT_TRUE(alice->closed());
    EXPECT_FALSE(InRoom("room", alice));
    EXPECT_TRUE(logs.Has("CleanupExpiredStaleCommandSessions :: stale command session expired, hard cleanup "
                         "(client_id: 1, connection_id: 1, client_socket: 127.0.0.1:)"));
    const auto states = observer->Named("change_contact_state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["id"], 1);
    EXPECT_EQ(states[0]["state"], 1);
    ASSERT_TRUE(hub->last_seen.Store());
    EXPECT_EQ(Text("select last_seen from clients where id = 1"), std::to_string(states[0]["last_seen"].get<long>()));
    // Nothing of the gone session stays in the relay: its camera and its receiver.
    const auto stats = pool.GetStatsSnapshot();
    EXPECT_EQ(stats.translations, 1u);
    EXPECT_EQ(stats.receivers, 0u);
}

TEST_F(HubLogon, TheTimerSweepsOnEveryFifthTick)
{
    Start();
    auto& timer = hub->timer;
    hub->ctx.settings.stale_grace_sec = 0;
    // The tick counter is shared by the process: run it up to the first sweep.
    const Session first = LogOn("alice", "alice-pw", "a");
    Drop(first);
    int ticks = 0;
    while (clients().GetClient(first).id != -1 && ticks < 10) {
        timer.onTimer();
        ++ticks;
    }
    ASSERT_LE(ticks, 5);
    const Session second = LogOn("alice", "alice-pw", "b");
    Drop(second);
    for (int i = 0; i < 4; ++i)
        timer.onTimer();
    EXPECT_TRUE(clients().IsStale(second));
    timer.onTimer();
    EXPECT_EQ(clients().GetClient(second).id, -1);

    // The timer's own thread does the same; stopping it returns at once.
    timer.Start();
    const Session third = LogOn("alice", "alice-pw", "c");
    Drop(third);
    for (int i = 0; i < 400 && clients().GetClient(third).id != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(clients().GetClient(third).id, -1);
    timer.Stop();
}

TEST_F(HubLogon, ALiveSessionOfTheUserInheritsTheExpiredSessionsPlace)
{
    Start();
    AddRoom("room", 10);
    const Session bob = LogOn("bob", "bob-pw", "b");
    Join("room", 2, bob);
    const Session stale = LogOn("alice", "alice-pw", "inst");
    Join("room", 1, stale);
    clients().AddDevice(stale, 1001, Proto::DeviceType{1}, 0, "cam", "");
    Drop(stale);
    // A live session of the same client instance in no conference (registered directly: a logon
    // would have taken the stale one over).
    const auto heir = std::make_shared<RecordingSession>();
    ASSERT_EQ(clients().AddClient(heir, Proto::MemberType::Ordinary, "alice", "Alice", 1, {}, 101, 1, 0, "", "", "inst")
                  .id,
              1);
    bob->Clear();

    Sweep(0);
    EXPECT_TRUE(InRoom("room", heir));
    EXPECT_FALSE(InRoom("room", stale));
    EXPECT_EQ(clients().GetClient(stale).id, -1);
    EXPECT_TRUE(logs.Has("HardLogout :: Preserved active conference session during stale cleanup (client_id: 1, "
                         "stale_connection_id: 1, conference: room)"));
    // Every participant, the heir included, hears that the stale session's camera is gone.
    const json notice = {{"type", 1}, {"device_id", 1001}, {"client_id", 1}};
    for (const Session& s : {bob, Session(heir)}) {
        const auto disconnects = s->Named("device_disconnect");
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0], notice);
    }
    // Alice stays online through the heir.
    EXPECT_TRUE(bob->Named("change_contact_state").empty());

    // A live session already in the same conference: the stale place is simply removed.
    const Session stale2 = LogOn("alice", "alice-pw", "inst2");
    Join("room", 1, stale2);
    Drop(stale2);
    Sweep(0);
    EXPECT_FALSE(InRoom("room", stale2));
    EXPECT_TRUE(InRoom("room", heir));
    EXPECT_EQ(logs.Count("Preserved active conference session"), 2u);
}

TEST_F(HubLogon, EndingSessionsRemovesExactlyWhatTheyHeld)
{
    Start();
    const Session observer = LogOn("bob", "bob-pw", "b");
    const Session one = LogOn("alice", "alice-pw", "1");
    const Session two = LogOn("alice", "alice-pw", "2");
    const Session media = Channel(1, one->Reply()["access_token"]);
    const Session blob = Channel(2, one->Reply()["access_token"]);
    ASSERT_EQ(media->Reply()["result"], 1);
    ASSERT_EQ(blob->Reply()["result"], 1);
    observer->Clear();

    // The end of a channel removes the channel only.
    hub->logon.Logout(media, false);
    hub->logon.Logout(blob, false);
    EXPECT_TRUE(media->closed());
    EXPECT_EQ(clients().GetClient(media).id, -1);
    EXPECT_EQ(clients().GetClient(blob).id, -1);
    EXPECT_EQ(clients().GetClient(one).id, 1);
    EXPECT_TRUE(logs.Has("Logout :: Logouted (client_id: 1, connection_id: 3, connection_type: WSMedia"));
    EXPECT_TRUE(logs.Has("Logout :: Logouted (client_id: 1, connection_id: 4, connection_type: BlobChannel"));

    // An explicit disconnect removes at once; the user is offline only with its last session.
    hub->logon.Logout(one, true);
    EXPECT_TRUE(one->closed());
    EXPECT_EQ(clients().GetClient(one).id, -1);
    EXPECT_TRUE(observer->Named("change_contact_state").empty());
    hub->logon.Logout(two, true);
    const auto states = observer->Named("change_contact_state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["state"], 1);
    // A second logout of a gone session does nothing.
    hub->logon.Logout(two, false);
    EXPECT_EQ(observer->Named("change_contact_state").size(), 1u);
    // A media channel whose control session is gone is refused.
    const Session late = Channel(1, one->Reply()["access_token"]);
    EXPECT_EQ(late->Reply()["result"], 2);
}

TEST_F(HubLogon, ALegacyPlainPasswordIsReplacedByItsHash)
{
    Start();
    EXPECT_EQ(LogOn("carol", "CAROL-PW")->Reply()["result"], 2);
    EXPECT_EQ(Text("select password from clients where id = 3"), "carol-pw");

    EXPECT_EQ(LogOn("carol", "carol-pw")->Reply()["result"], 1);
    const std::string stored = Text("select password from clients where id = 3");
    EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
    EXPECT_EQ(hub->ctx.users.GetClient(3).password, stored);
    EXPECT_TRUE(Processor::Password::Verify("carol-pw", stored).ok);
    EXPECT_TRUE(logs.Has("Legacy password replaced by its hash (id: 3)"));
    EXPECT_FALSE(logs.Has("carol-pw"));

    // The hash serves from now on.
    EXPECT_EQ(LogOn("carol", "carol-pw")->Reply()["result"], 1);
    EXPECT_EQ(LogOn("carol", "carol-px")->Reply()["result"], 2);
}

TEST_F(HubLogon, TheVersionGate)
{
    Start();
    struct Case {
        std::uint32_t version;
        bool downgrade;
        int result;
    };
    const std::vector<Case> cases = {
        {0, false, 1}, {0, true, 1},   {611, false, 3}, {612, false, 1},
        {613, false, 1}, {612, true, 1}, {613, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.downgrade ? " downgrade" : ""));
        hub->ctx.settings.downgrade_clients = c.downgrade;
        Proto::CONNECT_REQUEST::Command cmd;
        cmd.login = "alice";
        cmd.password = "alice-pw";
        cmd.client_version = c.version;
        EXPECT_EQ(LogOn(cmd)->Reply()["result"], c.result);
    }
}

TEST_F(HubLogon, WithoutASecretOpaqueSessionTokensServe)
{
    Start("");
    const Session alice = LogOn("alice", "alice-pw", "a");
    const json reply = alice->Reply();
    ASSERT_EQ(reply["result"], 1);
    const std::string token = reply["access_token"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(reply.contains("refresh_token"));
    EXPECT_EQ(Channel(1, token)->Reply()["result"], 1);

    // The opaque token opens only the channels of its own session: it identifies nobody to the API
    // or the stored-content routes, for any scope.
    std::int64_t id = 0;
    std::uint32_t grants = 7;
    for (const char* scope : {"api", "blob", "media", ""}) {
        EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(token, id, grants, scope)) << scope;
        EXPECT_EQ(id, -1);
        EXPECT_EQ(grants, 0u);
    }
    EXPECT_EQ(Channel(2, token)->Reply()["result"], 1);
    EXPECT_EQ(Channel(1, token.substr(1) + "0")->Reply()["result"], 2);
    const std::string expired = Processor::MakeServiceAccessToken({1, "alice", "Alice", 1}, "", {"api"}, "s", 1000, 60);
    EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(expired, id, grants, "api"));
    EXPECT_EQ(id, -1);
    EXPECT_EQ(grants, 0u);
    EXPECT_FALSE(hub->logon.GetAccessTokenIdentity("", id, grants, ""));

    // After a password change the session that made it goes on with a new opaque token (another
    // connect_response, keyed as before); the old one opens no channel any more.
    hub->logon.EndUserSessions(1, alice);
    const json renewed = alice->Reply();
    ASSERT_EQ(renewed["result"], 1);
    const std::string fresh = renewed["access_token"];
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(renewed["secure_key"], reply["secure_key"]);
    EXPECT_EQ(renewed["connection_id"], reply["connection_id"]);
    EXPECT_EQ(Channel(1, token)->Reply()["result"], 2);
    EXPECT_EQ(Channel(2, fresh)->Reply()["result"], 1);
}

TEST_F(HubLogon, AServiceTokenLogsOnAsServiceWithoutChangingTheUser)
{
    Start();
    Exec("insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
         "('robot', 2, '[\"control\",\"api\"]', 1, 1)");
    ::setenv("ZV_JWT_SECRET", "hub-test-secret", 1);
    const std::string token =
        Processor::MakeServiceAccessToken({2, "bob", "Bob", 0}, "robot", {"control", "api"});
    ::unsetenv("ZV_JWT_SECRET");
    ASSERT_FALSE(token.empty());
    Proto::CONNECT_REQUEST::Command cmd;
    cmd.access_token = token;
    const Session robot = LogOn(cmd);
    ASSERT_EQ(robot->Reply()["result"], 1);
    EXPECT_EQ(clients().GetClient(robot).member_type, Proto::MemberType::AnyConference);
    EXPECT_EQ(hub->ctx.users.GetClient(2).member_type, Proto::MemberType::Ordinary);
    std::int64_t id = 0;
    std::uint32_t grants = 0;
    EXPECT_TRUE(hub->logon.GetAccessTokenIdentity(token, id, grants, "api"));
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(token, id, grants, "blob"));
}

// A service token stands only while the service account it names does: enabled, unexpired and
// still the token's user's. Once it does not, no logon, channel or API call takes the token, and
// a session that logged on with it changes nothing any more; a service token naming no account at
// all is taken nowhere.
TEST_F(HubLogon, AServiceTokenEndsWithItsAccount)
{
    Start();
    Exec("insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
         "('robot', 2, '[\"control\",\"api\"]', 1, 1)");
    ::setenv("ZV_JWT_SECRET", "hub-test-secret", 1);
    const std::string token = Processor::MakeServiceAccessToken({2, "bob", "Bob", 0}, "robot", {"control", "api"});
    const std::string unnamed = Processor::MakeServiceAccessToken({2, "bob", "Bob", 0}, "nobody", {"control", "api"});
    ::unsetenv("ZV_JWT_SECRET");
    Proto::CONNECT_REQUEST::Command cmd;
    cmd.access_token = token;
    const Session robot = LogOn(cmd);
    ASSERT_EQ(robot->Reply()["result"], 1);
    EXPECT_TRUE(hub->logon.SessionTokenHolds(robot));

    const char* ends[] = {
        "update service_accounts set enabled = 0 where name = 'robot'",
        "update service_accounts set enabled = 1, expires_at = 1 where name = 'robot'",
        "update service_accounts set expires_at = null, client_id = 3 where name = 'robot'",
    };
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        Exec(end);
        std::int64_t id = 0;
        std::uint32_t grants = 0;
        EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(token, id, grants, "api"));
        EXPECT_FALSE(hub->logon.SessionTokenHolds(robot));
        EXPECT_EQ(LogOn(cmd)->Reply()["result"], 2);
    }
    // Given back to its user, the account stands again, but not the token its lapse ended: one the
    // hub issues now, in the same second, stands.
    Exec("update service_accounts set client_id = 2 where name = 'robot'");
    std::int64_t id = 0;
    std::uint32_t grants = 0;
    EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(token, id, grants, "api"));
    ::setenv("ZV_JWT_SECRET", "hub-test-secret", 1);
    std::string fresh, error;
    EXPECT_TRUE(hub->logon.IssueServiceAccessToken("robot", fresh, error)) << error;
    ::unsetenv("ZV_JWT_SECRET");
    EXPECT_TRUE(hub->logon.GetAccessTokenIdentity(fresh, id, grants, "api"));
    EXPECT_FALSE(hub->logon.GetAccessTokenIdentity(unnamed, id, grants, "api"));
    cmd.access_token = unnamed;
    EXPECT_EQ(LogOn(cmd)->Reply()["result"], 2);
}

TEST_F(HubLogon, TheStartUpLoadFillsTheRegistriesFromTheDatabase)
{
    Exec("update enterprise set value = 'Acme' where key = 'name'");
    Exec("update enterprise set value = 'acme-id' where key = 'id'");
    Exec("insert into enterprise (key, value) values ('users_sort_type', '1'), ('allow_register_on_client', "
         "'true'), ('show_number_on_contact_list', '0')");
    Exec("insert into clients (id, login, password, name, number, type, grants, time_limit, deleted) values "
         "(4, 'dave', 'x', 'Dave', 104, 1, 0, 0, 0), (5, 'eve', 'x', 'Eve', 105, 2, 16, 3600, null)");
    Exec("insert into groups (id, parent_id, tag, name, grants, owner_id) values (50, 0, 'eve', 'Eve', 2, 5), "
         "(51, 0, 'alice', 'Alice', 2, 1), (52, 0, 'staff', 'Staff', 0, 0), (53, 0, 'old', 'Old', 0, 0)");
    Exec("update groups set deleted = 1 where id = 53");
    Exec("insert into client_groups (client_id, group_id) values (5, 52), (5, 51), (5, 53)");
    Exec("insert into conferences (id, tag, name, descr, founder_id, type, grants) values "
         "(10, 'room', 'Room', 'About', 1, 1, 1040), (11, 'old', 'Old', '', 1, 0, 0), (12, 'empty', 'Empty', '', 2, "
         "0, 0)");
    Exec("update conferences set deleted = 1 where id = 11");
    Exec("insert into conference_clients (conference_id, client_id, rank, grants) values (10, 1, 3, 4096), "
         "(10, 5, null, null)");

    const int start = zvtest::FreeUdpPorts(3);
    const auto file = dir / "load.ini";
    zvtest::WriteFile(file, "[Network]\nAddress = 10.0.0.5\nStaleSessionGraceSec = 7\n[Translator]\nStartPort = " +
                                std::to_string(start) + "\nCount = 3\nMaxOutputBitrate = 2048\n[Recorder]\nEnabled = "
                                                        "1\nPath = /rec\n");
    ASSERT_TRUE(kiv::config::use_ini_file(file.string()));
    hub = std::make_unique<zvtest::HubAreas>(db_path);

    EXPECT_EQ(LoadedSettings(hub->ctx.settings),
              "Acme|acme-id||100|10.0.0.5|10.0.0.5|" + std::to_string(start) + "|3|2048|1/rec");
    EXPECT_EQ(hub->ctx.settings.stale_grace_sec, 7);
    EXPECT_FALSE(hub->ctx.settings.allow_register_on_client);  // only "1" allows it

    auto& users = hub->ctx.users;
    EXPECT_EQ(users.GetCount(), 4u);  // alice, bob, carol, eve; dave's deleted column is 0, not null
    const auto eve = users.GetClient(5);
    EXPECT_EQ(eve.login, "eve");
    EXPECT_EQ(eve.member_type, Proto::MemberType::AnyConference);
    EXPECT_EQ(eve.number, 105);
    EXPECT_EQ(eve.grants, 16u);
    EXPECT_EQ(eve.time_limit, 3600u);
    // Own private group first, then memberships; another user's private group is left out and
    // a deleted group stays listed.
    std::vector<std::int64_t> group_ids;
    for (const auto& g : eve.groups)
        group_ids.push_back(g.id);
    EXPECT_EQ(group_ids, (std::vector<std::int64_t>{50, 52, 53}));

    auto& confs = conferences();
    EXPECT_EQ(confs.GetConferenceId("room"), 10);
    EXPECT_EQ(confs.GetConferenceName("room"), "Room");
    EXPECT_EQ(confs.GetConferenceGrants("room"), 1040u);
    EXPECT_EQ(confs.GetConferenceFounder("room"), 1);
    EXPECT_EQ(confs.GetConferenceId("old"), -1);
    EXPECT_EQ(confs.GetConferenceId("empty"), 12);
    EXPECT_TRUE(confs.GetMembers("empty").empty());
    const auto members = confs.GetMembers("room");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].client_id, 1);
    EXPECT_EQ(members[0].flags, 4096u);
    EXPECT_EQ(members[0].order, 3u);
    EXPECT_EQ(members[1].client_id, 5);
    EXPECT_EQ(members[1].flags, 0u);

    // The translators listen on consecutive ports from the start port.
    auto& pool = hub->ctx.translators;
    EXPECT_EQ(pool.GetCount(), 3);
    EXPECT_EQ(pool.GetStartPort(), start);
    for (int p = start; p < start + 3; ++p)
        EXPECT_TRUE(UdpPortTaken(p)) << p;
    hub.reset();
    for (int p = start; p < start + 3; ++p)
        EXPECT_FALSE(UdpPortTaken(p)) << p;
}

TEST_F(HubLogon, AnEmptyDatabaseLoadsNothingAndFailsNothing)
{
    const auto file = dir / "empty.ini";
    zvtest::WriteFile(file, "[Translator]\nCount = 0\n");
    ASSERT_TRUE(kiv::config::use_ini_file(file.string()));
    hub = std::make_unique<zvtest::HubAreas>((dir / "blank.db").string());
    EXPECT_EQ(hub->ctx.users.GetCount(), 0u);
    EXPECT_TRUE(hub->ctx.settings.allow_register_on_client);
    EXPECT_EQ(LogOn("alice", "alice-pw")->Reply()["result"], 8);
}

}  // namespace
