// The relay with real UDP peers on loopback. Where a test shows that something did NOT arrive, it
// first waits for a later datagram that the translator handled after it (a fence): the translator
// works through its port in order and a loopback send is queued at the receiver before sendmsg
// returns, so by then anything wrongly sent would already be queued.
#include "media/Translator.h"
#include "media/transport/Address.h"
#include "media/transport/Packet.h"
#include "Peer.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using mediatest::App;
using mediatest::Bytes;
using mediatest::Counter;
using mediatest::ProofData;
using mediatest::ProvingTest;
using mediatest::Rtp;
using Transport::IPAddress;

namespace {

// The clients' sockets are on a host of their own unless a test names one (127.0.0.2 and 127.0.0.3
// are the hosts it names); the translator is on the server's, 127.0.0.1, where the server's own
// sockets that carry SSRCs (the WebSocket relay's) are too.
constexpr const char* kClientHost = "127.0.0.4";
constexpr const char* kServerHost = "127.0.0.1";
const IPAddress kLocal = IPAddress::Parse(kClientHost);
const IPAddress kServer = IPAddress::Parse(kServerHost);
const IPAddress kOther = IPAddress::Parse("127.0.0.2");

struct Peer : mediatest::Peer {
    explicit Peer(const char* host = kClientHost, uint16_t port = 0) : mediatest::Peer(host, port) {}
};

constexpr uint32_t kAuthor = 0x10000001;
constexpr uint32_t kAuthor2 = 0x10000002;

class Relay : public ::testing::Test {
protected:
    void SetUp() override { StartRelay(false); }

    // On a port the kernel picks, unless told one.
    void StartRelay(bool ipv6, uint16_t on = 0)
    {
        translator = std::make_unique<Translator::Translator>();
        translator->SetEchoLimit(1e6, 1000000);  // out of the way except where a test sets it
        translator->SetKeyframeInterval(0);      // likewise
        translator->Start(on, ipv6);
        port = translator->GetPort();
        ASSERT_NE(port, 0);
    }

    // The translator takes the SSRC from the peer (mediatest::Introduce).
    bool Announce(const Peer& peer, uint32_t ssrc) { return mediatest::Introduce(peer, port, ssrc); }

    // Binds the SSRC to the peer, on another host than its session's, by the peer's proof (under
    // its secret) and its answer to the challenge that follows; false when no challenge came.
    bool ProveFrom(const Peer& peer, uint32_t ssrc, uint32_t number)
    {
        peer.SendTo(port, mediatest::ProvingTest(peer.Secret(), ssrc, number));
        const auto asked = peer.ReceiveAny();
        return asked && mediatest::IsChallenge(*asked);
    }

    // A fence: the peer (a known one) gets its reachability test echoed. What it received before
    // the echo is returned.
    std::vector<Bytes> Fence(const Peer& known)
    {
        const Bytes test = App(0xFE, 5);
        known.SendTo(port, test);
        std::vector<Bytes> before;
        while (auto got = known.Receive()) {
            if (*got == test)
                return before;
            before.push_back(std::move(*got));
        }
        ADD_FAILURE() << "no echo";
        return before;
    }

    // Rounds of `round`, 20 ms apart, until one leaves `silent` (which answers no challenge) nothing
    // but challenges, for 20 s at the most: whether one did.
    template <typename Round>
    static bool UntilOnlyChallengesReach(Peer& silent, Round round)
    {
        bool ended = false;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !ended && std::chrono::steady_clock::now() < deadline;) {
            round();
            bool got = false;
            for (const auto& d : silent.DrainQueued())
                got = got || !mediatest::IsChallenge(d);
            ended = !got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ended;
    }

    // The author sends `count` more datagrams (numbered on from `n`): all of them reach `stays`, and
    // `ended` gets nothing but challenges (`what` says what it got else).
    void FlowsOnlyTo(const Peer& author, uint32_t& n, std::size_t count, const Peer& stays, Peer& ended,
                     const char* what)
    {
        for (std::size_t i = 0; i < count; ++i)
            author.SendTo(port, Rtp(kAuthor, ++n));
        EXPECT_EQ(Fence(stays).size(), count);
        for (const auto& d : ended.DrainQueued())
            EXPECT_TRUE(mediatest::IsChallenge(d)) << what;
    }

    std::unique_ptr<Translator::Translator> translator;
    uint16_t port = 0;
};

}  // namespace

TEST_F(Relay, AuthorRtpReachesEveryKnownReceiverByteForByteAndNobodyElse)
{
    Peer author, unregistered, silent;
    Peer receivers[3];
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    for (uint32_t i = 0; i < 3; ++i)
        translator->AddReceiver(kAuthor, 200 + i, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 299, Transport::MediaSource::Session(kLocal));  // registered but never sends: address unknown
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(Announce(receivers[i], 200 + i));
    ASSERT_TRUE(Announce(author, kAuthor));  // its hello binds it at once and is relayed (receivers drop it)

    // An unregistered peer sends RTP with an unknown SSRC and a test: both dropped.
    unregistered.SendTo(port, Rtp(777));
    unregistered.SendTo(port, App(777, 5));

    std::vector<Bytes> sent;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        Bytes packet = Rtp(kAuthor, i, i == 9 ? 1200 : 20 + 37 * i);
        if (i == 3) {  // a valid header with a CSRC and an extension word is forwarded unchanged
            packet = Bytes{0x91, 0x80 | 96, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4};
            mediatest::PutBE32(packet, 8, kAuthor);
            packet.resize(60, 0x55);
        }
        author.SendTo(port, packet);
        sent.push_back(packet);
        bytes += packet.size();
    }
    for (auto& receiver : receivers) {
        for (const auto& expected : sent) {
            uint16_t from = 0;
            auto got = receiver.Receive(5000, &from);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, expected);
            EXPECT_EQ(from, port);
        }
    }
    Fence(receivers[0]);
    EXPECT_FALSE(author.Queued()) << "an author never gets its own media back";
    EXPECT_FALSE(unregistered.Queued());
    EXPECT_FALSE(silent.Queued());
    for (auto& receiver : receivers)
        EXPECT_FALSE(receiver.Queued());

    // The author's hello, which bound it at once, counts and went to the three receivers too.
    bytes += Rtp(kAuthor).size();
    const auto stats = translator->GetStatsSnapshot();
    EXPECT_EQ(stats.port, port);
    EXPECT_EQ(stats.translations, 1u);
    EXPECT_EQ(stats.receivers, 4u);  // the silent one counts
    EXPECT_EQ(stats.packets_in, 11u);
    EXPECT_EQ(stats.bytes_in, bytes);
    EXPECT_EQ(stats.packets_out, 33u);
    EXPECT_EQ(stats.bytes_out, 3 * bytes);
}

TEST_F(Relay, ReceiverGetsMediaFromItsFirstRtpOnAndFollowsItsNatMapping)
{
    Peer author, first, moved;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(author, kAuthor));  // the author is a known peer too

    author.SendTo(port, Rtp(kAuthor, 1));
    Fence(author);
    auto stats = translator->GetStatsSnapshot();
    EXPECT_EQ(stats.packets_in, 2u);  // its hello and this one: counted, sent nowhere
    EXPECT_EQ(stats.packets_out, 0u);

    // Its first datagram from its session's host binds it at once: no challenge.
    first.SetAnswering(false);
    first.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 2));
    auto got = first.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 2u);
    EXPECT_EQ(first.Challenges(), 0u);

    // Its NAT maps it to a new port of the same host: the next author datagram goes there, the old
    // port gets nothing more.
    moved.SetAnswering(false);
    moved.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 3));
    got = moved.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 3u);
    Fence(moved);
    EXPECT_FALSE(first.Queued());
    EXPECT_EQ(moved.Challenges(), 0u);

    // Registered again by its session: the same from its next datagram on.
    ASSERT_TRUE(translator->Unbind(201));
    EXPECT_FALSE(translator->Unbind(4242));
    first.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 4));
    got = first.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 4u);
    Fence(first);
    EXPECT_FALSE(moved.Queued());
}

TEST_F(Relay, FeedbackFromAReceiverReachesTheAuthorsLatestAddress)
{
    Peer author, author_moved, receiver;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(receiver, 201));

    // Author address not learned yet: dropped.
    receiver.SendTo(port, App(201, 1));
    ASSERT_TRUE(Announce(author, kAuthor));
    EXPECT_TRUE(Fence(receiver).empty());  // the author's announcing RTP came before its answer
    EXPECT_FALSE(author.Queued());

    const Bytes key_frame_request = App(201, 1);
    receiver.SendTo(port, key_frame_request);
    auto got = author.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, key_frame_request);

    // Any name but 5 is passed on untouched; of a compound datagram only the receiver's own
    // feedback goes (here not the report in another SSRC's name).
    const Bytes app = App(201, 0x41424344);
    Bytes compound = app;
    compound.insert(compound.end(), {0x80, 201, 0, 1, 0, 0, 0, 9});
    receiver.SendTo(port, compound);
    got = author.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, app);

    // The author moves (its session registered it again): feedback follows it.
    ASSERT_TRUE(translator->Unbind(kAuthor));
    ASSERT_TRUE(Announce(author_moved, kAuthor));
    author_moved.SendTo(port, Rtp(kAuthor, 1));
    ASSERT_TRUE(receiver.Receive());  // the media itself, proof the move was seen
    receiver.SendTo(port, key_frame_request);
    got = author_moved.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, key_frame_request);

    // Dropped: APP from the author itself, other RTCP from a receiver, APP from an unknown SSRC.
    author_moved.SendTo(port, App(kAuthor, 1));
    receiver.SendTo(port, Bytes{0x80, 200, 0, 6, 0, 0, 0, 201, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    receiver.SendTo(port, App(4242, 1));
    EXPECT_TRUE(Fence(author_moved).empty());
    EXPECT_FALSE(author.Queued());
    EXPECT_FALSE(receiver.Queued());
}

TEST_F(Relay, ReachabilityTestIsEchoedToKnownPeersOnlyAndRateLimited)
{
    Peer known, other_known, stranger;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(known, kAuthor));
    ASSERT_TRUE(Announce(other_known, 201));

    const Bytes test = App(12345, 5);  // the SSRC in a test does not matter, the address does
    stranger.SendTo(port, test);
    Fence(other_known);
    EXPECT_FALSE(stranger.Queued());

    translator->SetEchoLimit(0, 3);  // no refill: exactly the burst is answered
    for (int i = 0; i < 6; ++i)
        known.SendTo(port, test);
    translator->SetEchoLimit(0, 1000);  // the new burst only caps, it does not refill
    Fence(other_known);
    const auto echoes = known.DrainQueued();
    ASSERT_EQ(echoes.size(), 3u);
    for (const auto& echo : echoes)
        EXPECT_EQ(echo, test);
}

TEST_F(Relay, OnlyTheOwningIPTeachesOrUsesAnSsrc)
{
    Peer author, receiver, impostor("127.0.0.2");
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kOther));  // a receiver whose session is on 127.0.0.2
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(receiver, 201));

    // The impostor claims the receiver's SSRC and the other receiver's: only 202 is its own.
    impostor.SendTo(port, Rtp(201));
    ASSERT_TRUE(Announce(impostor, 202));
    // ... and the author's SSRC: neither relayed nor moving the author.
    impostor.SendTo(port, Rtp(kAuthor, 66));
    // ... and feedback in the name of receiver 201.
    impostor.SendTo(port, App(201, 1));

    author.SendTo(port, Rtp(kAuthor, 7));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 7u);
    got = impostor.Receive();  // as receiver 202 it gets the real media only
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 7u);
    EXPECT_TRUE(Fence(author).empty()) << "neither the impostor's feedback nor its media";
    EXPECT_FALSE(receiver.Queued());
    EXPECT_FALSE(impostor.Queued());

    // Feedback from the real receiver still reaches the author where it was.
    receiver.SendTo(port, App(201, 1));
    EXPECT_TRUE(author.Receive());

    // The author's session moves to 127.0.0.2: its old address is forgotten, the new IP teaches.
    ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(kOther)));
    EXPECT_FALSE(translator->SetSource(0xBAD, Transport::MediaSource::Session(kOther)));
    receiver.SendTo(port, App(201, 1));
    ASSERT_TRUE(Announce(impostor, kAuthor));
    impostor.SendTo(port, Rtp(kAuthor, 8));
    got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 8u);
    got = impostor.Receive();  // it is receiver 202 as well, so it gets its own media
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 8u);
    receiver.SendTo(port, App(201, 1));
    got = impostor.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 20u);  // feedback now goes to the new address
    Fence(receiver);
    EXPECT_FALSE(author.Queued()) << "feedback sent while no address was known is dropped";
}

TEST_F(Relay, ReceiverMovedToAnotherAuthorMustAnnounceAgain)
{
    Peer author_a, author_b, receiver, witness;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor2, 203, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(receiver, 201));
    ASSERT_TRUE(Announce(witness, 202));
    Peer witness_b;
    ASSERT_TRUE(Announce(witness_b, 203));

    ASSERT_TRUE(Announce(author_a, kAuthor));
    ASSERT_TRUE(Announce(author_b, kAuthor2));
    translator->AddReceiver(kAuthor2, 201, Transport::MediaSource::Session(kLocal));  // moves from A to B, address dropped
    author_a.SendTo(port, Rtp(kAuthor, 1));
    author_b.SendTo(port, Rtp(kAuthor2, 2));
    ASSERT_TRUE(witness.Receive());
    ASSERT_TRUE(witness_b.Receive());
    EXPECT_FALSE(receiver.Queued());

    ASSERT_TRUE(Announce(receiver, 201));
    translator->DeleteReceiver(kAuthor, 201);  // stale: 201 belongs to B now, stays there
    author_a.SendTo(port, Rtp(kAuthor, 3));
    author_b.SendTo(port, Rtp(kAuthor2, 4));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 4u);
    ASSERT_TRUE(witness_b.Receive());
    ASSERT_TRUE(witness.Receive());
    EXPECT_FALSE(receiver.Queued());
    EXPECT_EQ(translator->GetStatsSnapshot().receivers, 3u);
}

TEST_F(Relay, MalformedOrForeignDatagramsAreDroppedSilently)
{
    Peer author, receiver;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(receiver, 201));

    auto with = [](std::initializer_list<uint8_t> head, size_t size) {
        Bytes b = Rtp(kAuthor, 0, 64);
        std::copy(head.begin(), head.end(), b.begin());
        b.resize(size);
        return b;
    };
    std::vector<Bytes> bad = {
        [&] { Bytes b = with({0xA0}, 40); b.back() = 0; return b; }(),   // padding count 0
        [&] { Bytes b = with({0xA0}, 40); b.back() = 40; return b; }(),  // padding over the header
        with({0x90}, 14),                                            // extension header cut
        [&] { Bytes b = with({0x90}, 24); b[14] = 0; b[15] = 9; return b; }(),  // extension too long
        with({0x8F}, 40),                                            // 15 CSRCs in 40 bytes
        with({0x40}, 40),                                            // version 1
        with({0x80, 97}, 40),                                        // payload type 97
        Bytes{0x80, 96, 0, 1, 0, 0, 0, 0, 0x10, 0, 0},               // 11 bytes
    };
    ASSERT_TRUE(Announce(author, kAuthor));
    for (const auto& datagram : bad)
        author.SendTo(port, datagram);
    author.SendTo(port, Rtp(kAuthor, 42));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 42u);
    EXPECT_TRUE(Fence(receiver).empty());
    EXPECT_EQ(translator->GetStatsSnapshot().packets_in, 2u);  // its hello and the good one
}

TEST_F(Relay, RemovalDuringTrafficStopsAtOnce)
{
    Peer author, removed, staying;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(removed, 201));
    ASSERT_TRUE(Announce(staying, 202));
    ASSERT_TRUE(Announce(author, kAuthor));

    // The author sends continuously; `sent` is stored after each send, so a packet numbered above
    // the value read after DeleteReceiver returned left the author after the removal.
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t i = 1; !stop.load(); ++i) {
            author.SendTo(port, Rtp(kAuthor, i, 200));
            sent.store(i);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    uint32_t last = 0;
    while (last < 200) {  // the relay is flowing to both
        auto got = removed.Receive();
        ASSERT_TRUE(got);
        last = Counter(*got);
    }
    translator->DeleteReceiver(kAuthor, 201);
    const uint32_t boundary = sent.load();
    // Once the staying receiver has a packet sent well after the boundary, everything before it
    // has been through the relay.
    for (;;) {
        auto got = staying.Receive();
        ASSERT_TRUE(got);
        if (Counter(*got) > boundary + 100)
            break;
    }
    stop.store(true);
    sender.join();
    for (const auto& late : removed.DrainQueued())
        EXPECT_LE(Counter(late), boundary + 1) << "sent after the removal, still delivered";

    // Removing the whole translation stops everyone.
    Peer witness;
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(witness, kAuthor2));
    translator->DeleteTranslation(kAuthor);
    staying.DrainQueued();
    author.SendTo(port, Rtp(kAuthor, 1));
    Fence(witness);
    EXPECT_FALSE(staying.Queued());
    EXPECT_EQ(translator->GetStatsSnapshot().translations, 1u);
    EXPECT_EQ(translator->GetStatsSnapshot().receivers, 0u);
}

TEST_F(Relay, StopAndStartForgetEverything)
{
    // Started again on the same port: one of the test's own, which no other socket is handed while
    // the relay is stopped.
    StartRelay(false, static_cast<uint16_t>(zvtest::FreePort(true)));
    Peer author, receiver;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(receiver, 201));
    ASSERT_TRUE(Announce(author, kAuthor));
    author.SendTo(port, Rtp(kAuthor, 1));
    ASSERT_TRUE(receiver.Receive());

    translator->Stop();
    EXPECT_EQ(translator->GetPort(), 0);
    translator->Start(port, false);
    ASSERT_EQ(translator->GetPort(), port);
    auto stats = translator->GetStatsSnapshot();
    EXPECT_EQ(stats.packets_in + stats.packets_out + stats.translations + stats.receivers, 0u);
    // The old author and receiver are strangers now.
    receiver.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 2));
    Peer witness;
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(witness, kAuthor2));
    EXPECT_FALSE(receiver.Queued());
    stats = translator->GetStatsSnapshot();
    EXPECT_EQ(stats.packets_in, 1u);  // the witness's own hello alone
    EXPECT_EQ(stats.receivers, 0u);
}

TEST_F(Relay, DualStackPortServesIPv4Peers)
{
    StartRelay(true);
    Peer author, receiver;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));  // the session's IPv4 address matches the mapped form
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(receiver, 201));
    ASSERT_TRUE(Announce(author, kAuthor));
    author.SendTo(port, Rtp(kAuthor, 5));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 5u);
    receiver.SendTo(port, App(201, 1));
    EXPECT_TRUE(author.Receive());
}

TEST_F(Relay, PerDatagramSendsBehaveLikeBatchedOnes)
{
    translator = std::make_unique<Translator::Translator>();
    translator->SetBatchSend(false);
    translator->SetEchoLimit(1e6, 1000000);
    translator->Start(0, false);
    port = translator->GetPort();
    Peer author, a, b;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(a, 201));
    ASSERT_TRUE(Announce(b, 202));
    for (uint32_t i = 0; i < 5; ++i)
        author.SendTo(port, Rtp(kAuthor, i));
    for (Peer* p : {&a, &b})
        for (uint32_t i = 0; i < 5; ++i) {
            auto got = p->Receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(Counter(*got), i);
        }
    a.SendTo(port, App(201, 1));
    EXPECT_TRUE(author.Receive());
    EXPECT_EQ(translator->GetStatsSnapshot().packets_out, 10u);
}

// The sessions' WebSockets run over IPv6 (::1) while their RTP comes from IPv4 hosts: a host of
// the other family counts for an SSRC only once its session proved it holds it, never because a
// datagram came from there first.
TEST_F(Relay, AHostOfTheOtherFamilyCountsOnlyOnceTheSessionProvedIt)
{
    StartRelay(true);
    const IPAddress v6 = IPAddress::Parse("::1");
    Peer witness, author, receiver, stranger("127.0.0.2");
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kLocal));  // an IPv4 session: the fences' peer
    ASSERT_TRUE(Announce(witness, kAuthor2));
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(v6));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(v6));

    // Unproven: the first datagrams, from whichever IPv4 host, teach nothing and relay nothing.
    stranger.SendTo(port, Rtp(201));
    stranger.SendTo(port, Rtp(kAuthor, 1));
    receiver.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 2));
    EXPECT_TRUE(Fence(witness).empty());
    EXPECT_FALSE(stranger.Queued());
    EXPECT_FALSE(receiver.Queued());

    // The session proved the clients' host: from there both SSRCs count, from 127.0.0.2 still
    // neither.
    ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(v6, kLocal)));
    ASSERT_TRUE(translator->SetSource(201, Transport::MediaSource::Session(v6, kLocal)));
    ASSERT_TRUE(Announce(receiver, 201));
    ASSERT_TRUE(Announce(author, kAuthor));
    stranger.SendTo(port, Rtp(201));
    stranger.SendTo(port, Rtp(kAuthor, 9));
    author.SendTo(port, Rtp(kAuthor, 7));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 7u);
    Fence(author);
    EXPECT_FALSE(receiver.Queued());
    EXPECT_FALSE(stranger.Queued());

    // The same hosts again (a restored session) keep what was learned; the proof withdrawn, the
    // host it taught counts no more; a session on IPv4 matches by host again.
    ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(v6, kLocal)));
    author.SendTo(port, Rtp(kAuthor, 8));
    got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 8u);
    ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(v6)));
    author.SendTo(port, Rtp(kAuthor, 11));
    Fence(witness);
    EXPECT_FALSE(receiver.Queued());
    ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(kOther)));
    ASSERT_TRUE(Announce(stranger, kAuthor));
    stranger.SendTo(port, Rtp(kAuthor, 10));
    got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 10u);
}

// The server's WebSocket relay sends every client's media from one host, a socket per SSRC: an
// SSRC handed to its relay socket counts from that socket alone, on an IPv4 port and on a dual-stack
// one (which sees the socket as an IPv4-mapped address).
TEST_F(Relay, AnSsrcHandedToARelaySocketCountsFromThatSocketAlone)
{
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "dual stack" : "IPv4");
        StartRelay(ipv6);
        // All on the server's host, whose sockets they are or share the host of.
        Peer author_socket(kServerHost), receiver_socket(kServerHost);
        Peer neighbour(kServerHost), viewer(kServerHost);
        translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kServer));
        translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kServer));
        translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kServer));
        ASSERT_TRUE(Announce(neighbour, kAuthor));  // learned while the host as a whole counted
        ASSERT_TRUE(Announce(viewer, 201));
        const auto socket = [](const Peer& p) { return Transport::Address::Parse("127.0.0.1", p.port()); };
        const auto on = [&](const Peer& p) { return Transport::MediaSource::Socket(socket(p)); };
        ASSERT_TRUE(translator->SetSource(kAuthor, on(author_socket)));
        ASSERT_TRUE(translator->SetSource(202, on(receiver_socket)));
        EXPECT_FALSE(translator->SetSource(0xBAD, on(author_socket)));
        EXPECT_FALSE(translator->SetSource(299, on(receiver_socket)));

        // Another socket of the host: its media, its claim of the receiver and feedback in the
        // receiver's name count for nothing.
        neighbour.SendTo(port, Rtp(kAuthor, 1));
        neighbour.SendTo(port, Rtp(202));
        author_socket.SendTo(port, Rtp(kAuthor, 2));
        auto got = viewer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(Counter(*got), 2u);
        neighbour.SendTo(port, App(202, 9));
        ASSERT_TRUE(Announce(receiver_socket, 202));
        author_socket.SendTo(port, Rtp(kAuthor, 3));
        for (const Peer* p : {&viewer, &receiver_socket}) {
            got = p->Receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(Counter(*got), 3u);
        }
        receiver_socket.SendTo(port, App(202, 1));
        got = author_socket.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, App(202, 1)) << "the feedback of the receiver's own socket, and only that";
        Fence(viewer);
        EXPECT_FALSE(neighbour.Queued());
        EXPECT_FALSE(author_socket.Queued());

        // The session's part handed again (a restored session) leaves the socket its SSRC; once the
        // socket is released, the SSRC is its session's again.
        ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(kServer)));
        neighbour.SendTo(port, Rtp(kAuthor, 4));
        author_socket.SendTo(port, Rtp(kAuthor, 5));
        got = viewer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(Counter(*got), 5u);
        EXPECT_FALSE(translator->ReleaseSocket(kAuthor, socket(neighbour)));
        ASSERT_TRUE(translator->ReleaseSocket(kAuthor, socket(author_socket)));
        EXPECT_FALSE(translator->ReleaseSocket(kAuthor, socket(author_socket)));
        ASSERT_TRUE(translator->SetSource(kAuthor, Transport::MediaSource::Session(kOther)));
        Peer elsewhere("127.0.0.2");
        ASSERT_TRUE(Announce(elsewhere, kAuthor));
        elsewhere.SendTo(port, Rtp(kAuthor, 6));
        got = viewer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(Counter(*got), 6u);
    }
}

namespace {

// RTCP parts as a receiver's client writes them.
Bytes Feedback(uint8_t type, uint8_t fmt, uint32_t sender, uint32_t media, size_t fci_words = 0)
{
    Bytes b(12 + 4 * fci_words, 0);
    b[0] = uint8_t(0x80 | fmt);
    b[1] = type;
    b[3] = uint8_t(2 + fci_words);
    mediatest::PutBE32(b, 4, sender);
    mediatest::PutBE32(b, 8, media);
    for (size_t i = 12; i < b.size(); ++i)
        b[i] = uint8_t(i);
    return b;
}

Bytes Goodbye(uint32_t ssrc)
{
    Bytes b{0x81, 203, 0, 1, 0, 0, 0, 0};
    mediatest::PutBE32(b, 4, ssrc);
    return b;
}

Bytes ReceiverReport(uint32_t ssrc)
{
    Bytes b{0x80, 201, 0, 1, 0, 0, 0, 0};
    mediatest::PutBE32(b, 4, ssrc);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

// Alice publishes from 127.0.0.2; Bob and Carol receive her from 127.0.0.3. What Bob sends as
// RTCP reaches Alice only as far as it is his own feedback on her stream: a BYE in her name, a
// report as Carol and feedback on another stream are cut out of his compound datagrams.
TEST_F(Relay, OnlyAReceiversOwnFeedbackOnItsAuthorReachesIt)
{
    constexpr uint32_t kBob = 301, kCarol = 302;
    const IPAddress bob_host = IPAddress::Parse("127.0.0.3");
    Peer alice("127.0.0.2"), bob("127.0.0.3"), carol("127.0.0.3");
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kOther));
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kOther));
    translator->AddReceiver(kAuthor, kBob, Transport::MediaSource::Session(bob_host));
    translator->AddReceiver(kAuthor, kCarol, Transport::MediaSource::Session(bob_host));
    ASSERT_TRUE(Announce(alice, kAuthor));
    ASSERT_TRUE(Announce(bob, kBob));
    ASSERT_TRUE(Announce(carol, kCarol));

    const Bytes request = App(kBob, 1);
    const Bytes pli = Feedback(206, 1, kBob, kAuthor);
    const Bytes nack = Feedback(205, 1, kBob, kAuthor, 1);
    const Bytes fir = Feedback(206, 4, kBob, 0, 2);
    Bytes fir_for_alice = fir;
    mediatest::PutBE32(fir_for_alice, 12, kAuthor);
    struct Case {
        const char* what;
        Bytes sent;
        Bytes arrives;  // empty: nothing
    } cases[] = {
        {"a keyframe request alone goes as it came", request, request},
        {"a BYE naming the author and a report as another receiver are cut out",
         Join({request, Goodbye(kAuthor), ReceiverReport(kCarol)}), request},
        {"his PLI and NACK on her stream go; on another stream, or in Carol's name, they do not",
         Join({request, pli, Feedback(206, 1, kBob, kAuthor2), nack, Feedback(205, 1, kCarol, kAuthor, 1)}),
         Join({request, pli, nack})},
        {"a FIR goes only for her stream", Join({request, fir_for_alice, fir}), Join({request, fir_for_alice})},
        {"an APP part in another's name or a reachability test inside goes nowhere",
         Join({App(kBob, 7), App(kCarol, 1), App(kBob, 5)}), App(kBob, 7)},
        {"a part cut short ends the datagram", Join({request, Bytes{0x80, 201, 0, 9, 0, 0, 1, 45}}), request},
        {"nothing of his own: nothing at all", Join({App(kBob, 5), ReceiverReport(kBob)}), {}},
    };
    for (const auto& c : cases) {
        bob.SendTo(port, c.sent);
        const auto got = Fence(alice);
        if (c.arrives.empty()) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], c.arrives) << c.what;
    }
}

// An author is asked for a keyframe at most once per interval, whichever of its receivers asks and
// in whatever form: one keyframe serves them all. Another author's receivers ask it apart, and the
// rest of a limited datagram's feedback still goes.
TEST_F(Relay, KeyframeRequestsAreLimitedPerAuthorWhoeverAsks)
{
    constexpr uint32_t kBob = 301, kCarol = 302, kDave = 303;
    Peer alice("127.0.0.2"), erin("127.0.0.2"), bob("127.0.0.3"), carol("127.0.0.3"), dave("127.0.0.3");
    translator->SetKeyframeInterval(60000);
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kOther));
    translator->AddTranslation(kAuthor2, Transport::MediaSource::Session(kOther));
    translator->AddReceiver(kAuthor, kBob, Transport::MediaSource::Session("127.0.0.3"));
    translator->AddReceiver(kAuthor, kCarol, Transport::MediaSource::Session("127.0.0.3"));
    translator->AddReceiver(kAuthor2, kDave, Transport::MediaSource::Session("127.0.0.3"));
    ASSERT_TRUE(Announce(alice, kAuthor));
    ASSERT_TRUE(Announce(erin, kAuthor2));
    ASSERT_TRUE(Announce(bob, kBob));
    ASSERT_TRUE(Announce(carol, kCarol));
    ASSERT_TRUE(Announce(dave, kDave));
    bob.DrainQueued();
    carol.DrainQueued();
    dave.DrainQueued();

    for (int i = 0; i < 300; ++i) {
        bob.SendTo(port, App(kBob, 1));
        bob.SendTo(port, Join({App(kBob, 1), Feedback(206, 1, kBob, kAuthor), Feedback(206, 4, kBob, kAuthor, 2)}));
        carol.SendTo(port, App(kCarol, 1));
        carol.SendTo(port, Feedback(206, 1, kCarol, kAuthor));
        dave.SendTo(port, App(kDave, 1));
    }
    const Bytes other = App(kCarol, 7);
    const Bytes nack = Feedback(205, 1, kCarol, kAuthor, 1);
    carol.SendTo(port, Join({other, Feedback(206, 1, kCarol, kAuthor), nack}));
    const auto got = Fence(alice);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], App(kBob, 1));
    EXPECT_EQ(got[1], Join({other, nack}));
    const auto at_erin = Fence(erin);
    ASSERT_EQ(at_erin.size(), 1u);
    EXPECT_EQ(at_erin[0], App(kDave, 1));
}

namespace {

constexpr const char* kSecret = "5e55i0n-5ecre7-0f-a-5e55i0n";

}  // namespace

// Which proofs a session's proof takes: the MAC under its secret of the SSRC and the number, each
// number once for all its SSRCs, numbers a little out of order, none from further back.
TEST(MediaProof, EachNumberProvesOnceUnderTheSessionsSecret)
{
    Transport::MediaProof proof(kSecret);
    struct Case {
        const char* what;
        std::string secret;
        uint32_t ssrc;
        uint32_t number;
        bool taken;
    } const cases[] = {
        {"a first number", kSecret, 201, 5, true},
        {"the same again", kSecret, 201, 5, false},
        {"the same number for another SSRC", kSecret, 202, 5, false},
        {"number 0", kSecret, 201, 0, false},
        {"another secret", "another-secret", 201, 6, false},
        {"a later one", kSecret, 202, 7, true},
        {"one that was overtaken", kSecret, 201, 6, true},
        {"far ahead", kSecret, 201, 100, true},
        {"within the window behind", kSecret, 202, 100 - 63, true},
        {"beyond the window behind", kSecret, 202, 100 - 64, false},
        {"the last number there is", kSecret, 201, 0xFFFFFF, true},
        {"any earlier one now", kSecret, 201, 101, false},
    };
    for (const Case& c : cases) {
        const Bytes data = ProofData(c.secret, c.ssrc, c.number);
        EXPECT_EQ(proof.Take(c.ssrc, data.data()), c.taken) << c.what;
    }
    Bytes forged = ProofData(kSecret, 201, 0xFFFFF0);
    forged[7] ^= 1;
    EXPECT_FALSE(proof.Take(201, forged.data())) << "a MAC off by one bit";
}

// Where another user is logged on from an author's host (an office behind one NAT), her SSRC stays
// on its port, silent or not, until her session registers it again: another port there may be a
// neighbour's. Alone on her host, her SSRC follows her next datagram from a new port. A receiver's
// follows its latest datagram from its host either way.
TEST_F(Relay, AnAuthorsSsrcFollowsItsNewPortOnlyWhileNobodyElseIsOnItsHost)
{
    auto hosts = std::make_shared<Transport::HostSessions>();
    const IPAddress office = IPAddress::Parse("127.0.0.3");
    constexpr int64_t kAlice = 7, kNeighbour = 8;
    hosts->Add(office, kAlice);
    translator = std::make_unique<Translator::Translator>();
    translator->SetEchoLimit(1e6, 1000000);
    translator->SetHosts(hosts);
    translator->Start(0, false);
    port = translator->GetPort();

    Peer alice("127.0.0.3"), bob("127.0.0.2"), witness, forger("127.0.0.3");
    Transport::MediaSource hers = Transport::MediaSource::Session(office);
    hers.user = kAlice;
    translator->AddTranslation(kAuthor, hers);
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session("127.0.0.2"));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(bob, 201));
    ASSERT_TRUE(Announce(witness, 202));

    hosts->Add(office, kNeighbour);  // a colleague logs on from her office
    ASSERT_TRUE(Announce(alice, kAuthor));
    // Alice falls silent; the forger on her host sends with her SSRC: it reaches nobody, and Bob's
    // feedback still goes to Alice.
    for (int round = 0; round < 5; ++round) {
        forger.SendTo(port, Rtp(kAuthor, 66));
        bob.SendTo(port, App(201, 3));
    }
    EXPECT_TRUE(Fence(witness).empty()) << "the forger's media reached a receiver";
    EXPECT_EQ(alice.DrainQueued().size(), 5u) << "Bob's feedback left Alice";
    EXPECT_FALSE(forger.Queued());
    alice.SendTo(port, Rtp(kAuthor, 1));
    ASSERT_EQ(Fence(witness).size(), 1u);

    // Her session registers the device again: the next datagram from her host binds it.
    Peer alice_again("127.0.0.3");
    ASSERT_TRUE(translator->Unbind(kAuthor));
    alice_again.SendTo(port, Rtp(kAuthor, 2));
    forger.SendTo(port, Rtp(kAuthor, 67));
    const auto got = Fence(witness);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Counter(got[0]), 2u);

    // The colleague logs off: alone on her host, her SSRC follows her NAT's next port at once.
    hosts->Remove(office, kNeighbour);
    Peer alice_third("127.0.0.3");
    alice_third.SendTo(port, Rtp(kAuthor, 3));
    bob.SendTo(port, App(201, 3));
    const auto moved = Fence(witness);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(Counter(moved[0]), 3u);
    ASSERT_TRUE(alice_third.Receive()) << "feedback goes to her new port";
    Fence(alice_third);
    EXPECT_FALSE(alice_again.Queued());

    // Bob's receiver follows his new port whoever else is on his host.
    bob.DrainQueued();
    Peer bob_again("127.0.0.2");
    bob_again.SendTo(port, Rtp(201));
    alice_third.SendTo(port, Rtp(kAuthor, 4));
    Fence(witness);
    const auto at_bob = bob_again.Receive();
    ASSERT_TRUE(at_bob);
    EXPECT_EQ(Counter(*at_bob), 4u);
    EXPECT_TRUE(bob.DrainQueued().empty());
}

// A client whose session runs over another address (another family, a NAT that moved it) proves
// the SSRC's new place at once with a proof made under what only its session was given. A proof
// seen on the wire and sent again, from anywhere, moves nothing; a fresh one does.
TEST_F(Relay, AReachabilityTestCarryingAFreshProofMovesAnSsrcAtOnce)
{
    StartRelay(true);
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    const IPAddress v6 = IPAddress::Parse("::1");
    Peer author, receiver, thief, witness("127.0.0.2");
    receiver.SetSecret(kSecret);  // its client's answers are made under its session's secret
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(v6, {}, proof));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kOther));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(witness, 202));

    // From IPv4, which its session never proved: neither a hello nor a wrong proof moves it, and
    // neither is echoed.
    receiver.SendTo(port, Rtp(201));
    thief.SendTo(port, ProvingTest("not-the-secret", 201, 1));
    receiver.SendTo(port, App(201, 5));
    author.SendTo(port, Rtp(kAuthor, 1));
    ASSERT_TRUE(witness.Receive());
    Fence(author);
    EXPECT_FALSE(receiver.Queued());
    EXPECT_FALSE(thief.Queued());

    // The proof: the relay asks the address first (the test, which came before the answer, is not
    // echoed), and the media follows the answer.
    const Bytes test = ProvingTest(kSecret, 201, 1);
    receiver.SendTo(port, test);
    const auto challenge = receiver.ReceiveAny();
    ASSERT_TRUE(challenge && mediatest::IsChallenge(*challenge));
    EXPECT_EQ(challenge->size(), test.size()) << "no larger than what asked for it";
    author.SendTo(port, Rtp(kAuthor, 2));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 2u);

    // The same test sent again from elsewhere (seen on the wire) moves nothing, nor does a port
    // that was never proven; the receiver's next proof from a new NAT port moves it, and the old
    // port gets nothing more.
    thief.SendTo(port, test);
    thief.SendTo(port, Rtp(201));
    author.SendTo(port, Rtp(kAuthor, 3));
    got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 3u);
    Fence(author);
    EXPECT_FALSE(thief.Queued());
    Peer receiver_again;
    receiver_again.SetSecret(kSecret);
    const Bytes fresh = ProvingTest(kSecret, 201, 2);
    receiver_again.SendTo(port, fresh);
    const auto asked = receiver_again.ReceiveAny();
    ASSERT_TRUE(asked && mediatest::IsChallenge(*asked));
    thief.SendTo(port, fresh);
    author.SendTo(port, Rtp(kAuthor, 4));
    got = receiver_again.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 4u);
    Fence(author);
    EXPECT_FALSE(thief.Queued());
    EXPECT_FALSE(receiver.Queued());

    // A socket that carries the SSRC is not moved by a proof.
    Peer relay(kServerHost);
    ASSERT_TRUE(translator->SetSource(201, Transport::MediaSource::Socket(
                                               Transport::Address::Parse("127.0.0.1", relay.port()))));
    receiver_again.SendTo(port, ProvingTest(kSecret, 201, 3));
    ASSERT_TRUE(Announce(relay, 201));
    author.SendTo(port, Rtp(kAuthor, 5));
    got = relay.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 5u);
    Fence(author);
    EXPECT_FALSE(receiver_again.Queued()) << "neither the echo nor the media";
}


// A receiver a proof bound, registered again by its session: a datagram from its host, whichever
// port, binds it only once that port answered a challenge under the session's secret. A neighbour
// that does not answer gets none of the media; the client's new port that answers gets it.
TEST_F(Relay, AProofsBindingRegisteredAgainMovesOnlyToAPortThatAnswers)
{
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    Peer author, witness, bob, neighbour, bob_moved;
    neighbour.SetAnswering(false);
    bob.SetSecret(kSecret);
    bob_moved.SetSecret(kSecret);
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal, {}, proof));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(witness, 202));
    bob.SendTo(port, ProvingTest(kSecret, 201, 1));  // its session's host: bound at once, by the proof
    Fence(bob);
    ASSERT_TRUE(translator->Unbind(201));

    neighbour.SendTo(port, Rtp(201, 1, 1000));
    author.SendTo(port, Rtp(kAuthor, 1));
    ASSERT_EQ(Fence(witness).size(), 1u);
    const auto asked = neighbour.ReceiveAny();
    ASSERT_TRUE(asked && mediatest::IsChallenge(*asked)) << "the neighbour's port was not asked";
    EXPECT_FALSE(neighbour.Queued()) << "the neighbour got media before it answered";

    bob_moved.SendTo(port, Rtp(201, 1, 1000));
    const auto challenge = bob_moved.ReceiveAny();  // answered
    ASSERT_TRUE(challenge && mediatest::IsChallenge(*challenge));
    Fence(bob_moved);
    author.SendTo(port, Rtp(kAuthor, 2));
    const auto got = bob_moved.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 2u);
    ASSERT_EQ(Fence(witness).size(), 1u);
    EXPECT_FALSE(neighbour.Queued());
    EXPECT_FALSE(bob.Queued());
}

// An address on another host than the session's gets nothing before it answered a challenge: a
// proving test whose source names one (the translator cannot tell a forged one) makes it a candidate
// and brings it one challenge, never larger than the test, and no media; an answer counts only
// from the address asked, with the cookie made into the session's answer. Datagrams too short to
// cover a challenge ask for none.
TEST_F(Relay, NothingGoesToAnAddressBeforeItAnsweredAChallenge)
{
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    Peer author, witness, bob, bob_elsewhere, victim("127.0.0.2"), shy;
    victim.SetAnswering(false);
    shy.SetAnswering(false);
    bob.SetSecret(kSecret);
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal, {}, proof));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 203, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(witness, 202));
    ASSERT_TRUE(Announce(bob, 201));  // answered under his session's secret

    // Bob's valid proofs, sent as if from the victim's address.
    size_t tests = 0;
    for (uint32_t number = 1; number <= 5; ++number, ++tests)
        victim.SendTo(port, ProvingTest(kSecret, 201, number));
    for (uint32_t n = 1; n <= 20; ++n)
        author.SendTo(port, Rtp(kAuthor, n, 1000));
    ASSERT_EQ(Fence(witness).size(), 20u);
    size_t at_bob = 0;
    while (bob.Queued())
        ++at_bob;
    EXPECT_EQ(at_bob, 20u) << "the receiver stays where it answered";
    const std::vector<Bytes> at_victim = victim.DrainQueued();
    ASSERT_GE(at_victim.size(), 1u);
    EXPECT_LE(at_victim.size(), tests) << "more challenges than tests";
    for (const auto& d : at_victim) {
        EXPECT_TRUE(mediatest::IsChallenge(d)) << "the victim got " << d.size() << " bytes that are no challenge";
        EXPECT_EQ(mediatest::GetBE32(d, 4), 201u);
    }

    // A wrong answer from the victim's address, and the right one from elsewhere, move nothing.
    Bytes wrong = App(201, 6);
    victim.SendTo(port, wrong);
    bob_elsewhere.SendTo(port, mediatest::AnswerTo(at_victim.back(), kSecret));
    author.SendTo(port, Rtp(kAuthor, 21));
    ASSERT_EQ(Fence(witness).size(), 1u);
    EXPECT_TRUE(bob.Receive());
    EXPECT_TRUE(victim.DrainQueued().empty());
    EXPECT_FALSE(bob_elsewhere.Queued());

    // The answer from the address asked: the SSRC moves there.
    victim.SendTo(port, mediatest::AnswerTo(at_victim.back(), kSecret));
    author.SendTo(port, Rtp(kAuthor, 22));
    Fence(witness);
    const auto moved = victim.DrainQueued();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(Counter(moved[0]), 22u);
    EXPECT_FALSE(bob.Queued());

    // RTP from the session's own host is asked nothing: it binds at once.
    shy.SendTo(port, Rtp(203, 0, 16));
    author.SendTo(port, Rtp(kAuthor, 23));
    Fence(witness);
    const auto at_shy = shy.DrainQueued();
    ASSERT_EQ(at_shy.size(), 1u);
    EXPECT_EQ(Counter(at_shy[0]), 23u);
    EXPECT_EQ(shy.Challenges(), 0u);
}

// The relay asks the addresses an answered challenge bound again: one that stops answering gets
// nothing after the lapse, one that answers goes on; a port the system reports unreachable is asked
// again at once and gets nothing more when that goes unanswered, even when a socket opened on it
// again; on an IPv4 port and on a dual-stack one (whose reports of IPv4 peers name them in the
// mapped form).
TEST_F(Relay, AnAddressThatStopsAnsweringOrIsUnreachableGetsNothingMore)
{
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "dual stack" : "IPv4");
        translator = std::make_unique<Translator::Translator>();
        translator->SetEchoLimit(1e6, 1000000);
        translator->SetConsentTimings(50, 400);
        translator->Start(0, ipv6);
        port = translator->GetPort();
        // The receivers' sessions are on another host: their proofs bind them by a challenge.
        const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
        Peer author, stays, quits;
        auto closes = std::make_unique<Peer>();
        translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
        for (uint32_t r = 201; r <= 203; ++r)
            translator->AddReceiver(kAuthor, r, Transport::MediaSource::Session(kOther, {}, proof));
        ASSERT_TRUE(Announce(author, kAuthor));
        uint32_t number = 0;
        for (Peer* peer : {&stays, &quits, closes.get()}) {
            peer->SetSecret(kSecret);
            ASSERT_TRUE(ProveFrom(*peer, 201 + number, number + 1));
            ++number;
        }

        quits.SetAnswering(false);
        uint32_t n = 0;
        const bool lapsed = UntilOnlyChallengesReach(quits, [&] {
            author.SendTo(port, Rtp(kAuthor, ++n));
            Fence(stays);  // answers what asks it again
            closes->DrainQueued();
            author.DrainQueued();  // the author is asked again too
        });
        ASSERT_TRUE(lapsed) << "the address that stopped answering still gets media";
        EXPECT_GT(stays.Challenges(), 1u);
        author.DrainQueued();
        FlowsOnlyTo(author, n, 10, stays, quits, "media after the lapse");

        // The closed port answers ICMP port unreachable: the translator asks it again at once, and
        // since nothing there answers (a socket opened on it meanwhile answers nothing), nothing
        // more goes there.
        const uint16_t closed_port = closes->port();
        closes.reset();
        for (int i = 0; i < 3; ++i) {
            author.SendTo(port, Rtp(kAuthor, ++n));
            Fence(stays);
        }
        Peer reopened(kClientHost, closed_port);
        reopened.SetAnswering(false);
        const bool ended = UntilOnlyChallengesReach(reopened, [&] {
            author.SendTo(port, Rtp(kAuthor, ++n));
            Fence(stays);
            author.DrainQueued();
        });
        ASSERT_TRUE(ended) << "the unreachable port that answers nothing still gets media";
        author.DrainQueued();
        FlowsOnlyTo(author, n, 5, stays, reopened, "media went on to the unreachable port");
    }
}

// With the consent's own timings (asked again every 5 s, lapsing after 30 s): a receiver's port
// that closes is reported unreachable by the system, which only makes the relay ask it again at
// once; a socket opened on the port meanwhile gets that challenge, answers nothing, and gets
// nothing more long before the consent would have lapsed. The receiver that answers goes on.
TEST_F(Relay, AReportOfAnUnreachablePortAsksAgainAndEndsWhatLeavesThatUnanswered)
{
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "dual stack" : "IPv4");
        StartRelay(ipv6);
        // The receivers' sessions are on another host: their proofs bind them by a challenge (a
        // binding on the session's own host is asked nothing).
        const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
        Peer author, stays;
        auto closes = std::make_unique<Peer>();
        translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
        translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kOther, {}, proof));
        translator->AddReceiver(kAuthor, 203, Transport::MediaSource::Session(kOther, {}, proof));
        ASSERT_TRUE(Announce(author, kAuthor));
        stays.SetSecret(kSecret);
        closes->SetSecret(kSecret);
        ASSERT_TRUE(ProveFrom(stays, 201, 1));
        ASSERT_TRUE(ProveFrom(*closes, 203, 2));

        const uint16_t closed_port = closes->port();
        closes.reset();
        uint32_t n = 0;
        // Copies meet the closed port for longer than the relay waits between two challenges.
        for (const auto since = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - since < std::chrono::milliseconds(2 * Translator::Translator::kChallengeResendMs);) {
            author.SendTo(port, Rtp(kAuthor, ++n));
            Fence(stays);
        }
        Peer reopened(kClientHost, closed_port);
        reopened.SetAnswering(false);
        const bool ended = UntilOnlyChallengesReach(reopened, [&] {
            author.SendTo(port, Rtp(kAuthor, ++n));
            EXPECT_EQ(Fence(stays).size(), 1u);
        });
        ASSERT_TRUE(ended) << "the unreachable port still gets media";
        EXPECT_GE(reopened.Challenges(), 1u) << "ended without asking again";
        FlowsOnlyTo(author, n, 5, stays, reopened, "media went on to the unreachable port");
    }
}

// A binding a proof made moves only on a fresh proof: not on a datagram from another port of the
// session's host, whoever else is on it; a proof from the session's own host binds at once, with no
// challenge.
TEST_F(Relay, ABindingAProofMadeMovesOnlyOnAFreshProof)
{
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    const IPAddress alice_host = IPAddress::Parse("127.0.0.3");
    auto hosts = std::make_shared<Transport::HostSessions>();
    hosts->Add(alice_host, 7);
    translator->SetHosts(hosts);  // alone on her host
    Peer alice("127.0.0.3"), neighbour("127.0.0.3"), witness;
    alice.SetSecret(kSecret);
    alice.SetAnswering(false);
    Transport::MediaSource hers = Transport::MediaSource::Session(alice_host, {}, proof);
    hers.user = 7;
    translator->AddTranslation(kAuthor, hers);
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 203, Transport::MediaSource::Session(alice_host, {}, proof));
    ASSERT_TRUE(Announce(witness, 202));

    // Her proof from her own host binds her camera there at once.
    alice.SendTo(port, ProvingTest(kSecret, kAuthor, 1));
    alice.SendTo(port, Rtp(kAuthor, 1));
    auto got = Fence(witness);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Counter(got[0]), 1u);
    EXPECT_EQ(alice.Challenges(), 0u);

    // Another port of her host moves neither her camera nor a receiver a proof bound.
    neighbour.SendTo(port, ProvingTest(kSecret, 203, 2));  // her receiver, proved from this port
    neighbour.SendTo(port, Rtp(kAuthor, 2));
    alice.SendTo(port, Rtp(kAuthor, 3));
    got = Fence(witness);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Counter(got[0]), 3u);
    neighbour.DrainQueued();  // its test's echo and the copy, as receiver 203
    Peer elsewhere("127.0.0.3");
    elsewhere.SendTo(port, Rtp(203));
    alice.SendTo(port, Rtp(kAuthor, 4));
    Fence(witness);
    got = neighbour.DrainQueued();
    ASSERT_EQ(got.size(), 1u) << "the receiver stays where its proof bound it";
    EXPECT_EQ(Counter(got[0]), 4u);
    EXPECT_TRUE(elsewhere.DrainQueued().empty());

    // A fresh proof from her new port moves her camera.
    Peer alice_again("127.0.0.3");
    alice_again.SendTo(port, ProvingTest(kSecret, kAuthor, 3));
    alice_again.SendTo(port, Rtp(kAuthor, 5));
    alice.SendTo(port, Rtp(kAuthor, 6));
    got = Fence(witness);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Counter(got[0]), 5u);
}

// A proof from another host (forged from a victim's address, say) brings that address one
// challenge per SSRC every kChallengeResendMs, however the candidates alternate between victims:
// a new candidate does not start the pace again.
TEST_F(Relay, ChallengesArePacedPerAddressWhateverCandidatesComeBetween)
{
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    Peer author, bob, first("127.0.0.2"), second("127.0.0.3");
    first.SetAnswering(false);
    second.SetAnswering(false);
    bob.SetSecret(kSecret);
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal, {}, proof));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(bob, 201));

    // 40 fresh proofs, alternately from the two victims' addresses, sent at once: well within one
    // pace interval of each address (how long they take is measured, and the bound widened by it).
    const auto started = std::chrono::steady_clock::now();
    constexpr uint32_t kProofs = 40;
    for (uint32_t number = 1; number <= kProofs; ++number)
        (number % 2 ? first : second).SendTo(port, ProvingTest(kSecret, 201, number));
    Fence(author);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const size_t allowed = 1 + size_t(elapsed_ms / Translator::Translator::kChallengeResendMs);
    for (const Peer* victim : {&first, &second}) {
        const auto got = victim->DrainQueued();
        ASSERT_GE(got.size(), 1u);
        EXPECT_LE(got.size(), allowed) << "challenges reflected to one address in " << elapsed_ms << " ms";
        for (const auto& d : got)
            EXPECT_TRUE(mediatest::IsChallenge(d));
    }
}

// A refresh that goes unanswered (a lost datagram) is asked again within its cycle: while another
// binding answers one refresh after the next, the silent one is asked several times between two of
// them, the same question each time (a late answer to the first still counts).
TEST_F(Relay, AnUnansweredRefreshIsAskedAgainWithinItsCycle)
{
    translator = std::make_unique<Translator::Translator>();
    translator->SetEchoLimit(1e6, 1000000);
    translator->SetConsentTimings(1000, 600000);  // asked every second; the lapse out of the way
    translator->Start(0, false);
    port = translator->GetPort();
    const auto proof = std::make_shared<Transport::MediaProof>(kSecret);
    Peer author, silent, answering;
    silent.SetSecret(kSecret);
    answering.SetSecret(kSecret);
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kOther, {}, proof));
    translator->AddReceiver(kAuthor, 202, Transport::MediaSource::Session(kOther, {}, proof));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(ProveFrom(silent, 201, 1));
    ASSERT_TRUE(ProveFrom(answering, 202, 2));
    silent.SetAnswering(false);

    // Two refreshes of the answering binding in a row mark one cycle.
    const auto next_refresh = [&] {
        auto d = answering.ReceiveAny(20000);
        while (d && !mediatest::IsChallenge(*d))
            d = answering.ReceiveAny(20000);
        return d.has_value();
    };
    ASSERT_TRUE(next_refresh());
    silent.DrainQueued();
    ASSERT_TRUE(next_refresh());
    const auto asked = silent.DrainQueued();
    ASSERT_GE(asked.size(), 3u) << "an unanswered refresh waits for the next cycle";
    for (const auto& d : asked)
        EXPECT_EQ(d, asked.front());
}

// The reachability test comes back to a port nothing is bound to when its host is one a session
// is logged on from (a client tests UDP before it sends media), a burst of 30 tests whole; never
// to a host nobody logged on from.
TEST_F(Relay, TheReachabilityTestIsEchoedToAnyPortOfALoggedOnHost)
{
    auto hosts = std::make_shared<Transport::HostSessions>();
    hosts->Add(IPAddress::Parse("127.0.0.2"), 5);
    translator = std::make_unique<Translator::Translator>();  // the default echo bound
    translator->SetHosts(hosts);
    translator->Start(0, false);
    port = translator->GetPort();
    Peer client("127.0.0.2"), stranger("127.0.0.3");

    std::vector<Bytes> sent;
    for (uint8_t i = 0; i < 30; ++i) {
        Bytes test = App(0x1234, 5);
        test.back() = i;
        client.SendTo(port, test);
        stranger.SendTo(port, test);
        sent.push_back(test);
    }
    for (const auto& test : sent) {
        const auto got = client.Receive();
        ASSERT_TRUE(got) << "a test of the burst was not echoed";
        EXPECT_EQ(*got, test);
    }
    EXPECT_FALSE(stranger.Queued());
    // Beyond the burst the bound applies.
    for (int i = 0; i < 100; ++i)
        client.SendTo(port, App(0x1234, 5));
    size_t echoed = 0;
    while (client.Receive(500))
        ++echoed;
    EXPECT_LT(echoed, 100u);
    EXPECT_FALSE(stranger.Queued());
}

// A receiver's own APP feedback goes to its author whole, also when its length word counts less
// than the datagram holds (a 20-byte APP whose length word says 16).
TEST_F(Relay, AReceiversAppFeedbackReachesTheAuthorWhole)
{
    Peer author, receiver;
    translator->AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
    translator->AddReceiver(kAuthor, 201, Transport::MediaSource::Session(kLocal));
    ASSERT_TRUE(Announce(author, kAuthor));
    ASSERT_TRUE(Announce(receiver, 201));
    Bytes feedback = App(201, 3);
    feedback[3] = 3;  // the length word of its first 16 bytes
    ASSERT_EQ(feedback.size(), 20u);
    receiver.SendTo(port, feedback);
    const auto got = author.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, feedback);
}
