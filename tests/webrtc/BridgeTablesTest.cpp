// The bridge's pure parts as tables: codec candidates of real Chromium offers, H264 scores and
// compatibility, the keyframe gate, RTP rewriting, the keyframe queue with its rate limits, and what
// an owner, an address and a user may hold of the peer table.
#include "media/transport/Packet.h"
#include "tests/support/TempDir.h"
#include "webrtc/bridge/Bridge.h"
#include "webrtc/bridge/H264KeyframeGate.h"
#include "webrtc/bridge/KeyframeRequests.h"
#include "webrtc/bridge/PeerTable.h"
#include "webrtc/bridge/RtpRewrite.h"
#include "webrtc/bridge/SdpCodecs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace RTC;
using Bytes = std::vector<uint8_t>;

std::string Fixture(const char* name)
{
    return zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data" / name);
}

SdpCodecCandidate H264(uint8_t pt, std::string fmtp)
{
    return {pt, "h264", std::move(fmtp)};
}

TEST(SdpCodecCandidates, ChromiumOffers)
{
    // Every H264 variant of a receiving Chromium, in payload-type order, parameters as written.
    const auto h264 = get_h264_candidates(Fixture("chromium-full-receive-offer.sdp"));
    std::vector<std::pair<int, std::string>> got;
    for (const auto& c : h264)
        got.emplace_back(c.payload_type, h264_candidate_fingerprint(c));
    const std::vector<std::pair<int, std::string>> want = {
        {39, "4d001f:0"},  {41, "f4001f:1"},  {43, "f4001f:0"},  {102, "42001f:1"},
        {104, "42001f:0"}, {108, "42e01f:1"}, {114, "42e01f:0"}, {116, "4d001f:1"}};
    EXPECT_EQ(got, want);
    ASSERT_TRUE(select_h264_candidate(h264));
    EXPECT_EQ(select_h264_candidate(h264)->payload_type, 108);
    EXPECT_EQ(select_h264_candidate(h264)->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");

    const auto all = parse_sdp_codec_candidates(Fixture("chromium-full-receive-offer.sdp"));
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].payload_type, all[i].payload_type);
    const OpusChoice opus = choose_opus(Fixture("chromium-opus-offer.sdp"));
    EXPECT_EQ(opus.payload_type, 111);
    EXPECT_TRUE(opus.matched_offer);
    EXPECT_EQ(opus.fmtp, kDefaultOpusFmtp);
    const auto published = get_h264_candidates(Fixture("chromium-h264-offer.sdp"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(h264_candidate_score(published[0]), 175);
}

TEST(SdpCodecCandidates, LineRules)
{
    struct Case {
        const char* sdp;
        std::vector<SdpCodecCandidate> want;
    } cases[] = {
        {"a=rtpmap:0096 H264/90000\r\n", {H264(96, "")}},
        {"a=rtpmap:128 H264/90000\na=rtpmap:96x H264/90000\na=rtpmap: H264/90000\na=rtpmap:96\n", {}},
        {"a=rtpmap:111  OPUS/48000/2\n", {{111, "opus", ""}}},
        {"a=fmtp:97 apt=96\n", {}},
        {"a=fmtp:96 x=1\na=rtpmap:96 VP8/90000\na=rtpmap:96 H264/90000\n", {H264(96, "x=1")}},
        {"A=rtpmap:96 H264/90000\n", {}},
        {"", {}},
        {"a=rtpmap:98 H264/90000\na=rtpmap:97 opus/48000\na=fmtp:98  profile-level-id=42E01F \r\n",
         {{97, "opus", ""}, H264(98, "profile-level-id=42E01F")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sdp_codec_candidates(c.sdp), c.want) << c.sdp;

    const std::string fmtp = "profile-level-id=42E01F; packetization-mode=1;level-asymmetry-allowed;x=;x=2";
    EXPECT_EQ(get_fmtp_parameter(fmtp, "PROFILE-level-ID"), "42E01F");
    EXPECT_EQ(h264_profile_level_id(H264(1, fmtp)), "42e01f");
    EXPECT_EQ(get_fmtp_parameter(fmtp, "level-asymmetry-allowed"), std::nullopt);
    EXPECT_EQ(get_fmtp_parameter(fmtp, "x"), "");
    EXPECT_EQ(trim_ascii(" \t\v\f\r\n "), "");
}

TEST(H264Selection, ScoresAndCompatibility)
{
    struct Score {
        const char* fmtp;
        int score;
    } scores[] = {
        {"profile-level-id=42e01f;packetization-mode=1", 175}, {"profile-level-id=42001f;packetization-mode=1", 150},
        {"profile-level-id=4d001f;packetization-mode=1", 100}, {"profile-level-id=42e01f;packetization-mode=0", 75},
        {"profile-level-id=42e01f", 75},                       {"", 0},
        {"packetization-mode=2;profile-level-id=42e01f", -1},
    };
    for (const auto& s : scores)
        EXPECT_EQ(h264_candidate_score(H264(96, s.fmtp)), s.score) << s.fmtp;
    EXPECT_EQ(h264_candidate_fingerprint(H264(96, kDefaultH264Fmtp)), "42e01f:1");
    EXPECT_EQ(h264_candidate_fingerprint(H264(96, "")), ":0");

    const auto best = select_h264_candidate({H264(102, "profile-level-id=42e01f;packetization-mode=1"),
                                             H264(108, "profile-level-id=42e01f;packetization-mode=1")});
    ASSERT_TRUE(best);
    EXPECT_EQ(best->payload_type, 102);
    EXPECT_FALSE(select_h264_candidate({H264(96, "packetization-mode=5")}));

    struct Fit {
        const char* publisher;
        const char* subscriber;
        bool fits;
    } fits[] = {
        {"packetization-mode=0", "packetization-mode=1", true},
        {"packetization-mode=1", "packetization-mode=0", false},
        {"profile-level-id=42e01f;level-asymmetry-allowed=1", "profile-level-id=42e034;level-asymmetry-allowed=1", true},
        {"profile-level-id=42e01f;level-asymmetry-allowed=1", "profile-level-id=42e034", false},
        {"profile-level-id=42e01f;level-asymmetry-allowed=1", "profile-level-id=4d001f;level-asymmetry-allowed=1", false},
        {"", "profile-level-id=4d001f", true},
        {"packetization-mode=7", "packetization-mode=1", false},
    };
    for (const auto& f : fits)
        EXPECT_EQ(h264_candidates_compatible(H264(96, f.publisher), H264(97, f.subscriber)), f.fits)
            << f.publisher << " -> " << f.subscriber;

    // The publisher's current choice stays when it suits everyone; else its best that does.
    const std::vector<SdpCodecCandidate> publisher = {H264(102, "profile-level-id=42001f;packetization-mode=1"),
                                                      H264(104, "profile-level-id=42001f;packetization-mode=0"),
                                                      H264(108, "profile-level-id=42e01f;packetization-mode=1"),
                                                      H264(114, "profile-level-id=42e01f;packetization-mode=0")};
    const std::vector<SdpCodecCandidate> only_mode0 = {H264(96, "profile-level-id=42e01f;packetization-mode=0")};
    const std::vector<SdpCodecCandidate> mode1 = {H264(97, "profile-level-id=42e01f;packetization-mode=1")};
    EXPECT_EQ(select_h264_publisher_envelope(publisher, publisher[2], {mode1})->payload_type, 108);
    EXPECT_EQ(select_h264_publisher_envelope(publisher, publisher[2], {})->payload_type, 108);
    EXPECT_EQ(select_h264_publisher_envelope(publisher, publisher[2], {only_mode0})->payload_type, 114);
    const std::vector<SdpCodecCandidate> high = {H264(96, "profile-level-id=64001f;packetization-mode=1")};
    EXPECT_FALSE(select_h264_publisher_envelope(publisher, publisher[2], {mode1, high}));
    const std::vector<SdpCodecCandidate> any_mode0 = {H264(96, "packetization-mode=0")};
    const auto both = select_h264_publisher_envelope(publisher, publisher[2], {mode1, any_mode0});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->payload_type, 114) << "the best that mode 0 and mode 1 receivers both take";
    EXPECT_FALSE(select_h264_publisher_envelope(publisher, std::nullopt, {{}}));
}

TEST(H264Selection, OpusKeepsOfferedParametersOnlyForItsBitrate)
{
    struct Case {
        const char* sdp;
        int pt;
        std::string fmtp;
        bool matched;
    } cases[] = {
        {"a=rtpmap:109 opus/48000/2\na=fmtp:109 maxaveragebitrate=196000;stereo=1\n", 109,
         "maxaveragebitrate=196000;stereo=1", true},
        {"a=rtpmap:109 opus/48000/2\na=fmtp:109 maxaveragebitrate=96000\n", 109, kDefaultOpusFmtp, true},
        {"a=rtpmap:109 opus/48000/2\n", 109, kDefaultOpusFmtp, true},
        {"a=rtpmap:0 PCMU/8000\n", 111, kDefaultOpusFmtp, false},
    };
    for (const auto& c : cases) {
        const OpusChoice o = choose_opus(c.sdp);
        EXPECT_EQ(o.payload_type, c.pt) << c.sdp;
        EXPECT_EQ(o.fmtp, c.fmtp) << c.sdp;
        EXPECT_EQ(o.matched_offer, c.matched) << c.sdp;
    }
}

TEST(H264KeyframeGate, PayloadStartsIdr)
{
    struct Case {
        Bytes payload;
        bool idr;
    } cases[] = {
        {{0x65, 1}, true},                                                         // IDR slice
        {{0x67, 1}, false},                                                        // SPS
        {{0x41, 1}, false},                                                        // non-IDR slice
        {{0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 1, 0, 2, 0x65, 1}, true},               // STAP-A SPS PPS IDR
        {{0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 1, 0, 2, 0x65, 1, 9}, false},           // one stray byte
        {{0x78, 0, 0, 0x65, 1}, false},                                            // unit size 0
        {{0x78, 0, 9, 0x65, 1}, false},                                            // unit runs past the end
        {{0x78, 0, 2, 0x67, 1}, false},                                            // no IDR unit
        {{0x7C, 0x85, 1}, true},                                                   // FU-A start of IDR
        {{0x7C, 0xC5, 1}, true},                                                   // start and end bits
        {{0x7C, 0x05, 1}, false},                                                  // middle fragment
        {{0x7C, 0x45, 1}, false},                                                  // end fragment
        {{0x7C, 0x81, 1}, false},                                                  // FU-A of a non-IDR slice
        {{0x7C, 0x85}, false},                                                     // too short
        {{0x7D, 0x85, 0, 0, 1}, true},                                             // FU-B
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(H264PayloadStartsIdr(c.payload.data(), c.payload.size()), c.idr) << ::testing::PrintToString(c.payload);
}

TEST(H264KeyframeGate, HoldsOneAccessUnitUntilAnIdr)
{
    using S = H264KeyframeGate::Status;
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5}, c[] = {6};
    {
        H264KeyframeGate gate(64, 262144);
        auto r = gate.Push(1000, a, 3, true);
        EXPECT_EQ(r.status, S::Opened);
        EXPECT_EQ(r.packets, std::vector<Bytes>({{1, 2, 3}}));
        EXPECT_EQ(gate.Push(1000, b, 2, false).status, S::PassThrough);
        gate.Reset();
        EXPECT_FALSE(gate.IsOpen());
        EXPECT_EQ(gate.Push(1000, b, 2, false).status, S::Held);
    }
    {
        H264KeyframeGate gate(64, 262144);
        EXPECT_EQ(gate.Push(1000, a, 3, false).status, S::Held);
        EXPECT_EQ(gate.Push(1000, b, 2, false).status, S::Held);
        auto r = gate.Push(1000, c, 1, true);
        EXPECT_EQ(r.status, S::Opened);
        EXPECT_EQ(r.dropped_packets, 0u);
        EXPECT_EQ(r.packets, std::vector<Bytes>({{1, 2, 3}, {4, 5}, {6}}));
    }
    {
        H264KeyframeGate gate(64, 262144);
        gate.Push(1000, a, 3, false);
        EXPECT_EQ(gate.Push(2000, b, 2, false).dropped_packets, 1u);
        EXPECT_EQ(gate.Push(2000, c, 1, true).packets, std::vector<Bytes>({{4, 5}, {6}}));
    }
    {
        H264KeyframeGate gate(64, 262144);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(gate.Push(7, a, 3, false).dropped_packets, 0u);
        EXPECT_EQ(gate.Push(7, b, 2, false).dropped_packets, 64u);
        EXPECT_EQ(gate.Push(7, c, 1, true).packets.size(), 2u);
    }
    {
        H264KeyframeGate gate(64, 4);
        gate.Push(7, a, 3, false);
        const uint8_t big[5] = {};
        auto r = gate.Push(7, big, 5, true);
        EXPECT_EQ(r.status, S::Held);
        EXPECT_EQ(r.dropped_packets, 2u);
        EXPECT_EQ(gate.Push(7, b, 2, false).dropped_packets, 0u);
        EXPECT_EQ(gate.Push(7, b, 2, false).status, S::Held);
        EXPECT_EQ(gate.Push(7, a, 3, false).dropped_packets, 2u) << "byte limit";
    }
}

TEST(RtpRewrite, NormalisesBothWays)
{
    // 2 CSRCs and a one-word extension: a 28-byte header, and a 100-byte payload.
    Bytes in(128, 0xAB);
    in[0] = 0x80 | 0x20 | 0x10 | 2;
    in[1] = 0x80 | 102;
    Transport::WriteBE16(in.data() + 2, 4242);
    Transport::WriteBE32(in.data() + 4, 90000);
    Transport::WriteBE32(in.data() + 8, 0x11111111);
    Transport::WriteBE16(in.data() + 20, 0xBEDE);
    Transport::WriteBE16(in.data() + 22, 1);
    size_t header = 0;
    ASSERT_TRUE(get_rtp_header_length(in.data(), in.size(), header));
    EXPECT_EQ(header, 28u);

    uint8_t out[Transport::kMaxDatagram];
    ASSERT_EQ(normalize_browser_rtp(in.data(), in.size(), 96, 777, out), 112u);
    EXPECT_EQ(out[0], 0x80 | 0x20);
    EXPECT_EQ(out[1], 0x80 | 96);
    EXPECT_EQ(Transport::ReadBE16(out + 2), 4242);
    EXPECT_EQ(Transport::ReadBE32(out + 4), 90000u);
    EXPECT_EQ(Transport::ReadBE32(out + 8), 777u);
    EXPECT_EQ(Bytes(out + 12, out + 112), Bytes(in.begin() + 28, in.end()));

    Bytes copy = in;
    ASSERT_EQ(strip_rtp_for_browser(copy.data(), copy.size(), 108), 112u);
    EXPECT_EQ(copy[0], 0x80 | 0x20);
    EXPECT_EQ(copy[1], 0x80 | 108);
    EXPECT_EQ(Transport::ReadBE32(copy.data() + 8), 0x11111111u) << "the author's SSRC stays";
    Bytes plain = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xEE};
    ASSERT_EQ(strip_rtp_for_browser(plain.data(), plain.size(), 109), 13u);
    EXPECT_EQ(plain[1], 109);

    struct Bad {
        Bytes packet;
    } bad[] = {{Bytes(11, 0x80)}, {Bytes(12, 0x80)}, {{0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
               {{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1}}};
    for (auto& b : bad) {
        EXPECT_EQ(normalize_browser_rtp(b.packet.data(), b.packet.size(), 96, 1, out), 0u);
        EXPECT_EQ(strip_rtp_for_browser(b.packet.data(), b.packet.size(), 96), 0u);
    }
    EXPECT_EQ(negotiated_payload_type("audio"), 111);
    EXPECT_EQ(negotiated_payload_type("audio-subscribe"), 111);
    EXPECT_EQ(negotiated_payload_type("video"), 96);
    EXPECT_EQ(negotiated_payload_type("Audio"), 96);
}

TEST(KeyframeRequests, QueueDeduplicatesAndIsBounded)
{
    using Request = KeyframeRequest<int>;
    KeyframeRequestQueue<int> queue;
    auto subscriber = std::make_shared<int>(1);
    for (uint32_t i = 0; i < 10; ++i)
        queue.Push(Request::ForPublisher(subscriber, "browser-rtcp", i, i));
    queue.Push(Request::ForSubscriber(subscriber, "subscriber-open"));
    queue.Push(Request::ForSubscriber(subscriber, "browser-rtcp"));
    queue.Push(Request::ForSubscriber(nullptr, "browser-rtcp"));
    ASSERT_EQ(queue.Size(), 2u);
    auto first = queue.Pop();
    EXPECT_EQ(first->target, KeyframeTarget::Publisher);
    EXPECT_EQ(first->receiver_ssrc, 9u);
    EXPECT_EQ(first->last_recv_seq, 9u);
    EXPECT_EQ(queue.Pop()->reason, "browser-rtcp") << "the later request's reason, so its rate limit";

    std::vector<std::shared_ptr<int>> peers;
    for (int i = 0; i < 1025; ++i) {
        peers.push_back(std::make_shared<int>(i));
        queue.Push(Request::ForSubscriber(peers.back(), "subscriber-open"));
    }
    EXPECT_EQ(queue.Size(), 1024u);
    EXPECT_EQ(*queue.Pop()->peer, 1) << "the oldest was pushed out";
    queue.Stop();
    queue.Push(Request::ForSubscriber(peers[0], "subscriber-open"));
    EXPECT_FALSE(queue.Pop());
}

TEST(KeyframeRequests, RateLimitWithAnInjectedClock)
{
    // One publisher is asked at most once per 700 ms, whoever asks: a new subscriber too.
    std::atomic<int64_t> last{0};
    struct Step {
        int64_t now;
        const char* reason;
        bool goes;
    } steps[] = {
        {10000, "translator-rtcp", true}, {10300, "translator-rtcp", false}, {10400, "subscriber-open", false},
        {10500, "browser-rtcp", false},   {10699, "first-translator-rtp", false}, {10700, "browser-rtcp", true},
        {11150, "first-translator-rtp", false}, {11399, "keyframe-not-observed", false},
        {11400, "subscriber-open", true}, {12100, "publisher-open", true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(claim_keyframe_request(last, s.now), s.goes) << s.now << " " << s.reason;

    // Retries after an unanswered request: 900 ms after it, then at most every 900 ms.
    std::atomic<int64_t> retry{0};
    const int64_t request = 20000;
    EXPECT_FALSE(claim_keyframe_retry(0, request, retry, 20899));
    EXPECT_TRUE(claim_keyframe_retry(0, request, retry, 20900));
    EXPECT_FALSE(claim_keyframe_retry(0, request, retry, 21799));
    EXPECT_TRUE(claim_keyframe_retry(0, request, retry, 21800));
    EXPECT_FALSE(claim_keyframe_retry(21900, request, retry, 23000)) << "an IDR came after the request";
}

TEST(KeyframeRequests, AClosedGateAsksAgainAtWideningIntervals)
{
    // Asked at 1000; packets held at the times below. A request made meanwhile (the gate closed
    // again after a failed send) starts over.
    GateAsks asks;
    asks.asked(1000);
    struct Step {
        int64_t now;
        bool asks;
    } steps[] = {
        {1899, false}, {1900, true},  {3699, false}, {3700, true},  {7299, false}, {7300, true},
        {14499, false}, {14500, true}, {21700, true}, {28899, false}, {28900, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(asks.due(s.now), s.asks) << s.now;
    EXPECT_EQ(asks.again, 6u);
    asks.asked(30000);
    EXPECT_FALSE(asks.due(30899));
    EXPECT_TRUE(asks.due(30900));
    EXPECT_EQ(asks.again, 1u);
}

// What the peer table reads of a peer.
struct Peer {
    std::string owner, scope;
    uint32_t device_id = 0;
    bool subscriber = false;
    std::string address;
    int64_t user = 0;
};

TEST(PeerTable, AnOwnerHoldsOnePeerPerDeviceItReceivesAndAHandfulOfOthers)
{
    PeerTable<Peer> table(3);
    struct Offer {
        const char* what;
        std::string owner, peer_id, scope;
        uint32_t device_id;
        bool admitted;
        size_t replaced;
        size_t size;  // the table's, after it
    } offers[] = {
        {"publisher without a device", "1", "a", "video", 0, true, 0, 1},
        {"publisher of a device", "1", "b", "audio", 7, true, 0, 2},
        {"the same device under a new peer id", "1", "c", "audio", 7, true, 1, 2},
        {"the same device in another scope", "1", "d", "video", 7, true, 0, 3},
        {"past the bound", "1", "e", "video", 0, false, 0, 3},
        {"past the bound, a scope of its own", "1", "e", "screen-2", 7, false, 0, 3},
        {"the same key again at the bound", "1", "a", "video", 0, true, 1, 3},
        {"a subscription, past the bound", "1", "s1", "video-subscribe", 9, true, 0, 4},
        {"the same subscription under a new peer id", "1", "s2", "video-subscribe", 9, true, 1, 4},
        {"a subscription of another device", "1", "s3", "audio-subscribe", 10, true, 0, 5},
        {"a subscription naming no device counts", "1", "s4", "video-subscribe", 0, false, 0, 5},
        {"another owner's same device and peer id", "2", "c", "audio", 7, true, 0, 6},
    };
    for (const auto& o : offers) {
        const bool subscriber = o.scope == "audio-subscribe" || o.scope == "video-subscribe";
        auto peer = std::make_shared<Peer>(Peer{o.owner, o.scope, o.device_id, subscriber, ""});
        const auto a = table.Admit(make_peer_key(o.owner, o.peer_id, "room", o.scope), peer);
        EXPECT_EQ(a.admitted, o.admitted) << o.what;
        EXPECT_EQ(a.replaced.size(), o.replaced) << o.what;
        EXPECT_EQ(table.size(), o.size) << o.what;
        EXPECT_EQ(table.Find(make_peer_key(o.owner, o.peer_id, "room", o.scope)) == peer, o.admitted) << o.what;
    }
    // A peer replaced under its key is not taken out by its own end; the owner's end takes all.
    const auto current = table.Find(make_peer_key("1", "a", "room", "video"));
    EXPECT_FALSE(table.Erase(make_peer_key("1", "a", "room", "video"), std::make_shared<Peer>()));
    EXPECT_TRUE(table.Erase(make_peer_key("1", "a", "room", "video"), current));
    EXPECT_EQ(table.size(), 5u);
    EXPECT_EQ(table.EraseOwner("1").size(), 4u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.EraseOwner("1").empty());
    // Its places are free again.
    EXPECT_TRUE(table.Admit(make_peer_key("1", "n", "room", "video"), std::make_shared<Peer>(Peer{"1", "video", 0, false, ""}))
                    .admitted);
}

// A table whose places are all taken: one address alone takes every place while there is room;
// then a newcomer below its part takes the place of the newest receiving peer of the address (and
// there the account) holding the most (of accounts holding alike, the newest), another account of
// an address holding its part is refused where each of that address's accounts holds one (peers
// are held for good: nobody holds more than his part), one at its part is refused, and a peer that replaces its owner's own takes no other's place. Receiving peers
// end with their device, and every end gives its place back.
TEST(PeerTable, AFullTableGivesWayToANewcomerFromTheHolderOfTheMost)
{
    using Bound = PeerTable<Peer>::Bound;
    PeerTable<Peer> table(8, 4);
    std::map<std::string, std::shared_ptr<Peer>> made;
    struct Got {
        Bound refused_by;
        std::string share_held_by;
        std::vector<std::string> gave_way;  // keys
        size_t replaced;
    };
    const auto admit = [&](const std::string& owner, const std::string& id, const std::string& scope,
                           uint32_t device, const std::string& address, int64_t user) {
        const bool subscriber = scope.find("subscribe") != std::string::npos;
        const std::string key = make_peer_key(owner, id, "room", scope);
        auto peer = std::make_shared<Peer>(Peer{owner, scope, device, subscriber, address, user});
        const auto checked = table.Check(key, *peer);
        const auto a = table.Admit(key, peer);
        EXPECT_EQ(checked.refused_by, a.refused_by) << key << ": the look before matches the admission";
        Got got{a.refused_by, a.share_held_by, {}, a.replaced.size()};
        for (const auto& p : a.gave_way)
            for (const auto& [k, held] : made)
                if (held == p)
                    got.gave_way.push_back(k);
        if (a.admitted)
            made[key] = peer;
        return got;
    };
    const auto key = [](const std::string& owner, const std::string& id, const std::string& scope) {
        return make_peer_key(owner, id, "room", scope);
    };

    // An office (users 1 and 2 on 10.0.0.1) alone takes all four places, and no more.
    EXPECT_EQ(admit("1", "a", "video-subscribe", 9, "10.0.0.1", 1).refused_by, Bound::None);
    EXPECT_EQ(admit("2", "a", "video-subscribe", 9, "10.0.0.1", 2).refused_by, Bound::None);
    EXPECT_EQ(admit("2", "b", "video", 0, "10.0.0.1", 2).refused_by, Bound::None);
    EXPECT_EQ(admit("1", "b", "audio", 0, "10.0.0.1", 1).refused_by, Bound::None);
    EXPECT_EQ(table.HeldBy("10.0.0.1"), 4u);
    const Got fifth = admit("1", "c", "screen", 0, "10.0.0.1", 1);
    EXPECT_EQ(fifth.refused_by, Bound::Share);
    EXPECT_EQ(fifth.share_held_by, "address");

    // A replacement at its owner's own place takes nobody else's.
    const Got again = admit("2", "b", "video", 0, "10.0.0.1", 2);
    EXPECT_EQ(again.refused_by, Bound::None);
    EXPECT_EQ(again.replaced, 1u);
    EXPECT_TRUE(again.gave_way.empty());

    // A newcomer (users 3 and 5 at 10.0.0.2) takes a place from the office: from its account that
    // came last (they hold alike), its newest receiving peer.
    const Got newcomer = admit("3", "a", "video", 0, "10.0.0.2", 3);
    EXPECT_EQ(newcomer.refused_by, Bound::None);
    EXPECT_EQ(newcomer.gave_way, std::vector<std::string>{key("2", "a", "video-subscribe")});
    EXPECT_FALSE(table.Find(key("2", "a", "video-subscribe")));
    // Again: now the office's first account holds the most there.
    const Got second = admit("5", "b", "audio", 0, "10.0.0.2", 5);
    EXPECT_EQ(second.refused_by, Bound::None);
    EXPECT_EQ(second.gave_way, std::vector<std::string>{key("1", "a", "video-subscribe")});
    EXPECT_EQ(table.HeldBy("10.0.0.1"), 2u);
    EXPECT_EQ(table.HeldBy("10.0.0.2"), 2u);
    EXPECT_EQ(table.size(), 4u);
    // Each holds its part: neither takes from the other.
    EXPECT_EQ(admit("3", "c", "screen", 0, "10.0.0.2", 3).share_held_by, "address");
    EXPECT_EQ(admit("1", "d", "screen", 0, "10.0.0.1", 1).share_held_by, "address");

    // Another account of 10.0.0.2, which holds its part, one each there: nobody holds more than
    // his part, so it is refused and nobody's peer ends.
    const Got colleague = admit("4", "a", "audio-subscribe", 11, "10.0.0.2", 4);
    EXPECT_EQ(colleague.refused_by, Bound::Share);
    EXPECT_TRUE(colleague.gave_way.empty());
    EXPECT_TRUE(table.Find(key("5", "b", "audio")));
    // A receiving peer ends with its device, nobody else's; each end frees a place the office
    // takes again.
    EXPECT_EQ(table.EraseOwner("3").size(), 1u);
    EXPECT_EQ(table.EraseOwner("5").size(), 1u);
    EXPECT_EQ(table.HeldBy("10.0.0.2"), 0u);
    EXPECT_EQ(admit("4", "a", "audio-subscribe", 11, "10.0.0.1", 4).refused_by, Bound::None);
    EXPECT_TRUE(table.EraseReceiving("4", 12).empty());
    EXPECT_TRUE(table.EraseReceiving("1", 11).empty()) << "another owner's device";
    EXPECT_EQ(table.EraseReceiving("4", 11).size(), 1u);
    EXPECT_EQ(table.HeldByUser(4), 0u);
    EXPECT_EQ(admit("1", "d", "screen", 0, "10.0.0.1", 1).refused_by, Bound::None);
    EXPECT_EQ(table.HeldBy("10.0.0.1"), 3u);
    table.Clear();
    EXPECT_EQ(table.HeldBy("10.0.0.1"), 0u);
    EXPECT_EQ(table.size(), 0u);
}

// A user's peers, over all his sessions and addresses, hold his part of a full table beside the
// other users: at his part he is refused from any address, while another user below his part takes
// a place from the address holding the most; whatever ends one of his peers gives its place back.
TEST(PeerTable, AUserHoldsHisPartOfAFullTableOverAllHisSessions)
{
    using Bound = PeerTable<Peer>::Bound;
    PeerTable<Peer> table(8, 6);
    std::map<std::string, std::shared_ptr<Peer>> made;
    const auto admit = [&](const std::string& owner, const std::string& id, const std::string& scope, uint32_t device,
                           const std::string& address, int64_t user) {
        const bool subscriber = scope.find("subscribe") != std::string::npos;
        const std::string key = make_peer_key(owner, id, "room", scope);
        auto peer = std::make_shared<Peer>(Peer{owner, scope, device, subscriber, address, user});
        const auto a = table.Admit(key, peer);
        if (a.admitted)
            made[key] = peer;
        return std::make_pair(a.refused_by, std::string(a.share_held_by));
    };
    const std::pair<Bound, std::string> taken{Bound::None, ""};
    // User 1 on three sessions from two addresses takes all six places.
    for (const char* id : {"a", "b", "c"})
        EXPECT_EQ(admit("1", id, "video", 0, "10.0.0.2", 1), taken);
    EXPECT_EQ(admit("2", "a", "video-subscribe", 9, "10.0.0.2", 1), taken);
    for (const char* id : {"a", "b"})
        EXPECT_EQ(admit("3", id, "audio", 0, "10.0.0.3", 1), taken);
    EXPECT_EQ(table.HeldByUser(1), 6u);
    // From a third address he holds his part already (the only user, all of it).
    EXPECT_EQ(admit("5", "a", "video", 0, "10.0.0.4", 1), std::make_pair(Bound::Share, std::string("account")));
    // User 2 at user 1's second address takes a place of the address holding the most: the
    // receiving peer there.
    EXPECT_EQ(admit("4", "a", "video", 0, "10.0.0.3", 2), taken);
    EXPECT_FALSE(table.Find(make_peer_key("2", "a", "room", "video-subscribe")));
    EXPECT_EQ(table.HeldByUser(1), 5u);
    // That address holds its part now; from another he takes two more, each from whichever
    // address holds the most then (10.0.0.3, which came after 10.0.0.2 and holds alike, then
    // 10.0.0.2), and so holds his part.
    EXPECT_EQ(admit("4", "b", "video", 0, "10.0.0.3", 2), std::make_pair(Bound::Share, std::string("address")));
    EXPECT_EQ(admit("7", "b", "video", 0, "10.0.0.6", 2), taken);
    EXPECT_FALSE(table.Find(make_peer_key("3", "b", "room", "audio")));
    EXPECT_EQ(admit("7", "c", "video", 0, "10.0.0.6", 2), taken);
    EXPECT_FALSE(table.Find(make_peer_key("1", "c", "room", "video")));
    EXPECT_EQ(table.HeldByUser(1), 3u);
    EXPECT_EQ(table.HeldByUser(2), 3u);
    // Each of them is at his part, from wherever he asks.
    EXPECT_EQ(admit("8", "d", "video", 0, "10.0.0.7", 2), std::make_pair(Bound::Share, std::string("account")));
    EXPECT_EQ(admit("9", "d", "video", 0, "10.0.0.8", 1), std::make_pair(Bound::Share, std::string("account")));

    // Each end frees one place, which he takes again from anywhere (there is room), and no more.
    const std::string connection = make_peer_key("1", "a", "room", "video");
    const std::pair<const char*, std::function<size_t()>> ends[] = {
        {"its connection failed or timed out", [&] { return table.Erase(connection, made[connection]) ? 1u : 0u; }},
        {"its session ended", [&] { return table.EraseOwner("3").size(); }},
    };
    int n = 0;
    for (const auto& [what, end] : ends) {
        const size_t ended = end();
        EXPECT_GE(ended, 1u) << what;
        EXPECT_EQ(table.HeldByUser(1), 3u - ended) << what;
        for (size_t i = 0; i < ended; ++i)
            EXPECT_EQ(admit("6", "again" + std::to_string(n++), "video", 0, "10.0.0.5", 1), taken) << what;
        EXPECT_EQ(admit("6", "past" + std::to_string(n), "video", 0, "10.0.0.5", 1).first, Bound::Share) << what;
    }
    EXPECT_EQ(table.HeldByUser(2), 3u);
    table.Clear();
    EXPECT_EQ(table.HeldByUser(1), 0u);
}

TEST(BridgeText, PeerKeysAndCandidates)
{
    EXPECT_EQ(make_peer_key("17", "p", "c", "audio"), "17|p|c|audio");
    EXPECT_EQ(make_peer_key("", "", "", ""), "|||");
    EXPECT_EQ(make_peer_key("1", "x|y", "c", "s"), make_peer_key("1|x", "y", "c", "s"));
    EXPECT_EQ(advertise_candidate("a=candidate:1 1 UDP 2122317823  192.168.1.20 42001 typ host", "203.0.113.7"),
              "a=candidate:1 1 UDP 2122317823 203.0.113.7 42001 typ host");
    EXPECT_EQ(advertise_candidate("a=candidate:1 1 UDP", "203.0.113.7"), "a=candidate:1 1 UDP");
    struct Case {
        const char* word;
        bool is_private;
    } cases[] = {{"192.168.1.20", true}, {"10.0.0.1", true},     {"127.0.0.1", true},  {"172.16.0.1", true},
                 {"172.32.0.1", false},  {"169.254.1.1", true},  {"100.64.0.1", false}, {"8.8.8.8", false},
                 {"192.168.1.256", false}, {"010.1.1.1", true},  {"::1", false},        {"10.0.0", false},
                 {"10.0.0.1.", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_private_ipv4(c.word), c.is_private) << c.word;
}

}  // namespace
