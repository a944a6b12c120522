// The in-process gateway: browser commands become calls of the peer bridge, and the bridge's
// callbacks become messages to the browser's session. Peers are owned by a session id that is
// never reused, so a session created at a freed address never inherits another user's peers; a
// session restored onto a new connection keeps its id.
#include "foundation/AddressKey.h"
#include "foundation/Log.h"
#include "seam/IWSSession.h"
#include "protocol/CmdWebRTC.h"
#include "webrtc/WebRTCServer.h"
#include "webrtc/bridge/Bridge.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace Processor {

namespace {

using SessionPtr = std::shared_ptr<IWSSession>;

// The link between a session's peers and whichever session object now receives their messages.
// Callbacks hold the route, not the session, so ReplaceSession redirects all of them by changing
// one field. Where the gateway's mutex_ is needed as well, it is taken first.
struct SessionRoute {
    std::mutex mutex;
    SessionPtr session;
    // Filled by offers alone: a session that has only sent candidates has a route but names no
    // owner here.
    std::unordered_set<std::string> owners;
    std::unordered_map<std::string, std::string> owner_by_route_key;

    // Hands out a copy, so the caller can use the session after the lock is released, and the
    // object stays alive even if a restore replaces it meanwhile.
    SessionPtr current()
    {
        std::lock_guard lock(mutex);
        return session;
    }
};
using RoutePtr = std::shared_ptr<SessionRoute>;

// The line breaks keep neighbouring parts apart: without them "ab" + "c" and "a" + "bc" would give
// the same key. The owner is left out because each map belongs to one route.
std::string make_peer_route_key(const std::string& peer_id, const std::string& conference_tag, const std::string& scope)
{
    return peer_id + "\n" + conference_tag + "\n" + scope;
}

// The route's mutex is free again before write() runs, so a slow write holds up neither a restore
// nor other callbacks. A route without a session drops the message.
void write_to(const RoutePtr& route, std::string message)
{
    if (auto session = route->current())
        session->write(std::move(message));
}

// The bridge may call these long after HandleOffer has returned, so they capture the route and the
// offer's fields by value. A captured reference to the offer would dangle.
RTC::BridgeCallbacks make_bridge_callbacks(const RoutePtr& route, const Proto::WEBRTC_OFFER::Command& offer,
                                          const IWebRTCGateway::MediaBinder& binder)
{
    RTC::BridgeCallbacks cb;
    // Without a binder the callback stays empty. The binder is copied here, so a later
    // SetMediaBinder changes nothing for peers already offered.
    if (binder)
        cb.on_media_binding = [route, binder, author = offer.author_ssrc,
                               receiver = offer.receiver_ssrc](const Transport::Address& local) {
            const SessionPtr session = route->current();
            if (!session)
                return;
            // Whichever of the offer's SSRCs is the session's own: its camera's, or its receiver's.
            const Transport::MediaSource source = Transport::MediaSource::Socket(local);
            // Zero means that the offer named no such SSRC. With author 0 and receiver 7001 the
            // binder is called once, for 7001; with both set it is called for each.
            for (const std::uint32_t ssrc : {author, receiver})
                if (ssrc != 0)
                    binder(session, ssrc, source);
        };
    // The bridge's answer carries neither node nor endpoint, so both are kept from the offer and
    // sent back with it. Local candidates below are handled the same way.
    cb.on_answer = [route, node = offer.rtc_node_id, endpoint = offer.endpoint_id](const RTC::Answer& a) {
        write_to(route, Proto::WEBRTC_ANSWER::Command(a.peer_id, a.conference_tag, a.scope, node, a.sdp, endpoint)
                            .Serialize());
    };
    cb.on_local_candidate = [route, node = offer.rtc_node_id,
                             endpoint = offer.endpoint_id](const RTC::LocalIceCandidate& c) {
        write_to(route, Proto::WEBRTC_ICE_CANDIDATE::Command(c.peer_id, c.conference_tag, c.scope, node, c.candidate,
                                                             c.sdp_mid, c.sdp_mline_index, endpoint)
                            .Serialize());
    };
    // The bridge reports just a key and a state, so the whole offer is captured to fill the other
    // fields of the message.
    cb.on_peer_closed = [route, offer](std::string_view peer_key, int32_t state) {
        // Only a peer on which the browser publishes: it has to offer again.
        if (offer.scope != Proto::kScopeAudio && offer.scope != Proto::kScopeVideo)
            return;
        nlohmann::json body{{"author_ssrc", offer.author_ssrc}, {"conference_tag", offer.conference_tag},
                            {"device_id", offer.device_id},     {"endpoint_id", offer.endpoint_id},
                            {"peer_id", offer.peer_id},         {"peer_key", std::string(peer_key)},
                            {"port", offer.port},               {"rtc_node_id", offer.rtc_node_id},
                            {"scope", offer.scope},             {"state", state}};
        write_to(route, nlohmann::json{{"webrtc_publish_lost", std::move(body)}}.dump());
    };
    // The request brings every field of this message itself, so the route is all that has to be
    // captured.
    cb.on_video_profile_required = [route](const RTC::VideoCodecProfileRequest& r) {
        nlohmann::json body{{"author_ssrc", r.author_ssrc},
                            {"conference_tag", r.conference_tag},
                            {"device_id", r.device_id},
                            {"fmtp", r.fmtp},
                            {"packetization_mode", r.packetization_mode},
                            {"peer_key", r.peer_key},
                            {"profile_level_id", r.profile_level_id}};
        write_to(route, nlohmann::json{{"webrtc_video_profile_required", std::move(body)}}.dump());
    };
    return cb;
}

// Gives each session a number whose decimal text is the owner name the bridge knows its peers by.
// The bridge is called with neither mutex_ nor a route's mutex held, so a callback that it runs
// inside such a call can lock the route without a deadlock.
class LibDataChannelGateway final : public IWebRTCGateway {
public:
    explicit LibDataChannelGateway(std::unique_ptr<RTC::ILibDataChannelBridge> bridge)
        : bridge_(std::move(bridge)), system_log_(Common::SystemLog()), error_log_(Common::ErrorLog())
    {
    }
    ~LibDataChannelGateway() override
    {
        {
            std::lock_guard lock(mutex_);
            routes_.clear();
        }
        // Done by hand because bridge_ is declared first and would otherwise be destroyed last,
        // after the loggers and the map. Callbacks that run during the shutdown still work, as
        // each holds its own route.
        bridge_.reset();
    }

    bool Available() const override { return bridge_ && bridge_->Available(); }
    // No lock guards binder_, so it has to be set before offers can arrive on other threads.
    void SetMediaBinder(MediaBinder binder) override { binder_ = std::move(binder); }

    WebRTCGatewayStats GetStats() const override
    {
        if (!bridge_)
            return {};
        const auto s = bridge_->GetBridgeStats();
        // Values are matched by position, so their order must follow the fields of
        // WebRTCGatewayStats. The bridge's RTP counters are not passed on.
        return {s.peers, s.publishers, s.subscribers, s.audio_peers, s.video_peers, s.conferences};
    }

    // Notes the peer's owner on the route before the bridge sees the offer, so a candidate or an
    // EndSession that comes during the setup already finds it. An exception becomes an answer with
    // an empty description instead of reaching the caller.
    void HandleOffer(SessionPtr session, const Proto::WEBRTC_OFFER::Command& offer, std::string_view,
                     int64_t user) override
    {
        if (!session || !bridge_)
            return;
        try {
            auto [route, prefix] = GetOrCreateSessionRoute(session);
            {
                // Held for these two updates and released before the bridge is called: a callback
                // run inside HandleBridgeOffer locks the same mutex, which is not recursive.
                std::lock_guard lock(route->mutex);
                route->owners.insert(prefix);
                route->owner_by_route_key[make_peer_route_key(offer.peer_id, offer.conference_tag, offer.scope)] =
                    prefix;
            }
            RTC::Offer o;
            o.owner = prefix;
            o.peer_id = offer.peer_id;
            o.conference_tag = offer.conference_tag;
            o.scope = offer.scope;
            o.sdp = offer.sdp;
            o.device_id = offer.device_id;
            o.author_ssrc = offer.author_ssrc;
            o.receiver_ssrc = offer.receiver_ssrc;
            // Only the port comes from the browser's offer; translator_host keeps its loopback
            // default.
            o.translator_port = offer.port;
            o.address = Common::LimitKey(session->client_ip());
            o.user = user;
            bridge_->HandleBridgeOffer(o, make_bridge_callbacks(route, offer, binder_));
        } catch (const std::exception& e) {
            const std::string what = e.what();
            error_log_->error("WebRTC offer handling failed (peer_id: {}, conference: {}, scope: {}, error: {})",
                              offer.peer_id, offer.conference_tag, offer.scope, what);
            // The hint hangs on the wording of the exception. If that text changes, the general
            // error above is still logged and just the advice is lost.
            if (what.find("Failed to gather local ICE candidates") != std::string::npos)
                error_log_->error("WebRTC ICE gathering failed before local candidates were produced. Check that "
                                  "[WebRTC] PortRangeBegin/PortRangeEnd has enough free UDP ports and that the same "
                                  "UDP range is open in firewall/NAT.");
            // The browser waits for an answer: a failed offer gets one without a description.
            session->write(Proto::WEBRTC_ANSWER::Command(offer.peer_id, offer.conference_tag, offer.scope,
                                                         offer.rtc_node_id, "", offer.endpoint_id)
                               .Serialize());
        }
    }

    // The session goes on, so its route is kept and only the peers receiving this device end. A
    // session without a route gives an empty list, and nothing happens.
    void EndReceiving(SessionPtr session, uint32_t device_id) override
    {
        if (!session || !bridge_)
            return;
        for (const auto& owner : OwnersOf(session, Route::Keep))
            bridge_->EndReceiving(owner, device_id);
    }

    // A candidate may come before its offer. It then creates the session's entry, and the later
    // offer finds the same id, so both name the same owner.
    void HandleIceCandidate(SessionPtr session, const Proto::WEBRTC_ICE_CANDIDATE::Command& c) override
    {
        if (!session || !bridge_)
            return;
        system_log_->trace("WebRTC ICE candidate received (peer_id: {}, scope: {}, candidate_size: {}, candidate: {})",
                           c.peer_id, c.scope, c.candidate.size(), c.candidate);
        auto [route, prefix] = GetOrCreateSessionRoute(session);
        RTC::IceCandidate candidate;
        {
            std::lock_guard lock(route->mutex);
            auto it = route->owner_by_route_key.find(make_peer_route_key(c.peer_id, c.conference_tag, c.scope));
            candidate.owner = it != route->owner_by_route_key.end() ? it->second : prefix;
        }
        candidate.peer_id = c.peer_id;
        candidate.conference_tag = c.conference_tag;
        candidate.scope = c.scope;
        candidate.candidate = c.candidate;
        candidate.sdp_mid = c.sdpMid;
        candidate.sdp_mline_index = c.sdpMLineIndex;
        bridge_->HandleBridgeIceCandidate(candidate);
    }

    // Moves the entry to the new connection in one step under mutex_, so no other call sees it
    // missing from both. With id 7 before, the new session also gets 7, and peers keyed "7|..."
    // stay within its reach. If the old session has no entry there is nothing to move, and the new
    // one gets an id of its own when it first needs one.
    void ReplaceSession(SessionPtr before, SessionPtr now) override
    {
        if (!before || !now)
            return;
        std::string old_prefix, new_prefix;
        {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(before);
            if (it == routes_.end())
                return;
            // Taken out before the erase, which destroys the map's element.
            Entry entry = std::move(it->second);
            routes_.erase(it);
            {
                // Nested inside mutex_ as in OwnersOf; the opposite order in either place could
                // deadlock. From here on callbacks write to the new session, while one that has
                // already fetched the old session finishes its write there.
                std::lock_guard route_lock(entry.route->mutex);
                entry.route->session = now;
            }
            // The same session on a new connection: its peers, and those it makes from now on, are
            // one owner's, held to one owner's bound.
            auto& target = routes_[now];
            target.id = entry.id;
            target.route = entry.route;
            old_prefix = std::to_string(entry.id);
            new_prefix = std::to_string(target.id);
        }
        system_log_->info("WebRTC session route replaced after stale restore (old_session: {}, new_session: {})",
                          old_prefix, new_prefix);
    }

    // The entry is removed before the bridge ends the peers, so a second call finds no owners and
    // does nothing.
    void EndSession(SessionPtr session) override
    {
        if (!session || !bridge_)
            return;
        for (const auto& owner : OwnersOf(session, Route::End))
            bridge_->EndOwner(owner);
    }

private:
    // The id becomes the owner name: 7 gives "7", and the bridge's keys for these peers begin with
    // "7|". Zero marks an entry not yet filled, as numbering starts at 1.
    struct Entry {
        uint64_t id = 0;
        RoutePtr route;
    };

    enum class Route { Keep, End };
    // The owners of the session's peers, none when it never offered. With Route::End the session
    // ends: its route goes, unless a restore handed it to a newer session, whose peers they are
    // then (none are named).
    std::vector<std::string> OwnersOf(const SessionPtr& session, Route what)
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(session);
        if (it == routes_.end())
            return {};
        // Copied before the erase below invalidates the iterator. The copy also keeps the route,
        // and with it the mutex locked next, alive until the function returns.
        RoutePtr route = it->second.route;
        if (what == Route::End)
            routes_.erase(it);
        std::lock_guard route_lock(route->mutex);
        if (what == Route::End) {
            if (route->session != session)
                return {};
            // Removes any other entry that shares the route, so no session leads back to the ended
            // owners. erase() returns the next iterator, which keeps the loop valid.
            for (auto other = routes_.begin(); other != routes_.end();)
                other = other->second.route == route ? routes_.erase(other) : std::next(other);
        }
        // A copy made under both locks, so callers can go through it and call the bridge with
        // neither held.
        return {route->owners.begin(), route->owners.end()};
    }

    // Looking up an unknown session inserts an empty entry, which its null route gives away; only
    // then is an id drawn. The route is returned by value and stays usable if the entry is erased
    // right afterwards.
    std::pair<RoutePtr, std::string> GetOrCreateSessionRoute(const SessionPtr& session)
    {
        std::lock_guard lock(mutex_);
        auto& entry = routes_[session];
        if (!entry.route) {
            entry.id = next_id_++;
            entry.route = std::make_shared<SessionRoute>();
            // Needs no route lock, since no other thread can have this route before mutex_ is
            // released.
            entry.route->session = session;
        }
        return {entry.route, std::to_string(entry.id)};
    }

    std::unique_ptr<RTC::ILibDataChannelBridge> bridge_;
    MediaBinder binder_;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
    // Guards routes_ and next_id_; what lies inside a route has the route's own mutex.
    std::mutex mutex_;
    // Keyed by the session object itself: an entry keeps its control block, so its identity is
    // never handed to another session while the entry exists.
    std::map<std::weak_ptr<IWSSession>, Entry, std::owner_less<std::weak_ptr<IWSSession>>> routes_;
    uint64_t next_id_ = 1;
};

}  // namespace

// A null bridge is accepted: the gateway then reports itself unavailable, gives empty stats and
// ignores offers and candidates.
std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(std::unique_ptr<RTC::ILibDataChannelBridge> bridge)
{
    return std::make_unique<LibDataChannelGateway>(std::move(bridge));
}

std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(const Common::ServerConfig& config)
{
    return CreateLibDataChannelGateway(RTC::CreateLibDataChannelBridge(config));
}

}  // namespace Processor
