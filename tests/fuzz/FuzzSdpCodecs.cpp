// The bridge's reading of a browser's offer: codec candidates, format parameters, the codec
// choices made from them, and the H264 payload tests of the keyframe gate.
#include "webrtc/bridge/H264KeyframeGate.h"
#include "webrtc/bridge/SdpCodecs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" const char* const* ZvFuzzSeeds()
{
    // The first seed uses CR LF line ends and two H264 payload types that differ in packetization
    // mode; the second ends its lines with a bare LF. The third is malformed: parameters before
    // their codec line, zero-padded payload types, empty names and values, and a codec that is
    // only a slash.
    static const char* const seeds[] = {
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 108\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
        "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=0;profile-level-id=42e01f\r\n",
        "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;maxaveragebitrate=196000\n",
        "a=fmtp:0096  x=;=y;;profile-level-id=\na=rtpmap:0096 h264/90000\na=rtpmap:127 /\n",
        nullptr,
    };
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view sdp(reinterpret_cast<const char*>(data), size);
    const auto all = RTC::parse_sdp_codec_candidates(sdp);
    const auto h264 = RTC::get_h264_candidates(sdp);
    for (const auto& c : all) {
        RTC::get_fmtp_parameter(c.fmtp, "profile-level-id");
        RTC::h264_candidate_fingerprint(c);
    }
    // Selection needs a best candidate, so an offer without usable H264 skips it. The same
    // candidate list then stands in for publisher and subscribers alike.
    if (auto best = RTC::select_h264_candidate(h264)) {
        RTC::select_compatible_h264_subscriber_candidate(*best, h264);
        RTC::select_h264_publisher_envelope(h264, best, {h264, all});
    }
    RTC::choose_opus(sdp);
    // The raw input goes in a second time, as H264 payload bytes instead of text.
    RTC::H264PayloadStartsIdr(data, size);
    return 0;
}
