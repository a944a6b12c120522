// SRTP packets per second on one core through the transport's media paths, next to bare libsrtp2
// doing only the cryptography on the same packets (the ceiling):
//   receive: decrypt, hand to the track's handlers and onMessage (a publishing browser's video
//            track with its receiver-report handler)
//   send:    Track::send through the handler chain, encrypt, hand to the socket layer (a
//            receiving browser's video track: sender reports, NACK ring, PLI handler)
// Argument 0 is AES_CM_128_HMAC_SHA1_80, 1 is AEAD_AES_128_GCM.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/Rtc.h"
#include "webrtc/rtc/SrtpSession.h"
#include "webrtc/rtc/impl/Testing.h"
#include "tests/support/CountingMalloc.h"

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Calls of the malloc family (tests/support/CountingMalloc.cpp: the libraries' included), to show
// the packet paths make none.
std::atomic<uint64_t> g_allocations{0};

// Starts the counting. The hook does no more than an atomic add, so it makes no allocation that
// would call it again. Relaxed order is enough because just the total matters. The counter is
// never set back to zero; callers take the difference of two readings.
void CountAllocations()
{
    zvtest::SetAllocationHook([] { g_allocations.fetch_add(1, std::memory_order_relaxed); });
}

// Payload bytes per packet; with the 12-byte RTP header a plain packet is 1212 bytes.
constexpr size_t kPayload = 1200;
constexpr size_t kBatch = 1024;
// In decimal this is 185273099, the number on the a=ssrc line of kOffer. Change both together, so
// that the packets still carry the source the offer announced.
constexpr uint32_t kBrowserSsrc = 0x0B0B0B0B;
constexpr uint32_t kOurSsrc = 0x0C0C0C0C;

// The offer must agree with the rest of the bench: mid 0 is the name Connected gives its video
// track, and payload type 96 with a 90000 clock is what Rtp and the sender's config use.
const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
    "a=ssrc:185273099 cname:b\r\n";

rtc::SrtpSession::Profile ProfileOf(const benchmark::State& state)
{
    return state.range(0) ? rtc::SrtpSession::Profile::AeadAes128Gcm : rtc::SrtpSession::Profile::Aes128CmSha1_80;
}

// Returns false after marking the run as skipped, and the caller must then return before it makes
// any session. Only the GCM run is checked.
bool Supported(benchmark::State& state)
{
    // Sets libsrtp2 up (srtp_init) before the bare sessions are made.
    const std::string profiles = rtc::SrtpSession::SupportedProfileNames();
    if (state.range(0) && !rtc::SrtpSession::ProfileFromName("SRTP_AEAD_AES_128_GCM")) {
        state.SkipWithError("GCM is not available in this libsrtp2");
        return false;
    }
    return true;
}

// Fills the profile's full key length with a fixed pattern (11, 48, 85 and so on, modulo 256).
// Both ends of a benchmark are given these same bytes, which is what lets one decrypt what the
// other encrypted.
std::vector<std::byte> KeyingMaterial(rtc::SrtpSession::Profile profile)
{
    std::vector<std::byte> km(rtc::SrtpSession::KeyingMaterialSize(profile));
    for (size_t i = 0; i < km.size(); ++i)
        km[i] = static_cast<std::byte>(i * 37 + 11);
    return km;
}

// Writes a whole plain packet, so p must have room for 12 + kPayload bytes.
void Rtp(std::byte* p, uint16_t seq, uint32_t ssrc)
{
    // 0x80 is RTP version 2 with no padding, extension or contributing sources, which is why the
    // header is exactly 12 bytes. The next byte is payload type 96 with the marker bit clear.
    p[0] = std::byte{0x80};
    p[1] = std::byte{96};
    Transport::WriteBE16(p + 2, seq);
    // A step of 3000 on the 90000 clock is a thirtieth of a second per packet.
    Transport::WriteBE32(p + 4, seq * 3000u);
    Transport::WriteBE32(p + 8, ssrc);
    for (size_t i = 0; i < kPayload; ++i)
        p[12 + i] = static_cast<std::byte>(i);
}

// A batch of packets protected by the browser's side, with fresh indexes each time.
struct Batch {
    // Encryption works in place and lengthens the packet, so every slot has spare room for the
    // most a profile can add; otherwise one packet would run into the next.
    static constexpr size_t kSlot = 12 + kPayload + rtc::SrtpSession::kMaxOverhead;
    std::vector<std::byte> data = std::vector<std::byte>(kBatch * kSlot);
    size_t sizes[kBatch];
    // Runs on from batch to batch and wraps to 0 after 65535, that is after 64 batches. SRTP
    // counts such wraps on both sides, so the packet index keeps growing.
    uint16_t seq = 0;
    std::byte* packet(size_t i) { return data.data() + i * kSlot; }
    // Must be called again before each round of receiving: decryption overwrites the packets, and
    // the replay check would refuse an index it has already seen.
    void fill(rtc::SrtpSession& browser)
    {
        for (size_t i = 0; i < kBatch; ++i) {
            Rtp(packet(i), seq++, kBrowserSsrc);
            // Starts as the plain length, 1212, and is read by the receiving loops as the length
            // of the protected packet.
            sizes[i] = 12 + kPayload;
            browser.protectRtp(packet(i), sizes[i], kSlot);
        }
    }
};

// libsrtp2 alone, set up as the transport sets it up.
srtp_t BareSession(rtc::SrtpSession::Profile profile, const std::vector<std::byte>& km, bool inbound)
{
    srtp_profile_t p = profile == rtc::SrtpSession::Profile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                                          : srtp_profile_aes128_cm_sha1_80;
    size_t keyLen = 16;
    // The salt is 12 bytes for GCM and 14 for counter mode; the key is 16 for both.
    size_t saltLen = profile == rtc::SrtpSession::Profile::AeadAes128Gcm ? 12 : 14;
    // The client's key and salt, as the server's inbound side and the browser's outbound use them.
    unsigned char key[64];
    // The DTLS-SRTP layout is client key, server key, client salt, server salt. The client's salt
    // therefore starts at 2 * 16 = 32. libsrtp2 wants the key with its salt directly behind it: 30
    // bytes for counter mode, 28 for GCM.
    std::memcpy(key, km.data(), keyLen);
    std::memcpy(key + keyLen, km.data() + 2 * keyLen, saltLen);
    // Zeroed first, so the next pointer is null and the list holds this one policy.
    srtp_policy_t policy{};
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p);
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p);
    // The policy only points at the local array. That is enough, because srtp_create derives the
    // session keys before it returns.
    policy.key = key;
    // A wildcard: the session takes any SSRC in its direction and sets up the stream when its
    // first packet comes.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.window_size = 1024;
    // Lets the sending side protect an index again, as a retransmission needs; it has no use when
    // receiving.
    policy.allow_repeat_tx = inbound ? 0 : 1;
    srtp_t s = nullptr;
    srtp_create(&s, &policy);
    return s;
}

// Measures decryption alone: the browser session encrypts a batch with the clock stopped, then the
// bare session decrypts it in place.
void BM_BareLibsrtpUnprotect(benchmark::State& state)
{
    if (!Supported(state))
        return;
    auto profile = ProfileOf(state);
    auto km = KeyingMaterial(profile);
    rtc::SrtpSession browser(profile, km.data(), km.size(), false);
    srtp_t inbound = BareSession(profile, km, true);
    Batch batch;
    size_t ok = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.fill(browser);
        state.ResumeTiming();
        for (size_t i = 0; i < kBatch; ++i) {
            // srtp_unprotect reads the protected length from here and writes back the shorter
            // plain one, so it works on a copy and not on the batch's record.
            int len = static_cast<int>(batch.sizes[i]);
            ok += srtp_unprotect(inbound, batch.packet(i), &len) == srtp_err_status_ok;
        }
    }
    srtp_dealloc(inbound);
    // Every packet of every batch must have passed. Refused packets can return early, and a rate
    // that included them would look better than it is.
    if (ok != static_cast<size_t>(state.iterations()) * kBatch)
        state.SkipWithError("unprotect failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// A peer connection connected without sockets: datagrams go in through the receive path and out
// to a sink that drops them.
struct Connected {
    rtc::PeerConnection pc;
    std::shared_ptr<rtc::Track> track;
    // Packets that reached onMessage; BM_TransportReceive compares it with the number fed in.
    size_t messages = 0;
    // Datagrams that reached the sink, whatever they held.
    size_t sent = 0;

    // Builds the connection in order: offer, track with its handlers, answer, sink, and last the
    // connect step with the keys. The sink is in place before connecting, so a datagram sent from
    // then on has somewhere to go. The callbacks hold this, so the object must stay where it was
    // made.
    Connected(rtc::SrtpSession::Profile profile, const std::vector<std::byte>& km, bool sending)
    {
        pc.setRemoteDescription(rtc::Description(kOffer, rtc::Description::Type::Offer));
        rtc::Description::Video video("0", sending ? rtc::Description::Direction::SendOnly
                                                   : rtc::Description::Direction::RecvOnly);
        video.addH264Codec(96);
        video.setBitrate(3000);
        if (sending)
            video.addSSRC(kOurSsrc, "video-send");
        track = pc.addTrack(video);
        if (sending) {
            // The SSRC and payload type must be those Rtp puts into the packets BM_TransportSend
            // sends, and the SSRC also the one added to the track above.
            auto config = std::make_shared<rtc::RtpPacketizationConfig>(kOurSsrc, "video-send", 96, 90000);
            track->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config));
            track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>());
            track->chainMediaHandler(std::make_shared<rtc::PliHandler>([] {}));
        } else {
            track->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
        }
        // Adds 1 for a packet longer than its 12-byte header and 0 otherwise, so a packet that
        // arrived without its payload is not counted as delivered.
        track->onMessage([this](const rtc::binary& packet) { messages += packet.size() > 12; });
        rtc::impl::Testing::Answer(pc);
        rtc::impl::Testing::SetSink(pc, [this](const std::byte*, size_t) { ++sent; });
        rtc::impl::Testing::Connect(pc, profile, km.data(), km.size(), Browser());
    }
    // One address for both uses: the peer given to Connect and the source of each datagram fed in,
    // so the packets come from the connected peer.
    static Transport::Address Browser() { return Transport::Address::Parse("192.0.2.7", 50000); }
};

// The same batches as in BM_BareLibsrtpUnprotect, but through the whole receive path, so the
// difference between the two is what the transport adds.
void BM_TransportReceive(benchmark::State& state)
{
    if (!Supported(state))
        return;
    auto profile = ProfileOf(state);
    auto km = KeyingMaterial(profile);
    rtc::SrtpSession browser(profile, km.data(), km.size(), false);
    Connected c(profile, km, false);
    auto from = Connected::Browser();
    CountAllocations();
    Batch batch;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.fill(browser);
        state.ResumeTiming();
        // Read after the batch is filled, so allocations made by the browser session are left out
        // of the figure.
        uint64_t before = g_allocations.load();
        for (size_t i = 0; i < kBatch; ++i)
            rtc::impl::Testing::Receive(c.pc, batch.packet(i), batch.sizes[i], from);
        allocations += g_allocations.load() - before;
    }
    state.counters["allocs_per_packet"] = static_cast<double>(allocations) / (state.iterations() * kBatch);
    // A packet lost anywhere between Receive and the message callback leaves the count short and
    // marks the run as failed.
    if (c.messages != static_cast<size_t>(state.iterations()) * kBatch)
        state.SkipWithError("packets were lost on the receive path");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_BareLibsrtpProtect(benchmark::State& state)
{
    if (!Supported(state))
        return;
    auto profile = ProfileOf(state);
    auto km = KeyingMaterial(profile);
    srtp_t outbound = BareSession(profile, km, false);
    std::byte packet[12 + kPayload];
    Rtp(packet, 0, kOurSsrc);
    // Larger than the packet by the most a profile can add, since srtp_protect encrypts in place
    // and appends its tag.
    std::byte buffer[sizeof packet + rtc::SrtpSession::kMaxOverhead];
    uint16_t seq = 0;
    size_t ok = 0;
    for (auto _ : state) {
        // The same copy the transport makes: the caller's packet stays as it is.
        Transport::WriteBE16(packet + 2, seq++);
        std::memcpy(buffer, packet, sizeof packet);
        // Set again for each packet, because srtp_protect raises it to the protected length.
        int len = sizeof packet;
        ok += srtp_protect(outbound, buffer, &len) == srtp_err_status_ok;
        benchmark::DoNotOptimize(buffer);
    }
    srtp_dealloc(outbound);
    if (ok != static_cast<size_t>(state.iterations()))
        state.SkipWithError("protect failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Sends one packet over and over with a new sequence number, and an item is one packet. The
// timestamp stays 0, as Rtp wrote it.
void BM_TransportSend(benchmark::State& state)
{
    if (!Supported(state))
        return;
    auto profile = ProfileOf(state);
    auto km = KeyingMaterial(profile);
    Connected c(profile, km, true);
    std::byte packet[12 + kPayload];
    Rtp(packet, 0, kOurSsrc);
    uint16_t seq = 0;
    size_t ok = 0;
    // Fill the NACK ring once: its slots keep their buffers afterwards.
    for (int i = 0; i < 1024; ++i) {
        Transport::WriteBE16(packet + 2, seq++);
        c.track->send(packet, sizeof packet);
    }
    // Forgets the datagrams of the warm-up, so the check at the end concerns the timed sends. The
    // allocation count is likewise read after the warm-up.
    c.sent = 0;
    CountAllocations();
    uint64_t before = g_allocations.load();
    for (auto _ : state) {
        Transport::WriteBE16(packet + 2, seq++);
        ok += c.track->send(packet, sizeof packet);
    }
    state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - before) / state.iterations();
    // Every send must report success and at least as many datagrams must reach the sink. More is
    // allowed, since the handlers may send reports of their own.
    if (ok != static_cast<size_t>(state.iterations()) || c.sent < ok)
        state.SkipWithError("send failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

// Each benchmark is registered once per profile, and the argument ends its name, as in
// BM_TransportSend/1. Compare a transport run with the bare run of the same argument.
BENCHMARK(BM_BareLibsrtpUnprotect)->Arg(0)->Arg(1);
BENCHMARK(BM_TransportReceive)->Arg(0)->Arg(1);
BENCHMARK(BM_BareLibsrtpProtect)->Arg(0)->Arg(1);
BENCHMARK(BM_TransportSend)->Arg(0)->Arg(1);
