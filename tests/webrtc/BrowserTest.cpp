// End to end against headless Chromium in its own network namespace: the page publishes its fake
// camera (H264) and microphone (Opus) to a peer connection of the transport, which receives and
// decrypts both; the video RTP then goes back out on a send track to a second, receive-only peer
// of the page, which must decode frames.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/webrtc/Chromium.h"
#include "webrtc/rtc/Rtc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Only the presence of this variable is tested, not its value: when it is set, the test body runs
// the scenario itself instead of starting another process.
constexpr const char* kInNamespace = "ZV_RTC_BROWSER_IN_NETNS";

using zvtest::BringUpLoopback;

// Polls the condition on the calling thread, so a condition that reads data shared with callbacks
// has to do its own locking. The timeout is checked only between calls, so a slow condition can
// overrun it.
template <typename F>
bool WaitFor(F&& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check, so that a condition that came true during the final 50 ms sleep still
    // counts.
    return condition();
}

// JSON string syntax serves as a JavaScript literal: quotes and the line breaks of an SDP come out
// escaped, so the text can be pasted into an evaluated expression as one argument.
std::string Quote(const std::string& s)
{
    return json(s).dump();
}

// One side of the signalling: the transport's answer and candidates to the page, and the
// page's candidates to the transport.
struct Signalling {
    // Guards both fields below, which the callbacks fill while exchange() polls them.
    std::mutex mutex;
    std::optional<std::string> answer;
    std::vector<rtc::Candidate> candidates;

    // Call this before any description is set, or the first answer or candidate may go unrecorded.
    // The callbacks capture this object by pointer, so it must stay in place while the connection
    // can still fire them.
    void attach(rtc::PeerConnection& pc)
    {
        pc.onLocalDescription([this](rtc::Description d) {
            std::lock_guard lock(mutex);
            answer = std::string(d);
        });
        pc.onLocalCandidate([this](rtc::Candidate c) {
            std::lock_guard lock(mutex);
            candidates.push_back(std::move(c));
        });
    }

    // Needs setLocalDescription() to have been called on pc, otherwise no answer arrives and the
    // wait runs out after 10 s. Candidates are passed once in each direction: those known at the
    // time of the copy go to the page.
    void exchange(rtctest::HeadlessChromium& chrome, const std::string& name, rtc::PeerConnection& pc)
    {
        ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(mutex); return answer.has_value() && !candidates.empty(); }, 10s));
        std::string sdp;
        std::vector<rtc::Candidate> local;
        {
            // Copies under the lock, so the slower browser calls below do not hold up the
            // callbacks.
            std::lock_guard lock(mutex);
            sdp = *answer;
            local = candidates;
        }
        EXPECT_EQ(sdp.find("a=candidate"), std::string::npos) << "candidates go only through onLocalCandidate";
        // The answer goes first because a browser refuses ICE candidates while it has no remote
        // description.
        chrome.evaluate("answer(" + Quote(name) + ", " + Quote(sdp) + ")");
        for (const auto& c : local)
            chrome.evaluate("addCandidate(" + Quote(name) + ", " + Quote(c.candidate()) + ", " + Quote(c.mid()) + ")");
        // The page returns its list as JSON text inside a JSON string, hence get() first and then
        // a second parse.
        json remote = json::parse(chrome.evaluate("takeCandidates(" + Quote(name) + ")").get<std::string>());
        for (const auto& c : remote)
            pc.addRemoteCandidate(rtc::Candidate(c["candidate"].get<std::string>(), c["mid"].get<std::string>()));
    }
};

// Returns the first match, or null if there is none. The name must be given in lower case, since
// only the offer's side is folded: "H264" in the offer matches "h264". The result is a pointer,
// not a copy, so the offer must stay alive and unchanged while it is used.
const rtc::Description::Media::RtpMap* FindCodec(const rtc::Description& offer, size_t index, const std::string& name)
{
    const auto& m = offer.media(index);
    for (const auto& map : m.rtpMaps()) {
        std::string f = map.format;
        for (auto& c : f)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (f == name)
            return &map;
    }
    return nullptr;
}

void RunScenario()
{
    // A new network namespace starts with lo down, and the page server is reached through
    // 127.0.0.1.
    ASSERT_TRUE(BringUpLoopback()) << "cannot bring up lo in the network namespace";
    zvtest::TempDir dir;
    rtctest::PageServer server(zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data/page.html"));
    rtctest::HeadlessChromium chrome("http://127.0.0.1:" + std::to_string(server.port()) + "/", dir.str());
    ASSERT_TRUE(chrome.attach(15s)) << chrome.log();
    // An evaluation that throws, as may happen while the page is loading, counts as not ready yet
    // and is tried again.
    ASSERT_TRUE(WaitFor([&] {
        try {
            return chrome.evaluate("window.ready === true", 2s) == true;
        } catch (...) {
            return false;
        }
    }, 15s)) << chrome.log();
    json codecs = json::parse(chrome.evaluate("h264Codecs()").get<std::string>());
    ASSERT_FALSE(codecs["send"].empty()) << "this Chromium cannot encode H264 42e01f: " << codecs.dump();

    if (const char* capture = std::getenv("ZV_RTC_CAPTURE_OFFERS")) {
        // Refreshes the offer fixtures of the SDP tests from this browser.
        std::ofstream(std::string(capture) + "/chromium-opus-offer.sdp")
            << chrome.evaluate("offerPublish('captureAudio', ['audio'])").get<std::string>();
        std::ofstream(std::string(capture) + "/chromium-h264-offer.sdp")
            << chrome.evaluate("offerPublish('captureVideo', ['video'])").get<std::string>();
        std::ofstream(std::string(capture) + "/chromium-h264-receive-offer.sdp")
            << chrome.evaluate("offerReceive('captureReceive')").get<std::string>();
    }

    // The publisher: audio and video bundled on one transport.
    rtc::Description pubOffer(chrome.evaluate("offerPublish('pub', ['audio', 'video'])").get<std::string>(),
                              rtc::Description::Type::Offer);
    // The media indexes used below, 0 for audio and 1 for video, follow the order of the list
    // given to offerPublish.
    ASSERT_EQ(pubOffer.mediaCount(), 2u);
    const auto* opus = FindCodec(pubOffer, 0, "opus");
    const auto* h264 = FindCodec(pubOffer, 1, "h264");
    ASSERT_TRUE(opus && h264) << std::string(pubOffer);

    rtc::Configuration config;
    // The range includes both ends: if the free ports start at 40000, it runs to 40007, which
    // makes eight. Both peer connections use this configuration.
    config.portRangeBegin = static_cast<uint16_t>(zvtest::FreeUdpPorts(8));
    config.portRangeEnd = static_cast<uint16_t>(config.portRangeBegin + 7);
    auto pub = std::make_shared<rtc::PeerConnection>(config);
    Signalling pubSignalling;
    pubSignalling.attach(*pub);
    std::atomic<int> pubState{0};
    pub->onStateChange([&](rtc::PeerConnection::State s) { pubState = static_cast<int>(s); });
    // The offer is applied first, then the tracks are added, and only then does
    // setLocalDescription() run, so that the answer can cover both tracks.
    pub->setRemoteDescription(pubOffer);

    // The mid ties the track to the offered media section, and payload type and format parameters
    // are repeated from the offer so that both sides agree on them.
    rtc::Description::Audio audio(pubOffer.media(0).mid(), rtc::Description::Direction::RecvOnly);
    audio.addOpusCodec(opus->payloadType, opus->fmtps.empty() ? std::string() : opus->fmtps[0]);
    auto audioTrack = pub->addTrack(audio);
    rtc::Description::Video video(pubOffer.media(1).mid(), rtc::Description::Direction::RecvOnly);
    video.addH264Codec(h264->payloadType, h264->fmtps.empty() ? std::string() : h264->fmtps[0]);
    video.setBitrate(3000);
    auto videoTrack = pub->addTrack(video);
    // This handler produces the receiver's RTCP, including the keyframe requests that the send
    // track's callbacks make through requestKeyframe() later on.
    videoTrack->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());

    std::atomic<int> audioPackets{0}, videoPackets{0}, forwarded{0};
    std::shared_ptr<rtc::Track> sendTrack;  // set before the send track can open
    std::mutex sendMutex;
    // Has no lock of its own: it is written before sendTrack is published under sendMutex, and the
    // relay reads it only after seeing that track under the same mutex. Keep that order.
    uint8_t sendPayloadType = 0;
    constexpr uint32_t kSendSsrc = 0x1234ABCD;
    audioTrack->onMessage([&](const rtc::binary& packet) {
        if (!Transport::IsRTCP(packet.data(), packet.size()))
            ++audioPackets;
    });
    videoTrack->onMessage([&](const rtc::binary& packet) {
        if (Transport::IsRTCP(packet.data(), packet.size()))
            return;
        ++videoPackets;
        std::shared_ptr<rtc::Track> out;
        {
            // Takes its own reference under the lock, then sends without holding it.
            std::lock_guard lock(sendMutex);
            out = sendTrack;
        }
        // Until the receiving peer is set up and open, packets are counted as received but not
        // relayed.
        if (!out || !out->isOpen())
            return;
        // Relay with the receiving browser's payload type and our SSRC.
        std::byte copy[2048];
        if (packet.size() > sizeof copy)
            return;
        std::memcpy(copy, packet.data(), packet.size());
        // The top bit of byte 1 is the RTP marker, which ends a video frame, and the low seven
        // bits are the payload type. With the marker set, 0xEC (type 108) becomes 0xE6 when the
        // receiver uses 102. Sequence number and timestamp stay as the publisher sent them.
        copy[1] = (copy[1] & std::byte{0x80}) | static_cast<std::byte>(sendPayloadType);
        // The SSRC takes bytes 8 to 11 of the RTP header, in network byte order.
        Transport::WriteBE32(copy + 8, kSendSsrc);
        if (out->send(copy, packet.size()))
            ++forwarded;
    });

    pub->setLocalDescription();
    pubSignalling.exchange(chrome, "pub", *pub);
    // Asks for at least 21 packets of each kind, so a single stray packet does not pass for a
    // running stream.
    ASSERT_TRUE(WaitFor([&] { return audioPackets > 20 && videoPackets > 20; }, 20s))
        << "audio " << audioPackets << ", video " << videoPackets << ", state " << pubState << "\n"
        << chrome.log();
    EXPECT_EQ(pubState, static_cast<int>(rtc::PeerConnection::State::Connected));

    // The receiver: our send track carries the publisher's video back to the page.
    rtc::Description subOffer(chrome.evaluate("offerReceive('sub')").get<std::string>(), rtc::Description::Type::Offer);
    ASSERT_EQ(subOffer.mediaCount(), 1u);
    const auto* subH264 = FindCodec(subOffer, 0, "h264");
    ASSERT_TRUE(subH264) << std::string(subOffer);
    sendPayloadType = static_cast<uint8_t>(subH264->payloadType);

    auto sub = std::make_shared<rtc::PeerConnection>(config);
    Signalling subSignalling;
    subSignalling.attach(*sub);
    sub->setRemoteDescription(subOffer);
    rtc::Description::Video sendVideo(subOffer.media(0).mid(), rtc::Description::Direction::SendOnly);
    sendVideo.addH264Codec(subH264->payloadType, subH264->fmtps.empty() ? std::string() : subH264->fmtps[0]);
    sendVideo.setBitrate(3000);
    // The SSRC announced in the answer must be the one the relay writes into the packets.
    sendVideo.addSSRC(kSendSsrc, "video-send");
    auto track = sub->addTrack(sendVideo);
    // 90000 is the RTP clock rate of H264 video. The packets arrive already packetized, so the
    // configuration serves the sender reports and no packetizer is chained.
    auto config90k = std::make_shared<rtc::RtpPacketizationConfig>(kSendSsrc, "video-send", sendPayloadType, 90000);
    track->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config90k));
    // Keeps sent packets for a while, so it can resend those the page reports as lost.
    track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>());
    std::atomic<int> plis{0};
    std::weak_ptr<rtc::Track> weakVideo = videoTrack;
    // Only the publishing browser's encoder can make a keyframe, so a PLI from the receiving side
    // is passed upstream through the publisher's video track.
    track->chainMediaHandler(std::make_shared<rtc::PliHandler>([&plis, weakVideo] {
        ++plis;
        if (auto v = weakVideo.lock())
            v->requestKeyframe();
    }));
    // The receiver joins in the middle of a stream, and its decoder cannot start until a keyframe
    // arrives.
    track->onOpen([weakVideo] {
        if (auto v = weakVideo.lock())
            v->requestKeyframe();
    });
    {
        // From here on the relay can see the track. It still drops packets until the signalling
        // below has opened it.
        std::lock_guard lock(sendMutex);
        sendTrack = track;
    }
    sub->setLocalDescription();
    subSignalling.exchange(chrome, "sub", *sub);

    int frames = 0;
    // Frames are counted by the page, so this proves that the relayed stream decodes and not
    // merely that packets were sent.
    bool decoded = WaitFor([&] {
        frames = chrome.evaluate("framesDecoded('sub')").get<int>();
        return frames > 0;
    }, 25s);
    EXPECT_TRUE(decoded) << "forwarded " << forwarded << ", PLIs " << plis << ", page state "
                         << chrome.evaluate("state('sub')").dump() << "\n"
                         << chrome.log();
    EXPECT_GT(forwarded, 0);
    std::printf("browser RTP received: audio %d, video %d; forwarded %d, PLIs %d, frames decoded %d\n",
                audioPackets.load(), videoPackets.load(), forwarded.load(), plis.load(), frames);

    chrome.evaluate("closeAll()");
    sub->close();
    pub->close();
}

}  // namespace

// The test body runs twice: the outer run starts this same test again with the variable set, and
// the inner run carries out the scenario.
TEST(Browser, ChromiumPublishesAndReceivesThroughTheTransport)
{
    if (std::getenv(kInNamespace)) {
        RunScenario();
        return;
    }
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed (/usr/bin/chromium)";
    // This test again, alone in new network and process namespaces: the browser sees only lo, and
    // whatever it leaves behind ends with the namespace.
    auto r = zvtest::RerunAlone({"--net", "--pid", "--fork", "--kill-child"}, kInNamespace, 90s);
    // Failed checks of the inner run reach this process through its exit code, with its output as
    // the message.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Repeats the inner run's summary line, found by its opening words, so keep them in step with
    // the printf in RunScenario. The + 1 includes the line break: a line from 100 with its break
    // at 180 gives 81 characters.
    if (auto line = r.out.find("browser RTP received"); line != std::string::npos)
        std::printf("%s", r.out.substr(line, r.out.find('\n', line) - line + 1).c_str());
}
