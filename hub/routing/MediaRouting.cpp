// Where clients send media, and the WebRTC signalling between browser clients and the gateway.
#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/routing/MediaChecks.h"
#include "hub/context/HubContext.h"
#include "hub/routing/MediaRouting.h"
#include "hub/routing/MediaSources.h"
#include "media/TranslatorPool.h"
#include "nodes/CanManager.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMediaAddresses.h"
#include "protocol/CmdWebRTC.h"
#include "webrtc/WebRTCServer.h"

namespace Processor {

namespace {

// A node needs both this role and this capability to be offered as a route, and for its
// registration to trigger a push to clients.
constexpr std::string_view kRelayRole = "rtc-translator";
constexpr std::string_view kRelayCapability = "rtc";

bool IsSubscribe(std::string_view scope)
{
    return scope == Proto::kScopeAudioSubscribe || scope == Proto::kScopeVideoSubscribe;
}

// Fisher-Yates with one generator for the whole process, seeded at its first use.
template <class T>
void Shuffle(std::vector<T>& items)
{
    // The generator changes its state with each draw and is not thread-safe, so calls from
    // different threads take turns on the mutex.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    if (items.size() < 2)
        return;
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        // Each step draws from the items not yet placed. With four items the offsets are 0 to 3,
        // then 0 to 2, then 0 to 1, and the last item stays where it is left.
        std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1 - i);
        std::swap(items[i], items[i + pick(generator)]);
    }
}

}  // namespace

MediaRouting::MediaRouting(HubContext& ctx, MediaLedger& ledger, CanManager& can, WebRTCServer* webrtc)
    : ctx_(ctx), ledger_(ledger), can_(can), webrtc_(webrtc)
{
    // The gateway may be absent, in which case no binder is set. The binder captures this object,
    // so it must not be called after the object is destroyed.
    if (webrtc_)
        webrtc_->SetMediaBinder([this](const Session& session, std::uint32_t ssrc,
                                       const Transport::MediaSource& source) { BindMedia(session, ssrc, source); });
}

// Points a translator's SSRC at the transport the gateway reports for it. A session without a
// record or an SSRC that is not its own leaves everything unchanged.
void MediaRouting::BindMedia(const Session& session, std::uint32_t ssrc, const Transport::MediaSource& source)
{
    // Only the session's own SSRCs: its devices' and the receivers it holds (a subscription names
    // the publisher's author SSRC too, which stays where it is).
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return;
    bool own = IsSessionSsrc(ctx_.clients, ledger_, me, ssrc);
    // The ledger forgets issued ids beyond its limit per session, so the translators are also
    // asked about each device in the record. Once own is true, the remaining lookups are skipped.
    for (const auto& [device_id, values] : me.devices)
        own = own || ctx_.translators.IsAuthor(static_cast<std::uint32_t>(device_id), ssrc);
    if (!own)
        return;
    Transport::MediaSource given = source;
    if (source.HasSocket()) {
        // The session's part stays beside the socket, for when it is released.
        const Transport::MediaSource session_part = SessionSource(me);
        // Only these three fields come from the session; the rest of the source, including its
        // socket, stays as the gateway gave it.
        given.host = session_part.host;
        given.other_host = session_part.other_host;
        given.proof = session_part.proof;
    }
    if (!ctx_.translators.SetSource(ssrc, given))
        ctx_.system_log->warn("Processor::BindMedia :: ssrc is not registered at a translator (client_id: {}, ssrc: {})",
                              me.id, ssrc);
}

void MediaRouting::RequestMediaAddresses(const Session& session)
{
    if (ctx_.clients.GetId(session) == 0)
        return ctx_.Unauthorized("RequestMediaAddresses");
    const std::string address = ctx_.settings.Live()->bind_address;
    const std::uint16_t start = ctx_.translators.GetStartPort();
    const std::uint16_t count = ctx_.translators.GetCount();
    std::vector<std::string> list;
    // One place more than there are ports, for the WebSocket address added last.
    list.reserve(count + 1u);
    // One entry per translator port: a start of 5000 and a count of 3 give 5000, 5001 and 5002,
    // and the WebSocket address makes four. With a count of 0 only that address is sent.
    for (std::uint16_t i = 0; i < count; ++i)
        list.push_back("rtp://" + address + ":" + std::to_string(static_cast<std::uint16_t>(start + i)));
    list.push_back("ws://" + address + ":" + std::to_string(ctx_.config.network.port));
    session->write(Proto::MEDIA_ADDRESSES_LIST::Command(list).Serialize());
}

// Picks whose secure key goes with the offer: the device owner's for a subscription to a device,
// otherwise the session's own. It returns false only when the subscribed device has no owner, and
// then leaves key untouched.
bool MediaRouting::ResolveWebRTCSecureKey(const Session& session, const Proto::WEBRTC_OFFER::Command& offer,
                                       std::string& key) const
{
    if (IsSubscribe(offer.scope) && offer.device_id != 0) {
        const Client owner = FindDeviceOwner(ctx_.clients, static_cast<std::int32_t>(offer.device_id));
        if (owner.id == -1) {
            ctx_.error_log->warn(
                "Processor::ResolveWebRTCSecureKey :: device owner not found (device_id: {}, peer_id: {}, scope: {})",
                offer.device_id, offer.peer_id, offer.scope);
            return false;
        }
        key = owner.secure_key;
        return true;
    }
    key = ctx_.clients.GetClient(session).secure_key;
    return true;
}

// Runs from the cheapest test to the handover: logon, gateway, key, then the ownership check.
// HandleOffer is reached only when all of them pass, so a refused offer never gets to the gateway.
void MediaRouting::WebRTCOffer(const Session& session, const Proto::WEBRTC_OFFER::Command& cmd)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    if (id == 0)
        return ctx_.Unauthorized("WebRTCOffer");
    if (!webrtc_ || !webrtc_->Available()) {
        ctx_.error_log->error("Processor::WebRTCOffer :: WebRTC server is not initialized");
        return;
    }
    std::string key;
    // This fails when no record lists the subscribed device any more, for example because its
    // owner left before the offer arrived. CheckWebRTCOffer would refuse such an offer too, but by
    // coming first this branch can also tell the client that the device is gone.
    if (!ResolveWebRTCSecureKey(session, cmd, key)) {
        ctx_.error_log->warn("Processor::WebRTCOffer :: rejecting stale subscribe offer (device_id: {}, peer_id: {}, scope: {})",
                         cmd.device_id, cmd.peer_id, cmd.scope);
        session->write(Proto::DEVICE_DISCONNECT::Command(Proto::DeviceType::None, cmd.device_id, 0).Serialize());
        // The answer repeats the offer's peer, conference, scope, node and endpoint, so the client
        // can match it to the offer it sent.
        session->write(
            Proto::WEBRTC_ANSWER::Command(cmd.peer_id, cmd.conference_tag, cmd.scope, cmd.rtc_node_id, "", cmd.endpoint_id)
                .Serialize());
        return;
    }
    // The gateway relays what the offer names: only the session's own media, or media it may
    // receive in its conference.
    const std::string why = CheckWebRTCOffer(ctx_.clients, ctx_.conferences, ledger_,
                                             PortRange{ctx_.translators.GetStartPort(), ctx_.translators.GetCount()}, session, cmd);
    // Here the device may well exist, so unlike above no disconnect is sent. The reason goes to
    // the log only, not to the client.
    if (!why.empty()) {
        ctx_.error_log->warn(
            "Processor::WebRTCOffer :: rejecting offer (client_id: {}, device_id: {}, peer_id: {}, scope: {}, reason: "
            "{})",
            id, cmd.device_id, cmd.peer_id, cmd.scope, why);
        session->write(
            Proto::WEBRTC_ANSWER::Command(cmd.peer_id, cmd.conference_tag, cmd.scope, cmd.rtc_node_id, "", cmd.endpoint_id)
                .Serialize());
        return;
    }
    webrtc_->HandleOffer(session, cmd, key, id);
}

void MediaRouting::WebRTCIceCandidate(const Session& session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd)
{
    if (ctx_.clients.GetId(session) == 0)
        return ctx_.Unauthorized("WebRTCIceCandidate");
    if (!webrtc_ || !webrtc_->Available()) {
        ctx_.error_log->error("Processor::WebRTCIceCandidate :: WebRTC server is not initialized");
        return;
    }
    webrtc_->HandleIceCandidate(session, cmd);
}

void MediaRouting::WebRTCRoutes(const Session& session)
{
    if (ctx_.clients.GetId(session) == 0)
        return ctx_.Unauthorized("WebRTCRoutes");
    session->write(BuildWebRTCRoutesMessage());
}

// Asks for the nodes anew at each call and shuffles them, so clients that take the first entry
// spread over the nodes.
std::string MediaRouting::BuildWebRTCRoutesMessage() const
{
    auto nodes = can_.ListNodes(kRelayRole, kRelayCapability);
    Shuffle(nodes);
    // Starting from an explicit array keeps "routes" an empty list, not null, when no node
    // qualifies.
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& n : nodes)
        routes.push_back({{"rtc_node_id", n.node_id},
                          {"role", n.role},
                          {"version", n.version},
                          {"capabilities", n.capabilities},
                          {"messages_in", n.messages_in},
                          {"events_in", n.events_in}});
    return nlohmann::json{{"webrtc_routes", {{"routes", std::move(routes)}}}}.dump();
}

// Pushes the full route list, not just the new node. The node must therefore already be listed by
// CanManager when this is called, or the message goes out without it.
void MediaRouting::NodeRegistered(const std::string& node_id, const std::string& role,
                                  const std::vector<std::string>& capabilities)
{
    if (role != kRelayRole ||
        std::find(capabilities.begin(), capabilities.end(), kRelayCapability) == capabilities.end())
        return;
    const std::string message = BuildWebRTCRoutesMessage();
    // A set, because a user with several media connections would otherwise have the message sent
    // to the same command sessions once per connection.
    std::set<std::int64_t> ids;
    for (const auto& c : ctx_.clients.GetClients())
        if (c.id > 0 && c.connection_type == ConnectionType::WSMedia)
            ids.insert(c.id);
    std::size_t sessions = 0;
    for (std::int64_t id : ids) {
        // The media connection only tells which users to reach; the message itself goes to their
        // command sessions, and of those only to the ones in a conference.
        for (auto& s : ctx_.clients.GetCommandSessions(id)) {
            if (ctx_.conferences.GetConnectedClientConferenceTag(s).empty())
                continue;
            // Each write gets its own copy, so the message is intact for the next session.
            s->write(std::string(message));
            ++sessions;
        }
    }
    // "clients" counts the users with a media connection, even those none of whose sessions was in
    // a conference; "sessions" counts the messages written.
    ctx_.system_log->info("RTC node registered; pushed routes to WSM clients (node_id: {}, clients: {}, sessions: {})",
                      node_id, ids.size(), sessions);
}

}  // namespace Processor
