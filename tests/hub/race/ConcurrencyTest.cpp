// Registries under concurrent use from many threads: logons, channels, stale turns, take-overs,
// lookups and removals; conference joins, leaves, flag changes and visibility checks. Run in the
// ThreadSanitizer build, where any unguarded access is reported; everywhere, every thread
// removes what it added and the registries must end empty.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/hub/FakeSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"

using Processor::ConnectionType;
using Processor::SessionPtr;
using hubtest::NewSession;

namespace {

// Both counts feed the arithmetic that keeps thread-owned keys apart, so a change to either moves
// the id ranges below.
constexpr int kThreads = 4;
constexpr int kRounds = 600;

// Gives each thread its index, 0 to 3, and returns only when all have finished. Bodies may
// therefore capture the test's locals by reference, and whatever follows the call sees no worker
// still running.
void RunThreads(const std::function<void(int)>& body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(body, t);
    for (auto& th : threads)
        th.join();
}

}  // namespace

TEST(RegistryConcurrency, LogonLookupAndRemoveClientsAndUsers)
{
    Processor::ClientContainer clients;
    Processor::UserList users;
    std::atomic<bool> stop{false};
    // Sums lookup results from every thread, so it has to be atomic itself. Its value depends on
    // timing, which is why the end of the test asks only that it is not zero.
    std::atomic<long> seen{0};

    // A reader sweeping like the work timer while the logons run.
    std::thread sweeper([&] {
        while (!stop) {
            seen += static_cast<long>(clients.GetCommandSessions().size() + clients.GetClientsCount());
            // A logon thread may restore or delete a listed session before GetClient asks for it,
            // so this lookup also has to cope with sessions that have just gone.
            for (const auto& s : clients.FindExpiredStaleCommandSessions(0))
                seen += clients.GetClient(s).connection_id;
            seen += static_cast<long>(clients.GetClients().size());
            seen += users.IsNumberExists(3);
            // The check of a new login reads the look-alike index the logons' threads change.
            seen += static_cast<long>(users.CheckNewLogin("U1O01"));
        }
    });

    RunThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            // Ids run from 0 to 7, so threads at about the same round log the same user on at
            // once. The instance name, "inst" plus the thread index, tells their sessions apart.
            const std::int64_t id = i % 8;  // users shared between threads
            const std::string login = "user" + std::to_string(id);
            // Each thread has its own block of 600 ids, since i stays below kRounds: thread 2 in
            // round 5 gets 1000 + 1200 + 5 = 2205. No other thread adds or deletes that user, and
            // no block reaches the shared ids 0 to 7.
            const std::int64_t own_user = 1000 + t * kRounds + i;
            users.AddUser(own_user, Proto::MemberType::Ordinary, t, "u" + std::to_string(own_user), "pw", "n", {},
                          0, 0);
            // Neither key is ever in this list, which holds only ids from 1000 up and logins such
            // as "u2205" or "v2205". Both lookups take the not-found path while other threads
            // change the list.
            seen += users.GetClient(login).id + users.GetClient(id).number;

            const SessionPtr control = NewSession();
            const auto record = clients.AddClient(control, Proto::MemberType::Ordinary, login, "n", id, {}, 0, 0, 0,
                                                  "key", "", "inst" + std::to_string(t));
            const SessionPtr media = NewSession();
            // The media session is tied to the control session by the token from its record, so
            // the control logon must come first.
            clients.AddClient(media, record.access_token, ConnectionType::WSMedia);
            clients.AddDevice(control, i, Proto::DeviceType::Camera, 720, "cam", "");
            clients.AddSSRC(control, static_cast<std::uint32_t>(i));
            seen += clients.GetClientByAccessToken(record.access_token).connection_id;
            seen += static_cast<long>(clients.GetSessions(id).size() + clients.GetCommandSessions(login).size());
            seen += clients.IsOnline(login) + clients.IsOnline(id);
            seen += static_cast<long>(clients.GetDevices(control).size());
            clients.SetGrants(id, static_cast<std::uint32_t>(i));
            clients.Update(id, login, "renamed", {}, i, 0);

            std::uint64_t generation = 0;
            // Tracks which session holds the command logon. It moves to the fresh one only when
            // the restore returns a record whose id is not -1; deleting the wrong one at the end
            // of the round would leave a client behind and fail the final empty check.
            SessionPtr live = control;
            if (clients.MarkCommandSessionStale(control, generation)) {
                seen += clients.IsStale(control, generation);
                const auto stale = clients.FindStaleCommandSessions(id, "inst" + std::to_string(t));
                seen += static_cast<long>(stale.size());
                const SessionPtr fresh = NewSession();
                if (clients.RestoreStaleCommandSession(control, fresh, Proto::MemberType::Ordinary, login, "n", {},
                                                       0, 0, 0, "key2", "", "inst" + std::to_string(t))
                        .id != -1)
                    live = fresh;
            }
            seen += clients.FindActiveCommandSession(id, "inst" + std::to_string(t)) != nullptr;
            clients.DeleteClient(media);
            clients.DeleteClient(live);
            // The login changes, for example from "u2205" to "v2205", just before the delete, so a
            // rename that left the old login behind would not be hidden by a plain add and remove.
            users.UpdateUser(own_user, Proto::MemberType::Ordinary, t, "v" + std::to_string(own_user), "pw", "n", {},
                             0, 0);
            users.DeleteUser(own_user);
        }
    });
    // Set only after every worker has been joined, so the sweeper overlaps all their work. It is
    // then joined before the checks and before the registries it reads go out of scope.
    stop = true;
    sweeper.join();

    EXPECT_TRUE(clients.GetClients().empty());
    EXPECT_EQ(clients.GetClientsCount(), 0u);
    EXPECT_EQ(users.GetCount(), 0u);
    EXPECT_NE(seen.load(), 0);
}

TEST(RegistryConcurrency, ConferenceJoinLeaveAndFlags)
{
    Processor::ConferenceContainer conferences;
    const std::vector<std::string> tags = {"room-a", "room-b"};
    conferences.AddConference("room-a", 1, "A", "", Proto::ConferenceType{0}, 1, 0, false);
    conferences.AddConference("room-b", 2, "B", "", Proto::ConferenceType{1}, 1, 0, false);
    // Clients 0 to 3 become members of room-a without a session. They are the four entries that
    // must outlast all the joins and leaves below.
    for (std::int64_t m = 0; m < 4; ++m)
        conferences.AddMember(std::int64_t{1}, m, 0, 0, false);
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};

    std::thread lister([&] {
        while (!stop) {
            for (const auto& c : conferences.GetActiveConferences())
                seen += static_cast<long>(c.participants.size());
            seen += static_cast<long>(conferences.GetMembersConferences(2).size());
            seen += conferences.IsAnyPresenterConnected("room-a");
        }
    });

    RunThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string& tag = tags[static_cast<std::size_t>(i + t) % tags.size()];
            // Room and client both follow i + t, so even clients meet in room-a and odd ones in
            // room-b. Thread 0 in round 4 and thread 1 in round 3 both bring client 4 into room-a,
            // each with a session of its own.
            const std::int64_t client = (t + i) % 6;  // some clients meet in the same room
            const SessionPtr s = NewSession();
            const SessionPtr peer = NewSession();
            conferences.AddClient(tag, client, s, 0, static_cast<std::uint32_t>(i), true, true, false);
            conferences.AddClient(tag, client + 10, peer, 0x400, 0, true, true, true);
            conferences.SetClientRaisedHand(tag, s, true);
            conferences.SetClientReactionStatus(tag, s, Proto::MemberReactionStatus{i % 6});
            conferences.SetClientSpeaker(tag, peer, i % 2 == 0);
            // The conference id is fixed here and in the next call, whichever room was joined. Odd
            // clients join room-b, so for them this addresses a conference they did not join; the
            // grants call on conference 2 does the same for even clients.
            conferences.SetClientPresenter(1, client, i % 3 == 0);
            conferences.SetClientGrants(2, client, 0x1000);
            seen += conferences.IsCameraVisible(tag, s, peer, true) + conferences.IsMicrophoneHear(tag, peer, s, true) +
                    conferences.IsDemonstrationVisible(tag, peer, s, false);
            // Only the low 16 bits are added, so one call adds at most 65535 to the sum.
            seen += static_cast<long>(conferences.GetMemberValues(tag, s) & 0xFFFF);
            seen += static_cast<long>(conferences.GetClients(tag).size());
            conferences.MoveClientToTop(tag, s);

            // A temporary conference of this thread, ended by its last leave.
            const std::string temp = "temp-" + std::to_string(t);
            // Tag and id are both per thread, so no other thread can join or end this conference.
            // The same pair is added again each round, which needs the previous round's leave to
            // have removed it.
            conferences.AddConference(temp, 1000 + t, "T", "", Proto::ConferenceType{1}, client, 0, true);
            const SessionPtr moved = NewSession();
            conferences.AddClient(temp, client, s, 0, 0, false, true, false);
            seen += static_cast<long>(conferences.GetConnectedClientConferenceTags(s).size());
            if (conferences.ReplaceClientSession(s, moved)) {
                // The first conference met may be either; leave both under whichever session holds them.
                conferences.DeleteClient(tag, moved);
                conferences.DeleteClient(temp, moved);
            }
            // These run whether or not the move succeeded, so s may already be gone from a room;
            // deleting an absent session must leave the others' entries alone.
            conferences.DeleteClient(tag, s);
            conferences.DeleteClient(temp, s);
            conferences.DeleteClient(tag, peer);
            seen += conferences.GetConferenceId(temp) == -1;
        }
    });
    stop = true;
    lister.join();

    // room-a still exists with its members, so an empty list means no session is still counted as
    // connected.
    EXPECT_TRUE(conferences.GetActiveConferences().empty());
    EXPECT_EQ(conferences.GetConferenceId("temp-0"), -1);
    EXPECT_EQ(conferences.GetMembers("room-a").size(), 4u);  // transient entries went with their sessions
    EXPECT_TRUE(conferences.GetMembers("room-b").empty());
    EXPECT_NE(seen.load(), 0);
}
