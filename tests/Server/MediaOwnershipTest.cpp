// Who owns an SSRC's media, end to end: the real server and its translators, every client on a
// host of its own (127.0.0.2 and up, never the server's), and processes that share a client's
// address (as behind one NAT), with a session of their own or none, or that hold a copy of a
// client's token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using conftest::ProvingTest;
using conftest::Route;
using conftest::RtpPacket;
using conftest::UdpPeer;
using conftest::WsConnection;

// What a client sends to make itself known with an SSRC: long enough to be asked.
constexpr const char* kHello = "hello, translator";

std::size_t Count(const std::vector<std::string>& datagrams, const std::string& marker)
{
    std::size_t n = 0;
    for (const auto& d : datagrams)
        n += d.size() > 12 && d.substr(12).rfind(marker, 0) == 0;
    return n;
}

// An RTCP APP packet (16 bytes) from the SSRC with the name: 1 asks its author for a keyframe,
// 3 stands for any other feedback.
std::string App(std::uint32_t ssrc, std::uint32_t name)
{
    std::string p(16, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(204);
    p[3] = 3;
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xFF);
        p[8 + i] = static_cast<char>((name >> (24 - 8 * i)) & 0xFF);
    }
    return p;
}

// Sends the payload to 127.0.0.1:port in a UDP datagram whose source is `from_host`:`from_port`,
// whoever that is: the IP header is written here, on a raw socket (root, or CAP_NET_RAW). False when
// it could not be sent.
bool SendForged(const char* from_host, std::uint16_t from_port, std::uint16_t port, const std::string& payload)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return false;
    std::string packet(28, '\0');
    auto* b = reinterpret_cast<unsigned char*>(packet.data());
    const std::size_t total = 28 + payload.size();
    b[0] = 0x45;  // IPv4, a header of five words
    b[2] = static_cast<unsigned char>(total >> 8);
    b[3] = static_cast<unsigned char>(total);
    b[8] = 64;  // time to live
    b[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, from_host, b + 12);
    ::inet_pton(AF_INET, "127.0.0.1", b + 16);
    b[20] = static_cast<unsigned char>(from_port >> 8);
    b[21] = static_cast<unsigned char>(from_port);
    b[22] = static_cast<unsigned char>(port >> 8);
    b[23] = static_cast<unsigned char>(port);
    b[24] = static_cast<unsigned char>((total - 20) >> 8);
    b[25] = static_cast<unsigned char>(total - 20);  // no UDP checksum (0: none)
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}

// Sends the server, from `from_host`, an ICMP "destination unreachable" (type 3) of `code` about a
// UDP datagram from the relay's port to `victim_host`:`victim_port`, quoting `quoted` of it after
// its UDP header, on a raw ICMP socket (root, or CAP_NET_RAW): what anybody can send. False when
// it could not be sent.
bool SendUnreachable(const char* from_host, int code, std::uint16_t port, const char* victim_host,
                     std::uint16_t victim_port, const std::string& quoted)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_host, &from.sin_addr);
    std::string m(36, '\0');
    auto* b = reinterpret_cast<unsigned char*>(m.data());
    b[0] = 3;
    b[1] = static_cast<unsigned char>(code);
    // The quoted IP header: the relay (127.0.0.1) to the victim, UDP; then the UDP header.
    const std::size_t total = 28 + quoted.size();
    b[8] = 0x45;
    b[10] = static_cast<unsigned char>(total >> 8);
    b[11] = static_cast<unsigned char>(total);
    b[16] = 64;
    b[17] = IPPROTO_UDP;
    ::inet_pton(AF_INET, "127.0.0.1", b + 20);
    ::inet_pton(AF_INET, victim_host, b + 24);
    b[28] = static_cast<unsigned char>(port >> 8);
    b[29] = static_cast<unsigned char>(port);
    b[30] = static_cast<unsigned char>(victim_port >> 8);
    b[31] = static_cast<unsigned char>(victim_port);
    b[32] = static_cast<unsigned char>((total - 20) >> 8);
    b[33] = static_cast<unsigned char>(total - 20);
    m += quoted;
    if (m.size() % 2)
        m += '\0';  // summed as if padded; the padding is not sent
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < m.size(); i += 2)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(m[i]) << 8 | static_cast<unsigned char>(m[i + 1]));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    m[2] = static_cast<char>(~sum >> 8);
    m[3] = static_cast<char>(~sum);
    const std::size_t size = 36 + quoted.size();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                      ::sendto(fd, m.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                          static_cast<ssize_t>(size);
    ::close(fd);
    return sent;
}

// The APP packets with this name among the datagrams.
std::size_t CountApps(const std::vector<std::string>& datagrams, std::uint32_t name)
{
    std::size_t n = 0;
    for (const auto& d : datagrams)
        n += d.size() >= 12 && static_cast<unsigned char>(d[1]) == 204 &&
             d.substr(8, 4) == App(0, name).substr(8, 4);
    return n;
}

class MediaOwnership : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        AddRoomOfSpeakers({1, 2, 3, 4});
        server.ini()["Network"]["ChannelsPerSession"] = "8";  // room for a thief's channels beside hers
        Configure();
        Start();
    }
    virtual void Configure() {}

    // Alice and Bob (127.0.0.2) join "room" and Alice announces her camera; what Bob was told of
    // devices goes to `seen`.
    void AnnounceCamera(const Route& alice_route, std::map<std::uint32_t, conftest::Reception>& seen)
    {
        alice = Logon("alice", "", alice_route);
        bob = Logon("bob", "", Route::At("127.0.0.2"));
        alice->Do(Join("room"));
        conftest::Collect(bob->Do(Join("room")), seen);
        std::vector<json> announced;
        camera = conftest::Announce(*alice, conftest::kCamera, announced);
        ASSERT_NE(camera.port, 0) << server.Log();
    }

    // Alice (127.0.0.3) publishes her camera in "room"; once her first datagram bound it Bob
    // (127.0.0.2) sees it, has made himself known to the translator and received her next
    // datagram. Alice's session may run over IPv6 while her media comes from 127.0.0.3: she proves
    // it first (answering the translator's challenge).
    void Publish(const Route& alice_route = Route::At("127.0.0.3"))
    {
        std::map<std::uint32_t, conftest::Reception> seen;
        AnnounceCamera(alice_route, seen);
        ASSERT_FALSE(HasFatalFailure());
        if (alice_route.ipv6) {
            alice->udp.SendTo(camera.port, alice->Prove(camera.ssrc));
            EXPECT_TRUE(alice->udp.Drain().empty());
            ASSERT_EQ(alice->udp.Challenges(), 1u) << server.Log();  // asked, and answered
            ASSERT_TRUE(bob->Told(camera.id)) << server.Log();
        } else {
            conftest::SendFirst(*alice, camera, {bob.get()});
        }
        conftest::Collect(bob->Sync(), seen);
        ASSERT_EQ(seen.count(camera.id), 1u) << server.Log();
        reception = seen[camera.id];
        ASSERT_TRUE(bob->Consent(reception.port, reception.receiver_ssrc)) << server.Log();
        if (!alice_route.ipv6) {
            ASSERT_TRUE(alice->Consent(camera.port, camera.ssrc)) << server.Log();
        }
        alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, 1, "first"));
        ASSERT_EQ(Count(bob->udp.Drain(), "first"), 1u) << server.Log();
    }

    // Alice's camera sends `n` datagrams marked `marker` from `from`; how many of them Bob got,
    // on the socket `at`.
    std::size_t FromAliceTo(UdpPeer& from, UdpPeer& at, const std::string& marker, int n = 5)
    {
        for (int i = 0; i < n; ++i)
            from.SendTo(camera.port, RtpPacket(camera.ssrc, static_cast<std::uint16_t>(100 + i), marker));
        return Count(at.Drain(), marker);
    }

    // A channel (1 media, 2 blob) logged on from `from` with the token and what it presents as its
    // control session's own; its logon result in `result`.
    std::unique_ptr<WsConnection> Channel(int type, const std::string& token, const std::string& key,
                                          const char* from, int& result)
    {
        auto ws = std::make_unique<WsConnection>(server.port(), "/", "", false, from);
        EXPECT_TRUE(ws->ok());
        ws->SendText(json{{"connect_request", {{"channel_type", type}, {"access_token", token}, {"password", key}}}}
                         .dump());
        result = ResultOf(*ws);
        return ws;
    }

    static int ResultOf(WsConnection& ws)
    {
        for (const auto& m : ws.Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (conftest::Name(j) == "connect_response")
                return j["connect_response"].value("result", 0);
        }
        return -1;
    }

    // Whether the server ended the connection (reading until it does, for up to ten seconds).
    static bool Ended(WsConnection& ws)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ws.closed() && std::chrono::steady_clock::now() < deadline)
            ws.Recv(100ms);
        return ws.closed();
    }

    // Whether the connection is still served: a second connect_request is answered (6) at once.
    static bool Served(WsConnection& ws)
    {
        ws.SendText(json{{"connect_request", {{"channel_type", 1}, {"access_token", "x"}}}}.dump());
        return ResultOf(ws) == 6;
    }

    std::unique_ptr<conftest::Peer> alice, bob;
    conftest::Device camera;
    conftest::Reception reception;
};

// A process with no session on a client's address, told the SSRCs (as if it had guessed them). On
// Alice's host, where another member's session is logged on too (an office), her camera's SSRC
// stays on her port: the forger's datagrams reach nobody and move nothing. On Bob's host his
// receiver SSRC follows its latest datagram from there (it is told to its receiver alone, and a
// copy diverted is media Bob may receive anyway): the neighbour's hello takes the copies only until
// Bob's client says hello again, and what the neighbour sends never reaches Alice or the conference.
TEST_F(MediaOwnership, ANeighbourOnAClientsAddressWithoutASessionInjectsNothingAndHoldsNoReceiverAgainstItsClient)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    auto carol = Logon("carol", "", Route::At("127.0.0.3"));  // Alice's office
    UdpPeer neighbour("127.0.0.2"), forger("127.0.0.3");

    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        forger.SendTo(camera.port, RtpPacket(camera.ssrc, 3, "forged"));
        alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, 4, "media"));
    }
    const auto at_bob = bob->udp.Drain();
    EXPECT_EQ(Count(at_bob, "media"), std::size_t(kRounds)) << server.Log();
    EXPECT_EQ(Count(at_bob, "forged"), 0u) << "the forger's packets went out as Alice's";
    EXPECT_TRUE(forger.Drain(100ms).empty());
    EXPECT_TRUE(server.WaitLog("drops media of ssrc " + std::to_string(camera.ssrc) + " from 127.0.0.3:" +
                               std::to_string(forger.port())))
        << server.Log();

    // The neighbour's hello on Bob's receiver takes its copies; Bob's next hello takes them back.
    neighbour.SendTo(reception.port, RtpPacket(reception.receiver_ssrc, 2, "hello"));
    EXPECT_EQ(FromAliceTo(alice->udp, neighbour, "diverted"), 5u) << server.Log();
    ASSERT_TRUE(bob->Consent(reception.port, reception.receiver_ssrc)) << server.Log();
    EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "back"), 5u) << server.Log();
    EXPECT_EQ(Count(neighbour.Drain(100ms), "back"), 0u);
    // His feedback in Bob's name and his packets in Alice's name reach nobody.
    neighbour.SendTo(camera.port, RtpPacket(camera.ssrc, 9, "forged"));
    EXPECT_EQ(Count(bob->udp.Drain(), "forged"), 0u);
    EXPECT_TRUE(alice->udp.Drain(100ms).empty());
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

// Who shares an owner's address: another member of the conference (a session of its own, another
// port) or a process with no session; on an IPv4 server and on a dual-stack one; with the owners'
// SSRCs bound by their first datagrams or by proofs.
struct Neighbours {
    bool with_session;
    bool ipv6;
    bool proven = false;
};

class SilentOwners : public MediaOwnership, public ::testing::WithParamInterface<Neighbours> {
protected:
    void Configure() override
    {
        if (GetParam().ipv6)
            server.ini()["Network"]["UseIPv6"] = "1";
    }
};

// Alice's camera falls silent for longer than any pause (a muted camera, a background tab) and Bob
// sends only reports; then the neighbours on their addresses send as Alice's camera and as Bob's
// receiver. SSRCs bound by proofs stay put: the neighbours take neither. Otherwise Bob's receiver
// follows its latest datagram from his host until his client says hello again, and Alice's camera
// stays on her port only in an office (another member's session on her host); alone on her host
// it follows the neighbour until her next datagram takes it back. Either way Bob gets all of
// Alice's media when she resumes, his keyframe request goes to her, and the neighbours get nothing
// more.
TEST_P(SilentOwners, KeepTheirSsrcsInAnOfficeOrByAProofAndFollowTheirHostOtherwise)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    const bool proven = GetParam().proven;
    if (proven) {
        alice->udp.SendTo(camera.port, alice->Prove(camera.ssrc));
        ASSERT_TRUE(alice->Echoed(camera.port, conftest::ReachabilityTest(camera.ssrc))) << server.Log();
        bob->udp.SendTo(reception.port, bob->Prove(reception.receiver_ssrc));
        ASSERT_TRUE(bob->Echoed(reception.port, conftest::ReachabilityTest(reception.receiver_ssrc))) << server.Log();
    }
    std::unique_ptr<conftest::Peer> carol, dave;
    std::unique_ptr<UdpPeer> alone_at_alice, alone_at_bob;
    UdpPeer* at_alice = nullptr;
    UdpPeer* at_bob = nullptr;
    if (GetParam().with_session) {
        carol = Logon("carol", "", Route::At("127.0.0.3"));
        dave = Logon("dave", "", Route::At("127.0.0.2"));
        carol->Do(Join("room"));
        dave->Do(Join("room"));
        at_alice = &carol->udp;
        at_bob = &dave->udp;
    } else {
        alone_at_alice = std::make_unique<UdpPeer>("127.0.0.3");
        alone_at_bob = std::make_unique<UdpPeer>("127.0.0.2");
        at_alice = alone_at_alice.get();
        at_bob = alone_at_bob.get();
    }
    alice->udp.Drain(100ms);
    const bool alice_keeps = proven || GetParam().with_session;

    // Four seconds of silence from Alice; Bob sends only feedback.
    for (int i = 0; i < 8; ++i) {
        bob->udp.SendTo(reception.port, App(reception.receiver_ssrc, 3));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(CountApps(alice->udp.Drain(), 3), 8u) << "Bob's reports reach Alice";
    for (int i = 0; i < 8; ++i) {
        at_alice->SendTo(camera.port, RtpPacket(camera.ssrc, static_cast<std::uint16_t>(50 + i), "forged"));
        at_bob->SendTo(reception.port, RtpPacket(reception.receiver_ssrc, 1, "hello"));
        std::this_thread::sleep_for(50ms);
    }
    const std::size_t forged = Count(bob->udp.Drain(), "forged") + Count(at_bob->Drain(), "forged");
    if (alice_keeps)
        EXPECT_EQ(forged, 0u) << "the neighbour's packets went out as Alice's";
    else
        EXPECT_GT(forged, 0u) << "Alice's camera, alone on her host, did not follow its latest datagram";
    if (!proven) {
        // Bob's hello takes back his receiver SSRC, which followed the neighbour's.
        ASSERT_TRUE(bob->Consent(reception.port, reception.receiver_ssrc)) << server.Log();
    }
    bob->udp.SendTo(reception.port, App(reception.receiver_ssrc, 1));
    EXPECT_EQ(CountApps(alice->udp.Drain(), 1), alice_keeps ? 1u : 0u) << "Bob's keyframe request";
    EXPECT_EQ(CountApps(at_alice->Drain(), 1), alice_keeps ? 0u : 1u)
        << "Bob's keyframe request, at the neighbour on Alice's address";
    // Alice resumes (alone on her host, her first datagram takes her SSRC back).
    EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "resumed", 20), 20u) << server.Log();
    if (!alice_keeps) {
        bob->udp.SendTo(reception.port, App(reception.receiver_ssrc, 1));
        EXPECT_EQ(CountApps(alice->udp.Drain(), 1), 1u) << "Bob's keyframe request went elsewhere";
    }
    EXPECT_EQ(Count(bob->udp.Drain(100ms), "forged"), 0u);
    EXPECT_TRUE(at_alice->Drain(100ms).empty()) << "the neighbour on Alice's address got her feedback";
    EXPECT_TRUE(at_bob->Drain(100ms).empty()) << "the neighbour on Bob's address got his media";
}

INSTANTIATE_TEST_SUITE_P(Neighbours, SilentOwners,
                         ::testing::Values(Neighbours{true, false}, Neighbours{false, false}, Neighbours{true, true},
                                           Neighbours{false, true}, Neighbours{true, false, true},
                                           Neighbours{false, false, true}),
                         [](const auto& info) {
                             return std::string(info.param.with_session ? "WithASession" : "WithoutASession") +
                                    (info.param.ipv6 ? "OnADualStackServer" : "") +
                                    (info.param.proven ? "ProvenOwners" : "");
                         });

// Across families: Alice's WebSocket runs over IPv6 (::1), her media comes from IPv4 (127.0.0.3),
// which she proved with a reachability test. Silent for four seconds, her camera stays on her port:
// a process on 127.0.0.3 with no session takes nothing, and Bob gets all of hers when she resumes.
class DualStackOwners : public MediaOwnership {
protected:
    void Configure() override { server.ini()["Network"]["UseIPv6"] = "1"; }
};

TEST_F(DualStackOwners, AnSsrcProvenOnTheOtherFamilyStaysWithItsPortWhileSilent)
{
    Publish({"", true, "127.0.0.3"});
    ASSERT_FALSE(HasFatalFailure());
    UdpPeer neighbour("127.0.0.3");
    std::this_thread::sleep_for(4s);
    for (int i = 0; i < 8; ++i) {
        neighbour.SendTo(camera.port, RtpPacket(camera.ssrc, static_cast<std::uint16_t>(50 + i), "forged"));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "resumed", 20), 20u) << server.Log();
    EXPECT_EQ(Count(bob->udp.Drain(100ms), "forged"), 0u);
    bob->udp.SendTo(reception.port, App(reception.receiver_ssrc, 1));
    EXPECT_EQ(CountApps(alice->udp.Drain(), 1), 1u);
    EXPECT_TRUE(neighbour.Drain(100ms).empty());
}

// A client's NAT moves it to another port of its address. A receiver SSRC no proof bound follows
// its latest datagram from the session's host at once, and so does an author's while no other
// member is logged on from that host, with no challenge, no new SSRC and no new receiver for
// anybody. A binding a proof made moves only on a fresh proof, or on the SSRC's registration sent
// again over the control session (after which the next datagram from its address takes it), as
// often as the client likes; and in an office (another member on the host) an author's SSRC stays
// on its port until its client says so.
TEST_F(MediaOwnership, ANatRebindingIsFollowedOnTheClientsOwnHostAndAProvenSsrcMovesOnlyWhenItsClientSaysSo)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());

    // Bob's receiver: a new port's hello takes it at once.
    UdpPeer bob_moved("127.0.0.2");
    bob_moved.SetSecret(bob->secret);
    bob_moved.SendTo(reception.port, RtpPacket(reception.receiver_ssrc, 1, kHello));
    EXPECT_EQ(FromAliceTo(alice->udp, bob_moved, "moved"), 5u) << server.Log();
    EXPECT_EQ(bob_moved.Challenges(), 0u) << "a port of the session's own host was asked";
    EXPECT_EQ(Count(bob->udp.Drain(100ms), "moved"), 0u);

    // Proved there, it stays however another port of his host says hello...
    bob_moved.SendTo(reception.port, bob->Prove(reception.receiver_ssrc));
    bob_moved.Drain();
    UdpPeer bob_again("127.0.0.2");
    bob_again.SetSecret(bob->secret);
    bob_again.SendTo(reception.port, RtpPacket(reception.receiver_ssrc, 2, kHello));
    EXPECT_EQ(FromAliceTo(alice->udp, bob_moved, "proven"), 5u) << server.Log();
    EXPECT_EQ(Count(bob_again.Drain(100ms), "proven"), 0u);
    // ... until his registration is sent again (ten times over: no limit of the receivers he
    // registers himself is touched) and the new port says hello and answers the challenge it is
    // asked under his session's secret, as a client that proves does.
    for (int i = 0; i < 10; ++i) {
        const auto got = bob->Do({{"renderer_connect", {{"device_id", camera.id}, {"ssrc", reception.receiver_ssrc}}}});
        EXPECT_TRUE(got.empty()) << conftest::Dump(got);
    }
    bob_again.SendTo(reception.port, RtpPacket(reception.receiver_ssrc, 3, kHello));
    bob_again.Drain();  // the challenge, answered
    EXPECT_EQ(bob_again.Challenges(), 1u) << "the port of a proven SSRC registered again was not asked";
    EXPECT_EQ(FromAliceTo(alice->udp, bob_again, "registered"), 5u) << server.Log();
    EXPECT_EQ(Count(bob_moved.Drain(100ms), "registered"), 0u);

    // Alice's camera, alone on her host: her new port takes it at once.
    UdpPeer alice_moved("127.0.0.3");
    alice_moved.SetSecret(alice->secret);
    EXPECT_EQ(FromAliceTo(alice_moved, bob_again, "followed"), 5u) << server.Log();
    EXPECT_EQ(alice_moved.Challenges(), 0u) << "a port of the session's own host was asked";
    // Bob's feedback goes to her new port.
    bob_again.SendTo(reception.port, App(reception.receiver_ssrc, 1));
    EXPECT_EQ(CountApps(alice_moved.Drain(), 1), 1u);
    EXPECT_EQ(CountApps(alice->udp.Drain(100ms), 1), 0u);

    // Carol logs on from Alice's host (an office): another port of it no longer moves the camera,
    // until Alice's device_connect is sent again. She is confirmed the same port and SSRC, and Bob
    // is given no new receiver.
    auto carol = Logon("carol", "", Route::At("127.0.0.3"));
    UdpPeer alice_third("127.0.0.3");
    alice_third.SetSecret(alice->secret);
    EXPECT_EQ(FromAliceTo(alice_third, bob_again, "unregistered"), 0u);
    EXPECT_EQ(FromAliceTo(alice_moved, bob_again, "still"), 5u);
    const auto confirmed = conftest::Named(
        alice->Do({{"device_connect",
                    {{"device_type", conftest::kCamera}, {"device_id", camera.id}, {"author_ssrc", camera.ssrc},
                     {"name", "cam"}, {"resolution", 47187200}}}}),
        "device_connect");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0]["port"], camera.port);
    EXPECT_EQ(confirmed[0]["author_ssrc"], camera.ssrc);
    EXPECT_TRUE(conftest::Named(bob->Sync(), "device_connect").empty()) << "Bob was given another receiver";
    EXPECT_EQ(FromAliceTo(alice_third, bob_again, "re-registered"), 5u) << server.Log();
    EXPECT_EQ(FromAliceTo(alice_moved, bob_again, "left behind"), 0u);

    // And with a fresh proof from yet another port of hers, which binds at once on her own host.
    UdpPeer alice_again("127.0.0.3");
    alice_again.SetSecret(alice->secret);
    alice_again.SendTo(camera.port, alice->Prove(camera.ssrc));
    alice_again.Drain();
    EXPECT_EQ(alice_again.Challenges(), 0u) << server.Log();
    EXPECT_EQ(FromAliceTo(alice_again, bob_again, "proven"), 5u);
    EXPECT_EQ(FromAliceTo(alice_third, bob_again, "left behind"), 0u);
}

// A proving test seen on the wire and sent again from elsewhere (127.0.0.9, no session) moves
// nothing: the replayer neither receives Bob's stream nor injects as Alice. A fresh one from the
// client does.
TEST_F(MediaOwnership, AProvingTestSentAgainFromElsewhereMovesNothing)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    UdpPeer replayer("127.0.0.9");

    // Bob's client proves another address of his (127.0.0.4): the test is captured.
    UdpPeer bob_elsewhere("127.0.0.4");
    bob_elsewhere.SetSecret(bob->secret);
    const std::string bobs = bob->Prove(reception.receiver_ssrc);
    bob_elsewhere.SendTo(reception.port, bobs);
    EXPECT_TRUE(bob_elsewhere.Drain().empty());
    ASSERT_EQ(bob_elsewhere.Challenges(), 1u) << server.Log();
    replayer.SendTo(reception.port, bobs);
    EXPECT_TRUE(replayer.Drain().empty()) << "the replay was echoed";
    EXPECT_EQ(FromAliceTo(alice->udp, bob_elsewhere, "bob's"), 5u);
    EXPECT_TRUE(replayer.Drain(100ms).empty()) << "the replayer received Bob's stream";

    // Alice's client proves 127.0.0.5 for her camera: the replay from 127.0.0.9 lets nothing in.
    UdpPeer alice_elsewhere("127.0.0.5");
    alice_elsewhere.SetSecret(alice->secret);
    const std::string alices = alice->Prove(camera.ssrc);
    alice_elsewhere.SendTo(camera.port, alices);
    EXPECT_TRUE(alice_elsewhere.Drain().empty());
    ASSERT_EQ(alice_elsewhere.Challenges(), 1u) << server.Log();
    replayer.SendTo(camera.port, alices);
    EXPECT_EQ(FromAliceTo(replayer, bob_elsewhere, "forged"), 0u);
    EXPECT_EQ(FromAliceTo(alice_elsewhere, bob_elsewhere, "alice's"), 5u);

    // A fresh test from Bob's first socket, on his session's own host, takes his receiver back at
    // once (echoed, and asked nothing).
    const std::size_t asked = bob->udp.Challenges();
    const std::string fresh = bob->Prove(reception.receiver_ssrc);
    bob->udp.SendTo(reception.port, fresh);
    const auto echoed = bob->udp.Drain();
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), fresh), 1) << echoed.size();
    ASSERT_EQ(bob->udp.Challenges(), asked);
    EXPECT_EQ(FromAliceTo(alice_elsewhere, bob->udp, "back"), 5u);
    EXPECT_TRUE(bob_elsewhere.Drain(100ms).empty());
}

// A thief holding a copy of Alice's access token logs on a session of his own, joins her
// conference and reads her session's key from her camera's announcement. His channels opened with
// her token and that key are not hers: her password change ends them with his session, and they
// cannot be opened again. Her own channels, which presented the secret only her session was given,
// go on.
TEST_F(MediaOwnership, AThiefsChannelsEndWithTheOwnersPasswordChangeAndHersGoOn)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(alice->secret.size(), 64u);
    EXPECT_NE(alice->secret, alice->key);

    auto thief = std::make_unique<conftest::Peer>(server.port(), Route::At("127.0.0.9"));
    thief->Send({{"connect_request",
                  {{"access_token", alice->access_token}, {"client_version", 612}, {"control_instance_id", "thief"}}}});
    ASSERT_EQ(ResultOf(thief->ws), 1);
    std::string announced_key;
    const auto joined = thief->Do(Join("room"));
    for (const auto& d : conftest::Named(joined, "device_connect"))
        if (d["author_ssrc"] == camera.ssrc)
            announced_key = d["secure_key"];
    ASSERT_EQ(announced_key, alice->key);
    if (!alice->secret.empty()) {
        EXPECT_EQ(conftest::Dump(joined).find(alice->secret), std::string::npos) << "the secret went to another session";
    }

    struct Held {
        std::string who;
        std::unique_ptr<WsConnection> ws;
    };
    std::vector<Held> hers, his;
    for (const int type : {1, 2}) {
        int result = 0;
        hers.push_back({"her channel " + std::to_string(type),
                        Channel(type, alice->access_token, alice->secret, "127.0.0.3", result)});
        ASSERT_EQ(result, 1);
        his.push_back({"his channel " + std::to_string(type),
                       Channel(type, alice->access_token, announced_key, "127.0.0.9", result)});
        ASSERT_EQ(result, 1);
    }

    alice->Send({{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}});
    bool renewed = false;
    for (const auto& m : alice->ws.Until("connect_response"))
        renewed = renewed || m.find("connect_response") != std::string::npos;
    ASSERT_TRUE(renewed) << server.Log();

    for (auto& [who, ws] : his)
        EXPECT_TRUE(Ended(*ws)) << who << " outlived her password change";
    EXPECT_TRUE(Ended(thief->ws)) << "the thief's session";
    for (auto& [who, ws] : hers)
        EXPECT_TRUE(Served(*ws)) << who << " ended with her password change";
    for (const int type : {1, 2}) {
        int result = 0;
        Channel(type, alice->access_token, announced_key, "127.0.0.9", result);
        EXPECT_EQ(result, 2) << "a channel with the old token and the announced key";
    }
    // Her camera goes on reaching Bob.
    EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "after"), 5u);
}

// Keyframe requests reach a publisher at a rate of its own, whoever asks: one account's four
// sessions, each with its receiver of Alice's camera and eight it registered itself (36 in all),
// ask many times a second; Alice is asked at most once per 700 ms.
TEST_F(MediaOwnership, KeyframeRequestsReachAPublisherAtItsOwnRateWhoeverAsks)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    struct Asker {
        std::unique_ptr<conftest::Peer> peer;
        std::vector<std::uint32_t> receivers;
    };
    std::vector<Asker> askers;
    for (const char* host : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        Asker a{Logon("carol", std::string("carol-") + host, Route::At(host)), {}};
        std::map<std::uint32_t, conftest::Reception> seen;
        conftest::Collect(a.peer->Do(Join("room")), seen);
        ASSERT_EQ(seen.count(camera.id), 1u) << server.Log();
        a.receivers.push_back(seen[camera.id].receiver_ssrc);
        for (int i = 0; i < 8; ++i) {
            const auto params = conftest::Named(a.peer->Do({{"device_params", {{"device_type", 1}}}}), "device_params");
            ASSERT_EQ(params.size(), 1u);
            const std::uint32_t ssrc = params[0]["ssrc"];
            a.peer->Do({{"renderer_connect", {{"device_id", camera.id}, {"ssrc", ssrc}}}});
            a.receivers.push_back(ssrc);
        }
        for (const std::uint32_t r : a.receivers)
            ASSERT_TRUE(a.peer->Consent(camera.port, r)) << server.Log();
        askers.push_back(std::move(a));
    }
    // Every receiver is known: each gets Alice's media.
    for (int i = 0; i < 3; ++i)
        alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, static_cast<std::uint16_t>(10 + i), "media"));
    for (auto& a : askers)
        ASSERT_EQ(Count(a.peer->udp.Drain(), "media"), 3u * a.receivers.size()) << server.Log();
    alice->udp.Drain(100ms);

    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 30; ++round) {
        for (auto& a : askers)
            for (const std::uint32_t r : a.receivers)
                a.peer->udp.SendTo(camera.port, App(r, 1));
        std::this_thread::sleep_for(100ms);
    }
    const auto asked_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::size_t reached = CountApps(alice->udp.Drain(), 1);
    EXPECT_GE(reached, 1u);
    EXPECT_LE(reached, static_cast<std::size_t>(asked_ms / 700 + 2))
        << "in " << asked_ms << " ms, from 36 receivers";
}

}  // namespace

namespace {

// Bob sends proving tests of his own receiver of Alice's camera, with his own valid proofs, from a
// forged source: the address of a third host (127.0.0.50) that never sent anything. The relay sends
// that address nothing but its challenges, at most one a test and never larger than it, and no
// media; Alice's stream keeps reaching Bob's own port.
TEST_F(MediaOwnership, AProvingTestFromAForgedSourceBringsTheAddressNothingButAChallenge)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    UdpPeer victim("127.0.0.50");  // answers nothing
    constexpr int kTests = 5, kPerTest = 10;
    std::size_t test_size = 0;
    for (int t = 0; t < kTests; ++t) {
        const std::string test = bob->Prove(reception.receiver_ssrc);
        test_size = test.size();
        ASSERT_TRUE(SendForged("127.0.0.50", victim.port(), reception.port, test))
            << "no raw socket (the test needs root or CAP_NET_RAW)";
        for (int i = 0; i < kPerTest; ++i) {
            alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, static_cast<std::uint16_t>(100 + t * kPerTest + i),
                                                     "stream"));
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(Count(bob->udp.Drain(), "stream"), std::size_t(kTests * kPerTest)) << server.Log();
    const auto at_victim = victim.Drain();
    EXPECT_EQ(Count(at_victim, "stream"), 0u) << "Alice's stream went to the forged address";
    EXPECT_LE(at_victim.size(), std::size_t(kTests));
    for (const auto& d : at_victim) {
        EXPECT_TRUE(conftest::IsChallenge(d)) << d.size() << " bytes that are no challenge";
        EXPECT_LE(d.size(), test_size);
    }
}

// Bob's client proved his receiver from another host of his (127.0.0.4, answering the challenge),
// and that port closes while Alice streams (his client went away, his NAT's mapping lapsed): the
// system's ICMP port unreachable makes the translator ask his port again at once, and that
// challenge, unanswered, ends the binding; a socket opened on that port later gets nothing. Carol,
// receiving too on her own host (a binding no challenge made, which a report leaves alone), tells
// when the translator has sent its copies.
TEST_F(MediaOwnership, APortThatReportsItselfUnreachableGetsNothingMore)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    auto carol = Logon("carol", "", Route::At("127.0.0.4"));
    std::map<std::uint32_t, conftest::Reception> seen;
    conftest::Collect(carol->Do(Join("room")), seen);
    ASSERT_EQ(seen.count(camera.id), 1u);
    ASSERT_TRUE(carol->Consent(seen[camera.id].port, seen[camera.id].receiver_ssrc)) << server.Log();
    auto elsewhere = std::make_unique<UdpPeer>("127.0.0.4");
    elsewhere->SetSecret(bob->secret);
    elsewhere->SendTo(reception.port, bob->Prove(reception.receiver_ssrc));
    elsewhere->Drain();
    ASSERT_EQ(elsewhere->Challenges(), 1u) << server.Log();
    ASSERT_EQ(FromAliceTo(alice->udp, *elsewhere, "proven"), 5u) << server.Log();

    const std::uint16_t bobs_port = elsewhere->port();
    elsewhere.reset();
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(FromAliceTo(alice->udp, carol->udp, "closed"), 5u);
    EXPECT_TRUE(server.WaitLog("answered no challenge since it was reported")) << server.Log();
    UdpPeer reopened("127.0.0.4", bobs_port);
    EXPECT_EQ(FromAliceTo(alice->udp, carol->udp, "reopened", 10), 10u);
    EXPECT_EQ(Count(reopened.Drain(), "reopened"), 0u) << "media went on to a port that reported itself unreachable";
}

// Eve, on a host of her own (127.0.0.9), sends the server ICMP "destination unreachable" reports
// about the relay's datagrams (network, host, port unreachable and administratively prohibited,
// one every 10 ms), first about Bob's port while he receives Alice's camera, then about Alice's
// while she sends it; every other report quotes the start of a datagram that really went there
// (Alice's RTP, Bob's feedback: what any member of the conference knows). For longer than a
// report's challenge waits for its answer, every datagram of Alice's reaches Bob: a report only
// makes the translator ask again, and both answer.
TEST_F(MediaOwnership, ForgedUnreachableReportsEndNobodysMedia)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    struct Victim {
        const char* name;
        const char* host;
        std::uint16_t port;
        std::string quoted;
    };
    // Bob's second receiver socket, on another host of his, bound by its answered challenge.
    UdpPeer elsewhere("127.0.0.4");
    elsewhere.SetSecret(bob->secret);
    const auto params = conftest::Named(bob->Do({{"device_params", {{"device_type", 1}}}}), "device_params");
    ASSERT_EQ(params.size(), 1u);
    const std::uint32_t second = params[0]["ssrc"];
    bob->Do({{"renderer_connect", {{"device_id", camera.id}, {"ssrc", second}}}});
    elsewhere.SendTo(camera.port, bob->Prove(second));
    elsewhere.Drain();
    ASSERT_EQ(elsewhere.Challenges(), 1u) << server.Log();
    struct Attacked {
        const char* name;
        const char* host;
        UdpPeer* socket;
        std::string quoted;
        UdpPeer* receiver;  // where Alice's media is counted
        bool by_challenge;  // a report makes the translator ask it again (else: it is left alone)
    };
    const Attacked attacked[] = {
        {"receiver on its host", "127.0.0.2", &bob->udp, RtpPacket(camera.ssrc, 7, "seen"), &bob->udp, false},
        {"author on its host", "127.0.0.3", &alice->udp, App(reception.receiver_ssrc, 3), &bob->udp, false},
        {"receiver bound by a challenge", "127.0.0.4", &elsewhere, RtpPacket(camera.ssrc, 8, "seen"), &elsewhere,
         true},
    };
    const int codes[] = {0, 1, 3, 13};
    std::uint16_t seq = 1000;
    for (const auto& a : attacked) {
        SCOPED_TRACE(a.name);
        const Victim victim{a.name, a.host, a.socket->port(), a.quoted};
        UdpPeer& asked = *a.socket;
        UdpPeer& receiver = *a.receiver;
        const std::size_t challenges = asked.Challenges();
        std::size_t sent = 0, got = 0;
        // Twice as long as the translator waits for the answer to a report's challenge.
        for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
            ASSERT_TRUE(SendUnreachable("127.0.0.9", codes[sent % 4], camera.port, victim.host, victim.port,
                                        sent % 8 < 4 ? victim.quoted : std::string()));
            alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, ++seq, "attacked"));
            ++sent;
            while (alice->udp.Next(0ms)) {
            }  // what asks her again is answered
            if (&receiver != &bob->udp)
                while (bob->udp.Next(0ms)) {
                }
            for (auto d = receiver.Next(2s); d; d = receiver.Next(2s))
                if (Count({*d}, "attacked")) {
                    ++got;
                    break;
                }
            if (got != sent)
                break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(got, sent) << "Alice's media stopped after " << got << " datagrams\n" << server.Log();
        asked.Drain(100ms);  // the challenges still waiting on the socket are read (and answered)
        if (a.by_challenge)
            EXPECT_GT(asked.Challenges(), challenges) << "the reports asked nothing again";
        else
            EXPECT_EQ(asked.Challenges(), challenges) << "a binding on its session's own host was asked";
    }
}

// Bob watches Alice's camera through a media channel: his receiver SSRC is the server's own relay
// socket's, on 127.0.0.1. Eve sends reports like the ones above about the relay's datagrams to every
// UDP port of 127.0.0.1 (codes 0, 1, 3 and 13, quoting Alice's RTP or nothing): every datagram of
// Alice's still reaches his channel.
TEST_F(MediaOwnership, ForgedUnreachableReportsAboutTheServersOwnSocketsEndNoChannelsMedia)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    int result = 0;
    auto channel = Channel(1, bob->access_token, bob->secret, "127.0.0.2", result);
    ASSERT_EQ(result, 1);
    const auto frames = [&](const std::string& marker) {
        std::size_t n = 0;
        while (auto m = channel->Recv(n ? 300ms : 2s))
            n += m->size() > 22 && m->substr(22).rfind(marker, 0) == 0;
        return n;
    };
    std::uint16_t seq = 1000;
    const auto from_alice = [&](const std::string& marker, int count) {
        for (int i = 0; i < count; ++i)
            alice->udp.SendTo(camera.port, RtpPacket(camera.ssrc, ++seq, marker));
        return frames(marker);
    };
    // His receiver SSRC is taken from the channel's socket once it says hello from there.
    ASSERT_TRUE(zvtest::WaitFor(
        [&] {
            channel->SendBinary(conftest::ChannelFrame(reception.receiver_ssrc, reception.port,
                                                       RtpPacket(reception.receiver_ssrc, 1, kHello)));
            return from_alice("through the channel", 1) == 1;
        },
        10s, 100ms))
        << server.Log();

    // The server's sockets on 127.0.0.1, the translators' ports aside.
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/net/udp");
    for (std::string line; std::getline(table, line);) {
        unsigned address = 0, port = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X", &address, &port) == 2 && address == 0x0100007F &&
            port != camera.port && port != reception.port)
            ports.insert(static_cast<std::uint16_t>(port));
    }
    ASSERT_FALSE(ports.empty());
    const int codes[] = {0, 1, 3, 13};
    for (int round = 0; round < 8; ++round) {
        for (const std::uint16_t port : ports)
            ASSERT_TRUE(SendUnreachable("127.0.0.9", codes[round % 4], camera.port, "127.0.0.1", port,
                                        round % 2 ? RtpPacket(camera.ssrc, 7, "seen") : std::string()));
        EXPECT_EQ(from_alice("attacked " + std::to_string(round), 5), 5u) << server.Log();
    }
}

// A thief holding a copy of Alice's access token opens a media channel with the key her viewers are
// sent, and takes her camera's SSRC from her own channel (a channel of her session, which he may
// be until her password change). Her password change ends his channel, and the SSRC's binding
// with it: her own channel's frames reach Bob again.
TEST_F(MediaOwnership, AnSsrcBoundToAChannelIsReleasedWhenTheChannelEnds)
{
    Publish();
    ASSERT_FALSE(HasFatalFailure());
    int result = 0;
    auto hers = Channel(1, alice->access_token, alice->secret, "127.0.0.3", result);
    ASSERT_EQ(result, 1);
    std::uint16_t seq = 200;
    const auto through = [&](WsConnection& channel, const std::string& marker) {
        for (int i = 0; i < 5; ++i)
            channel.SendBinary(conftest::ChannelFrame(camera.ssrc, camera.port, RtpPacket(camera.ssrc, ++seq, marker)));
        return Count(bob->udp.Drain(), marker);
    };
    EXPECT_EQ(through(*hers, "hers"), 5u) << server.Log();
    auto his = Channel(1, alice->access_token, alice->key, "127.0.0.9", result);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(through(*his, "his"), 5u);

    alice->Send({{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}});
    bool renewed = false;
    for (const auto& m : alice->ws.Until("connect_response"))
        renewed = renewed || m.find("connect_response") != std::string::npos;
    ASSERT_TRUE(renewed) << server.Log();
    ASSERT_TRUE(Ended(*his));
    ASSERT_TRUE(Served(*hers));
    // Her channel's frames go on reaching Bob (once the end of his channel is handled).
    EXPECT_TRUE(zvtest::WaitFor([&] { return through(*hers, "hers again") != 0; }, 10s, 100ms)) << server.Log();
    EXPECT_EQ(through(*hers, "hers at last"), 5u);
}

// Alice's client knows no session secret: its channels present her access token alone, from her
// host (127.0.0.3), the media channel carrying her camera. She changes her password with them open:
// they stay hers, her camera's frames go on reaching Bob and the blob channel serves the test blob.
// Channels opened with a copy of her token on another host (127.0.0.9), and her other session on
// her host with its channels, end. Her old token, revoked with the others, opens nothing more.
TEST_F(MediaOwnership, APasswordChangeKeepsTheChannelsItsSessionOpenedFromItsHost)
{
    std::map<std::uint32_t, conftest::Reception> seen;
    AnnounceCamera(Route::At("127.0.0.3"), seen);
    ASSERT_FALSE(HasFatalFailure());
    int result = 0;
    auto media = Channel(1, alice->access_token, "", "127.0.0.3", result);
    ASSERT_EQ(result, 1);
    auto blob = Channel(2, alice->access_token, "", "127.0.0.3", result);
    ASSERT_EQ(result, 1);
    std::uint16_t seq = 0;
    const auto through = [&](const std::string& marker) {
        for (int i = 0; i < 5; ++i)
            media->SendBinary(conftest::ChannelFrame(camera.ssrc, camera.port, RtpPacket(camera.ssrc, ++seq, marker)));
        return Count(bob->udp.Drain(), marker);
    };
    const auto loads = [&] {
        blob->SendText(R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})");
        for (auto m = blob->Recv(10s); m; m = blob->Recv(10s))
            if (m->size() == 102400 && m->compare(0, 4, std::string("\x02\x00\x00\x01", 4)) == 0)
                return true;
        return false;
    };
    through("first");  // the camera's first frames bind it to the channel
    ASSERT_TRUE(zvtest::WaitFor(
        [&] {
            conftest::Collect(bob->Sync(), seen);
            return seen.count(camera.id) != 0;
        },
        10s, 100ms))
        << server.Log();
    reception = seen[camera.id];
    ASSERT_TRUE(bob->Consent(reception.port, reception.receiver_ssrc)) << server.Log();
    ASSERT_EQ(through("before"), 5u) << server.Log();

    struct Held {
        const char* who;
        std::unique_ptr<WsConnection> ws;
    };
    std::vector<Held> others;
    auto second = Logon("alice", "inst-second", Route::At("127.0.0.3"));
    for (const int type : {1, 2}) {
        others.push_back({"a copy of her token on another host",
                          Channel(type, alice->access_token, "", "127.0.0.9", result)});
        ASSERT_EQ(result, 1);
        others.push_back({"a channel of her other session",
                          Channel(type, second->access_token, "", "127.0.0.3", result)});
        ASSERT_EQ(result, 1);
    }

    alice->Send({{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}});
    const auto answered = alice->ws.Until("user_update_response");
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(json::parse(answered.back())["user_update_response"]["result"], 1) << answered.back();

    for (auto& [who, ws] : others)
        EXPECT_TRUE(Ended(*ws)) << who;
    EXPECT_TRUE(Ended(second->ws)) << "her other session";
    EXPECT_EQ(through("after"), 5u) << server.Log();
    EXPECT_TRUE(loads()) << server.Log();
    Channel(1, alice->access_token, "", "127.0.0.3", result);
    EXPECT_EQ(result, 2);
}

// Alice and Carol, another member of the conference, are logged on from one host (127.0.0.3, an
// office behind one NAT), and a process there with no session sends too. Carol is not told of
// Alice's camera before its first datagram bound it to Alice's port, so she cannot take its SSRC
// at the first bind; once told, neither she nor the process moves it with datagrams from other
// ports of the host (the log names the port refused): after the first bind, after Alice's client
// registered the camera again (her own next datagram binds it), nor after her proof. Bob gets none
// of their packets and every one of Alice's.
TEST_F(MediaOwnership, AnAuthorSsrcInAnOfficeStaysOnItsOwnersPortWhateverOtherPortsOfTheHostSend)
{
    alice = Logon("alice", "", Route::At("127.0.0.3"));
    bob = Logon("bob", "", Route::At("127.0.0.2"));
    auto carol = Logon("carol", "", Route::At("127.0.0.3"));
    alice->Do(Join("room"));
    carol->Do(Join("room"));
    std::map<std::uint32_t, conftest::Reception> seen, carol_seen;
    conftest::Collect(bob->Do(Join("room")), seen);
    std::vector<json> announced;
    camera = conftest::Announce(*alice, conftest::kCamera, announced);
    ASSERT_NE(camera.port, 0) << server.Log();
    conftest::Collect(carol->Sync(), carol_seen);
    EXPECT_EQ(carol_seen.count(camera.id), 0u) << "Carol was told the SSRC before it was bound";
    conftest::SendFirst(*alice, camera, {bob.get(), carol.get()});
    conftest::Collect(bob->Sync(), seen);
    conftest::Collect(carol->Sync(), carol_seen);
    ASSERT_EQ(seen.count(camera.id), 1u);
    ASSERT_EQ(carol_seen.count(camera.id), 1u);
    reception = seen[camera.id];
    ASSERT_TRUE(bob->Consent(reception.port, reception.receiver_ssrc)) << server.Log();

    UdpPeer alone("127.0.0.3");
    struct Case {
        const char* what;
        UdpPeer* neighbour;
        bool registered_again;
    } cases[] = {{"after the first bind, a member", &carol->udp, false},
                 {"registered again, no session", &alone, true}};
    std::uint16_t seq = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registered_again) {
            const auto confirmed = conftest::Named(
                alice->Do({{"device_connect",
                            {{"device_type", conftest::kCamera}, {"device_id", camera.id},
                             {"author_ssrc", camera.ssrc}, {"name", "cam"}, {"resolution", 47187200}}}}),
                "device_connect");
            ASSERT_EQ(confirmed.size(), 1u);
            ASSERT_TRUE(alice->Consent(camera.port, camera.ssrc)) << server.Log();  // her next datagram binds it
        }
        for (int i = 0; i < 20; ++i)
            c.neighbour->SendTo(camera.port, RtpPacket(camera.ssrc, ++seq, "neighbour"));
        EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "hers"), 5u) << server.Log();
        EXPECT_EQ(Count(bob->udp.Drain(100ms), "neighbour"), 0u) << "the neighbour's packets went out as Alice's";
        EXPECT_TRUE(server.WaitLog("drops media of ssrc " + std::to_string(camera.ssrc) + " from 127.0.0.3:" +
                                   std::to_string(c.neighbour->port())))
            << server.Log();

        // Her proof, from her own host, binds at once; the neighbour still moves nothing.
        alice->udp.SendTo(camera.port, alice->Prove(camera.ssrc));
        alice->udp.Drain();
        for (int i = 0; i < 20; ++i)
            c.neighbour->SendTo(camera.port, RtpPacket(camera.ssrc, ++seq, "neighbour"));
        EXPECT_EQ(FromAliceTo(alice->udp, bob->udp, "proven"), 5u) << server.Log();
        EXPECT_EQ(Count(bob->udp.Drain(100ms), "neighbour"), 0u);
    }
}

}  // namespace
