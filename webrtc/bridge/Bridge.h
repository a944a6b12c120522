#pragma once
// The in-process peer bridge: one WebRTC peer connection with one media track per browser peer,
// bridged to and from the translators as plain RTP over a loopback UDP socket. It knows nothing of
// sessions: a peer is named by owner "|" peer id "|" conference tag "|" scope.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Common {
struct ServerConfig;
}
namespace Transport {
class Address;
}

namespace RTC {

struct Offer {
    std::string owner;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    std::string sdp;
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    uint32_t receiver_ssrc = 0;
    uint16_t translator_port = 0;
    std::string translator_host = "127.0.0.1";
    // The key the offering client's address counts by (foundation/AddressKey.h), and the account
    // the offering session logged on as (0: none): once the bridge's places are all taken, each
    // holds an equal part of them (over all the user's sessions and addresses).
    std::string address;
    int64_t user = 0;
};

struct Answer {
    std::string owner;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    std::string sdp;
};

// A browser's candidate (IceCandidate) or one of the bridge's (LocalIceCandidate).
struct IceCandidate {
    std::string owner;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    std::string candidate;
    std::string sdp_mid;
    int32_t sdp_mline_index = 0;
};
struct LocalIceCandidate : IceCandidate {};

// Asks a publishing browser to switch its H264 variant so that every receiver can decode it.
struct VideoCodecProfileRequest {
    std::string peer_key;
    std::string conference_tag;
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    std::string profile_level_id;
    int32_t packetization_mode = 0;
    std::string fmtp;
};

// The places the bridge's peers share: [WebRTC] Peers (0 or less: no bound), and with a port range
// at most one per port of it (0: no bound).
std::size_t peer_places(const Common::ServerConfig& config);

struct BridgeCallbacks {
    std::function<void(const Answer&)> on_answer;
    std::function<void(const LocalIceCandidate&)> on_local_candidate;
    // The connection failed (4) or closed (5).
    std::function<void(std::string_view peer_key, int32_t state)> on_peer_closed;
    std::function<void(const VideoCodecProfileRequest&)> on_video_profile_required;
    // The peer's media binding is open at `local` (the socket its RTP reaches the translator
    // from): called once, before anything is sent from it.
    std::function<void(const Transport::Address& local)> on_media_binding;
};

struct BridgeStats {
    uint32_t peers = 0;
    uint32_t publishers = 0;
    uint32_t subscribers = 0;
    uint32_t audio_peers = 0;
    uint32_t video_peers = 0;
    uint32_t conferences = 0;
    uint64_t rtp_to_translator = 0;
    uint64_t rtp_to_browser = 0;
    uint64_t rtp_invalid = 0;
    uint64_t rtp_send_failures = 0;
    uint64_t rtp_dropped = 0;

    struct Peer {
        std::string owner, peer_id, conference_tag, scope;
        uint32_t device_id = 0, author_ssrc = 0, receiver_ssrc = 0;
        bool subscriber = false, active = false;
        uint64_t rtp_to_translator = 0, rtp_to_browser = 0, rtp_invalid = 0, rtp_send_failures = 0, rtp_dropped = 0;
        int64_t last_browser_rtp_ms = 0, last_translator_rtp_ms = 0;
        std::string last_error;
    };
    std::vector<Peer> peer_stats;
};

class ILibDataChannelBridge {
public:
    virtual ~ILibDataChannelBridge() = default;
    virtual bool Available() const = 0;
    virtual BridgeStats GetBridgeStats() const = 0;
    // Builds (or rebuilds) the peer; the answer and candidates come later through the callbacks.
    virtual void HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks) = 0;
    virtual void HandleBridgeIceCandidate(const IceCandidate& candidate) = 0;
    // Ends every peer whose key begins with owner "|".
    virtual void EndOwner(std::string_view owner) = 0;
    // Ends the owner's peers that receive the device (withdrawn, or out of the owner's sight).
    virtual void EndReceiving(std::string_view owner, uint32_t device_id)
    {
        (void)owner;
        (void)device_id;
    }
};

// Peer connections bind and advertise as the settings' [WebRTC] BindAddress, PortRangeBegin,
// PortRangeEnd and AdvertiseAddress (else the public address) say. The peers share the bridge's
// places (peer_places) as PeerTable says: all of them for whoever asks while there are free ones,
// an equal part for each address and user once they are all taken.
std::unique_ptr<ILibDataChannelBridge> CreateLibDataChannelBridge(const Common::ServerConfig& config);

std::string make_peer_key(std::string_view owner, const std::string& peer_id, const std::string& conference_tag,
                          const std::string& scope);

// Candidate rewriting for a server behind NAT: the connection address (fifth word) of a
// candidate line replaced by the advertised address, words joined by single spaces.
std::string advertise_candidate(const std::string& line, const std::string& address);
// An IPv4 literal of a private, loopback or link-local range.
bool is_private_ipv4(std::string_view word);

}  // namespace RTC
