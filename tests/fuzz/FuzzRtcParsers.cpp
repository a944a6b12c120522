// The WebRTC transport's parsers of network input: STUN checks (with the ICE-lite agent's
// answer), session descriptions and candidates (with the answer built from them), RTP headers and
// compound RTCP (through the media handlers), and the demultiplexing receive path.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/IceLite.h"
#include "webrtc/rtc/Rtc.h"
#include "webrtc/rtc/Stun.h"
#include "webrtc/rtc/impl/Testing.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for the connection behind the media handlers. Sends are dropped but reported as
// successful, so a handler carries on as if the packet had left.
class NullOutput : public rtc::MediaHandler::Output {
public:
    bool sendRtp(const std::byte*, size_t) override { return true; }
    bool sendRtcp(const std::byte*, size_t) override { return true; }
    std::optional<uint32_t> remoteSsrc() const override { return 5; }
    uint32_t clockRate(uint8_t) const override { return 90000; }
    // Answering yes for any SSRC keeps feedback from being turned away as meant for another
    // sender.
    bool isLocalSsrc(uint32_t) const override { return true; }
};

// Used both as the fixed remote side in Receive and, with a selector digit in front, as a seed for
// Sdp. The mid 0 and payload type 96 match the video track that both functions add, so they must
// change together.
const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack pli\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=ssrc-group:FID 11 12\r\na=ssrc:11 cname:x\r\n"
    "a=ssrc:12 cname:x\r\n";

// The getters run only on a message that parsed, and their results are dropped; the point is that
// reading them stays in bounds.
void Stun(const std::byte* data, size_t size)
{
    rtc::StunMessage m;
    if (m.parse(data, size)) {
        (void)m.username();
        (void)m.priority();
        (void)m.xorMappedAddress();
        (void)m.errorCode();
        (void)m.unknownRequiredAttribute();
        (void)m.checkIntegrity("abcdefghijklmnopqrstuvwx");
        (void)m.checkFingerprint();
    }
    // One agent serves the whole run, so what it keeps from one input can affect the next. It gets
    // the raw bytes even when the parse above failed.
    static rtc::IceLite ice("srvU", "server-password-0123456789");
    auto from = Transport::Address::Parse("192.0.2.7", 5000);
    std::byte out[512];
    ice.handle(data, size, from, from, out, sizeof out, rtc::IceLite::Clock::now());
}

void Sdp(const std::byte* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // Separate try blocks let a text refused as a candidate still be tried as a description.
    try {
        rtc::Candidate c(text, "0");
        (void)c.candidate();
    } catch (const std::invalid_argument&) {
    }
    try {
        rtc::Description d(text, rtc::Description::Type::Offer);
        rtc::Description again(d.generateSdp(), rtc::Description::Type::Offer);
        // A new connection per input, unlike the shared one in Receive, because each input brings
        // its own remote description. That must be set before the answer is built.
        rtc::PeerConnection pc;
        pc.setRemoteDescription(d);
        rtc::Description::Video video("0", rtc::Description::Direction::RecvOnly);
        video.addH264Codec(96);
        pc.addTrack(video);
        rtc::Description answer = rtc::impl::Testing::Answer(pc);
        (void)answer.generateSdp();
    } catch (const std::invalid_argument&) {
    } catch (const std::logic_error&) {
    }
}

void Rtcp(const std::byte* data, size_t size)
{
    Transport::RTPHeaderView h;
    (void)h.Parse(data, size);
    Transport::RTCPReader reader(data, size);
    Transport::RTCPBlock p;
    while (reader.Next(p))
        if (p.type == Transport::RTCP::kTransportFeedback)
            Transport::ForEachNackedSequence(p, [](uint16_t) {});
    // These handlers are static, so a packet seen in one input can still matter to feedback in a
    // later one.
    static NullOutput out;
    static rtc::RtcpNackResponder nack(64);
    static rtc::RtcpReceivingSession receiving;
    static rtc::PliHandler pli([] {});
    bool rtcp = Transport::IsRTCP(data, size);
    // The same bytes are given first as sent and then as received, so the responder has seen them
    // as outgoing before it reads them as a request.
    nack.outgoing(data, size, rtcp);
    nack.incoming(data, size, rtcp, out);
    receiving.incoming(data, size, rtcp, out);
    // Calling tick directly runs the timed work without waiting for a timer.
    receiving.tick(rtc::MediaHandler::Clock::now(), out);
    pli.incoming(data, size, rtcp, out);
}

// The receive path of a connected peer connection: demultiplexing, address check, SRTP, tracks.
void Receive(const std::byte* data, size_t size)
{
    // Built on the first call and never deleted, so the costly setup is done once and no
    // destructor runs at exit.
    static rtc::PeerConnection* pc = [] {
        auto* p = new rtc::PeerConnection();
        p->setRemoteDescription(rtc::Description(kOffer, rtc::Description::Type::Offer));
        rtc::Description::Video video("0", rtc::Description::Direction::RecvOnly);
        video.addH264Codec(96);
        auto track = p->addTrack(video);
        track->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
        track->onMessage([](const rtc::binary&) {});
        rtc::impl::Testing::Answer(*p);
        // Outgoing packets end in this empty sink and never reach a socket.
        rtc::impl::Testing::SetSink(*p, [](const std::byte*, size_t) {});
        // Two directions, each with a 16-byte key and a 14-byte salt for this profile, make 60
        // bytes.
        std::byte km[60] = {};
        rtc::impl::Testing::Connect(*p, rtc::SrtpSession::Profile::Aes128CmSha1_80, km, sizeof km,
                                    Transport::Address::Parse("192.0.2.7", 5000));
        return p;
    }();
    // The fuzzer's input must not be modified, so the packet is handled in a copy with
    // kMaxOverhead spare bytes behind it. The length passed on is still the packet's own.
    std::vector<std::byte> copy(data, data + size);
    copy.resize(size + rtc::SrtpSession::kMaxOverhead);
    // Odd sizes come from the connected address and even ones from a stranger, so both outcomes of
    // the address check are tried. The RTP seed has 23 bytes after its selector and so counts as
    // connected.
    auto from = Transport::Address::Parse(size % 2 ? "192.0.2.7" : "192.0.2.9", 5000);
    rtc::impl::Testing::Receive(*pc, copy.data(), size, from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The selector byte must exist before it is read; an input of that byte alone still runs a
    // parser with size 0.
    if (size == 0)
        return 0;
    const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
    size_t n = size - 1;
    // ASCII digits work as selectors: '0' is 48, which leaves 0 and picks Stun, and '3' is 51,
    // which leaves 3 and picks Receive.
    switch (data[0] % 4) {
    case 0: Stun(bytes, n); break;
    case 1: Sdp(bytes, n); break;
    case 2: Rtcp(bytes, n); break;
    default: Receive(bytes, n); break;
    }
    return 0;
}

extern "C" const char* const* ZvFuzzSeeds()
{
    // Static because the seed array keeps a pointer into this string.
    static std::string offer = std::string("1") + kOffer;
    // The seeds are C strings and would end at a zero byte, so the binary ones use nonzero bytes
    // even in length fields.
    static const char* seeds[] = {
        offer.c_str(),
        "1candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0",
        "1a=candidate:2 1 UDP 1 2001:db8::1 9 typ srflx raddr 0.0.0.0 rport 0",
        "2\x81\xcd\x01\x04\x01\x02\x03\x04\x05\x06\x07\x08\x01\x02\x03\x04\x05\x06\x07\x08",
        "2\x80\xc9\x01\x07\x01\x01\x01\x01\x02\x02\x02\x02\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01",
        "3\x80\x60\x01\x01\x01\x01\x01\x01\x01\x01\x01\x0b\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f",
        "3\x16\xfe\xfd\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x05\x01\x01\x01\x01\x01",
        "0\x01\x01\x01\x01\x21\x12\xa4\x42\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01",
        nullptr,
    };
    return seeds;
}
