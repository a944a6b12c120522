// Media over WebSocket with a recording session and real UDP on loopback: plain peers stand in for
// translators where a test needs to see the raw datagrams, and a real translator pool carries RTP
// both ways. Where a test shows that something did NOT arrive, it first waits for a later datagram
// that went the same way (a fence): loopback sends are queued at the receiver before sendto
// returns, so anything sent earlier would already be there.
#include "media/WSMServer.h"

#include "Peer.h"
#include "seam/IWSSession.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingSession.h"
#include "media/TranslatorPool.h"
#include "tests/media/WSMSupport.h"
#include "tests/hub/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using mediatest::App;
using mediatest::Bytes;
using mediatest::Counter;
using mediatest::Peer;
using mediatest::Rtp;
using Processor::WSMServer;
using zvtest::RecordingSession;

namespace {

using mediatest::Frame;
using mediatest::SessionPtr;
using zvtest::RecordingSession;

struct Decoded {
    std::string head;  // the first two bytes
    uint32_t ssrc = 0;
    uint16_t port = 0;
    uint16_t type = 0;
    Bytes payload;
};

Decoded Decode(const std::string& f)
{
    Decoded d;
    EXPECT_GE(f.size(), 10u);
    if (f.size() < 10)
        return d;
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    d.head = f.substr(0, 2);
    d.ssrc = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5];
    d.port = static_cast<uint16_t>((b[6] << 8) | b[7]);
    d.type = static_cast<uint16_t>((b[8] << 8) | b[9]);
    d.payload.assign(b + 10, b + f.size());
    return d;
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Plain peers on 127.0.0.1 posing as translators: the relay may reach exactly their ports.
class WSMRelay : public ::testing::Test {
protected:
    struct Bound {
        const IWSSession* session = nullptr;
        uint32_t ssrc = 0;
        uint16_t port = 0;
        bool operator==(const Bound&) const = default;
    };

    WSMRelay()
        : server(std::make_unique<WSMServer>(
              [this](uint16_t port) { return port == translator.port() || port == translator2.port(); },
              [this](const SessionPtr& s, uint32_t ssrc) {
                  std::lock_guard lock(admitted_mutex);
                  return admitted.count(s.get()) != 0 && refused.count({s.get(), ssrc}) == 0;
              },
              [this](const SessionPtr& s, uint32_t ssrc, uint16_t port) {
                  std::lock_guard lock(admitted_mutex);
                  bound.push_back({s.get(), ssrc, port});
                  return unbindable.count(ssrc) == 0;
              },
              nullptr,
              [this](const SessionPtr& s) {
                  std::lock_guard lock(admitted_mutex);
                  released.push_back(s.get());
              }))
    {
    }

    // A session logged on as a media channel (of `account`, from `ip`): its socket is open.
    std::shared_ptr<RecordingSession> Admitted(const std::string& ip = "127.0.0.1", const std::string& account = "7")
    {
        auto s = std::make_shared<RecordingSession>(ip);
        {
            std::lock_guard lock(admitted_mutex);
            admitted.insert(s.get());
        }
        EXPECT_TRUE(server->Open(s, account).open);
        return s;
    }

    // The relay socket's port, as the translator sees it, for the SSRC of a frame just sent.
    uint16_t SocketPortOf(uint32_t ssrc, const SessionPtr& session, const Peer& to)
    {
        server->Send(session, Frame(ssrc, to.port(), Rtp(ssrc)));
        uint16_t from = 0;
        auto got = to.Receive(5000, &from);
        EXPECT_TRUE(got.has_value());
        return from;
    }

    zvtest::LogCapture log;
    Peer translator;
    Peer translator2;
    std::mutex admitted_mutex;
    std::set<const IWSSession*> admitted;
    std::set<std::pair<const IWSSession*, uint32_t>> refused;
    std::vector<Bound> bound;       // every binding asked for, in order
    std::set<uint32_t> unbindable;  // SSRCs whose binding fails
    std::vector<const IWSSession*> released;  // sessions whose sockets closed, in order
    std::unique_ptr<WSMServer> server;
};

TEST_F(WSMRelay, PacketsOfTheFramesSsrcWithinTheSizeLimitsBecomeDatagramsUnchanged)
{
    auto session = Admitted();
    const uint32_t ssrc = 0x0A0B0C0D;
    struct Case {
        Bytes payload;
        uint8_t second;
        uint16_t type;
    };
    Bytes shortest = Rtp(ssrc);
    shortest.resize(12);  // a bare RTP header
    // The second byte and the packet type field are not read: any value goes.
    const Case cases[] = {{shortest, 0, 0},
                          {Rtp(ssrc, 1, 200), 0xFF, 0xFFFF},
                          {App(ssrc, 1), 7, 1},
                          {Rtp(ssrc, 2, 2048), 0x80, 2}};
    for (const Case& c : cases) {
        server->Send(session, Frame(ssrc, translator.port(), c.payload, c.second, c.type));
        auto got = translator.Receive();
        ASSERT_TRUE(got.has_value()) << c.payload.size();
        EXPECT_EQ(*got, c.payload) << c.payload.size();
    }
    EXPECT_EQ(server->GetSocketCount(), 1u);  // one socket per session
    EXPECT_TRUE(log.Errors().empty()) << zvtest::Dump(log.Lines());
}

// A frame is admitted for the SSRC in its header, and the translators take its packet for the
// SSRC inside: a packet that names another SSRC (or none) would pass for that SSRC's owner.
TEST_F(WSMRelay, APayloadThatIsNoPacketOfTheFramesSsrcIsDropped)
{
    auto session = Admitted();
    const uint32_t ssrc = 1002, other = 1000;
    Bytes rtcp_without_sender = App(ssrc, 1);
    rtcp_without_sender.resize(7);
    Bytes rtp_without_ssrc = Rtp(ssrc);
    rtp_without_ssrc.resize(11);
    Bytes unknown_payload_type = Rtp(ssrc);
    unknown_payload_type[1] = 97;  // classed as neither RTP nor RTCP
    const std::pair<const char*, Bytes> cases[] = {
        {"rtp of another ssrc", Rtp(other, 1)},
        {"rtcp sent by another ssrc", App(other, 1)},
        {"the reachability test of another ssrc", App(other, 5)},
        {"empty", {}},
        {"rtcp too short to name its sender", rtcp_without_sender},
        {"rtp too short to name its ssrc", rtp_without_ssrc},
        {"neither rtp nor rtcp", unknown_payload_type},
        {"not media", Pattern(40, 3)},
    };
    for (const auto& [what, payload] : cases)
        server->Send(session, Frame(ssrc, translator.port(), payload));
    EXPECT_EQ(server->GetSsrcCount(), 0u) << "no SSRC for frames that carry nothing to relay";
    EXPECT_TRUE(bound.empty());

    // The same kinds again once the SSRC's socket is open: only its own packets leave.
    const Bytes own = Rtp(ssrc, 7);
    server->Send(session, Frame(ssrc, translator.port(), own));
    ASSERT_EQ(translator.Receive(), own);
    for (const auto& [what, payload] : cases)
        server->Send(session, Frame(ssrc, translator.port(), payload));
    const Bytes fence = App(ssrc, 5);
    server->Send(session, Frame(ssrc, translator.port(), fence));
    ASSERT_EQ(translator.Receive(), fence);
    EXPECT_FALSE(translator.Queued());
}

// Every admitted SSRC is bound to the session's one socket before it sends, under the port the
// translators see; an SSRC whose binding fails sends nothing.
TEST_F(WSMRelay, EverySsrcIsBoundToTheSessionsSocketBeforeItSends)
{
    auto session = Admitted();
    const uint16_t first = SocketPortOf(41, session, translator);
    const uint16_t second = SocketPortOf(42, session, translator);
    EXPECT_EQ(first, second);
    {
        std::lock_guard lock(admitted_mutex);
        EXPECT_EQ(bound, (std::vector<Bound>{{session.get(), 41, first}, {session.get(), 42, second}}));
        unbindable.insert(43);
    }
    server->Send(session, Frame(43, translator.port(), Rtp(43, 1)));
    server->Send(session, Frame(43, translator.port(), Rtp(43, 2)));
    const Bytes fence = Rtp(41, 3);
    server->Send(session, Frame(41, translator.port(), fence));
    ASSERT_EQ(translator.Receive(), fence);
    EXPECT_FALSE(translator.Queued());
    EXPECT_EQ(server->GetSocketCount(), 1u);
    EXPECT_EQ(server->GetSsrcCount(), 2u);
    std::lock_guard lock(admitted_mutex);
    ASSERT_EQ(bound.size(), 4u) << "each frame of an SSRC that could not be bound tries again";
    EXPECT_EQ(bound[2].ssrc, 43u);
    EXPECT_NE(bound[2].port, 0);
}

TEST_F(WSMRelay, FramesOutsideTheLimitsOrPortsAreDropped)
{
    auto session = Admitted();
    const Bytes fence = Rtp(1, 1);

    // Too short: no socket, no log.
    server->Send(session, std::string());
    server->Send(session, Frame(1, translator.port(), Rtp(1)).substr(0, 9));
    EXPECT_EQ(server->GetSsrcCount(), 0u);

    // Too long: dropped with the warning naming the whole length.
    server->Send(session, Frame(1, translator.port(), Rtp(1, 2, 2049)));
    EXPECT_EQ(log.Count("WSMServer::Send, too big media payload: 2059"), 1u) << zvtest::Dump(log.Lines());
    EXPECT_EQ(server->GetSsrcCount(), 0u);

    // A port that is no translator's: nothing leaves, whatever listens there.
    Peer stranger;
    server->Send(session, Frame(1, stranger.port(), Rtp(1, 3)));
    EXPECT_EQ(server->GetSsrcCount(), 0u);

    server->Send(session, Frame(1, translator.port(), fence));
    ASSERT_EQ(translator.Receive(), fence);
    EXPECT_FALSE(translator.Queued());
    EXPECT_FALSE(stranger.Queued());
}

// Only a session that logged on as a media channel holds a socket: one that did not, even one that
// may send the SSRC, opens nothing with its frames.
TEST_F(WSMRelay, SessionsThatMayNotRelayOpenNothing)
{
    auto stranger = std::make_shared<RecordingSession>();  // never admitted
    server->Send(stranger, Frame(5, translator.port(), Rtp(5, 4)));
    auto unlogged = std::make_shared<RecordingSession>();
    {
        std::lock_guard lock(admitted_mutex);
        admitted.insert(unlogged.get());
    }
    server->Send(unlogged, Frame(5, translator.port(), Rtp(5, 5)));
    EXPECT_EQ(server->GetSocketCount(), 0u);
    EXPECT_TRUE(bound.empty());

    auto session = Admitted();
    const Bytes fence = Rtp(6, 5);
    server->Send(session, Frame(6, translator.port(), fence));
    ASSERT_EQ(translator.Receive(), fence);
    EXPECT_FALSE(translator.Queued());
}

TEST_F(WSMRelay, DatagramsFromTheTranslatorReachTheSessionAsFrames)
{
    auto session = Admitted();
    const uint32_t ssrc = 0xFEDCBA98;
    const uint16_t socket_port = SocketPortOf(ssrc, session, translator);
    ASSERT_NE(socket_port, 0);

    struct Case {
        Bytes datagram;
        uint16_t type;
    };
    const Case cases[] = {
        {Rtp(77, 1, 100), 1},    // RTP
        {App(77, 9), 2},         // RTCP
        {Pattern(1, 0x11), 0},   // neither
        {Pattern(2048, 9), 0},   // the largest datagram relayed
    };
    for (const Case& c : cases) {
        translator.SendTo(socket_port, c.datagram);
        auto frame = session->NextBinary();
        ASSERT_TRUE(frame.has_value()) << c.datagram.size();
        EXPECT_EQ(frame->size(), c.datagram.size() + 10);
        const Decoded d = Decode(*frame);
        EXPECT_EQ(d.head, std::string("\x01\x00", 2));
        EXPECT_EQ(d.ssrc, ssrc);
        EXPECT_EQ(d.port, translator.port());
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.payload, c.datagram);
    }

    // Too big, from another port, from another host: none reaches the session.
    translator.SendTo(socket_port, Pattern(2049, 1));
    Peer other;
    other.SendTo(socket_port, Rtp(77, 2));
    Peer elsewhere("127.0.0.2");
    elsewhere.SendTo(socket_port, Rtp(77, 3));
    const Bytes fence = Rtp(77, 4);
    translator2.SendTo(socket_port, fence);  // the second translator's port counts as well
    auto frame = session->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Decode(*frame).payload, fence);
    EXPECT_EQ(Decode(*frame).port, translator2.port());
    EXPECT_EQ(session->PendingBinary(), 0u);
    EXPECT_EQ(log.Count("WSMServer::SendToWS, too big input: 2049"), 1u) << zvtest::Dump(log.Lines());
}

TEST_F(WSMRelay, EachSessionSendsAndReceivesOnlyThroughItsOwnSockets)
{
    auto first = Admitted();
    auto second = Admitted();
    auto intruder = Admitted();
    const uint32_t ssrc = 4242;
    {
        std::lock_guard lock(admitted_mutex);
        refused.insert({intruder.get(), ssrc});
    }
    const uint16_t first_port = SocketPortOf(ssrc, first, translator);
    // The same SSRC from another session that may use it (a client's new media channel) gets a
    // socket of its own; one that may not gets nothing.
    const uint16_t second_port = SocketPortOf(ssrc, second, translator);
    EXPECT_NE(first_port, second_port);
    server->Send(intruder, Frame(ssrc, translator.port(), Rtp(ssrc, 1)));
    EXPECT_EQ(server->GetSocketCount(), 3u);
    EXPECT_EQ(server->GetSsrcCount(), 2u);
    const Bytes fence = Rtp(ssrc, 2);
    server->Send(first, Frame(ssrc, translator.port(), fence));
    uint16_t from = 0;
    ASSERT_EQ(translator.Receive(5000, &from), fence);
    EXPECT_EQ(from, first_port);
    EXPECT_FALSE(translator.Queued());

    // Replies go to the session whose socket they reach.
    translator.SendTo(first_port, Rtp(1, 1));
    translator.SendTo(second_port, Rtp(1, 2));
    auto to_first = first->NextBinary();
    auto to_second = second->NextBinary();
    ASSERT_TRUE(to_first && to_second);
    EXPECT_EQ(Counter(Decode(*to_first).payload), 1u);
    EXPECT_EQ(Counter(Decode(*to_second).payload), 2u);
    EXPECT_EQ(Decode(*to_second).ssrc, ssrc);
    EXPECT_EQ(first->PendingBinary() + second->PendingBinary() + intruder->PendingBinary(), 0u);

    // Its other SSRCs are the intruder's to use.
    const Bytes own = Rtp(ssrc + 1, 3);
    server->Send(intruder, Frame(ssrc + 1, translator.port(), own));
    EXPECT_EQ(translator.Receive(), own);
    EXPECT_EQ(server->GetSocketCount(), 3u);
}

TEST_F(WSMRelay, ASessionRelaysAtMostTheLimitOfSsrcs)
{
    server->SetSsrcLimit(2);
    auto session = Admitted();
    auto other = Admitted();
    for (uint32_t ssrc : {1u, 2u, 3u, 4u})
        server->Send(session, Frame(ssrc, translator.port(), Rtp(ssrc)));
    server->Send(other, Frame(5, translator.port(), Rtp(5)));
    EXPECT_EQ(server->GetSocketCount(), 2u);
    EXPECT_EQ(server->GetSsrcCount(), 3u);
    EXPECT_EQ(log.Count("too many ssrcs"), 1u) << zvtest::Dump(log.Lines());
    server->Send(other, Frame(5, translator.port(), Rtp(5, 99)));  // the fence
    std::vector<uint32_t> relayed;
    while (auto d = translator.Receive()) {
        if (Counter(*d) == 99)
            break;
        relayed.push_back(mediatest::GetBE32(*d, 8));
    }
    EXPECT_EQ(relayed, (std::vector<uint32_t>{1, 2, 5}));
    // Ending the session gives its room back: logged on again, it relays what it could not.
    server->EndSession(session);
    server->Send(session, Frame(3, translator.port(), Rtp(3)));
    ASSERT_TRUE(server->Open(session, "7").open);
    server->Send(session, Frame(3, translator.port(), Rtp(3, 1)));
    EXPECT_EQ(translator.Receive(), Rtp(3, 1));
}

TEST_F(WSMRelay, EndSessionClosesOnlyThatSessionsSockets)
{
    auto ending = Admitted();
    auto staying = Admitted();
    std::weak_ptr<IWSSession> watch = ending;
    const uint16_t port_a = SocketPortOf(1, ending, translator);
    const uint16_t port_b = SocketPortOf(2, ending, translator);
    const uint16_t port_c = SocketPortOf(3, staying, translator);
    EXPECT_EQ(port_a, port_b);
    EXPECT_EQ(server->GetSocketCount(), 2u);

    server->EndSession(ending);
    EXPECT_EQ(server->GetSocketCount(), 1u);
    EXPECT_EQ(log.Count("ended session"), 1u);

    // Nothing arrives from the closed sockets; the other session's goes on.
    translator.SendTo(port_a, Rtp(9, 1));
    translator.SendTo(port_b, Rtp(9, 2));
    translator.SendTo(port_c, Rtp(9, 3));
    auto frame = staying->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Counter(Decode(*frame).payload), 3u);
    EXPECT_EQ(ending->PendingBinary(), 0u);

    // The relay no longer holds the session.
    {
        std::lock_guard lock(admitted_mutex);
        admitted.erase(ending.get());
    }
    ending.reset();
    EXPECT_TRUE(watch.expired());

    // A session that logged on again opens the SSRC afresh.
    auto again = Admitted();
    EXPECT_NE(SocketPortOf(1, again, translator), 0);
    EXPECT_EQ(server->GetSocketCount(), 2u);

    // Ending a session without sockets, or twice, is harmless.
    server->EndSession(std::make_shared<RecordingSession>());
    server->EndSession(again);
    server->EndSession(again);
    EXPECT_EQ(server->GetSocketCount(), 1u);
}

// The sockets of a full relay: one address takes them all while there are free ones; then a
// newcomer's channel closes the newest channel of the holder the rule names (the address holding
// the most, and there the account holding the most; of accounts holding alike, the newest): its
// SSRCs are released before its socket closes, its session closed. Within the address holding its
// part, another of its accounts takes the place of one holding more than its part (never where
// they hold one each); a channel at its part is refused at its logon.
TEST_F(WSMRelay, AFullRelayClosesTheNewestChannelOfTheHolderOfTheMostForANewcomer)
{
    server->SetSocketLimit(4);
    std::vector<std::shared_ptr<RecordingSession>> office;
    for (const char* account : {"a", "a", "b", "b"})
        office.push_back(Admitted("127.0.0.2", account));
    for (uint32_t i = 0; i < office.size(); ++i)
        SocketPortOf(10 + i, office[i], translator);

    // Another account of the office: b's newest channel gives way (a and b hold alike, b came last).
    auto third = Admitted("127.0.0.2", "c");
    EXPECT_TRUE(office[3]->closed());
    EXPECT_FALSE(office[0]->closed() || office[1]->closed() || office[2]->closed());
    EXPECT_EQ(log.Count("WSMServer :: media channel closed to make room for another's: the relay's 4 sockets are all "
                        "taken and its holder holds the most (client: 127.0.0.2, account: b, held: 2; the newcomer's "
                        "address: 127.0.0.2, account: c)"),
              1u)
        << zvtest::Dump(log.Lines());
    // The office's account holding the most asks for more: the office holds its part.
    auto refused = std::make_shared<RecordingSession>("127.0.0.2");
    const auto more = server->Open(refused, "a");
    EXPECT_FALSE(more.open);
    EXPECT_STREQ(more.refused_by, "address");
    EXPECT_EQ(more.part, 4u);
    EXPECT_EQ(log.Count("WSMServer :: media channel refused, its address holds its part of the relay's sockets "
                        "(client: 127.0.0.2, account: a, its part: 4, it holds: 4, sockets: 4)"),
              1u)
        << zvtest::Dump(log.Lines());

    // A newcomer: within the office, a's newest channel gives way (a holds the most).
    auto newcomer = Admitted("127.0.0.3", "d");
    EXPECT_TRUE(office[1]->closed());
    EXPECT_FALSE(office[0]->closed() || office[2]->closed());
    {
        std::lock_guard lock(admitted_mutex);
        EXPECT_EQ(released, (std::vector<const IWSSession*>{office[3].get(), office[1].get()}));
    }
    EXPECT_EQ(log.Count("WSMServer :: media channel closed to make room for another's: the relay's 4 sockets are all "
                        "taken and its holder holds the most (client: 127.0.0.2, account: a, held: 4; the newcomer's "
                        "address: 127.0.0.3, account: d)"),
              1u)
        << zvtest::Dump(log.Lines());
    EXPECT_NE(SocketPortOf(20, newcomer, translator), 0);
    // What the closed channel sends goes nowhere.
    server->Send(office[1], Frame(11, translator.port(), Rtp(11, 9)));
    const Bytes fence = Rtp(20, 1);
    server->Send(newcomer, Frame(20, translator.port(), fence));
    ASSERT_EQ(translator.Receive(), fence);
    EXPECT_FALSE(translator.Queued());

    // Up to its part (two of four, with two addresses): then the office's newest account, c, gives
    // way; past it, refused; and another account of its own, where its accounts hold one each, is
    // refused too (a socket is held for good: nobody there holds more than his part).
    auto second = Admitted("127.0.0.3", "e");
    EXPECT_TRUE(third->closed());
    EXPECT_FALSE(server->Open(std::make_shared<RecordingSession>("127.0.0.3"), "d").open);
    EXPECT_FALSE(server->Open(std::make_shared<RecordingSession>("127.0.0.2"), "a").open);
    EXPECT_FALSE(server->Open(std::make_shared<RecordingSession>("127.0.0.3"), "f").open);
    EXPECT_FALSE(second->closed());
    EXPECT_FALSE(newcomer->closed());
    EXPECT_EQ(server->GetSocketCount(), 4u);

    // A channel that ends gives its socket back; a session open already stays so.
    server->EndSession(second);
    EXPECT_TRUE(server->Open(office[0], "a").open);
    EXPECT_EQ(server->GetSocketCount(), 3u);
    EXPECT_TRUE(server->Open(std::make_shared<RecordingSession>("127.0.0.2"), "a").open);
    EXPECT_EQ(server->GetSocketCount(), 4u);
}

// The relay in front of a real translator: RTP and RTCP both ways, each relayed SSRC bound to the
// session's socket as the hub binds it, and each datagram framed under the SSRC it was sent to.
TEST(WSMServerTranslator, RtpFlowsBothWaysThroughATranslator)
{
    Processor::TranslatorPool pool;
    pool.Init(1, 0, false);
    const uint16_t port = pool.GetStartPort();
    ASSERT_NE(port, 0);
    auto session = std::make_shared<RecordingSession>();
    WSMServer server([&pool](uint16_t p) { return pool.IsTranslatorPort(p); },
                     [&session](const SessionPtr& s, uint32_t) { return s == session; },
                     [&pool](const SessionPtr&, uint32_t ssrc, uint16_t socket) {
                         return pool.SetSource(
                             ssrc, Transport::MediaSource::Socket(Transport::Address::Parse("127.0.0.1", socket)));
                     },
                     &pool);
    ASSERT_TRUE(server.Open(session, "1").open);

    // A WebSocket author, a UDP receiver.
    const uint32_t author = 0xA1000001, receiver = 0xB1000001;
    pool.AddTranslation(1, author, Transport::MediaSource::Session("127.0.0.1"));
    pool.AddReceiver(1, receiver, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp;
    ASSERT_TRUE(Introduce(udp, port, receiver));  // the translator learns the receiver
    for (uint32_t i = 0; i < 5; ++i) {
        const Bytes rtp = Rtp(author, i, 200 + i);
        server.Send(session, Frame(author, port, rtp));
        ASSERT_EQ(udp.Receive(), rtp) << i;
    }
    // Another socket on the relay's host naming the WebSocket author's SSRC reaches nobody: the
    // SSRC counts from its relay socket alone.
    Peer neighbour;
    neighbour.SendTo(port, Rtp(author, 70, 200));
    const Bytes after = Rtp(author, 71, 200);
    server.Send(session, Frame(author, port, after));
    ASSERT_EQ(udp.Receive(), after);

    // The receiver's feedback goes back to the WebSocket author.
    const Bytes feedback = App(receiver, 1);
    udp.SendTo(port, feedback);
    auto frame = session->NextBinary();
    ASSERT_TRUE(frame.has_value());
    Decoded d = Decode(*frame);
    EXPECT_EQ(d.ssrc, author);
    EXPECT_EQ(d.port, port);
    EXPECT_EQ(d.type, 2);
    EXPECT_EQ(d.payload, feedback);

    // A UDP author, a WebSocket receiver.
    const uint32_t author2 = 0xA2000002, receiver2 = 0xB2000002;
    pool.AddTranslation(2, author2, Transport::MediaSource::Session("127.0.0.1"));
    pool.AddReceiver(2, receiver2, Transport::MediaSource::Session("127.0.0.1"));
    Peer udp_author;
    server.Send(session, Frame(receiver2, port, Rtp(receiver2)));  // learned from the relay socket
    ASSERT_TRUE(Introduce(udp_author, port, author2));             // a client's address answers first
    while (session->NextBinary(std::chrono::milliseconds(200)))  // what the introduction brought, if anything
        ;
    for (uint32_t i = 0; i < 5; ++i) {
        const Bytes rtp = Rtp(author2, i, 1200);
        udp_author.SendTo(port, rtp);
        frame = session->NextBinary();
        ASSERT_TRUE(frame.has_value()) << i;
        d = Decode(*frame);
        EXPECT_EQ(d.head, std::string("\x01\x00", 2));
        EXPECT_EQ(d.ssrc, receiver2);
        EXPECT_EQ(d.port, port);
        EXPECT_EQ(d.type, 1);
        EXPECT_EQ(d.payload, rtp) << i;
    }
    const Bytes feedback2 = App(receiver2, 1);
    server.Send(session, Frame(receiver2, port, feedback2));
    EXPECT_EQ(udp_author.Receive(), feedback2);
    EXPECT_EQ(server.GetSocketCount(), 1u);
    // The WebSocket receiver's SSRC, likewise: neither its feedback nor its address from elsewhere.
    neighbour.SendTo(port, App(receiver2, 1));
    neighbour.SendTo(port, Rtp(receiver2, 72));
    const Bytes next = Rtp(author2, 73, 1200);
    udp_author.SendTo(port, next);
    frame = session->NextBinary();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Decode(*frame).payload, next);
    EXPECT_FALSE(udp_author.Queued());
    EXPECT_FALSE(neighbour.Queued());

    // The channel receives its own camera too: its receiver's test comes back under the receiver,
    // its feedback under the camera, although both reach the one socket from the receiver's SSRC.
    const uint32_t self = 0xB1000003;
    pool.AddReceiver(1, self, Transport::MediaSource::Session("127.0.0.1"));
    server.Send(session, Frame(self, port, Rtp(self)));
    const Bytes test = App(self, 5);
    const Bytes self_feedback = App(self, 3);
    server.Send(session, Frame(self, port, test));
    server.Send(session, Frame(self, port, self_feedback));
    for (const auto& [payload, label] : {std::pair{test, self}, std::pair{self_feedback, author}}) {
        frame = session->NextBinary();
        ASSERT_TRUE(frame.has_value());
        d = Decode(*frame);
        EXPECT_EQ(d.payload, payload);
        EXPECT_EQ(d.ssrc, label);
    }

    // After the session ended its sockets are gone: the author's RTP reaches it no more.
    server.EndSession(session);
    const Bytes fence = Rtp(author2, 99, 100);
    udp_author.SendTo(port, fence);
    udp.SendTo(port, App(receiver, 5));  // a later datagram through the same translator
    ASSERT_TRUE(udp.Receive().has_value());
    EXPECT_EQ(session->PendingBinary(), 0u);
}

size_t Entries(const char* dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Four media channels each receive one UDP author (at 127.0.0.2) on 64 receiver SSRCs: 256 relayed
// SSRCs take four sockets and no thread of their own, and every copy the translator sends a channel
// comes framed under another of its receivers.
TEST(WSMServerTranslator, ManySsrcsShareTheirChannelsSocketAndTheIoThreads)
{
    Processor::TranslatorPool pool;
    pool.Init(1, 0, false);
    const uint16_t port = pool.GetStartPort();
    ASSERT_NE(port, 0);
    constexpr uint32_t kAuthor = 0xA3000003;
    constexpr uint32_t kSessions = 4, kPerSession = 64;
    pool.AddTranslation(1, kAuthor, Transport::MediaSource::Session("127.0.0.2"));
    WSMServer server([&pool](uint16_t p) { return pool.IsTranslatorPort(p); },
                     [](const SessionPtr&, uint32_t) { return true; },
                     [&pool](const SessionPtr&, uint32_t ssrc, uint16_t socket) {
                         return pool.SetSource(
                             ssrc, Transport::MediaSource::Socket(Transport::Address::Parse("127.0.0.1", socket)));
                     },
                     &pool);
    std::vector<std::shared_ptr<RecordingSession>> sessions;
    size_t threads = 0, descriptors = 0;
    for (uint32_t s = 0; s < kSessions; ++s) {
        sessions.push_back(std::make_shared<RecordingSession>());
        ASSERT_TRUE(server.Open(sessions.back(), std::to_string(s)).open);
        for (uint32_t i = 0; i < kPerSession; ++i) {
            const uint32_t receiver = 0xB3000000 + s * 1000 + i;
            pool.AddReceiver(1, receiver, Transport::MediaSource::Session("127.0.0.1"));
            server.Send(sessions.back(), Frame(receiver, port, Rtp(receiver)));
            if (s == 0 && i == 0) {  // the first socket is open and the I/O threads run
                threads = Entries("/proc/self/task");
                descriptors = Entries("/proc/self/fd");
            }
        }
    }
    EXPECT_EQ(server.GetSocketCount(), kSessions);
    EXPECT_EQ(server.GetSsrcCount(), kSessions * kPerSession);
    // Three more sockets, and the few descriptors of I/O threads the shared pool may have added:
    // nothing that grows with the SSRCs.
    EXPECT_LE(Entries("/proc/self/fd"), descriptors + kSessions - 1 + 4);
    EXPECT_LE(Entries("/proc/self/task"), threads + 4);

    Peer author("127.0.0.2");
    ASSERT_TRUE(Introduce(author, port, kAuthor));  // its hello bound it at once
    for (uint32_t s = 0; s < kSessions; ++s)
        for (uint32_t i = 0; i < kPerSession; ++i) {
            auto frame = sessions[s]->NextBinary();
            ASSERT_TRUE(frame.has_value() && mediatest::IsHello(Decode(*frame).payload)) << "the hello first";
        }
    for (uint32_t packet = 0; packet < 3; ++packet) {
        const Bytes rtp = Rtp(kAuthor, packet, 300);
        author.SendTo(port, rtp);
        for (uint32_t s = 0; s < kSessions; ++s) {
            std::set<uint32_t> labels;
            for (uint32_t i = 0; i < kPerSession; ++i) {
                auto frame = sessions[s]->NextBinary();
                ASSERT_TRUE(frame.has_value()) << s << " " << i;
                const Decoded d = Decode(*frame);
                EXPECT_EQ(d.payload, rtp);
                EXPECT_EQ(d.port, port);
                labels.insert(d.ssrc);
            }
            EXPECT_EQ(labels.size(), kPerSession) << "each receiver once";
            EXPECT_EQ(*labels.begin(), 0xB3000000 + s * 1000);
            EXPECT_EQ(*labels.rbegin(), 0xB3000000 + s * 1000 + kPerSession - 1);
        }
    }
    for (auto& session : sessions)
        server.EndSession(session);
    EXPECT_EQ(server.GetSocketCount(), 0u);
}

}  // namespace

TEST(TranslatorPoolPorts, TheRangeFollowsInit)
{
    Processor::TranslatorPool pool;
    EXPECT_FALSE(pool.IsTranslatorPort(0));
    EXPECT_FALSE(pool.IsTranslatorPort(5060));
    // The pool opens its ports: three free ones.
    const int first = zvtest::FreeUdpPorts(3);
    pool.Init(3, static_cast<uint16_t>(first), false);
    for (int p : {first, first + 1, first + 2})
        EXPECT_TRUE(pool.IsTranslatorPort(static_cast<uint16_t>(p))) << p;
    for (int p : {0, first - 1, first + 3})
        EXPECT_FALSE(pool.IsTranslatorPort(static_cast<uint16_t>(p))) << p;
    // The last port of all: its arithmetic does not depend on its opening.
    pool.Init(1, 65535, false);
    EXPECT_TRUE(pool.IsTranslatorPort(65535));
    EXPECT_FALSE(pool.IsTranslatorPort(65534));
    pool.Init(0, 40000, false);
    EXPECT_FALSE(pool.IsTranslatorPort(40000));
    pool.Init(1, 0, false);  // one ephemeral port
    EXPECT_TRUE(pool.IsTranslatorPort(pool.GetStartPort()));
    EXPECT_FALSE(pool.IsTranslatorPort(static_cast<uint16_t>(pool.GetStartPort() + 1)));
}

TEST(TranslatorPoolOwners, AnSsrcGoesToTheSocketItIsHandedAndNoOtherSsrcDoes)
{
    Processor::TranslatorPool pool;
    pool.Init(1, 0, false);
    pool.AddTranslation(1, 11, Transport::MediaSource::Session("10.0.0.1"));
    pool.AddReceiver(1, 500, Transport::MediaSource::Session("10.0.0.1"));
    pool.AddTranslation(2, 12, Transport::MediaSource::Session("10.0.0.2"));
    pool.AddReceiver(2, 501, Transport::MediaSource::Session("10.0.0.2"));
    EXPECT_TRUE(pool.IsAuthor(1, 11));
    EXPECT_FALSE(pool.IsAuthor(1, 12));
    EXPECT_FALSE(pool.IsAuthor(3, 11));
    Peer author_of_1("127.0.0.1");
    Peer receiver_of_1("127.0.0.1");
    Peer receiver_of_2("127.0.0.1");
    const auto socket = [](const Peer& p) {
        return Transport::MediaSource::Socket(Transport::Address::Parse("127.0.0.1", p.port()));
    };
    EXPECT_FALSE(pool.SetSource(999, socket(author_of_1)));  // registered nowhere
    EXPECT_TRUE(pool.SetSource(11, socket(author_of_1)));
    EXPECT_TRUE(pool.SetSource(500, socket(receiver_of_1)));
    EXPECT_TRUE(pool.SetSource(501, socket(receiver_of_2)));

    // What went to a socket relays from it; author 12 still belongs to 10.0.0.2, so nothing from
    // loopback is relayed for it.
    const uint16_t port = pool.GetStartPort();
    receiver_of_1.SendTo(port, Rtp(500));
    receiver_of_2.SendTo(port, Rtp(501));
    const Bytes rtp = Rtp(11, 1);
    author_of_1.SendTo(port, rtp);
    EXPECT_EQ(receiver_of_1.Receive(), rtp);
    author_of_1.SendTo(port, Rtp(12, 2));
    author_of_1.SendTo(port, Rtp(11, 3));  // the fence
    ASSERT_TRUE(receiver_of_1.Receive().has_value());
    EXPECT_FALSE(receiver_of_2.Queued().has_value());
}
