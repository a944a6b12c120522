// Answers to offers captured from Chromium, built the way the gateway builds them, and the
// parsers of descriptions and candidates.
#include "tests/support/TempDir.h"
#include "webrtc/rtc/Rtc.h"
#include "webrtc/rtc/impl/Testing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using rtc::Description;

std::string Fixture(const std::string& name)
{
    return zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data" / name);
}

bool Has(const std::string& sdp, const std::string& line)
{
    return sdp.find(line + "\r\n") != std::string::npos;
}

// The answer a peer connection makes for `offer` with `media` as its one track.
std::string Answer(const std::string& offer, const Description::Media& media)
{
    rtc::PeerConnection pc;
    pc.setRemoteDescription(Description(offer, Description::Type::Offer));
    pc.addTrack(media);
    return std::string(rtc::impl::Testing::Answer(pc));
}

TEST(Sdp, ParsesChromiumOffers)
{
    Description audio(Fixture("chromium-opus-offer.sdp"), Description::Type::Offer);
    ASSERT_EQ(audio.mediaCount(), 1u);
    EXPECT_EQ(audio.media(0).type(), "audio");
    EXPECT_EQ(audio.media(0).mid(), "0");
    EXPECT_EQ(audio.media(0).direction(), Description::Direction::SendOnly);
    ASSERT_TRUE(audio.media(0).rtpMap(111));
    EXPECT_EQ(audio.media(0).rtpMap(111)->format, "opus");
    EXPECT_EQ(audio.media(0).rtpMap(111)->clockRate, 48000);
    EXPECT_EQ(audio.media(0).rtpMap(111)->fmtps.at(0), "minptime=10;useinbandfec=1");
    EXPECT_EQ(audio.media(0).rtpMaps().front().payloadType, 111);  // the m= line's order
    EXPECT_TRUE(audio.iceUfrag() && audio.icePwd());
    EXPECT_EQ(audio.fingerprintAlgorithm(), "sha-256");
    EXPECT_EQ(audio.role(), Description::Role::ActPass);
    EXPECT_EQ(audio.bundleMids(), std::vector<std::string>{"0"});
    EXPECT_EQ(audio.media(0).getSSRCs().size(), 1u);

    Description video(Fixture("chromium-h264-offer.sdp"), Description::Type::Offer);
    ASSERT_EQ(video.mediaCount(), 1u);
    const auto& maps = video.media(0).rtpMaps();
    ASSERT_EQ(maps.size(), 1u);  // setCodecPreferences left only H264 42e01f, mode 1
    EXPECT_EQ(maps[0].format, "H264");
    EXPECT_NE(maps[0].fmtps.at(0).find("profile-level-id=42e01f"), std::string::npos);
    EXPECT_TRUE(video.media(0).rtcpReducedSize());
}

TEST(Sdp, OpusAnswerToChromiumOffer)
{
    Description::Audio audio("0", Description::Direction::RecvOnly);
    audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    std::string sdp = Answer(Fixture("chromium-opus-offer.sdp"), audio);

    EXPECT_TRUE(Has(sdp, "m=audio 9 UDP/TLS/RTP/SAVPF 111")) << sdp;
    EXPECT_TRUE(Has(sdp, "a=rtpmap:111 opus/48000/2")) << sdp;
    EXPECT_TRUE(Has(sdp, "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"));
    EXPECT_TRUE(Has(sdp, "a=recvonly"));
    EXPECT_TRUE(Has(sdp, "a=mid:0"));
    EXPECT_TRUE(Has(sdp, "a=group:BUNDLE 0"));
    EXPECT_TRUE(Has(sdp, "a=ice-lite"));
    EXPECT_TRUE(Has(sdp, "a=setup:passive"));
    EXPECT_TRUE(Has(sdp, "a=rtcp-mux"));
    EXPECT_NE(sdp.find("a=fingerprint:sha-256 "), std::string::npos);
    EXPECT_NE(sdp.find("a=ice-ufrag:"), std::string::npos);
    EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);
    EXPECT_EQ(sdp.find("transport-cc"), std::string::npos);
    EXPECT_EQ(sdp.find("b=AS"), std::string::npos);

    // What we answer parses back as the same thing.
    Description parsed(sdp, Description::Type::Answer);
    ASSERT_EQ(parsed.mediaCount(), 1u);
    EXPECT_EQ(parsed.media(0).direction(), Description::Direction::RecvOnly);
    EXPECT_EQ(parsed.role(), Description::Role::Passive);
    EXPECT_TRUE(parsed.iceLite());
}

TEST(Sdp, H264AnswersToChromiumOffers)
{
    Description offer(Fixture("chromium-h264-offer.sdp"), Description::Type::Offer);
    int pt = offer.media(0).rtpMaps()[0].payloadType;
    std::string fmtp = offer.media(0).rtpMaps()[0].fmtps[0];

    // The browser publishes: we receive, ask for keyframes, never NACK.
    Description::Video receive("0", Description::Direction::RecvOnly);
    receive.addH264Codec(pt, fmtp);
    receive.setBitrate(3000);
    std::string sdp = Answer(Fixture("chromium-h264-offer.sdp"), receive);
    std::string p = std::to_string(pt);
    EXPECT_TRUE(Has(sdp, "m=video 9 UDP/TLS/RTP/SAVPF " + p)) << sdp;
    EXPECT_TRUE(Has(sdp, "b=AS:3000"));
    EXPECT_TRUE(Has(sdp, "a=rtpmap:" + p + " H264/90000"));
    EXPECT_TRUE(Has(sdp, "a=fmtp:" + p + " " + fmtp));
    EXPECT_TRUE(Has(sdp, "a=rtcp-fb:" + p + " nack pli"));
    EXPECT_TRUE(Has(sdp, "a=rtcp-fb:" + p + " ccm fir"));
    EXPECT_FALSE(Has(sdp, "a=rtcp-fb:" + p + " nack"));
    EXPECT_TRUE(Has(sdp, "a=rtcp-rsize"));
    EXPECT_EQ(sdp.find("a=ssrc:"), std::string::npos);

    // The browser receives: we send with our SSRC and retransmit on NACK.
    Description recvOffer(Fixture("chromium-h264-receive-offer.sdp"), Description::Type::Offer);
    int rpt = recvOffer.media(0).rtpMaps()[0].payloadType;
    Description::Video send("0", Description::Direction::SendOnly);
    send.addH264Codec(rpt, recvOffer.media(0).rtpMaps()[0].fmtps[0]);
    send.setBitrate(3000);
    send.addSSRC(4660, "video-send");
    sdp = Answer(Fixture("chromium-h264-receive-offer.sdp"), send);
    EXPECT_TRUE(Has(sdp, "a=sendonly")) << sdp;
    EXPECT_TRUE(Has(sdp, "a=ssrc:4660 cname:video-send"));
    EXPECT_TRUE(Has(sdp, "a=rtcp-fb:" + std::to_string(rpt) + " nack"));
    EXPECT_TRUE(Has(sdp, "a=rtcp-fb:" + std::to_string(rpt) + " nack pli"));
}

TEST(Sdp, DataChannelSectionIsRejected)
{
    std::string offer = Fixture("chromium-opus-offer.sdp");
    offer.replace(offer.find("a=group:BUNDLE 0"), 16, "a=group:BUNDLE 0 1");
    offer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
             "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
    Description::Audio audio("0", Description::Direction::RecvOnly);
    audio.addOpusCodec(111);
    std::string sdp = Answer(offer, audio);
    EXPECT_TRUE(Has(sdp, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel")) << sdp;
    EXPECT_TRUE(Has(sdp, "a=mid:1"));
    EXPECT_TRUE(Has(sdp, "a=group:BUNDLE 0"));
    EXPECT_EQ(sdp.find("sctp-port"), std::string::npos);
}

TEST(Sdp, SectionWithoutLocalTrackIsAnsweredWithTheOfferedCodecs)
{
    rtc::PeerConnection pc;
    pc.setRemoteDescription(Description(Fixture("chromium-opus-offer.sdp"), Description::Type::Offer));
    std::string sdp = rtc::impl::Testing::Answer(pc);
    EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111"), std::string::npos) << sdp;
    EXPECT_TRUE(Has(sdp, "a=recvonly"));
    EXPECT_EQ(sdp.find(" red/"), std::string::npos);
}

TEST(Sdp, OffersThatCannotBeAnsweredAreRefused)
{
    std::string good = Fixture("chromium-opus-offer.sdp");
    auto without = [&](const std::string& prefix) {
        std::string s = good;
        size_t pos;
        while ((pos = s.find(prefix)) != std::string::npos)
            s.erase(pos, s.find('\n', pos) - pos + 1);
        return s;
    };
    EXPECT_THROW(Description("m=audio 9 RTP/AVP 0\r\n"), std::invalid_argument);             // no v=
    EXPECT_THROW(Description("v=0\r\nm=audio 99999 RTP/AVP 0\r\n"), std::invalid_argument);  // port
    EXPECT_THROW(Description("v=0\r\nm=audio\r\n"), std::invalid_argument);                  // m= fields
    EXPECT_THROW(Description("v=0\r\n", "pranswer"), std::invalid_argument);

    struct Case {
        const char* name;
        std::string sdp;
    } cases[] = {
        {"no fingerprint", without("a=fingerprint")},
        {"no ICE credentials", without("a=ice-ufrag")},
        {"asks us to be the DTLS client", [&] {
             std::string s = good;
             s.replace(s.find("a=setup:actpass"), 15, "a=setup:passive");
             return s;
         }()},
    };
    for (const auto& c : cases) {
        rtc::PeerConnection pc;
        EXPECT_THROW(pc.setRemoteDescription(Description(c.sdp, Description::Type::Offer)), std::invalid_argument)
            << c.name;
    }
    rtc::PeerConnection pc;
    EXPECT_THROW(pc.setRemoteDescription(Description(good, Description::Type::Answer)), std::logic_error);
    EXPECT_THROW(pc.setLocalDescription(), std::logic_error);  // nothing to answer yet
}

TEST(Candidate, ParsesBrowserCandidates)
{
    struct Case {
        std::string text;
        std::string address;
        uint16_t port;
        std::string type;
    } cases[] = {
        {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 ufrag abcd network-id 1",
         "192.168.1.20", 54321, "host"},
        {"a=candidate:842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 10.0.0.2 rport 61000",
         "203.0.113.5", 61000, "srflx"},
        {"candidate:2 1 UDP 2122262783 2001:db8::5 40000 typ host", "2001:db8::5", 40000, "host"},
        {"candidate:3 1 udp 2122260223 1f0e6c5c-1b2d-4a1e-9c1a-8b1b1b1b1b1b.local 5000 typ host",
         "1f0e6c5c-1b2d-4a1e-9c1a-8b1b1b1b1b1b.local", 5000, "host"},
    };
    for (const auto& c : cases) {
        rtc::Candidate cand(c.text, "0");
        EXPECT_EQ(cand.address(), c.address) << c.text;
        EXPECT_EQ(cand.port(), c.port) << c.text;
        EXPECT_EQ(cand.type(), c.type) << c.text;
        EXPECT_EQ(cand.mid(), "0");
        EXPECT_EQ(rtc::Candidate(cand.candidate()).candidate(), cand.candidate());
        EXPECT_EQ(std::string(cand).rfind("a=candidate:", 0), 0u);
    }
    EXPECT_TRUE(rtc::Candidate("").isEmpty());
    EXPECT_TRUE(rtc::Candidate("  \r\n").isEmpty());

    const char* bad[] = {
        "candidate",
        "candidate:1 1 udp 2122260223 192.168.1.20 54321",      // no typ
        "candidate:1 1 udp 2122260223 192.168.1.20 54321 host", // typ missing
        "candidate:1 1 udp 2122260223 192.168.1.20 70000 typ host",
        "candidate:1 0 udp 2122260223 192.168.1.20 5000 typ host",
        "candidate:1 1 udp 99999999999 192.168.1.20 5000 typ host",
        "candidate:1! 1 udp 1 192.168.1.20 5000 typ host",
        "hello world",
    };
    for (const char* b : bad)
        EXPECT_THROW(rtc::Candidate{b}, std::invalid_argument) << b;
}

}  // namespace
