/*
 * Turns SDP text into codec candidates and picks among them. Parsing gathers one candidate per
 * payload type, and the H264 functions read packetization mode and profile out of its parameter
 * text each time they are asked. Scoring ranks candidates by preference, while compatibility
 * decides whether a receiver can take a publisher's stream; the publisher choice combines both,
 * the score setting the order and compatibility the filter. Opus needs no such matching and takes
 * the first entry found. Nothing is kept between calls.
 */
#include "webrtc/bridge/SdpCodecs.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace RTC {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "a=rtpmap:" / "a=fmtp:" lines: the payload type up to the first space, and what follows it.
bool split_payload_line(std::string_view line, std::string_view prefix, uint8_t& payload_type, std::string_view& rest)
{
    if (line.substr(0, prefix.size()) != prefix)
        return false;
    line.remove_prefix(prefix.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < space; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so a long run of digits is rejected before the value can
        // overflow.
        if (value > 127)
            return false;
    }
    payload_type = static_cast<uint8_t>(value);
    rest = line.substr(space + 1);
    return true;
}

}  // namespace

std::string trim_ascii(std::string_view text)
{
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::vector<SdpCodecCandidate> parse_sdp_codec_candidates(std::string_view sdp)
{
    // Keyed by payload type, so the rtpmap and fmtp lines of one codec meet in one entry whichever
    // comes first, and the result comes out sorted. A later line of the same kind overwrites the
    // earlier one.
    std::map<uint8_t, SdpCodecCandidate> entries;
    while (!sdp.empty()) {
        const size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        // The last line may lack a newline; then everything left is consumed, which ends the loop.
        sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        uint8_t pt = 0;
        std::string_view rest;
        if (split_payload_line(line, "a=rtpmap:", pt, rest)) {
            auto& e = entries[pt];
            e.payload_type = pt;
            // Clock rate and channels are cut off: "H264/90000" becomes "h264".
            e.codec = lower(trim_ascii(rest.substr(0, rest.find('/'))));
        } else if (split_payload_line(line, "a=fmtp:", pt, rest)) {
            auto& e = entries[pt];
            e.payload_type = pt;
            e.fmtp = trim_ascii(rest);
        }
    }
    std::vector<SdpCodecCandidate> out;
    for (auto& [pt, e] : entries)
        if (!e.codec.empty())
            out.push_back(std::move(e));
    return out;
}

std::vector<SdpCodecCandidate> get_h264_candidates(std::string_view sdp)
{
    auto all = parse_sdp_codec_candidates(sdp);
    std::erase_if(all, [](const SdpCodecCandidate& c) { return c.codec != "h264"; });
    return all;
}

std::optional<std::string> get_fmtp_parameter(std::string_view fmtp, std::string_view name)
{
    const std::string wanted = lower(name);
    for (;;) {
        const size_t semicolon = fmtp.find(';');
        const std::string piece = trim_ascii(fmtp.substr(0, semicolon));
        const size_t eq = piece.find('=');
        // The whole name has to match, and a piece without "=" is passed over.
        if (eq != std::string::npos && lower(trim_ascii(std::string_view(piece).substr(0, eq))) == wanted)
            return trim_ascii(std::string_view(piece).substr(eq + 1));
        if (semicolon == std::string_view::npos)
            return std::nullopt;
        fmtp.remove_prefix(semicolon + 1);
    }
}

std::string h264_profile_level_id(const SdpCodecCandidate& candidate)
{
    return lower(get_fmtp_parameter(candidate.fmtp, "profile-level-id").value_or(""));
}

int h264_packetization_mode(const SdpCodecCandidate& candidate)
{
    const auto mode = get_fmtp_parameter(candidate.fmtp, "packetization-mode");
    // A missing parameter means mode 0, the default of the H264 payload format.
    if (!mode || *mode == "0")
        return 0;
    return *mode == "1" ? 1 : -1;
}

// Mode outweighs profile: 42e01f in mode 1 scores 100 + 50 + 25 = 175, 640c1f in mode 1 scores
// 100, and 42e01f in mode 0 only 75.
int h264_candidate_score(const SdpCodecCandidate& candidate)
{
    const int mode = h264_packetization_mode(candidate);
    if (mode < 0)
        return -1;
    int score = mode == 1 ? 100 : 0;
    const std::string profile = h264_profile_level_id(candidate);
    if (profile.starts_with("42"))
        score += 50;
    if (profile.starts_with("42e0"))
        score += 25;
    return score;
}

std::string h264_candidate_fingerprint(const SdpCodecCandidate& candidate)
{
    return h264_profile_level_id(candidate) + ":" + std::to_string(h264_packetization_mode(candidate));
}

std::optional<SdpCodecCandidate> select_h264_candidate(const std::vector<SdpCodecCandidate>& candidates)
{
    const SdpCodecCandidate* best = nullptr;
    int best_score = -1;
    for (const auto& c : candidates) {
        const int score = h264_candidate_score(c);
        // The strict comparison keeps the earlier candidate on a tie.
        if (score >= 0 && score > best_score) {
            best = &c;
            best_score = score;
        }
    }
    return best ? std::optional(*best) : std::nullopt;
}

bool h264_candidates_compatible(const SdpCodecCandidate& publisher, const SdpCodecCandidate& subscriber)
{
    const int mp = h264_packetization_mode(publisher);
    const int ms = h264_packetization_mode(subscriber);
    // The relation is one-way: a mode 1 receiver also accepts a mode 0 stream, but a mode 0
    // receiver does not fit a mode 1 publisher.
    if (mp < 0 || ms < 0 || !(mp == ms || (mp == 0 && ms == 1)))
        return false;
    const std::string lp = h264_profile_level_id(publisher);
    const std::string ls = h264_profile_level_id(subscriber);
    // A side that names no profile is taken to fit whatever the other names.
    if (lp.empty() || ls.empty() || lp == ls)
        return true;
    // Different levels of one profile, when both sides allow level asymmetry (RFC 6184 8.1).
    return lp.size() == 6 && ls.size() == 6 && get_fmtp_parameter(publisher.fmtp, "level-asymmetry-allowed") == "1" &&
           get_fmtp_parameter(subscriber.fmtp, "level-asymmetry-allowed") == "1" && lp.compare(0, 4, ls, 0, 4) == 0;
}

std::optional<SdpCodecCandidate> select_compatible_h264_subscriber_candidate(
    const SdpCodecCandidate& publisher, const std::vector<SdpCodecCandidate>& subscriber)
{
    std::vector<SdpCodecCandidate> fitting;
    for (const auto& s : subscriber)
        if (h264_candidates_compatible(publisher, s))
            fitting.push_back(s);
    return select_h264_candidate(fitting);
}

std::optional<SdpCodecCandidate> select_h264_publisher_envelope(
    const std::vector<SdpCodecCandidate>& publisher, const std::optional<SdpCodecCandidate>& current,
    const std::vector<std::vector<SdpCodecCandidate>>& subscribers)
{
    // With no subscribers this holds for every candidate; a single subscriber with an empty list
    // makes it fail for all.
    auto suits_all = [&](const SdpCodecCandidate& p) {
        return std::all_of(subscribers.begin(), subscribers.end(), [&](const auto& list) {
            return select_compatible_h264_subscriber_candidate(p, list).has_value();
        });
    };
    // Tried before any ranking, so a better scoring candidate does not displace one that already
    // serves every subscriber.
    if (current && suits_all(*current))
        return current;
    std::vector<SdpCodecCandidate> ordered = publisher;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        const int sa = h264_candidate_score(a), sb = h264_candidate_score(b);
        // Equal scores go to the lower payload type, so the result does not depend on the order of
        // the publisher's list.
        return sa != sb ? sa > sb : a.payload_type < b.payload_type;
    });
    for (const auto& p : ordered)
        if (h264_candidate_score(p) >= 0 && suits_all(p))
            return p;
    return std::nullopt;
}

OpusChoice choose_opus(std::string_view sdp)
{
    OpusChoice choice;
    // Candidates arrive sorted by payload type, so of several Opus entries the lowest number is
    // taken, not the first in the text. Without one, the defaults stay and matched_offer remains
    // false.
    for (const auto& c : parse_sdp_codec_candidates(sdp)) {
        if (c.codec != "opus")
            continue;
        choice.payload_type = c.payload_type;
        choice.matched_offer = true;
        // An absent parameter compares unequal, which leaves the default parameters in place.
        if (get_fmtp_parameter(c.fmtp, "maxaveragebitrate") == kOpusKeepOfferedBitrate)
            choice.fmtp = c.fmtp;
        break;
    }
    return choice;
}

uint8_t negotiated_payload_type(std::string_view scope)
{
    return scope == "audio" || scope == "audio-subscribe" ? kDefaultOpusPayloadType : kDefaultH264PayloadType;
}

}  // namespace RTC
