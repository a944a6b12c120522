#pragma once
// The codecs a browser offers, read from the a=rtpmap and a=fmtp lines of its SDP, and the choice
// of the one codec each answer carries. H264 is shared between a publisher and its receivers: the
// translator copies the publisher's RTP unchanged, so receivers must be answered with a variant
// the publisher sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RTC {

struct SdpCodecCandidate {
    uint8_t payload_type = 0;
    std::string codec;  // encoding name, lower case ("opus", "h264")
    std::string fmtp;   // format parameters as written, trimmed; empty when none

    bool operator==(const SdpCodecCandidate&) const = default;
};

// Every codec of the text, ordered by payload type; payload types are unique.
std::vector<SdpCodecCandidate> parse_sdp_codec_candidates(std::string_view sdp);
std::vector<SdpCodecCandidate> get_h264_candidates(std::string_view sdp);
// One parameter of a format-parameter text, looked up without regard to case; the first wins.
std::optional<std::string> get_fmtp_parameter(std::string_view fmtp, std::string_view name);
std::string h264_profile_level_id(const SdpCodecCandidate& candidate);
std::string trim_ascii(std::string_view text);

inline constexpr uint8_t kDefaultOpusPayloadType = 111;
inline constexpr uint8_t kDefaultH264PayloadType = 96;
inline constexpr const char* kDefaultOpusFmtp =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
inline constexpr const char* kDefaultH264Fmtp =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
// Opus parameters of a browser that asks for this average bitrate are kept as offered.
inline constexpr std::string_view kOpusKeepOfferedBitrate = "196000";

// 0 or 1; -1 marks a candidate that cannot be used.
int h264_packetization_mode(const SdpCodecCandidate& candidate);
// Preference of an H264 candidate: -1 unusable, else 0..175 (mode 1, baseline, constrained).
int h264_candidate_score(const SdpCodecCandidate& candidate);
// "profile-level-id:mode", for example "42e01f:1".
std::string h264_candidate_fingerprint(const SdpCodecCandidate& candidate);
// The best usable candidate; the earliest of equal scores.
std::optional<SdpCodecCandidate> select_h264_candidate(const std::vector<SdpCodecCandidate>& candidates);
// Whether a receiver answered with `subscriber` can decode what `publisher` sends.
bool h264_candidates_compatible(const SdpCodecCandidate& publisher, const SdpCodecCandidate& subscriber);
std::optional<SdpCodecCandidate> select_compatible_h264_subscriber_candidate(
    const SdpCodecCandidate& publisher, const std::vector<SdpCodecCandidate>& subscriber);
// A publisher candidate every subscriber list can receive: its current one when that suits all.
std::optional<SdpCodecCandidate> select_h264_publisher_envelope(
    const std::vector<SdpCodecCandidate>& publisher, const std::optional<SdpCodecCandidate>& current,
    const std::vector<std::vector<SdpCodecCandidate>>& subscribers);

// The Opus codec of an answer: the offer's own payload type (default 111), with the offer's
// parameters only when it asks for the kept bitrate.
struct OpusChoice {
    uint8_t payload_type = kDefaultOpusPayloadType;
    std::string fmtp = kDefaultOpusFmtp;
    bool matched_offer = false;
};
OpusChoice choose_opus(std::string_view sdp);

// The payload type towards the translators: 111 for the audio scopes, else 96.
uint8_t negotiated_payload_type(std::string_view scope);

}  // namespace RTC
