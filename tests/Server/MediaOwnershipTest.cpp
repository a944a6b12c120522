// Who owns an SSRC's media, end to end: the real server and its translators, every client on a
// host of its own (127.0.0.2 and up, never the server's), and a process that shares a client's
// address (as behind one NAT) but has no session.
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using conftest::ProvingTest;
using conftest::Route;

std::size_t Count(const std::vector<std::string>& datagrams, const std::string& marker)
{
    std::size_t n = 0;
    for (const auto& d : datagrams)
        n += d.size() > 12 && d.substr(12).rfind(marker, 0) == 0;
    return n;
}

class MediaOwnership : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        AddConference(1, "room", 1);
        AddMember(1, 1, 1, 2048);
        AddMember(1, 2, 2, 2048);
        Start();
    }

    // Alice (127.0.0.3) publishes her camera in "room"; Bob (127.0.0.2) sees it.
    void Publish()
    {
        alice = Logon("alice", "", Route::At("127.0.0.3"));
        bob = Logon("bob", "", Route::At("127.0.0.2"));
        alice->Do(Join("room"));
        std::map<std::uint32_t, conftest::Reception> seen;
        conftest::Collect(bob->Do(Join("room")), seen);
        std::vector<json> announced;
        camera = conftest::Announce(*alice, conftest::kCamera, announced);
        ASSERT_NE(camera.port, 0) << server.Log();
        conftest::Collect(bob->Sync(), seen);
        ASSERT_EQ(seen.count(camera.id), 1u) << server.Log();
        reception = seen[camera.id];
    }

    std::unique_ptr<conftest::Peer> alice, bob;
    conftest::Device camera;
    conftest::Reception reception;
};

// A process on Bob's address with no session, told Bob's receiver SSRC and Alice's camera SSRC
// (as if it had guessed them), takes none of Bob's media while Bob's client keeps saying hello,
// and its forged camera datagrams reach nobody; Bob gets every datagram of Alice's.
TEST_F(MediaOwnership, ANeighbourOnAClientsAddressWithoutASessionTakesAndInjectsNothing)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    conftest::UdpPeer neighbour("127.0.0.2"), forger("127.0.0.3");
    bob->udp.SendTo(reception.port, conftest::RtpPacket(reception.receiver_ssrc, 1, "hello"));
    alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 1, "first"));
    ASSERT_EQ(Count(bob->udp.Drain(), "first"), 1u) << server.Log();

    // Longer than the silence after which a port of the host may take an SSRC over.
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        bob->udp.SendTo(reception.port, conftest::RtpPacket(reception.receiver_ssrc, 2, "hello"));
        neighbour.SendTo(reception.port, conftest::RtpPacket(reception.receiver_ssrc, 2, "hello"));
        forger.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 3, "forged"));
        alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 4, "media"));
        std::this_thread::sleep_for(100ms);
    }
    const auto at_bob = bob->udp.Drain();
    EXPECT_EQ(Count(at_bob, "media"), std::size_t(kRounds)) << server.Log();
    EXPECT_EQ(Count(at_bob, "forged"), 0u);
    EXPECT_TRUE(neighbour.Drain(100ms).empty()) << "the neighbour received media as Bob";
    EXPECT_TRUE(forger.Drain(100ms).empty());
}

// SSRCs are drawn at random: neither the ones a session is given nor the receivers' follow one
// another.
TEST_F(MediaOwnership, SsrcsCannotBeTold)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    std::set<std::uint32_t> ssrcs{camera.ssrc, reception.receiver_ssrc};
    for (int i = 0; i < 4; ++i) {
        std::vector<json> announced;
        ssrcs.insert(conftest::Announce(*alice, conftest::kMicrophone, announced).ssrc);
    }
    std::uint32_t previous = 0;
    int neighbours = 0;
    for (std::uint32_t s : ssrcs) {
        neighbours += previous != 0 && s - previous < 16;
        previous = s;
    }
    EXPECT_EQ(neighbours, 0) << "SSRCs drawn close to each other";
}

// Bob's client sends its media from another address than his session's (another family behind a
// dual-stack host, a NAT that moved him): a reachability test carrying the proof only his session
// can make moves his receiver there at once; the same test from a process that does not hold his
// token moves nothing. Then his NAT moves him to a new port: once the old one is silent, the new
// one of his host takes his receiver, and the old one gets nothing more.
TEST_F(MediaOwnership, AProofMovesAnSsrcToAnotherAddressAndASilentPortIsFollowed)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    conftest::UdpPeer elsewhere("127.0.0.4"), thief("127.0.0.5");
    thief.SendTo(reception.port, ProvingTest(reception.receiver_ssrc, "not-bob's-token"));
    elsewhere.SendTo(reception.port, conftest::RtpPacket(reception.receiver_ssrc, 1, "hello"));
    alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 1, "unproven"));
    EXPECT_TRUE(elsewhere.Drain(300ms).empty());
    EXPECT_TRUE(thief.Drain(100ms).empty());

    const std::string test = ProvingTest(reception.receiver_ssrc, bob->access_token);
    elsewhere.SendTo(reception.port, test);
    const auto echo = elsewhere.Drain();
    ASSERT_EQ(echo.size(), 1u) << server.Log();
    EXPECT_EQ(echo[0], test);
    alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 2, "proven"));
    EXPECT_EQ(Count(elsewhere.Drain(), "proven"), 1u) << server.Log();

    // Back on his own host, on a port of his NAT: once the proven port is silent, it is followed.
    bool moved = false;
    for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
        bob->udp.SendTo(reception.port, conftest::RtpPacket(reception.receiver_ssrc, 3, "hello"));
        alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 3, "after"));
        moved = Count(bob->udp.Drain(100ms), "after") > 0;
    }
    EXPECT_TRUE(moved) << server.Log();
    elsewhere.Drain(100ms);
    alice->udp.SendTo(camera.port, conftest::RtpPacket(camera.ssrc, 4, "last"));
    EXPECT_EQ(Count(bob->udp.Drain(), "last"), 1u);
    EXPECT_TRUE(elsewhere.Drain(100ms).empty());
}

}  // namespace
