/*
 * Checks how a TranslatorPool assigns devices to translators, and in the last test relays real
 * datagrams through one. Init opens a run of consecutive ports, one per translator. AddTranslation
 * gives a device one of them and returns its port; AddReceiver then looks the device up and
 * returns that port with the author's SSRC, so the translation has to be added first. The
 * statistics snapshots show what is registered across the pool.
 */
#include "media/TranslatorPool.h"
#include "Peer.h"

#include "tests/support/Process.h"

#include <gtest/gtest.h>

using mediatest::App;
using mediatest::Counter;
using mediatest::Peer;
using mediatest::Rtp;
using Processor::TranslatorPool;

namespace {

// The start of `count` free ports for `count` translators (the pool opens every one of them).
uint16_t StartPort(int count = 1)
{
    return static_cast<uint16_t>(zvtest::FreeUdpPorts(count));
}

}  // namespace

TEST(TranslatorPool, SpreadsDevicesRoundRobinAndKeepsExistingOnes)
{
    TranslatorPool pool;
    const uint16_t p = StartPort(3);
    pool.Init(3, p, false);
    EXPECT_EQ(pool.GetCount(), 3);
    EXPECT_EQ(pool.GetStartPort(), p);

    // The result is the chosen translator's port: devices 1, 2 and 3 get p, p + 1 and p + 2, and
    // device 4 wraps round to p.
    EXPECT_EQ(pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1")), p);
    EXPECT_EQ(pool.AddTranslation(2, 12, Transport::MediaSource::Session("127.0.0.1")), p + 1);
    EXPECT_EQ(pool.AddTranslation(3, 13, Transport::MediaSource::Session("127.0.0.1")), p + 2);
    EXPECT_EQ(pool.AddTranslation(4, 14, Transport::MediaSource::Session("127.0.0.1")), p);
    // A known device keeps its translator and author; the cursor still moves on.
    EXPECT_EQ(pool.AddTranslation(2, 99, Transport::MediaSource::Session("127.0.0.1")), p + 1);
    // The author is still 12, so the repeated add with 99 replaced nothing.
    EXPECT_EQ(pool.AddReceiver(2, 500, Transport::MediaSource::Session("127.0.0.1")), std::make_pair(uint16_t(p + 1), uint32_t(12)));
    // Had the repeated add of device 2 not used up a turn, device 5 would get p + 1 here.
    EXPECT_EQ(pool.AddTranslation(5, 15, Transport::MediaSource::Session("127.0.0.1")), p + 2);

    // Author SSRCs keep all 32 bits; unknown devices give 0 and 0 and register nothing.
    EXPECT_EQ(pool.AddTranslation(6, 0xFFFF0001u, Transport::MediaSource::Session("127.0.0.1")), p);
    // An SSRC cut to 16 bits would come back as 1.
    EXPECT_EQ(pool.AddReceiver(6, 501, Transport::MediaSource::Session("127.0.0.1")), std::make_pair(p, 0xFFFF0001u));
    EXPECT_EQ(pool.AddReceiver(77, 502, Transport::MediaSource::Session("127.0.0.1")), std::make_pair(uint16_t(0), uint32_t(0)));
    pool.DeleteReceiver(77, 502);
    pool.DeleteTranslation(77);

    auto stats = pool.GetStatsSnapshot();
    // Devices 1 to 6 count once each; the second add of device 2 and the calls for device 77 leave
    // no trace. The two receivers are 500 and 501.
    EXPECT_EQ(stats.translations, 6u);
    EXPECT_EQ(stats.receivers, 2u);
    EXPECT_EQ(stats.packets_in + stats.bytes_in + stats.packets_out + stats.bytes_out, 0u);

    pool.DeleteReceiver(2, 500);
    pool.DeleteTranslation(6);
    stats = pool.GetStatsSnapshot();
    EXPECT_EQ(stats.translations, 5u);
    // Receiver 501 was never deleted by name: it went with the translation of device 6.
    EXPECT_EQ(stats.receivers, 0u);
}

TEST(TranslatorPool, InitAgainStartsOverEmpty)
{
    TranslatorPool pool;
    const uint16_t p = StartPort(2);
    pool.Init(2, p, false);
    pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1"));
    pool.AddReceiver(1, 500, Transport::MediaSource::Session("127.0.0.1"));

    const uint16_t q = StartPort(4);
    pool.Init(4, q, false);
    EXPECT_EQ(pool.GetCount(), 4);
    EXPECT_EQ(pool.GetStartPort(), q);
    // Device 1 was known before the second Init, so the zeros show that its entry is gone.
    EXPECT_EQ(pool.AddReceiver(1, 500, Transport::MediaSource::Session("127.0.0.1")), std::make_pair(uint16_t(0), uint32_t(0)));
    auto stats = pool.GetStatsSnapshot();
    EXPECT_EQ(stats.translations + stats.receivers, 0u);
    // A cursor that had kept its place would give q + 1.
    EXPECT_EQ(pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1")), q);  // the cursor starts over too
}

TEST(TranslatorPool, WithoutTranslatorsNothingIsHandedOut)
{
    TranslatorPool pool;
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(pool.GetStartPort(), 0);
    EXPECT_EQ(pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1")), 0);
    EXPECT_EQ(pool.AddReceiver(1, 500, Transport::MediaSource::Session("127.0.0.1")), std::make_pair(uint16_t(0), uint32_t(0)));
    EXPECT_FALSE(pool.SetSource(11, Transport::MediaSource::Session("127.0.0.1")));
    // A pool of zero translators must answer like one that was never initialised, since round
    // robin has nothing to choose from.
    pool.Init(0, 4000, false);
    EXPECT_EQ(pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1")), 0);
}

TEST(TranslatorPool, DevicesSharingAnAuthorSsrcDoNotEndEachOther)
{
    TranslatorPool pool;
    // With a single translator both devices land on the same one, where their common SSRC can
    // collide.
    pool.Init(1, StartPort(), false);
    pool.AddTranslation(1, 11, Transport::MediaSource::Session("127.0.0.1"));
    pool.AddTranslation(2, 11, Transport::MediaSource::Session("127.0.0.2"));  // another session announcing the same SSRC
    pool.AddReceiver(1, 500, Transport::MediaSource::Session("127.0.0.1"));
    // Two devices were added, but SSRC 11 is one translation in the translator.
    EXPECT_EQ(pool.GetStatsSnapshot().translations, 1u);
    // Device 2 must not take the translation, or receiver 500 with it, while device 1 still uses
    // the SSRC.
    pool.DeleteTranslation(2);
    auto stats = pool.GetStatsSnapshot();
    EXPECT_EQ(stats.translations, 1u);
    EXPECT_EQ(stats.receivers, 1u);
    pool.DeleteTranslation(1);
    EXPECT_EQ(pool.GetStatsSnapshot().translations, 0u);
}

TEST(TranslatorPool, RelaysThroughItsTranslatorWithOwnersFromTheCaller)
{
    TranslatorPool pool;
    pool.Init(1, StartPort(), true);
    const uint16_t port = pool.GetStartPort();
    Peer author, receiver, moved("127.0.0.2");

    ASSERT_EQ(pool.AddTranslation(7, 0x80000001u, Transport::MediaSource::Session("127.0.0.1")), port);
    // The session's host is given in its mapped form while the peer sends from plain IPv4; both
    // have to count as the same host.
    ASSERT_EQ(pool.AddReceiver(7, 900, Transport::MediaSource::Session("::ffff:127.0.0.1")).first, port);
    ASSERT_TRUE(mediatest::Introduce(receiver, port, 900)) << "the echo once the receiver is known";
    // The author comes second on purpose for the totals below: the receiver is already bound, so
    // the author's hello is relayed to it.
    ASSERT_TRUE(mediatest::Introduce(author, port, 0x80000001u));
    author.SendTo(port, Rtp(0x80000001u, 1));
    auto got = receiver.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 1u);

    // The receiving session reconnects from 127.0.0.2.
    EXPECT_TRUE(pool.SetSource(900, Transport::MediaSource::Session("127.0.0.2")));
    EXPECT_FALSE(pool.SetSource(901, Transport::MediaSource::Session("127.0.0.2")));
    // Handing over the same host again keeps the author's binding: its next datagram is relayed
    // without a new introduction.
    EXPECT_TRUE(pool.SetSource(0x80000001u, Transport::MediaSource::Session("127.0.0.1")));
    EXPECT_EQ(pool.SourceOf(7, 900)->host, Transport::IPAddress::Parse("127.0.0.2"));
    // The lookup needs the right device as well as the SSRC: 900 belongs to device 7, so asking
    // under device 8 gives nothing.
    EXPECT_FALSE(pool.SourceOf(8, 900).has_value());
    ASSERT_TRUE(mediatest::Introduce(moved, port, 900));
    author.SendTo(port, Rtp(0x80000001u, 2));
    got = moved.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Counter(*got), 2u);

    pool.DeleteReceiver(7, 900);
    author.SendTo(port, Rtp(0x80000001u, 3));
    author.SendTo(port, App(1, 5));  // the author is still known: its echo is the fence
    ASSERT_TRUE(author.Receive());
    EXPECT_FALSE(moved.Queued());
    EXPECT_FALSE(receiver.Queued());
    const auto stats = pool.GetStatsSnapshot();
    // The hello and datagrams 1, 2 and 3. The last counts although no receiver was left for it.
    EXPECT_EQ(stats.packets_in, 4u);  // the author's hello too, which bound it at once
    // The hello and datagram 1 went to the first receiver, datagram 2 to the moved one. Echoes are
    // not counted.
    EXPECT_EQ(stats.packets_out, 3u);  // and reached the receiver
}
