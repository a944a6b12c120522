#pragma once
// WebRTC signalling between a browser client and the server's gateway: "webrtc_offer",
// "webrtc_answer" and "webrtc_ice_candidate", plus the bare "webrtc_routes_request" and the name
// of the hub's "webrtc_routes" reply.
//
// Unlike the other records, Parse assigns every field whether its key is present or not, catches
// and logs every exception (false), and returns false without a log line when the SDP or the
// candidate is empty. Serialize writes every string, empty or not.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::WEBRTC_OFFER {
inline constexpr std::string_view NAME = "webrtc_offer";
}
namespace Proto::WEBRTC_ANSWER {
inline constexpr std::string_view NAME = "webrtc_answer";
}
namespace Proto::WEBRTC_ICE_CANDIDATE {
inline constexpr std::string_view NAME = "webrtc_ice_candidate";
}
namespace Proto::WEBRTC_ROUTES_REQUEST {
inline constexpr std::string_view NAME = "webrtc_routes_request";
}
namespace Proto::WEBRTC_ROUTES {
inline constexpr std::string_view NAME = "webrtc_routes";
}

namespace Proto {
// The scopes the server acts on; an absent or empty scope reads as "audio".
inline constexpr std::string_view kScopeAudio = "audio";
inline constexpr std::string_view kScopeVideo = "video";
inline constexpr std::string_view kScopeAudioSubscribe = "audio-subscribe";
inline constexpr std::string_view kScopeVideoSubscribe = "video-subscribe";
}  // namespace Proto

namespace Proto::WEBRTC_OFFER {

class Command {
public:
    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp);
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp, std::uint32_t device_id, std::uint32_t author_ssrc,
            std::uint32_t receiver_ssrc, std::uint16_t port);
    Command(const Command&) = default;
    Command& operator=(const Command&) = default;

    // True when the offer may be used: read without error and with a non-empty SDP.
    bool Parse(std::string_view text);
    // The six strings always; the four numbers only when not 0.
    std::string Serialize() const;

    std::string peer_id;         // the client's name for one peer connection
    std::string conference_tag;
    std::string scope{kScopeAudio};
    std::string rtc_node_id;     // external media node, or empty
    std::string endpoint_id;     // passed through to the media node and back
    std::string sdp;
    std::uint32_t device_id = 0;
    std::uint32_t author_ssrc = 0;
    std::uint32_t receiver_ssrc = 0;
    std::uint16_t port = 0;      // the relay that carries the device's stream
};

}  // namespace Proto::WEBRTC_OFFER

namespace Proto::WEBRTC_ANSWER {

class Command {
public:
    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp);
    // Note the order: sdp before endpoint_id.
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view rtc_node_id, std::string_view sdp, std::string_view endpoint_id);

    // True when read without error and with a non-empty SDP.
    bool Parse(std::string_view text);
    // Every string, always. An empty SDP tells the client its offer was refused.
    std::string Serialize() const;

    std::string peer_id;
    std::string conference_tag;
    std::string scope{kScopeAudio};
    std::string rtc_node_id;
    std::string endpoint_id;
    std::string sdp;
};

}  // namespace Proto::WEBRTC_ANSWER

namespace Proto::WEBRTC_ICE_CANDIDATE {

class Command {
public:
    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view candidate, std::string_view sdpMid, std::int32_t sdpMLineIndex);
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view rtc_node_id, std::string_view candidate, std::string_view sdpMid,
            std::int32_t sdpMLineIndex, std::string_view endpoint_id);

    // Reads the nested form ("candidate" an object holding the three members) or the flat one.
    // True when read without error and with a non-empty candidate.
    bool Parse(std::string_view text);
    // The routing strings, then the candidate always in the nested form.
    std::string Serialize() const;

    std::string peer_id;
    std::string conference_tag;
    std::string scope{kScopeAudio};
    std::string rtc_node_id;
    std::string endpoint_id;
    std::string candidate;
    std::string sdpMid;
    std::int32_t sdpMLineIndex = -1;  // -1: not given
};

}  // namespace Proto::WEBRTC_ICE_CANDIDATE
