/*
 * Bridges browser WebRTC connections to an RTP translator reached over UDP. An offer becomes a
 * PeerContext with its own connection, socket and prepared track, which is complete before it
 * enters the peer table under peers_mutex; the remote description is applied and the answer made
 * after that. Browser RTP is normalized and sent to the translator, while translator RTP is
 * rewritten in place for the subscriber's track, with video held at a keyframe gate until an IDR
 * starts. Keyframe requests from either direction go through one queue to a worker thread. A
 * second worker closes ended peers and retries offers that wait for a port, in queue order.
 */
#include "foundation/ServerConfig.h"
#include "foundation/Log.h"
#include "media/transport/Address.h"
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "media/transport/UDPSocket.h"
#include "webrtc/bridge/Bridge.h"
#include "webrtc/bridge/H264KeyframeGate.h"
#include "webrtc/bridge/KeyframeRequests.h"
#include "webrtc/bridge/PeerTable.h"
#include "webrtc/bridge/RtpRewrite.h"
#include "webrtc/bridge/SdpCodecs.h"
#include "webrtc/rtc/Rtc.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace RTC {

namespace {

// Zero passes as a port, so an end of the range that is not set has to lie outside 0..65535, for
// instance -1.
bool valid_port(int v)
{
    return v >= 0 && v <= 65535;
}

// Whether the settings give a port range (both ends valid, in order).
bool has_port_range(const Common::ServerConfig::WebRtc& w)
{
    // Equal ends are accepted and give a range of one port.
    return valid_port(w.port_range_begin) && valid_port(w.port_range_end) && w.port_range_begin <= w.port_range_end;
}

}  // namespace

// The smaller of the configured peer count and the size of the port range. With peers = 500 and a
// range of 40000 to 40099 the result is min(500, 100) = 100. Zero comes out when neither setting
// gives a bound.
std::size_t peer_places(const Common::ServerConfig& config)
{
    const auto& w = config.webrtc;
    std::size_t places = w.peers > 0 ? static_cast<std::size_t>(w.peers) : 0;
    if (has_port_range(w)) {
        // Each peer connection takes a port of the range.
        const auto ports = static_cast<std::size_t>(w.port_range_end - w.port_range_begin + 1);
        // Zero stands for "no peer count configured" here and must not enter the minimum: min(0,
        // 100) would turn an absent setting into no places, so the port count is taken alone.
        places = places == 0 ? ports : std::min(places, ports);
    }
    return places;
}

// The identity under which a peer sits in the table. Owner "s1", peer "p", conference "c" and
// scope "video" give "s1|p|c|video", so one browser can hold its sending and receiving peers side
// by side, one for each scope. Offers, ICE candidates and the log lines build the key here, and
// the order of the parts has to stay the same for lookups to match.
std::string make_peer_key(std::string_view owner, const std::string& peer_id, const std::string& conference_tag,
                          const std::string& scope)
{
    std::string key;
    // The extra 3 is for the three separators, so the appends below need no second allocation.
    key.reserve(owner.size() + peer_id.size() + conference_tag.size() + scope.size() + 3);
    key.append(owner).append("|").append(peer_id).append("|").append(conference_tag).append("|").append(scope);
    return key;
}

namespace {

// Splits at runs of whitespace; leading, trailing and doubled blanks yield no empty words, and
// empty text yields an empty list.
std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(std::move(w));
    return words;
}

}  // namespace

// Swaps the connection address of an ICE candidate line, which is its fifth word after foundation,
// component, transport and priority. The port and everything after it, including a related
// address, stay as gathered. The words are joined again with single blanks.
std::string advertise_candidate(const std::string& line, const std::string& address)
{
    auto words = split_words(line);
    // Four words or fewer leave no address field to replace, so the line is returned untouched.
    if (words.size() <= 4)
        return line;
    words[4] = address;
    std::string out;
    for (const auto& w : words)
        out.append(out.empty() ? "" : " ").append(w);
    return out;
}

// Parses a strict dotted quad by hand and tells whether it lies in a private, loopback or
// link-local range. Host names, IPv6 addresses and malformed text give false, so a caller can pass
// whatever stands in a candidate's address field. onLocalCandidate uses the result just to decide
// on a warning.
bool is_private_ipv4(std::string_view word)
{
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        size_t n = 0;
        int value = 0;
        while (n < word.size() && word[n] >= '0' && word[n] <= '9') {
            // The cap keeps a long run of digits from overflowing the int: 1000 * 10 + 9 is cut
            // back to 1000, and any capped value is still above 255 and rejected below.
            value = std::min(value * 10 + (word[n] - '0'), 1000);
            ++n;
        }
        // No digits at all means an empty part, as between two adjacent dots.
        if (n == 0 || value > 255)
            return false;
        parts[i] = value;
        word.remove_prefix(n);
        if (i < 3) {
            if (word.empty() || word[0] != '.')
                return false;
            word.remove_prefix(1);
        }
    }
    // Text left after the fourth number, such as a fifth part or a port, makes the word something
    // other than a plain IPv4 address.
    if (!word.empty())
        return false;
    // The second block of 172 covers 172.16 through 172.31: 172.31 is private and 172.32 is not.
    return parts[0] == 10 || parts[0] == 127 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168) || (parts[0] == 169 && parts[1] == 254);
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of the steady clock, which does not jump when the wall clock is set. Only
// differences between two results mean something. The keyframe limits, the gate's waits and the
// last-packet times all use it, so values from another clock must not be mixed in.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The largest packet the browser-to-translator and translator-to-browser paths accept, and the
// size of the publisher's scratch buffer. Raising one without the other would let a packet outgrow
// the buffer.
constexpr size_t kMaxRtp = Transport::kMaxDatagram;
// What a peer connection says when every port of its range is taken, and how long an offer waits
// for one that a closing peer still holds.
constexpr std::string_view kNoFreePort = "no free UDP port in";
constexpr auto kPortWait = std::chrono::seconds(2);
// The two limits given to a peer's keyframe gate for what it holds while closed. 262144 bytes over
// 64 packets is 4096 bytes a packet, so with RTP packets of ordinary network size, around 1500
// bytes, the packet count is reached first.
constexpr size_t kGatePackets = 64;
constexpr size_t kGateBytes = 262144;
constexpr int kVideoBitrate = 3000;

bool is_subscriber_scope(std::string_view scope)
{
    return scope == "audio-subscribe" || scope == "video-subscribe";
}

// The scopes the packet paths tell apart, read once from the offer's text.
enum class Kind { Other, Audio, Video, AudioSubscribe, VideoSubscribe };

// Turns the scope text into a value that the packet paths compare cheaply. Matching is exact and
// case sensitive. Any other text becomes Other, for which prepareTrack adds no track, so such a
// peer gets a connection without prepared media.
Kind kind_of(std::string_view scope)
{
    if (scope == "audio")
        return Kind::Audio;
    if (scope == "video")
        return Kind::Video;
    if (scope == "audio-subscribe")
        return Kind::AudioSubscribe;
    return scope == "video-subscribe" ? Kind::VideoSubscribe : Kind::Other;
}

// Separates RTCP from RTP that shares the same port. The first byte must carry version 2 (0x80 to
// 0xBF), and the mask on the second accepts 200 through 207: an APP packet is 204 = 0xCC, and 0xCC
// & 0xF8 is 0xC8. RTP of payload type 96 with the marker set has 0xE0 there and is not taken for
// RTCP.
bool is_rtcp(const uint8_t* data, size_t size)
{
    return size >= 2 && data[0] >= 0x80 && data[0] <= 0xBF && (data[1] & 0xF8) == 0xC8;
}

// The state of one peer, shared between its connection's callbacks, the offer's thread and both
// workers. The identity fields are const and need no lock, counters and flags are atomic, and the
// rest is guarded by the mutex named beside it or settled before the peer enters the table.
// Callbacks hold it by weak_ptr, because it owns the connection, tracks and reader that own those
// callbacks, and a strong reference would form a cycle.
struct PeerContext {
    PeerContext(const Offer& offer, BridgeCallbacks cbs)
        : owner(offer.owner),
          address(offer.address),
          user(offer.user),
          peer_id(offer.peer_id),
          conference_tag(offer.conference_tag),
          scope(offer.scope),
          device_id(offer.device_id),
          author_ssrc(offer.author_ssrc),
          receiver_ssrc(offer.receiver_ssrc),
          translator_host(offer.translator_host.empty() ? "127.0.0.1" : offer.translator_host),
          translator_port(offer.translator_port),
          subscriber(is_subscriber_scope(offer.scope)),
          kind(kind_of(offer.scope)),
          callbacks(std::move(cbs))
    {
    }

    const std::string owner, address;
    const int64_t user;
    const std::string peer_id, conference_tag, scope;
    const uint32_t device_id, author_ssrc, receiver_ssrc;
    const std::string translator_host;
    const uint16_t translator_port;
    Transport::Address translator;  // translator_host:translator_port, set with the binding
    // Both payload types keep their defaults until prepareTrack puts in what the browser's offer
    // uses. Packets from the translator are then rewritten to these values, since the browser
    // decodes by the numbers it negotiated.
    uint8_t audio_payload_type = kDefaultOpusPayloadType;
    uint8_t video_payload_type = kDefaultH264PayloadType;
    // prepareTrack fills this list and selected_h264 before the peer enters the table, and nothing
    // changes them later. That is what lets the offers of other peers read them without
    // state_mutex; a later write would need a lock on both sides.
    std::vector<SdpCodecCandidate> h264_candidates;
    std::optional<SdpCodecCandidate> selected_h264;
    std::string requested_h264_fingerprint;  // state_mutex
    const bool subscriber;
    const Kind kind;
    std::shared_ptr<rtc::PeerConnection> peer_connection;
    // The binding, read by the connection's I/O thread: translator packets reach the track on
    // the thread that encrypts and sends them.
    std::shared_ptr<Transport::UDPSocket> media_socket;
    // Null when the offer lacked what a binding needs or the socket did not open. Cleanup stops
    // the reader if there is one and the socket directly if not.
    std::shared_ptr<rtc::SocketReader> media_reader;
    // The prepared track is fixed before the peer is published; tracks the connection announces
    // later join `tracks` under track_mutex.
    std::shared_ptr<rtc::Track> track;
    std::mutex track_mutex;
    // Holds the prepared track as well as the announced ones, so keyframe requests reach whichever
    // of them is open.
    std::vector<std::shared_ptr<rtc::Track>> tracks;

    std::mutex state_mutex;
    // Decides what happens to a local candidate. Before the answer is sent, candidates wait in
    // local_candidates; afterwards onLocalCandidate delivers them itself. Flag and list must
    // change under the same state_mutex lock, or a candidate could be missed or delivered twice.
    bool answer_sent = false;
    uint32_t gathering_state = 0;
    // Kept after the answer has gone out, because it also serves to recognize duplicates.
    std::vector<LocalIceCandidate> local_candidates;
    BridgeCallbacks callbacks;

    std::atomic<uint64_t> rtp_to_translator{0}, rtp_to_browser{0}, rtp_invalid{0}, rtp_send_failures{0},
        rtp_dropped{0}, keyframe_gate_dropped{0};
    // Zero means "not yet". With no request and no keyframe, claim_keyframe_retry compares 0 >= 0
    // and declines, so a publisher that was not asked is not asked again.
    std::atomic<int64_t> last_browser_rtp_ms{0}, last_translator_rtp_ms{0}, last_keyframe_request_ms{0};
    std::atomic<int64_t> last_keyframe_ms{0};
    std::atomic<int64_t> last_keyframe_retry_ms{0};
    std::atomic<uint32_t> keyframe_retry_count{0};
    // One-shot flags: the caller whose exchange(true) returns false does the work, so racing
    // packets log or ask once.
    std::atomic<bool> first_browser_rtp_logged{false}, first_translator_rtp_logged{false},
        first_keyframe_logged{false}, first_translator_keyframe_requested{false};
    // Lets a peer into the cleanup queue a single time, however many paths end it: a state change,
    // the end of its owner, a newer offer or a failure.
    std::atomic<bool> cleanup_queued{false};
    // Cleared before the peer is queued for closing. The packet paths test it first, so media
    // stops at once, although the connection and socket are closed later by the worker.
    std::atomic<bool> active{true};
    H264KeyframeGate keyframe_gate{kGatePackets, kGateBytes};
    GateAsks gate_asks;  // the binding's I/O thread only
    // The I/O thread's buffer of the browser-to-translator path (translator datagrams are rewritten
    // where they were received).
    std::unique_ptr<uint8_t[]> scratch{subscriber ? nullptr : new uint8_t[kMaxRtp]};

    std::mutex error_mutex;
    std::string last_error;

    std::string key() const { return make_peer_key(owner, peer_id, conference_tag, scope); }
    // Returns a copy, so that callers work on the tracks without holding track_mutex while they
    // call into the library.
    std::vector<std::shared_ptr<rtc::Track>> all_tracks()
    {
        std::lock_guard lock(track_mutex);
        return tracks;
    }
};
using PeerPtr = std::shared_ptr<PeerContext>;

// Names what the binding's receiver reads for each translator packet, so that the I/O thread
// fetches it ahead while it serves the peers before this one: the peer's per-packet fields (its
// count beside the first line) and, once the track is open (on the connection's thread), the
// track's send path.
void name_binding_state(const PeerPtr& peer, bool send_path)
{
    // Without a binding there is no reader to tell about the peer.
    if (!peer->media_reader)
        return;
    // The list is handed over twice: without the track's part before the peer is published, and
    // again with it from the video send track's onOpen. These are addresses inside the peer, so a
    // field added to the translator packet path belongs in this list too.
    rtc::MemorySpans spans{{peer.get(), 1},
                           {&peer->translator, sizeof peer->translator},
                           {&peer->video_payload_type, 1},
                           {&peer->track, sizeof peer->track},
                           {&peer->rtp_to_browser, sizeof peer->rtp_to_browser},
                           {&peer->active, sizeof peer->active}};
    if (send_path && peer->track)
        peer->track->sendState(spans);
    peer->media_reader->prefetchAlso(spans);
}

// Keeps just the latest error, which GetBridgeStats copies out under the same mutex. A null peer
// is accepted and ignored.
void record_peer_error(const PeerPtr& peer, std::string text)
{
    if (!peer)
        return;
    std::lock_guard lock(peer->error_mutex);
    peer->last_error = std::move(text);
}

// The library's levels grow less severe as their number rises, so "below Warning" means errors and
// fatal errors. Those go to the error log, and the rest, which the constructor limits to warnings,
// to the system log.
void log_library(rtc::LogLevel level, std::string message)
{
    if (level < rtc::LogLevel::Warning)
        Common::ErrorLog()->error("libdatachannel: {}", message);
    else
        Common::SystemLog()->warn("libdatachannel: {}", message);
}

// The names follow the numeric order of the library's gathering states, so the array must change
// together with that enum. A number outside it reads as "unknown".
const char* gathering_name(int n)
{
    static const char* names[] = {"new", "in-progress", "complete"};
    return n >= 0 && n < 3 ? names[n] : "unknown";
}
// Indexed by the library's ICE state number, as gathering_name is by the gathering state.
const char* ice_name(int n)
{
    static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
    return n >= 0 && n < 7 ? names[n] : "unknown";
}

// Builds the library's settings for one connection; it runs for each offer that passes the first
// check, so its messages repeat as well. A port range is used when both ends are valid and in
// order, ignored with a warning when at least one end is valid, and passed over silently when
// neither is.
rtc::Configuration make_configuration(const Common::ServerConfig::WebRtc& settings)
{
    auto system = Common::SystemLog();
    auto error = Common::ErrorLog();
    rtc::Configuration config;
    config.connectTimeout = std::chrono::seconds(settings.connect_timeout_sec);
    const std::string& bind = settings.bind_address;
    if (!bind.empty()) {
        config.bindAddress = bind;
        system->info("WebRTC bind address configured: {}", bind);
    }
    const int begin = settings.port_range_begin;
    const int end = settings.port_range_end;
    const auto valid = valid_port;
    if (has_port_range(settings)) {
        config.portRangeBegin = static_cast<uint16_t>(begin);
        config.portRangeEnd = static_cast<uint16_t>(end);
        system->info("WebRTC UDP port range configured: {}-{}", begin, end);
        // Counts both ends: 40000 to 40098 is 99 ports and warns, 40000 to 40099 is 100 and does
        // not.
        if (end - begin + 1 <= 99)
            error->warn("WebRTC UDP port range is very small: {}-{} ({} ports). Each WebRTC PeerConnection needs a "
                        "UDP port; increase the range or ICE gathering will fail under load.",
                        begin, end, end - begin + 1);
    } else if (valid(begin) || valid(end)) {
        // Reached for instance by 50000 to 40000, or by one valid end alone; an end that is no
        // valid port is shown as empty text.
        error->warn("Ignoring invalid WebRTC UDP port range (ZV_WEBRTC_PORT_RANGE_BEGIN={}, ZV_WEBRTC_PORT_RANGE_END={})",
                    valid(begin) ? std::to_string(begin) : "", valid(end) ? std::to_string(end) : "");
    }
    return config;
}

// [WebRTC] AdvertiseAddress, else the public address.
std::string advertise_address(const Common::ServerConfig& config)
{
    // The result may still be empty. onLocalCandidate then sends candidates as gathered and warns
    // about private ones.
    const std::string& a = config.webrtc.advertise_address;
    return a.empty() ? config.network.address : a;
}

// The bridge itself. Offers, candidates and endings come in from the caller's threads, packets
// arrive on the connections' I/O threads, and two workers do what must not block those. The table
// is touched under peers_mutex and the cleanup queue under cleanup_mutex. Library calls and user
// callbacks are made after peers_mutex is released, on shared_ptr copies, which keep a peer alive
// although it may have left the table meanwhile.
class LibDataChannelBridge final : public ILibDataChannelBridge {
public:
    using KeyframeRequest = RTC::KeyframeRequest<PeerContext>;

    explicit LibDataChannelBridge(const Common::ServerConfig& config);
    ~LibDataChannelBridge() override;

    bool Available() const override { return true; }
    BridgeStats GetBridgeStats() const override;
    void HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks) override;
    void HandleBridgeIceCandidate(const IceCandidate& candidate) override;
    void EndOwner(std::string_view owner) override;
    void EndReceiving(std::string_view owner, uint32_t device_id) override;

private:
    PeerPtr findPeer(const std::string& key) const;
    void removePeer(const std::string& key, const PeerPtr& peer);
    void enqueueCleanup(const PeerPtr& peer);
    void cleanupLoop();
    void keyframeLoop();
    void enqueueKeyframeRequest(KeyframeRequest request) { keyframe_requests.Push(std::move(request)); }
    void handleKeyframeRequest(const KeyframeRequest& request);
    void requestKeyframeOnPublisherNow(const PeerPtr& publisher, std::string_view reason, uint32_t receiver_ssrc,
                                       uint32_t last_recv_seq);

    std::optional<std::pair<PeerPtr, SdpCodecCandidate>> prepareTrack(const PeerPtr& peer, const std::string& key,
                                                                      const std::string& sdp);
    void installConnectionCallbacks(const PeerPtr& peer);

    void bridgeRtpToTranslator(const PeerPtr& peer, const rtc::binary& packet);
    void keyframeWatch(const PeerPtr& peer, const uint8_t* data, size_t size, size_t header);
    void onBindingDatagram(const PeerPtr& peer, const std::string& key, uint8_t* data, size_t size);
    void sendPlainRtpPacketToWebRTC(const PeerPtr& peer, const std::string& key, uint8_t* data, size_t size);
    bool sendSerializedRtpToWebRTC(const PeerPtr& peer, const std::string& key, const uint8_t* data, size_t size);
    void sendReceiverAdjustingRtp(const std::string& key);
    void sendTranslatorKeyframeRequest(const std::string& key);
    void sendTranslatorKeyframeRequest(const PeerPtr& peer, const std::string& key);
    void askAgainThroughClosedGate(const PeerPtr& peer, const std::string& key);

    using Admission = PeerTable<PeerContext>::Admission;
    // What an offer admitted to the table still does once its peer is described: a publisher's
    // profile change; and how it is answered should it fail.
    struct OfferEnd {
        std::function<void(const Answer&)> on_answer;
        // The publisher to ask and the H264 format wanted from it; empty when no change is needed.
        // The shared pointer keeps the publisher alive while the offer waits for a port.
        std::optional<std::pair<PeerPtr, SdpCodecCandidate>> profile_change;
    };

    // Refuses the offer: its answer carries no description.
    void refuseOffer(const Offer& offer, const BridgeCallbacks& callbacks, const std::string& key,
                     const Admission& admission);
    // Logs the peers that gave way to the offer's and retires them; `held` is what their address
    // holds now.
    void giveWay(const Offer& offer, const std::vector<PeerPtr>& peers, uint64_t held);
    // Makes the peer's answer, which opens its port of the range: false when every port of the
    // range is still taken (by peers that ended but are not closed yet); throws on any other failure.
    bool describe(const PeerPtr& peer);
    // On the cleanup worker, after the peers queued before it are closed: describes the peer, or
    // tries again after the next ones until `deadline`, then fails the offer.
    void describeLater(const PeerPtr& peer, const std::string& key, std::shared_ptr<OfferEnd> end,
                       Clock::time_point deadline);
    void requestProfileChange(const OfferEnd& end);
    // The offer failed after its peer was made: the peer is retired and the browser answered
    // without a description (unless `described`).
    void failOffer(const Offer& offer, const std::string& key, const PeerPtr& peer, const std::string& what,
                   const std::function<void(const Answer&)>& on_answer, bool described);
    void retire(std::vector<PeerPtr> peers);
    void enqueueTask(std::function<void()> task);

    // Taken shared for lookups and statistics, exclusively where peers are admitted or erased.
    mutable std::shared_mutex peers_mutex;
    PeerTable<PeerContext> peers;
    KeyframeRequestQueue<PeerContext> keyframe_requests;
    std::thread keyframe_thread;
    std::mutex cleanup_mutex;
    std::condition_variable cleanup_cv;
    // Peers to close, and the offers waiting for their ports, in order.
    struct CleanupItem {
        // Exactly one of the two is set: enqueueCleanup fills the peer and enqueueTask the task.
        // The worker tells them apart by testing the task.
        PeerPtr peer;
        std::function<void()> task;
    };
    std::deque<CleanupItem> cleanup_queue;
    std::thread cleanup_thread;
    // Under cleanup_mutex. It ends the worker only once the queue has run empty, so peers queued
    // before the stop are still closed.
    bool cleanup_stop = false;
    // Set first in the destructor. Unlike cleanup_stop it makes the worker skip offers that still
    // wait for a port, while it goes on closing peers.
    std::atomic<bool> stopping{false};
    // A copy, so it does not depend on how long the caller keeps its configuration, and being
    // const it can be read from the I/O threads and workers without a lock.
    const Common::ServerConfig::WebRtc settings;
    const std::string advertised_address;
    std::shared_ptr<spdlog::logger> system_log;
    std::shared_ptr<spdlog::logger> error_log;
};

// Starts both workers in the body, after all members exist, because the threads use them at once.
// The table gets its per-owner bound and the number of places that peer_places derives.
LibDataChannelBridge::LibDataChannelBridge(const Common::ServerConfig& config)
    : peers(kPeersPerOwner, peer_places(config)), settings(config.webrtc),
      advertised_address(advertise_address(config)), system_log(Common::SystemLog()), error_log(Common::ErrorLog())
{
    // The library's logger is global to the process, so it is hooked once even if several bridges
    // are made.
    static std::once_flag hook;
    std::call_once(hook, [] { rtc::InitLogger(rtc::LogLevel::Warning, log_library); });
    keyframe_thread = std::thread([this] { keyframeLoop(); });
    // A constructor that throws does not run the class's destructor, and destroying a std::thread
    // that is still joinable ends the process. If the second thread cannot start, the first is
    // therefore stopped and joined before the error goes on.
    try {
        cleanup_thread = std::thread([this] { cleanupLoop(); });
    } catch (...) {
        keyframe_requests.Stop();
        keyframe_thread.join();
        throw;
    }
}

// Shuts down in a fixed order. Waiting offers are cancelled, the keyframe worker is joined, and
// the table is emptied into the cleanup queue. The cleanup worker is told to stop only after that,
// so it still finds all those peers and closes them before the join returns.
LibDataChannelBridge::~LibDataChannelBridge()
{
    stopping = true;
    keyframe_requests.Stop();
    keyframe_thread.join();
    std::vector<PeerPtr> all;
    {
        std::unique_lock lock(peers_mutex);
        all = peers.Clear();
    }
    for (auto& peer : all)
        enqueueCleanup(peer);
    {
        std::lock_guard lock(cleanup_mutex);
        cleanup_stop = true;
    }
    cleanup_cv.notify_all();
    cleanup_thread.join();
}

// Hands out a shared pointer made under the lock, so the peer stays valid even if it is erased
// right after. The result is null when no peer has this key, and callers must test it.
PeerPtr LibDataChannelBridge::findPeer(const std::string& key) const
{
    std::shared_lock lock(peers_mutex);
    return peers.Find(key);
}

// Collects one row per peer and the totals while holding the table shared, so no peer is admitted
// or erased in between. The counters keep moving, though: each is read once into the row and the
// totals add up the rows, so the sums agree with the rows even if packets arrive meanwhile.
BridgeStats LibDataChannelBridge::GetBridgeStats() const
{
    BridgeStats s;
    std::set<std::string> conferences;
    std::shared_lock lock(peers_mutex);
    s.peers = static_cast<uint32_t>(peers.size());
    for (const auto& [key, p] : peers) {
        (p->subscriber ? s.subscribers : s.publishers)++;
        // A substring test, so "audio" and "audio-subscribe" both count as audio; the video test
        // below works alike.
        if (p->scope.find("audio") != std::string::npos)
            ++s.audio_peers;
        if (p->scope.find("video") != std::string::npos)
            ++s.video_peers;
        // The set counts a conference once however many peers it has; peers without a tag add
        // none.
        if (!p->conference_tag.empty())
            conferences.insert(p->conference_tag);
        // Filled by position, so the order has to follow BridgeStats::Peer. The last, empty value
        // is last_error, which is copied below under its own mutex because a string cannot be read
        // atomically.
        BridgeStats::Peer e{p->owner, p->peer_id, p->conference_tag, p->scope, p->device_id, p->author_ssrc,
                            p->receiver_ssrc, p->subscriber, p->active.load(), p->rtp_to_translator.load(),
                            p->rtp_to_browser.load(), p->rtp_invalid.load(), p->rtp_send_failures.load(),
                            p->rtp_dropped.load(), p->last_browser_rtp_ms.load(), p->last_translator_rtp_ms.load(),
                            {}};
        {
            std::lock_guard error_lock(p->error_mutex);
            e.last_error = p->last_error;
        }
        s.rtp_to_translator += e.rtp_to_translator;
        s.rtp_to_browser += e.rtp_to_browser;
        s.rtp_invalid += e.rtp_invalid;
        s.rtp_send_failures += e.rtp_send_failures;
        s.rtp_dropped += e.rtp_dropped;
        s.peer_stats.push_back(std::move(e));
    }
    s.conferences = static_cast<uint32_t>(conferences.size());
    return s;
}

void LibDataChannelBridge::HandleBridgeIceCandidate(const IceCandidate& c)
{
    const std::string key = make_peer_key(c.owner, c.peer_id, c.conference_tag, c.scope);
    PeerPtr peer = findPeer(key);
    // A candidate that comes before its peer is in the table, or after it has gone, is logged and
    // not kept for later.
    if (!peer || !peer->peer_connection) {
        system_log->warn("WebRTC ICE candidate ignored, peer not found (key: {})", key);
        return;
    }
    // A candidate the library rejects costs just that candidate; the peer stays in the table and
    // can still connect through others.
    try {
        peer->peer_connection->addRemoteCandidate(c.sdp_mid.empty() ? rtc::Candidate(c.candidate)
                                                                    : rtc::Candidate(c.candidate, c.sdp_mid));
    } catch (const std::exception& e) {
        error_log->error("WebRTC ICE candidate handling failed (key: {}, error: {})", key, e.what());
    }
}

// Ends all peers of one owner. They leave the table under the exclusive lock, so no lookup finds
// them any more, and are retired after the lock is released.
void LibDataChannelBridge::EndOwner(std::string_view owner)
{
    std::vector<PeerPtr> ended;
    {
        std::unique_lock lock(peers_mutex);
        ended = peers.EraseOwner(owner);
    }
    retire(std::move(ended));
}

// As EndOwner, for the owner's receiving peers of one device.
void LibDataChannelBridge::EndReceiving(std::string_view owner, uint32_t device_id)
{
    std::vector<PeerPtr> ended;
    {
        std::unique_lock lock(peers_mutex);
        ended = peers.EraseReceiving(owner, device_id);
    }
    for (const auto& peer : ended)
        system_log->info("WebRTC receiving peer ended with its device (key: {}, device_id: {})", peer->key(),
                         device_id);
    retire(std::move(ended));
}

// For peers that have already left the table. They are marked inactive first, so that packets stop
// before the worker gets round to closing them.
void LibDataChannelBridge::retire(std::vector<PeerPtr> ended)
{
    for (auto& peer : ended) {
        peer->active = false;
        enqueueCleanup(peer);
    }
}

// Takes a single peer out of the table and retires it; a null peer is ignored, which failOffer
// relies on when an offer fails before its peer exists. It may run on the connection's own thread,
// from onStateChange, so the closing is left to the worker.
void LibDataChannelBridge::removePeer(const std::string& key, const PeerPtr& peer)
{
    if (!peer)
        return;
    {
        std::unique_lock lock(peers_mutex);
        // The peer goes along with its key, since by now a newer offer's peer may hold the same
        // key.
        peers.Erase(key, peer);
    }
    peer->active = false;
    enqueueCleanup(peer);
}

void LibDataChannelBridge::enqueueCleanup(const PeerPtr& peer)
{
    // exchange returns the earlier value, so the first caller queues the peer and later ones leave
    // here.
    if (!peer || peer->cleanup_queued.exchange(true))
        return;
    {
        std::lock_guard lock(cleanup_mutex);
        cleanup_queue.push_back(CleanupItem{peer, {}});
    }
    cleanup_cv.notify_one();
}

// Tasks share the queue with the peers to close. That order matters: a task runs after the peers
// queued before it have been closed, which is when their ports can come free.
void LibDataChannelBridge::enqueueTask(std::function<void()> task)
{
    {
        std::lock_guard lock(cleanup_mutex);
        cleanup_queue.push_back(CleanupItem{nullptr, std::move(task)});
    }
    cleanup_cv.notify_one();
}

// Runs one item at a time, outside the lock, so offers and callbacks can queue more while a
// connection is closing. The item is local to the loop body, so the queue's reference to the peer
// is dropped at the end of each round.
void LibDataChannelBridge::cleanupLoop()
{
    for (;;) {
        CleanupItem item;
        {
            std::unique_lock lock(cleanup_mutex);
            cleanup_cv.wait(lock, [&] { return cleanup_stop || !cleanup_queue.empty(); });
            // The wait ends on a stop or on work, so an empty queue here means a stop with
            // everything done.
            if (cleanup_queue.empty())
                return;
            item = std::move(cleanup_queue.front());
            cleanup_queue.pop_front();
        }
        if (item.task) {
            // A bridge that stops answers nothing more.
            try {
                // Checked for each task, because an offer that still waits for a port puts itself
                // back into the queue. Once stopping is set, such a task is dropped and the queue
                // can run empty.
                if (!stopping.load())
                    item.task();
            } catch (...) {
                error_log->warn("WebRTC offer waiting for a port failed (error: unknown)");
            }
            continue;
        }
        const PeerPtr& peer = item.peer;
        try {
            // Set here too, since the destructor queues peers without clearing the flag itself.
            peer->active = false;
            if (peer->peer_connection)
                peer->peer_connection->close();
            // The reader was started on the socket, so it is stopped through the reader. The bare
            // socket is stopped just when no reader came to be, for instance after a failed Open.
            if (peer->media_reader)
                peer->media_reader->stop();
            else if (peer->media_socket)
                peer->media_socket->Stop();
        } catch (const std::exception& e) {
            error_log->warn("WebRTC peer cleanup failed (key: {}, error: {})", peer->key(), e.what());
        } catch (...) {
            error_log->warn("WebRTC peer cleanup failed (key: {}, error: unknown)", peer->key());
        }
    }
}

// --- Keyframe requests -------------------------------------------------------------------------

void LibDataChannelBridge::keyframeLoop()
{
    // Pop waits for work and gives nothing only after Stop, which ends the loop. Errors are caught
    // for each request, so one failing peer does not end keyframe requests for the others.
    while (auto request = keyframe_requests.Pop()) {
        try {
            handleKeyframeRequest(*request);
        } catch (const std::exception& e) {
            error_log->warn("WebRTC keyframe request worker failed (reason: {}, error: {})", request->reason, e.what());
        } catch (...) {
            error_log->warn("WebRTC keyframe request worker failed (reason: {}, error: unknown)", request->reason);
        }
    }
}

// A request aimed at a publisher goes straight to it. One made for a subscriber has no publisher
// yet, so the table is searched for sending video peers of the same conference that share its
// device_id or its author_ssrc.
void LibDataChannelBridge::handleKeyframeRequest(const KeyframeRequest& request)
{
    const PeerPtr& peer = request.peer;
    if (request.target == KeyframeTarget::Publisher) {
        requestKeyframeOnPublisherNow(peer, request.reason, request.receiver_ssrc, request.last_recv_seq);
        return;
    }
    if (peer->scope != "video-subscribe")
        return;
    // Publishers are gathered under the lock and asked after it is released, so calls into the
    // library do not hold up offers and lookups.
    std::vector<PeerPtr> publishers;
    {
        std::shared_lock lock(peers_mutex);
        for (const auto& [key, p] : peers)
            if (!p->subscriber && p->scope == "video" && p->conference_tag == peer->conference_tag &&
                (p->device_id == peer->device_id || p->author_ssrc == peer->author_ssrc))
                publishers.push_back(p);
    }
    for (const auto& p : publishers)
        requestKeyframeOnPublisherNow(p, request.reason, peer->receiver_ssrc, 0);
    // Not an error. The source may be published by something other than a browser of this bridge;
    // sendTranslatorKeyframeRequest is the way that reaches it.
    if (publishers.empty())
        system_log->info("WebRTC publisher keyframe request skipped, publisher not found (subscriber_peer_id: {}, "
                         "conference: {}, device_id: {}, author_ssrc: {}, receiver_ssrc: {}, reason: {})",
                         peer->peer_id, peer->conference_tag, peer->device_id, peer->author_ssrc, peer->receiver_ssrc,
                         request.reason);
}

// Asks the browser for a keyframe on each open track of the publisher. receiver_ssrc and
// last_recv_seq serve the log lines alone, since the library's call takes no arguments. Peers
// other than a sending video peer are passed over.
void LibDataChannelBridge::requestKeyframeOnPublisherNow(const PeerPtr& publisher, std::string_view reason,
                                                         uint32_t receiver_ssrc, uint32_t last_recv_seq)
{
    if (!publisher || publisher->kind != Kind::Video)
        return;
    // The claim comes before the tracks are looked at, so however many subscribers ask within the
    // interval, one request goes out and its keyframe serves them all. The time recorded here is
    // also what keyframeWatch measures its 900 ms from.
    if (!claim_keyframe_request(publisher->last_keyframe_request_ms, now_ms()))
        return;
    int count = 0;
    for (const auto& track : publisher->all_tracks()) {
        if (!track || !track->isOpen())
            continue;
        // Guarded per track, so that one track that throws does not keep the rest from being
        // asked.
        try {
            if (track->requestKeyframe())
                ++count;
            else
                system_log->trace("WebRTC publisher keyframe request skipped by media handler (key: {}, receiver_ssrc: "
                                  "{}, reason: {})",
                                  publisher->key(), receiver_ssrc, reason);
        } catch (const std::exception& e) {
            error_log->warn("WebRTC publisher keyframe request failed (key: {}, receiver_ssrc: {}, reason: {}, error: {})",
                            publisher->key(), receiver_ssrc, reason, e.what());
        }
    }
    if (count > 0)
        system_log->info("WebRTC publisher keyframe requested (peer_id: {}, device_id: {}, author_ssrc: {}, "
                         "receiver_ssrc: {}, last_recv_seq: {}, reason: {}, tracks: {})",
                         publisher->peer_id, publisher->device_id, publisher->author_ssrc, receiver_ssrc, last_recv_seq,
                         reason, count);
    else
        system_log->trace("WebRTC publisher keyframe request skipped, no open tracks (peer_id: {}, device_id: {}, "
                          "author_ssrc: {}, receiver_ssrc: {}, reason: {})",
                          publisher->peer_id, publisher->device_id, publisher->author_ssrc, receiver_ssrc, reason);
}

// --- Offers ------------------------------------------------------------------------------------

void LibDataChannelBridge::HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks)
{
    // Builds the peer in the order its parts depend on each other: table check, connection,
    // binding, track, callbacks, admission, remote description, answer. What precedes admission is
    // visible to this thread alone, apart from the binding's reader. A failure from the peer's
    // creation onwards lands in failOffer, which undoes whatever exists by then.
    system_log->info("WebRTC offer received (peer_id: {}, conference: {}, scope: {}, sdp_size: {})", offer.peer_id,
                     offer.conference_tag, offer.scope, offer.sdp.size());
    std::string key;
    PeerPtr peer;
    // A failed offer is answered, without a description, unless its answer is under way.
    const auto on_answer = callbacks.on_answer;
    // Set once describe has made the answer. If something after it throws, for instance the
    // publisher's profile callback, the catch still retires the peer but does not send a second,
    // empty answer.
    bool described = false;
    try {
        key = make_peer_key(offer.owner, offer.peer_id, offer.conference_tag, offer.scope);
        // The callbacks move into the peer here, which is why on_answer was copied beforehand: the
        // catch may need it even if this line is where the failure happens.
        peer = std::make_shared<PeerContext>(offer, std::move(callbacks));
        {
            // Refused before anything is made for it; the table decides again when it goes in.
            Admission check;
            {
                std::shared_lock lock(peers_mutex);
                check = peers.Check(key, *peer);
            }
            if (!check.admitted)
                return refuseOffer(offer, peer->callbacks, key, check);
        }
        // Made before the binding, because the socket's reader runs on this connection's I/O
        // thread.
        peer->peer_connection = std::make_shared<rtc::PeerConnection>(make_configuration(settings));

        // A binding needs all three: the device, the author's SSRC and the translator's port.
        // Without them the offer is still answered, but no RTP passes.
        if (peer->device_id != 0 && peer->author_ssrc != 0 && peer->translator_port != 0) {
            peer->translator = Transport::Address(peer->translator_host, peer->translator_port);
            // The peer owns the reader, and the reader owns the callback below. A strong pointer
            // in it would keep the peer alive for good.
            std::weak_ptr<PeerContext> weak = peer;
            peer->media_socket = std::make_shared<Transport::UDPSocket>();
            Transport::UDPSocket::Binding binding;
            binding.loopback = true;
            std::string error;
            if (peer->media_socket->Open(binding, &error))
                peer->media_reader = rtc::SocketReader::Start(
                    peer->peer_connection->ioThread(), peer->media_socket,
                    [this, key, weak](uint8_t* data, size_t size, const Transport::Address& from) {
                        // Locked anew for each datagram, so the peer cannot vanish while the
                        // datagram is handled, and datagrams after its end are dropped.
                        auto p = weak.lock();
                        // Only the translator may speak to a binding.
                        if (p && p->active.load(std::memory_order_relaxed) && from == p->translator)
                            onBindingDatagram(p, key, data, size);
                    },
                    &peer->translator);  // a translator of this process hands its datagrams over in memory
            else
                error_log->error("WebRTC media binding cannot be opened (key: {}, error: {})", key, error);
            // The binding owns the peer's SSRCs at the translator from now on.
            if (peer->media_reader && peer->callbacks.on_media_binding)
                peer->callbacks.on_media_binding(peer->media_socket->LocalAddress());
            system_log->info("WebRTC media binding created (key: {}, device_id: {}, author_ssrc: {}, receiver_ssrc: {}, "
                             "translator_host: {}, translator_port: {}, udp_port: {}, subscriber: {}, crypto: false)",
                             key, peer->device_id, peer->author_ssrc, peer->receiver_ssrc, peer->translator_host,
                             peer->translator_port, peer->media_socket->GetBindedPort(), peer->subscriber);
        } else {
            system_log->warn("WebRTC offer has no media binding, RTP will not be bridged (key: {}, device_id: {}, "
                             "author_ssrc: {}, port: {})",
                             key, peer->device_id, peer->author_ssrc, peer->translator_port);
        }

        // Must come before Admit: once the peer is in the table, other offers read its H264
        // candidates and packet threads its track, without a lock.
        auto profile_change = prepareTrack(peer, key, offer.sdp);
        // Installed before setRemoteDescription and describe, so that no candidate, state change
        // or answer comes up without a receiver.
        installConnectionCallbacks(peer);
        name_binding_state(peer, false);

        Admission admission;
        uint64_t held = 0;
        {
            std::unique_lock lock(peers_mutex);
            // Decides again under the exclusive lock, since the earlier check held the table just
            // for reading and other offers may have gone in since. The result also names the older
            // peers that leave: those replaced by this offer and those that gave way to make room.
            admission = peers.Admit(key, peer);
            if (!admission.gave_way.empty())
                held = peers.HeldBy(admission.gave_way.front()->address);
        }
        if (!admission.admitted) {
            // Others took the last places meanwhile.
            peer->active = false;
            enqueueCleanup(peer);
            return refuseOffer(offer, peer->callbacks, key, admission);
        }
        for (const auto& older : admission.replaced) {
            older->active = false;
            enqueueCleanup(older);
        }
        giveWay(offer, admission.gave_way, held);
        // sendReceiverAdjustingRtp finds the peer by its key, so it has to follow Admit. It is
        // sent again when the track opens.
        if (peer->subscriber)
            sendReceiverAdjustingRtp(key);
        peer->peer_connection->setRemoteDescription(rtc::Description(offer.sdp, rtc::Description::Type::Offer));
        // Shared, because a std::function must be copyable and the task that may take this over is
        // queued again and again.
        auto end = std::make_shared<OfferEnd>(OfferEnd{on_answer, std::move(profile_change)});
        if (!describe(peer)) {
            // Its port is still held by a peer that ended (one that gave way to it, say): it is
            // described once the peers ended before it are closed, never on this thread.
            system_log->info("WebRTC offer waits for a port of the range (key: {})", key);
            enqueueTask([this, peer, key, end, deadline = Clock::now() + kPortWait] {
                describeLater(peer, key, end, deadline);
            });
            return;  // answered from there
        }
        // From here on the browser's answer is under way, and the publisher may be asked to change
        // its format. Waiting until now means an offer that fails earlier does not make a
        // publisher switch for nothing.
        described = true;
        requestProfileChange(*end);
    } catch (const std::exception& e) {
        failOffer(offer, key, peer, e.what(), on_answer, described);
    }
}

// The common end of a failed offer, on the offer's thread or on the cleanup worker. The peer
// leaves the table first, and then the browser gets an answer with an empty description, by which
// it can tell that the offer failed. A null peer and an empty on_answer are both accepted.
void LibDataChannelBridge::failOffer(const Offer& offer, const std::string& key, const PeerPtr& peer,
                                     const std::string& what, const std::function<void(const Answer&)>& on_answer,
                                     bool described)
{
    removePeer(key, peer);
    error_log->error("WebRTC offer handling failed (peer_id: {}, conference: {}, scope: {}, error: {})", offer.peer_id,
                     offer.conference_tag, offer.scope, what);
    // Matches the library's message and also the text describeLater builds when its time runs out.
    // Both have to keep these words for the hint about ports and firewall to appear.
    if (what.find("Failed to gather local ICE candidates") != std::string::npos)
        error_log->error("WebRTC ICE gathering failed before local candidates were produced. Check that [WebRTC] "
                         "PortRangeBegin/PortRangeEnd has enough free UDP ports and that the same UDP range is open "
                         "in firewall/NAT.");
    if (!described && on_answer)
        on_answer(Answer{offer.owner, offer.peer_id, offer.conference_tag, offer.scope, ""});
}

// Has the library gather candidates and produce the answer to the offer set before;
// onLocalDescription passes it on. The library reports a full port range as an ordinary exception,
// so that case is recognized by the text in kNoFreePort, which must match the library's wording.
// Were it to differ, the offer would fail at once instead of waiting.
bool LibDataChannelBridge::describe(const PeerPtr& peer)
{
    try {
        peer->peer_connection->setLocalDescription();
        return true;
    } catch (const std::exception& e) {
        if (std::string_view(e.what()).find(kNoFreePort) == std::string_view::npos)
            throw;
        return false;
    }
}

void LibDataChannelBridge::describeLater(const PeerPtr& peer, const std::string& key, std::shared_ptr<OfferEnd> end,
                                         Clock::time_point deadline)
{
    // Ended meanwhile (its session ended, or a newer offer took its place): nobody waits for it.
    if (!peer->active.load())
        return;
    // The caller's Offer is gone by the time this runs on the worker, so one is put together from
    // the peer with just the fields failOffer reads.
    Offer named;
    named.owner = peer->owner;
    named.peer_id = peer->peer_id;
    named.conference_tag = peer->conference_tag;
    named.scope = peer->scope;
    try {
        if (describe(peer))
            return requestProfileChange(*end);
    } catch (const std::exception& e) {
        return failOffer(named, key, peer, e.what(), end->on_answer, false);
    }
    // Tested after the attempt, so an offer gets at least one more try even if long closings kept
    // the worker busy past the deadline.
    if (Clock::now() >= deadline)
        return failOffer(named, key, peer,
                         std::string("Failed to gather local ICE candidates: ") + std::string(kNoFreePort) + " " +
                             std::to_string(settings.port_range_begin) + "-" + std::to_string(settings.port_range_end),
                         end->on_answer, false);
    // The ports of closed peers come free on their I/O threads: after what is queued now, again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Goes to the back of the queue, so peers queued meanwhile are closed before the next try.
    // With a pause of 2 ms and a wait of 2 s there are at most about 1000 tries.
    enqueueTask([this, peer, key, end = std::move(end), deadline] { describeLater(peer, key, end, deadline); });
}

// Tells the publisher's side which H264 profile and packetization mode its subscribers need. It
// does nothing without a recorded change or without a callback, and it runs with no lock held, as
// the callback belongs to the caller.
void LibDataChannelBridge::requestProfileChange(const OfferEnd& end)
{
    if (!end.profile_change)
        return;
    const auto& [publisher, envelope] = *end.profile_change;
    if (!publisher->callbacks.on_video_profile_required)
        return;
    VideoCodecProfileRequest r{publisher->key(),
                               publisher->conference_tag,
                               publisher->device_id,
                               publisher->author_ssrc,
                               h264_profile_level_id(envelope),
                               h264_packetization_mode(envelope),
                               envelope.fmtp};
    system_log->info("WebRTC publisher H264 profile change requested (publisher_peer_id: {}, conference: {}, "
                     "device_id: {}, profile_level_id: {}, packetization_mode: {})",
                     publisher->peer_id, publisher->conference_tag, publisher->device_id, r.profile_level_id,
                     r.packetization_mode);
    publisher->callbacks.on_video_profile_required(r);
}

// The peers have already left the table when this runs; `held` was counted under the same lock as
// their removal, so the logged figure fits that moment.
void LibDataChannelBridge::giveWay(const Offer& offer, const std::vector<PeerPtr>& yielding, uint64_t held)
{
    // Each is told as any ended peer is, when the cleanup worker closes it.
    for (const auto& p : yielding)
        error_log->warn("WebRTC peer ended to make room for another address's offer: the bridge's {} places are all "
                        "taken and its address holds the most (key: {}, address: {}, user: {}, peers of its address: "
                        "{}; the offer's address: {}, user: {})",
                        peers.places(), p->key(), p->address, p->user, held, offer.address, offer.user);
    retire(yielding);
}

// Used for the early check and for the final admission alike. The log tells the two bounds apart:
// the fixed number of peers one session may hold, and the share of the bridge's places for one
// user or address. The empty description tells the browser that it was refused.
void LibDataChannelBridge::refuseOffer(const Offer& offer, const BridgeCallbacks& callbacks, const std::string& key,
                                       const Admission& admission)
{
    if (admission.refused_by == PeerTable<PeerContext>::Bound::Owner)
        error_log->warn("WebRTC offer refused, the session holds as many peers as it may (key: {}, peers: {}, address: "
                        "{})",
                        key, kPeersPerOwner, offer.address);
    else
        error_log->warn("WebRTC offer refused, its {} holds its part of the bridge's peers (key: {}, address: {}, "
                        "user: {}, part: {}, places: {})",
                        std::string_view(admission.share_held_by) == "account" ? "user" : "address", key,
                        offer.address, offer.user, admission.part, peers.places());
    if (callbacks.on_answer)
        callbacks.on_answer(Answer{offer.owner, offer.peer_id, offer.conference_tag, offer.scope, ""});
}

// Adds the one track the scope calls for and settles its codec against the offer. Directions are
// the bridge's: a subscribing browser receives, so its track is SendOnly here. The result is a
// format change to ask of the publisher, which the caller carries out once the offer is described.
// It runs before the peer is published and so writes its fields without a lock.
std::optional<std::pair<PeerPtr, SdpCodecCandidate>> LibDataChannelBridge::prepareTrack(const PeerPtr& peer,
                                                                                       const std::string& key,
                                                                                       const std::string& sdp)
{
    using Direction = rtc::Description::Direction;
    std::optional<std::pair<PeerPtr, SdpCodecCandidate>> profile_change;
    std::weak_ptr<PeerContext> weak = peer;
    const std::string& scope = peer->scope;
    std::shared_ptr<rtc::Track> track;

    if (scope == "audio" || scope == "audio-subscribe") {
        const bool send = scope == "audio-subscribe";
        // The mid is fixed at "0", the same value onLocalCandidate falls back to for a candidate
        // without one.
        rtc::Description::Audio audio("0", send ? Direction::SendOnly : Direction::RecvOnly);
        const OpusChoice opus = choose_opus(sdp);
        peer->audio_payload_type = opus.payload_type;
        audio.addOpusCodec(opus.payload_type, opus.fmtp);
        if (send && peer->author_ssrc)
            audio.addSSRC(peer->author_ssrc, "audio-send");
        track = peer->peer_connection->addTrack(audio);
        if (send) {
            // The reporter sends RTCP sender reports for the author's SSRC, so it needs that SSRC.
            // 48000 is the RTP clock rate of Opus; the video track below uses 90000.
            if (peer->author_ssrc)
                track->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(std::make_shared<rtc::RtpPacketizationConfig>(
                    peer->author_ssrc, "audio-send", peer->audio_payload_type, 48000)));
            track->onOpen([this, weak] {
                if (auto p = weak.lock()) {
                    system_log->info("WebRTC audio send track opened (key: {})", p->key());
                    sendReceiverAdjustingRtp(p->key());
                }
            });
            // Nothing the browser sends on a send track is needed, so it is taken and ignored.
            track->onMessage([](const rtc::binary&) {}, [](const std::string&) {});
        } else {
            track->onOpen([this, weak] {
                if (auto p = weak.lock())
                    system_log->info("WebRTC audio receive track opened (key: {})", p->key());
            });
            track->onMessage([this, weak](const rtc::binary& data) {
                if (auto p = weak.lock())
                    bridgeRtpToTranslator(p, data);
            });
        }
        system_log->info("WebRTC audio {} track prepared (key: {}, mid: {}, payload_type: {}, matched_offer_codec: {})",
                         send ? "send" : "receive", key, track->mid(), peer->audio_payload_type, opus.matched_offer);
    } else if (scope == "video" || scope == "video-subscribe") {
        const bool send = scope == "video-subscribe";
        rtc::Description::Video video("0", send ? Direction::SendOnly : Direction::RecvOnly);
        peer->h264_candidates = get_h264_candidates(sdp);
        if (!send) {
            // A publisher picks from its own offer alone. Subscribers that need another format
            // cause a change later, through their own offers.
            peer->selected_h264 = select_h264_candidate(peer->h264_candidates);
        } else {
            // Starts with this peer's own candidates, because it is not in the table yet and the
            // loop below would not find it.
            std::vector<std::vector<SdpCodecCandidate>> lists{peer->h264_candidates};
            PeerPtr publisher;
            {
                std::shared_lock lock(peers_mutex);
                for (const auto& [k, other] : peers) {
                    if (other->conference_tag != peer->conference_tag)
                        continue;
                    // The same stream is recognized by device_id when this peer has one, and by
                    // author_ssrc otherwise.
                    if (peer->device_id != 0 ? other->device_id != peer->device_id
                                             : other->author_ssrc != peer->author_ssrc)
                        continue;
                    if (other->subscriber && other->scope == "video-subscribe" && !other->h264_candidates.empty())
                        lists.push_back(other->h264_candidates);
                    else if (!other->subscriber && other->scope == "video")
                        publisher = other;
                }
            }
            // Looks for one format that the publisher can send and that suits the subscribers
            // gathered above, then for this subscriber's candidate that goes with it. The other
            // subscribers' lists take part so that a change made for the newcomer takes account of
            // those already watching.
            if (publisher && !publisher->h264_candidates.empty()) {
                if (auto envelope = select_h264_publisher_envelope(publisher->h264_candidates, publisher->selected_h264,
                                                                   lists)) {
                    peer->selected_h264 = select_compatible_h264_subscriber_candidate(*envelope, peer->h264_candidates);
                    const std::string fingerprint = h264_candidate_fingerprint(*envelope);
                    const std::string current =
                        publisher->selected_h264 ? h264_candidate_fingerprint(*publisher->selected_h264) : "";
                    // A change is wanted only if this subscriber can use the envelope and the
                    // publisher's present format differs from it.
                    if (peer->selected_h264 && fingerprint != current) {
                        std::lock_guard lock(publisher->state_mutex);
                        // Several subscribers may arrive and find the same envelope. The
                        // fingerprint remembered on the publisher lets the first of them ask and
                        // the others pass, until a different envelope comes up.
                        if (publisher->requested_h264_fingerprint != fingerprint) {
                            publisher->requested_h264_fingerprint = fingerprint;
                            profile_change.emplace(publisher, *envelope);
                        }
                    }
                }
            }
            // Without a publisher or a common format, the subscriber is answered with its own best
            // candidate, so the connection still comes up. The warning is for the second case,
            // where a publisher is there but does not fit.
            if (!peer->selected_h264) {
                peer->selected_h264 = select_h264_candidate(peer->h264_candidates);
                if (publisher)
                    error_log->warn("WebRTC H264 compatibility envelope not found (publisher_peer_id: {}, "
                                    "subscriber_peer_id: {}, conference: {}, device_id: {}, publisher_fmtp: {}, "
                                    "subscriber_candidates: {})",
                                    publisher->peer_id, peer->peer_id, peer->conference_tag, peer->device_id,
                                    publisher->selected_h264 ? publisher->selected_h264->fmtp : "",
                                    peer->h264_candidates.size());
            }
        }
        const bool matched = peer->selected_h264.has_value();
        peer->video_payload_type = matched ? peer->selected_h264->payload_type : kDefaultH264PayloadType;
        // The payload type and the format text fall back separately: a matched candidate without
        // fmtp keeps its payload type and gets the default format parameters.
        video.addH264Codec(peer->video_payload_type,
                           matched && !peer->selected_h264->fmtp.empty() ? peer->selected_h264->fmtp : kDefaultH264Fmtp);
        video.setBitrate(kVideoBitrate);
        if (send && peer->author_ssrc)
            video.addSSRC(peer->author_ssrc, "video-send");
        track = peer->peer_connection->addTrack(video);
        if (send) {
            if (peer->author_ssrc) {
                // The handlers form a chain with the sender reports first, then the NACK
                // responder, which resends packets the browser reports as lost, then the PLI
                // handler below. The first two need the author's SSRC; the PLI handler is added
                // either way.
                track->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(std::make_shared<rtc::RtpPacketizationConfig>(
                    peer->author_ssrc, "video-send", peer->video_payload_type, 90000)));
                track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>());
            }
            // A browser's PLI is just queued here, since this runs in the library's media
            // handling. The worker finds the publisher and applies its rate limit.
            track->chainMediaHandler(std::make_shared<rtc::PliHandler>([this, weak] {
                if (auto p = weak.lock()) {
                    system_log->info("WebRTC browser PLI received (key: {}, device_id: {}, author_ssrc: {}, "
                                     "receiver_ssrc: {})",
                                     p->key(), p->device_id, p->author_ssrc, p->receiver_ssrc);
                    enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(p, "browser-rtcp"));
                }
            }));
            // Opening starts the video: the translator is told the receiver's SSRC first and then
            // asked for a keyframe. A second request goes directly to a publishing browser of this
            // bridge. If both arrive at the same publisher, its rate limit lets one through.
            track->onOpen([this, weak] {
                if (auto p = weak.lock()) {
                    const std::string k = p->key();
                    system_log->info("WebRTC video send track opened (key: {})", k);
                    name_binding_state(p, true);
                    sendReceiverAdjustingRtp(k);
                    sendTranslatorKeyframeRequest(k);
                    enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(p, "subscriber-open"));
                }
            });
        } else {
            // This handler is what turns the track's requestKeyframe into a PLI to the browser.
            // Without it requestKeyframeOnPublisherNow would be turned down by the track.
            track->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
            track->onOpen([this, weak] {
                if (auto p = weak.lock()) {
                    system_log->info("WebRTC video receive track opened (key: {})", p->key());
                    enqueueKeyframeRequest(KeyframeRequest::ForPublisher(p, "publisher-open", 0, 0));
                }
            });
            track->onMessage([this, weak](const rtc::binary& data) {
                if (auto p = weak.lock())
                    bridgeRtpToTranslator(p, data);
            });
        }
        system_log->info("WebRTC video {} track prepared (key: {}, mid: {}, payload_type: {}, matched_offer_codec: {}, "
                         "selected_fmtp: {})",
                         send ? "send" : "receive", key, track->mid(), peer->video_payload_type, matched,
                         matched ? peer->selected_h264->fmtp : "");
    }
    // Null for a scope that is neither audio nor video. No track_mutex is needed yet, as no other
    // thread knows the peer.
    if (track) {
        peer->track = track;
        peer->tracks.push_back(track);
    }
    return profile_change;
}

// Connects the library's events to the peer. The handlers lock a weak pointer and return if the
// peer is gone, because the peer owns the connection that stores them. They run on the library's
// threads, so shared lists are handled under state_mutex and the callbacks are made after it is
// released.
void LibDataChannelBridge::installConnectionCallbacks(const PeerPtr& peer)
{
    std::weak_ptr<PeerContext> weak = peer;
    auto& pc = *peer->peer_connection;
    pc.onLocalDescription([weak](rtc::Description description) {
        auto p = weak.lock();
        if (!p)
            return;
        std::vector<LocalIceCandidate> queued;
        {
            std::lock_guard lock(p->state_mutex);
            // Setting the flag and copying the list in one locked step splits the candidates
            // cleanly: those already listed go out from this copy, and later ones see the flag and
            // are sent by onLocalCandidate.
            p->answer_sent = true;
            queued = p->local_candidates;
        }
        if (p->callbacks.on_answer)
            p->callbacks.on_answer(Answer{p->owner, p->peer_id, p->conference_tag, p->scope, std::string(description)});
        for (const auto& c : queued)
            if (p->callbacks.on_local_candidate)
                p->callbacks.on_local_candidate(c);
        Common::SystemLog()->trace("WebRTC answer sent (peer_id: {}, scope: {}, queued_candidates: {})", p->peer_id,
                                   p->scope, queued.size());
    });
    pc.onLocalCandidate([weak, advertised = advertised_address](rtc::Candidate candidate) {
        auto p = weak.lock();
        if (!p)
            return;
        auto log = Common::SystemLog();
        std::string line = candidate;
        // Words 4 and 5, counted from zero, are the address and port. A leading "a=" is part of
        // word 0 and so does not shift them; it is removed further down.
        auto words = split_words(line);
        if (!advertised.empty()) {
            if (words.size() > 4) {
                log->trace("WebRTC local ICE candidate advertised (peer_id: {}, scope: {}, local: {}, advertised: {}, "
                           "port: {})",
                           p->peer_id, p->scope, words[4], advertised, words.size() > 5 ? words[5] : "");
                line = advertise_candidate(line, advertised);
            }
        } else if (words.size() >= 5 && is_private_ipv4(words[4])) {
            log->warn("WebRTC local ICE candidate is private; set ZV_WEBRTC_ADVERTISE_ADDRESS for external browsers "
                      "(peer_id: {}, scope: {}, address: {}, port: {})",
                      p->peer_id, p->scope, words[4], words.size() > 5 ? words[5] : "");
        }
        LocalIceCandidate local;
        local.owner = p->owner;
        local.peer_id = p->peer_id;
        local.conference_tag = p->conference_tag;
        local.scope = p->scope;
        local.candidate = line.starts_with("a=") ? line.substr(2) : line;
        local.sdp_mid = candidate.mid().empty() ? "0" : candidate.mid();
        local.sdp_mline_index = 0;
        // The decision is made under the lock and the sending done after it, so the callback is
        // free to take its time or call back into the bridge.
        bool inserted = false, send_now = false;
        {
            std::lock_guard lock(p->state_mutex);
            bool seen = false;
            // Compares the text after the advertised address has been put in, so candidates that
            // become identical by it are sent once.
            for (const auto& c : p->local_candidates)
                seen = seen || (c.candidate == local.candidate && c.sdp_mid == local.sdp_mid &&
                                c.sdp_mline_index == local.sdp_mline_index);
            if (!seen) {
                p->local_candidates.push_back(local);
                inserted = true;
                send_now = p->answer_sent;
            }
        }
        log->trace("WebRTC local ICE candidate prepared (peer_id: {}, scope: {}, inserted: {}, send_now: {}, "
                   "candidate: {})",
                   p->peer_id, p->scope, inserted, send_now, local.candidate);
        if (send_now && p->callbacks.on_local_candidate)
            p->callbacks.on_local_candidate(local);
    });
    pc.onGatheringStateChange([weak](rtc::PeerConnection::GatheringState state) {
        auto p = weak.lock();
        if (!p)
            return;
        const int n = static_cast<int>(state);
        size_t count = 0;
        {
            std::lock_guard lock(p->state_mutex);
            p->gathering_state = static_cast<uint32_t>(n);
            count = p->local_candidates.size();
        }
        Common::SystemLog()->info("WebRTC ICE gathering state changed (peer_id: {}, scope: {}, state: {}, "
                                  "local_candidates: {})",
                                  p->peer_id, p->scope, gathering_name(n), count);
        // State 2 is "complete". Without a single candidate the browser has nothing to connect to,
        // so this is worth an entry in the error log.
        if (n == 2 && count == 0)
            Common::ErrorLog()->warn("WebRTC ICE gathering completed without local candidates (peer_id: {}, scope: {})",
                                     p->peer_id, p->scope);
    });
    pc.onIceStateChange([weak](rtc::PeerConnection::IceState state) {
        if (auto p = weak.lock())
            Common::SystemLog()->info("WebRTC ICE state changed (peer_id: {}, scope: {}, state: {})", p->peer_id,
                                      p->scope, ice_name(static_cast<int>(state)));
    });
    pc.onStateChange([this, weak](rtc::PeerConnection::State state) {
        auto p = weak.lock();
        if (!p)
            return;
        const std::string key = p->key();
        const int s = static_cast<int>(state);
        system_log->info("WebRTC peer state changed (key: {}, state: {})", key, s);
        // 4 is failed and 5 is closed, the library's two final states. Disconnected, 3, can
        // recover, so the peer is kept.
        if (s != 4 && s != 5)
            return;
        if (p->callbacks.on_peer_closed) {
            // Whatever the callback throws is swallowed here, so that the peer is still removed
            // below and its port and place are given back.
            try {
                p->callbacks.on_peer_closed(key, s);
            } catch (...) {
            }
        }
        removePeer(key, p);
    });
    pc.onTrack([this, weak](std::shared_ptr<rtc::Track> track) {
        auto p = weak.lock();
        if (!p)
            return;
        system_log->info("WebRTC remote track received (key: {}, mid: {})", p->key(), track ? track->mid() : "");
        if (!track)
            return;
        {
            // An announced track joins the list used for keyframe requests, but `track` stays the
            // prepared one, as the packet path reads that without a lock.
            std::lock_guard lock(p->track_mutex);
            p->tracks.push_back(track);
        }
        track->onMessage([this, weak](const rtc::binary& data) {
            if (auto q = weak.lock())
                bridgeRtpToTranslator(q, data);
        });
    });
}

// --- Browser to translator ---------------------------------------------------------------------

void LibDataChannelBridge::bridgeRtpToTranslator(const PeerPtr& peer, const rtc::binary& packet)
{
    // Checks a browser packet, rewrites a copy in the peer's scratch buffer and sends that from
    // the peer's own socket. Invalid packets and packets without a usable binding are counted
    // apart, as rtp_invalid and rtp_dropped, and dropped.
    const auto* data = Transport::Octets(packet.data());
    const size_t n = packet.size();
    // Twelve bytes is the fixed RTP header, the least that can be read below.
    if (n < 12 || n > kMaxRtp) {
        ++peer->rtp_invalid;
        record_peer_error(peer, "browser_rtp_invalid_size");
        error_log->warn("WebRTC RTP frame ignored, invalid size (key: {}, size: {})", peer->key(), n);
        return;
    }
    // RTCP is left to the track's media handlers and is neither forwarded nor counted as an error.
    if (is_rtcp(data, n))
        return;
    if (!peer->active.load(std::memory_order_relaxed) || !peer->media_socket || !peer->translator_port ||
        !peer->author_ssrc) {
        ++peer->rtp_dropped;
        record_peer_error(peer, "media_binding_not_ready");
        system_log->trace("WebRTC RTP frame dropped, media binding is not ready (key: {}, size: {})", peer->key(), n);
        return;
    }
    size_t header = 0;
    // header >= n means the packet has no payload byte, which would leave keyframeWatch nothing to
    // look at.
    if (!get_rtp_header_length(data, n, header) || header >= n) {
        ++peer->rtp_invalid;
        record_peer_error(peer, "browser_rtp_invalid_header");
        error_log->warn("WebRTC RTP frame ignored, invalid RTP header (key: {}, size: {})", peer->key(), n);
        return;
    }
    // Looks at the browser's packet as received, before normalization, with the header length
    // found above.
    if (peer->kind == Kind::Video)
        keyframeWatch(peer, data, n, header);
    // Each track delivers on its connection's one thread, so the peer's scratch buffer is free.
    uint8_t* out = peer->scratch.get();
    // The result carries the payload type of the scope and the author's SSRC in place of what the
    // browser chose, as the translator knows the stream by those. It is checked again afterwards,
    // because the rewritten copy is what gets sent.
    const size_t len = normalize_browser_rtp(data, n, negotiated_payload_type(peer->scope), peer->author_ssrc, out);
    if (len == 0 || !Transport::CheckRTPDatagram(out, static_cast<uint32_t>(len))) {
        ++peer->rtp_invalid;
        record_peer_error(peer, "browser_rtp_parse_failed");
        error_log->warn("WebRTC RTP frame ignored, parse failed after normalization (key: {}, size: {}, "
                        "normalized_size: {})",
                        peer->key(), n, len);
        return;
    }
    peer->media_socket->Send(out, static_cast<uint16_t>(len), peer->translator);
    peer->last_browser_rtp_ms = now_ms();
    if (!peer->first_browser_rtp_logged.exchange(true))
        system_log->info("WebRTC first browser RTP sent to translator (key: {}, scope: {}, device_id: {}, author_ssrc: "
                         "{}, seq: {}, pt: {}, size: {})",
                         peer->key(), peer->scope, peer->device_id, peer->author_ssrc, Transport::ReadBE16(out + 2),
                         out[1] & 0x7F, len);
    ++peer->rtp_to_translator;
}

// Notices when a publisher does not answer a keyframe request, driven by its own video packets: no
// packets, no retries. Asked at 10000 ms with no IDR since, the first packet from 10900 on queues
// a new request. Once that one is claimed, the 900 ms run again from its time.
void LibDataChannelBridge::keyframeWatch(const PeerPtr& peer, const uint8_t* data, size_t size, size_t header)
{
    const int64_t now = now_ms();
    if (H264PayloadStartsIdr(data + header, size - header)) {
        // A keyframe time at or after the last request settles that request, and the count starts
        // afresh for the next one.
        peer->last_keyframe_ms = now;
        peer->keyframe_retry_count = 0;
        if (!peer->first_keyframe_logged.exchange(true))
            system_log->info("WebRTC first H264 keyframe received from browser (key: {}, device_id: {}, author_ssrc: {}, "
                             "seq: {}, size: {})",
                             peer->key(), peer->device_id, peer->author_ssrc, Transport::ReadBE16(data + 2), size);
        return;
    }
    const int64_t requested = peer->last_keyframe_request_ms.load();
    if (!claim_keyframe_retry(peer->last_keyframe_ms.load(), requested, peer->last_keyframe_retry_ms, now))
        return;
    const uint32_t retry = ++peer->keyframe_retry_count;
    // Logs retries 1, 10, 20 and so on, so a publisher that stays silent does not fill the log.
    if (retry == 1 || retry % 10 == 0)
        system_log->warn("WebRTC H264 keyframe not observed after PLI, retrying (key: {}, device_id: {}, author_ssrc: "
                         "{}, retry: {}, requested_age_ms: {})",
                         peer->key(), peer->device_id, peer->author_ssrc, retry, now - requested);
    enqueueKeyframeRequest(KeyframeRequest::ForPublisher(peer, "keyframe-not-observed", 0, Transport::ReadBE16(data + 2)));
}

// --- Translator to browser ---------------------------------------------------------------------

void LibDataChannelBridge::onBindingDatagram(const PeerPtr& peer, const std::string& key, uint8_t* data, size_t size)
{
    // Feedback from the translator matters just to a sending video peer: an APP packet named as a
    // keyframe request becomes a request to its browser. The word at offset 12 is the first after
    // the APP header of three words, so it is read only from packets of 16 bytes or more.
    if (size >= 4 && is_rtcp(data, size)) {
        if (peer->kind != Kind::Video)
            return;
        Transport::RTCPPacket rtcp;
        if (rtcp.Parse(data, static_cast<uint32_t>(size)) && rtcp.packet_type == Transport::RTCPPacket::kApp &&
            rtcp.item.name == Transport::RTCPPacket::kKeyFrameRequest)
            enqueueKeyframeRequest(KeyframeRequest::ForPublisher(peer, "translator-rtcp", rtcp.item.ssrc,
                                                                 size >= 16 ? Transport::ReadBE32(data + 12) : 0));
        return;
    }
    // RTP goes to subscribers alone; a publisher's socket expects nothing but the requests above.
    if (size >= 12 && peer->subscriber && peer->track && Transport::CheckRTPDatagram(data, static_cast<uint32_t>(size)))
        sendPlainRtpPacketToWebRTC(peer, key, data, size);
}

void LibDataChannelBridge::sendPlainRtpPacketToWebRTC(const PeerPtr& peer, const std::string& key, uint8_t* data,
                                                      size_t size)
{
    // Packets that come before the track opens are dropped here, so neither the first-packet
    // request nor the gate's waits begin before the browser can receive.
    if (!peer->active.load(std::memory_order_relaxed) || !peer->subscriber || !peer->track || !peer->track->isOpen())
        return;
    const bool video = peer->kind == Kind::VideoSubscribe;
    // Read before written: after the first packet, no locked write per copy.
    if (video && !peer->first_translator_keyframe_requested.load(std::memory_order_relaxed) &&
        !peer->first_translator_keyframe_requested.exchange(true)) {
        enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(peer, "first-translator-rtp"));
        // Starts the waits of the closed gate. If it stays closed, further requests fall due 900,
        // 2700, 6300 and 13500 ms after this one, as the wait doubles from 900 up to its limit of
        // 7200, and every 7200 ms from then on.
        peer->gate_asks.asked(now_ms());
    }
    if (size > kMaxRtp)
        return;
    // Rewritten in place: the datagram is the binding's own until this returns.
    uint8_t* buffer = data;
    const uint8_t pt = video                                  ? peer->video_payload_type
                       : peer->kind == Kind::AudioSubscribe ? peer->audio_payload_type
                                                              : negotiated_payload_type(peer->scope);
    // Rewrites the header for the browser and gives the new length, zero if the header cannot be
    // parsed. The later steps must use `len` and not `size`.
    const size_t len = strip_rtp_for_browser(buffer, size, pt);
    if (len == 0) {
        ++peer->rtp_invalid;
        record_peer_error(peer, "translator_rtp_invalid_header");
        error_log->warn("Translator RTP ignored before WebRTC send, invalid RTP header (key: {}, size: {})", key, size);
        return;
    }
    // Audio has no keyframes and bypasses the gate. For video this is the usual way once an IDR
    // has been seen.
    if (!video || peer->keyframe_gate.IsOpen()) {
        sendSerializedRtpToWebRTC(peer, key, buffer, len);
        return;
    }
    // Offset 4 is the RTP timestamp, by which the gate tells one picture from the next. The
    // payload is taken at offset 12, which relies on strip_rtp_for_browser leaving a bare header
    // without CSRC entries or extension.
    auto result = peer->keyframe_gate.Push(Transport::ReadBE32(buffer + 4), buffer, len,
                                           H264PayloadStartsIdr(buffer + 12, len - 12));
    // Packets the gate gives up count in the peer's total of drops, and separately for the gate's
    // own log lines.
    peer->rtp_dropped += result.dropped_packets;
    peer->keyframe_gate_dropped += result.dropped_packets;
    switch (result.status) {
    case H264KeyframeGate::Status::Held:
        // The request's keyframe may have been lost on its way (its first packet dropped by a
        // full hand-over queue): while packets come and none opens the gate, ask again.
        if (peer->gate_asks.due(now_ms()))
            askAgainThroughClosedGate(peer, key);
        break;
    case H264KeyframeGate::Status::PassThrough: sendSerializedRtpToWebRTC(peer, key, buffer, len); break;
    // The result's packets already include the current one, so `buffer` is not sent again after
    // them. They go out in arrival order, as the parameter sets usually precede the IDR and the
    // browser needs both.
    case H264KeyframeGate::Status::Opened:
        system_log->info("WebRTC H264 subscriber keyframe gate opened (key: {}, device_id: {}, author_ssrc: {}, "
                         "receiver_ssrc: {}, first_seq: {}, idr_seq: {}, buffered_packets: {}, dropped_packets: {})",
                         key, peer->device_id, peer->author_ssrc, peer->receiver_ssrc,
                         Transport::ReadBE16(result.packets.front().data() + 2), Transport::ReadBE16(buffer + 2),
                         result.packets.size(), peer->keyframe_gate_dropped.load());
        for (const auto& p : result.packets)
            if (!sendSerializedRtpToWebRTC(peer, key, p.data(), p.size())) {
                // A send that fails midway leaves the browser with part of a keyframe, which it
                // cannot decode from. The rest is given up, the gate closes again, and a new
                // keyframe is asked for, with the waits starting over from 900 ms.
                peer->keyframe_gate.Reset();
                enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(peer, "subscriber-gate-send-failed"));
                peer->gate_asks.asked(now_ms());
                break;
            }
        break;
    }
}

// Hands one finished packet to the browser's track and reports whether the track took it. A
// library exception is turned into false as well, so the gate's loop sees one kind of failure. The
// peer is tested again, because it may end between two packets of a released picture.
bool LibDataChannelBridge::sendSerializedRtpToWebRTC(const PeerPtr& peer, const std::string& key, const uint8_t* data,
                                                     size_t size)
{
    if (!data || size == 0 || !peer->active.load(std::memory_order_relaxed) || !peer->subscriber || !peer->track ||
        !peer->track->isOpen())
        return false;
    const unsigned seq = size > 3 ? Transport::ReadBE16(data + 2) : 0;
    const unsigned pt = size > 1 ? data[1] & 0x7F : 0;
    try {
        if (!peer->track->send(reinterpret_cast<const std::byte*>(data), size)) {
            ++peer->rtp_send_failures;
            record_peer_error(peer, "track_send_returned_false");
            error_log->warn("Translator RTP send to WebRTC returned false (key: {}, size: {}, seq: {}, pt: {})", key, size,
                            seq, pt);
            return false;
        }
    } catch (const std::exception& e) {
        ++peer->rtp_send_failures;
        record_peer_error(peer, std::string("track_send_exception: ") + e.what());
        error_log->warn("Translator RTP send to WebRTC failed (key: {}, size: {}, seq: {}, pt: {}, error: {})", key, size,
                        seq, pt, e.what());
        return false;
    }
    // Time and count are updated after success alone, so they describe what was handed to the
    // browser.
    peer->last_translator_rtp_ms = now_ms();
    if (!peer->first_translator_rtp_logged.load(std::memory_order_relaxed) &&
        !peer->first_translator_rtp_logged.exchange(true))
        system_log->info("WebRTC first translator RTP sent to browser (key: {}, scope: {}, device_id: {}, author_ssrc: "
                         "{}, receiver_ssrc: {}, seq: {}, pt: {}, size: {})",
                         key, peer->scope, peer->device_id, peer->author_ssrc, peer->receiver_ssrc, seq, pt, size);
    ++peer->rtp_to_browser;
    return true;
}

// Sends the translator a bare RTP header from the peer's socket, so that it sees the receiver's
// SSRC coming from that address. It is sent on admission and again when a send track opens. The
// peer is looked up by key and must already be in the table.
void LibDataChannelBridge::sendReceiverAdjustingRtp(const std::string& key)
{
    PeerPtr peer = findPeer(key);
    if (!peer || !peer->media_socket || !peer->translator_port || !peer->receiver_ssrc) {
        system_log->warn("WebRTC receiver adjusting RTP skipped, media binding is incomplete (key: {})", key);
        return;
    }
    // Version 2, the scope's payload type and sequence number 1. The timestamp stays zero and the
    // SSRC fills the last four of the twelve bytes; there is no payload.
    uint8_t packet[12] = {0x80, negotiated_payload_type(peer->scope), 0, 1, 0, 0, 0, 0};
    Transport::WriteBE32(packet + 8, peer->receiver_ssrc);
    peer->media_socket->Send(packet, sizeof packet, peer->translator);
    system_log->trace("WebRTC receiver adjusting RTP sent (key: {}, receiver_ssrc: {}, translator_host: {}, "
                      "translator_port: {})",
                      key, peer->receiver_ssrc, peer->translator_host, peer->translator_port);
}

// The follow-up to GateAsks::due, which has already counted this request, so `again` is 1 at the
// first call. The log takes the first and then every tenth.
void LibDataChannelBridge::askAgainThroughClosedGate(const PeerPtr& peer, const std::string& key)
{
    const uint32_t again = peer->gate_asks.again;
    if (again == 1 || again % 10 == 0)
        system_log->info("WebRTC H264 subscriber keyframe gate still closed, keyframe requested again (key: {}, "
                         "device_id: {}, author_ssrc: {}, receiver_ssrc: {}, retry: {}, dropped_packets: {})",
                         key, peer->device_id, peer->author_ssrc, peer->receiver_ssrc, again,
                         peer->keyframe_gate_dropped.load());
    // Through the translator, as when the track opened: it reaches whoever publishes (a
    // publishing browser's binding makes it a rate-limited request of its own).
    sendTranslatorKeyframeRequest(peer, key);
}

// For callers that have just the key, as when the track opens; a peer that is gone is passed over
// silently.
void LibDataChannelBridge::sendTranslatorKeyframeRequest(const std::string& key)
{
    if (PeerPtr peer = findPeer(key))
        sendTranslatorKeyframeRequest(peer, key);
}

// Builds the request on the stack and sends it from the peer's own socket. It needs the receiver's
// SSRC, which names the stream that wants the keyframe. On the translator path this is the
// counterpart of the APP packet that onBindingDatagram reads on a publisher's side.
void LibDataChannelBridge::sendTranslatorKeyframeRequest(const PeerPtr& peer, const std::string& key)
{
    if (!peer->media_socket || !peer->translator_port || !peer->receiver_ssrc)
        return;
    // RTCP APP (RFC 3550 6.7), name 1: a keyframe request, with eight bytes of zero data.
    uint8_t packet[20] = {0x80, Transport::RTCPPacket::kApp, 0, 4};
    // RTCP gives its length in 32-bit words less one: the 4 set above means five words, 20 bytes,
    // which has to match the array. The SSRC goes to offset 4, the name to 8, and bytes 12 to 19
    // stay zero.
    Transport::WriteBE32(packet + 4, peer->receiver_ssrc);
    Transport::WriteBE32(packet + 8, Transport::RTCPPacket::kKeyFrameRequest);
    peer->media_socket->Send(packet, sizeof packet, peer->translator);
    system_log->trace("WebRTC receiver force keyframe sent (key: {}, receiver_ssrc: {}, translator_host: {}, "
                      "translator_port: {})",
                      key, peer->receiver_ssrc, peer->translator_host, peer->translator_port);
}

}  // namespace

// Creates the bridge with its two workers already running. Destroying the result joins them, and
// that waits until the remaining peers are closed.
std::unique_ptr<ILibDataChannelBridge> CreateLibDataChannelBridge(const Common::ServerConfig& config)
{
    return std::make_unique<LibDataChannelBridge>(config);
}

}  // namespace RTC
