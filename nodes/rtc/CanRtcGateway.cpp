/*
 * Routes WebRTC offers and ICE candidates to external nodes as jobs, and hands them to an
 * in-process gateway when no suitable node is connected. Each offer attempt is an endpoint record,
 * stored before its start job is submitted; the node's messages then come back through the job's
 * handler and are written to the client's session. A rejected submission, a reported failure or a
 * missed deadline removes the record and tries the next candidate node, and an empty answer is
 * sent when none is left. Client calls, node callbacks and the deadline thread share the records
 * under one mutex, which is released before calls into the manager.
 */
#include "nodes/rtc/CanRtcGateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/ServerConfig.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "seam/IWSSession.h"
#include "nodes/CanManager.h"
#include "protocol/CmdWebRTC.h"

namespace Processor {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Relaxed order is enough, as only the uniqueness of the number matters and no other data is
// published through it.
std::atomic<std::uint64_t> g_rtc_job_counter{0};

// Joins the kind, the wall-clock milliseconds and a process-wide counter. The counter tells apart
// two ids made in the same millisecond.
std::string MakeJobId(std::string_view kind)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::string(kind) + "-" + Common::toHexNumber(static_cast<std::uint64_t>(ms)) +
           Common::toHexNumber(g_rtc_job_counter.fetch_add(1, std::memory_order_relaxed));
}

// The prefix is the session object's address in decimal. It identifies a session only within this
// process and while the object lives, so it must not be stored as a lasting identity.
std::string MakeSessionPrefix(const std::shared_ptr<IWSSession>& session)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(session.get()));
}

// The id is the key of the endpoint map, so offers and ICE candidates must pass the same parts in
// the same order. Prefix 4096, node "n1", peer "p", tag "t", scope "s" and no client endpoint give
// "4096|n1|p|t|s|". Because the node is a part, a retry on another node gets a different id.
std::string MakeEndpointId(const std::shared_ptr<IWSSession>& session, std::string_view node, std::string_view peer_id,
                           std::string_view tag, std::string_view scope, std::string_view client_endpoint_id)
{
    std::string id = MakeSessionPrefix(session);
    for (std::string_view part : {node, peer_id, tag, scope, client_endpoint_id}) {
        id += '|';
        id += part;
    }
    return id;
}

// [CAN] RtcOfferTimeoutMs, at least a second.
int OfferTimeoutMs(const Common::ServerConfig& config)
{
    return std::max(1000, config.nodes.rtc_offer_timeout_ms);
}

// The public address the nodes send translator media to, the loopback when none is configured.
std::string TranslatorHost(const Common::ServerConfig& config)
{
    const std::string& host = config.network.address;
    return host.empty() ? std::string("127.0.0.1") : host;
}

// Reads a string member without throwing: a missing key or a value of another type gives the
// default. Messages from nodes are read this way because their shape is not guaranteed.
std::string Str(const json& object, const char* key, const std::string& def)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : def;
}

class CanRtcGateway;

// Links the manager's handlers to a gateway that may be destroyed before them. Handlers hold a
// weak pointer to this state and keep its mutex for their whole run, so clearing the pointer waits
// for a running handler. Where both locks are needed, this mutex is taken before the gateway's
// mutex_, and that order must be kept.
struct CallbackState {
    std::mutex mutex;
    CanRtcGateway* gateway = nullptr;
};

// One offer attempt on one node. It carries the whole offer and the candidate list, so the next
// attempt can be started from this record alone after it has left the map.
struct EndpointState {
    std::shared_ptr<IWSSession> session;
    std::string endpoint_id, node_id, peer_id, conference_tag, scope;
    std::uint32_t device_id = 0, author_ssrc = 0;
    std::string client_endpoint_id, job_id;
    // Set by the first answer. From then on the deadline for this attempt has no effect.
    bool answered = false;
    Proto::WEBRTC_OFFER::Command offer;
    std::string secure_key;
    // The nodes are fixed when the offer arrives, and attempt is the index of the one in use.
    // Nodes that connect later are not considered for this offer.
    std::vector<std::string> candidate_nodes;
    std::size_t attempt = 0;
};

// The job id ties the deadline to one attempt. Entries are not withdrawn when an answer arrives;
// they are checked against the live record once they fall due.
struct OfferDeadline {
    SteadyClock::time_point deadline;
    std::string endpoint_id, job_id;
};

// Heap order with the earliest deadline at the front.
struct EarliestDeadlineFirst {
    // The standard heap functions put the greatest element in front, so the comparison is
    // reversed. Push and pop must both use this same order.
    bool operator()(const OfferDeadline& a, const OfferDeadline& b) const { return a.deadline > b.deadline; }
};

class CanRtcGateway final : public IWebRTCGateway {
public:
    CanRtcGateway(CanManager& manager, std::unique_ptr<IWebRTCGateway> fallback, const Common::ServerConfig& config)
        : manager_(manager),
          fallback_(std::move(fallback)),
          offer_timeout_ms_(OfferTimeoutMs(config)),
          translator_host_(TranslatorHost(config)),
          system_log_(Common::SystemLog()),
          error_log_(Common::ErrorLog()),
          callback_state_(std::make_shared<CallbackState>())
    {
    }

    void SetMediaBinder(MediaBinder binder) override
    {
        // The binder is copied here because both sides need it: this class binds the sources
        // relayed by nodes, and the in-process gateway gets its own.
        binder_ = binder;
        if (fallback_)
            fallback_->SetMediaBinder(std::move(binder));
    }

    // Must be called once, after construction: assigning a second thread over a running one would
    // terminate the process. Until the pointer is published here, handlers find no gateway and
    // return.
    void Start()
    {
        deadline_thread_ = std::thread([this] { DeadlineLoop(); });
        {
            std::lock_guard lock(callback_state_->mutex);
            callback_state_->gateway = this;
        }
        std::weak_ptr<CallbackState> weak = callback_state_;
        // The handler captures the weak state rather than this, so a call that comes after
        // destruction finds nothing to act on.
        manager_.SetNodeClosedHandler([weak](std::string node_id, std::string role) {
            const auto state = weak.lock();
            if (!state)
                return;
            std::lock_guard lock(state->mutex);
            if (state->gateway)
                state->gateway->NodeLost(node_id, role);
        });
    }

    ~CanRtcGateway() override
    {
        // The teardown order matters: first no new node events, then no callbacks into this
        // object, then the deadline thread, and only then the records that all of them use.
        manager_.SetNodeClosedHandler({});
        {
            std::lock_guard lock(callback_state_->mutex);
            // Taking the mutex waits for a handler that is already running. After this, none can
            // enter the gateway.
            callback_state_->gateway = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that the deadline thread cannot miss it between testing the
            // flag and starting to wait.
            stopping_ = true;
        }
        deadline_cv_.notify_all();
        if (deadline_thread_.joinable())
            deadline_thread_.join();
        // The job ids are collected under the lock and the handlers removed after it, so the
        // manager is not called with mutex_ held.
        std::vector<std::string> jobs;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, e] : endpoints_)
                jobs.push_back(e.job_id);
            endpoints_.clear();
            session_endpoints_.clear();
        }
        for (const auto& job : jobs)
            manager_.RemoveJobHandler(job);
    }

    bool Available() const override
    {
        if (manager_.HasNode(kRtcNodeRole, kRtcCapability))
            return true;
        return fallback_ && fallback_->Available();
    }

    // The figures cover the in-process gateway alone. Endpoints on nodes are not counted, and
    // without a fallback the default values are returned.
    WebRTCGatewayStats GetStats() const override { return fallback_ ? fallback_->GetStats() : WebRTCGatewayStats{}; }

    // Chooses the side that serves the offer. Without a suitable node, or when the offer names a
    // node that is not listed, it goes to the in-process gateway. Once an attempt on a node has
    // begun, failure leads to another candidate or an empty answer, not back to the fallback.
    void HandleOffer(Session session, const Proto::WEBRTC_OFFER::Command& offer, std::string_view secure_key,
                     std::int64_t user) override
    {
        if (!manager_.HasNode(kRtcNodeRole, kRtcCapability))
            return ToFallbackOffer(session, offer, secure_key, user);
        std::vector<std::string> candidates;
        for (auto& n : manager_.ListNodes(kRtcNodeRole, kRtcCapability))
            if (offer.rtc_node_id.empty() || n.node_id == offer.rtc_node_id)
                candidates.push_back(std::move(n.node_id));
        // Also covers the last node leaving between the two calls to the manager.
        if (candidates.empty())
            return ToFallbackOffer(session, offer, secure_key, user);
        StartOfferAttempt(session, offer, std::string(secure_key), std::move(candidates), 0);
    }

    void HandleIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) override
    {
        std::string node;
        for (const auto& n : manager_.ListNodes(kRtcNodeRole, kRtcCapability)) {
            if (cmd.rtc_node_id.empty() || n.node_id == cmd.rtc_node_id) {
                node = n.node_id;
                break;
            }
        }
        std::string endpoint_id;
        if (!node.empty()) {
            // The direct lookup serves the usual case, where the session has not been replaced
            // since the offer.
            const std::string id =
                MakeEndpointId(session, node, cmd.peer_id, cmd.conference_tag, cmd.scope, cmd.endpoint_id);
            std::lock_guard lock(mutex_);
            if (endpoints_.count(id) != 0) {
                endpoint_id = id;
            } else {
                // Endpoints made before a session restore keep the old session's prefix.
                for (const auto& [eid, e] : endpoints_) {
                    // Compares the record's fields instead of its id, which works after a restore
                    // because ReplaceSession updates the session pointer but leaves the id alone.
                    if (e.session == session && e.node_id == node && e.peer_id == cmd.peer_id &&
                        e.conference_tag == cmd.conference_tag && e.scope == cmd.scope &&
                        e.client_endpoint_id == cmd.endpoint_id) {
                        endpoint_id = eid;
                        break;
                    }
                }
            }
        }
        // No endpoint on a node matches, so the candidate belongs to the in-process gateway if to
        // anyone. Without one it is dropped.
        if (endpoint_id.empty()) {
            if (fallback_)
                fallback_->HandleIceCandidate(session, cmd);
            return;
        }
        // Sends the id found in the map, not a newly built one, because that is the id the node
        // was given in its start job.
        const json job{{"job_id", MakeJobId("rtc-ice")},
                       {"job_type", kRtcIceJob},
                       {"payload",
                        {{"endpoint_id", endpoint_id},
                         {"rtc_node_id", node},
                         {"peer_id", cmd.peer_id},
                         {"conference_tag", cmd.conference_tag},
                         {"scope", cmd.scope},
                         {"candidate", cmd.candidate},
                         {"sdp_mid", cmd.sdpMid},
                         {"sdp_mline_index", cmd.sdpMLineIndex}}},
                       {"required_capability", kRtcCapability},
                       {"target_node_id", node}};
        int status = 0;
        const std::string response = manager_.SubmitJobJson(job.dump(), &status);
        // A lost candidate is only logged. The endpoint stays, and no other node is tried on its
        // account.
        if (status != 200)
            error_log_->warn("External RTC ICE job failed (peer_id: {}, scope: {}, ret: {}, response: {})",
                             cmd.peer_id, cmd.scope, status, response);
    }

    // Moves the endpoints of a replaced session to the new one. Their ids do not change, since the
    // nodes already know them and go on using them in their messages; only the session pointer and
    // the index entry move.
    void ReplaceSession(Session old_session, Session new_session) override
    {
        if (!old_session || !new_session)
            return;
        std::size_t moved = 0;
        {
            std::lock_guard lock(mutex_);
            const std::string old_prefix = MakeSessionPrefix(old_session);
            const std::string new_prefix = MakeSessionPrefix(new_session);
            const auto it = session_endpoints_.find(old_prefix);
            // Equal prefixes mean the same session, so there is nothing to move.
            if (it != session_endpoints_.end() && old_prefix != new_prefix) {
                // The list is moved out first because the erase destroys the index entry that
                // holds it.
                const std::vector<std::string> ids = std::move(it->second);
                session_endpoints_.erase(it);
                // The new session may already have endpoints of its own, so the moved ids are
                // added to its list rather than replacing it.
                auto& target = session_endpoints_[new_prefix];
                for (const auto& id : ids) {
                    const auto e = endpoints_.find(id);
                    if (e == endpoints_.end())
                        continue;
                    e->second.session = new_session;
                    target.push_back(id);
                    ++moved;
                }
                // Indexing above creates the entry even if no id turned out to be live, so an
                // empty one is taken out again.
                if (target.empty())
                    session_endpoints_.erase(new_prefix);
            }
        }
        if (fallback_)
            fallback_->ReplaceSession(old_session, new_session);
        if (moved > 0)
            system_log_->info("External RTC session replaced after stale restore (endpoints: {})", moved);
    }

    void EndSession(Session session) override
    {
        // Records are moved out under the lock and the manager is called after it. A node message
        // arriving in between finds no record and is ignored.
        std::vector<EndpointState> ended;
        {
            std::lock_guard lock(mutex_);
            const auto it = session_endpoints_.find(MakeSessionPrefix(session));
            if (it != session_endpoints_.end()) {
                for (const auto& id : it->second) {
                    const auto e = endpoints_.find(id);
                    // The list can name an id whose record is already gone, so a missing one is
                    // skipped.
                    if (e == endpoints_.end())
                        continue;
                    ended.push_back(std::move(e->second));
                    endpoints_.erase(e);
                }
                session_endpoints_.erase(it);
            }
        }
        for (const auto& e : ended) {
            // The handler goes before the stop job is sent, as nothing the node still reports
            // about this endpoint is wanted.
            manager_.RemoveJobHandler(e.job_id);
            SubmitStop(e);
        }
        if (fallback_)
            fallback_->EndSession(session);
    }

    // The peers the in-process gateway holds for the session; a node's end their own jobs.
    void EndReceiving(Session session, std::uint32_t device_id) override
    {
        if (fallback_)
            fallback_->EndReceiving(std::move(session), device_id);
    }

    // A start job's message (the handler of the job; the callback state's mutex is held).
    void OnStartJobMessage(const std::string& endpoint_id, const std::string& node, const std::string& text)
    {
        // Parsing is set not to throw: malformed text gives a discarded value and the message is
        // ignored.
        const json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            return;
        if (Str(message, "type", "") != "job_event")
            return;
        const std::string status = Str(message, "status", "");
        const auto d = message.find("data");
        const json data = d != message.end() && d->is_object() ? *d : json::object();
        if (status == "answer" || status == "ice_candidate") {
            // Data naming another endpoint belongs to someone else.
            if (data.contains("endpoint_id") && Str(data, "endpoint_id", "") != endpoint_id)
                return;
            // The record can vanish once the lock is released, so what the reply needs is copied
            // out first and the session is written to without the lock.
            std::shared_ptr<IWSSession> session;
            std::string client_endpoint_id, peer_id, tag, scope;
            std::uint32_t ssrcs[2] = {0, 0};
            bool first_answer = false;
            {
                std::lock_guard lock(mutex_);
                const auto it = endpoints_.find(endpoint_id);
                if (it == endpoints_.end())
                    return;
                if (status == "answer") {
                    // Later answers are still passed to the client, but the media sources are
                    // bound on the first one only.
                    first_answer = !it->second.answered;
                    it->second.answered = true;
                }
                ssrcs[0] = it->second.offer.author_ssrc;
                ssrcs[1] = it->second.offer.receiver_ssrc;
                session = it->second.session;
                client_endpoint_id = it->second.client_endpoint_id;
                peer_id = it->second.peer_id;
                tag = it->second.conference_tag;
                scope = it->second.scope;
            }
            if (!session)
                return;
            // Values sent by the node take precedence, and the record fills in those it left out.
            const std::string e_peer = Str(data, "peer_id", peer_id), e_tag = Str(data, "conference_tag", tag),
                              e_scope = Str(data, "scope", scope), e_node = Str(data, "rtc_node_id", node);
            if (status == "answer") {
                // The node relays the peer's media from its own host: the peer's SSRCs are its.
                if (first_answer && binder_)
                    if (const auto host = Transport::IPAddress::Parse(manager_.NodeHost(node)); host.IsSet())
                        for (const std::uint32_t ssrc : ssrcs)
                            if (ssrc != 0)
                                binder_(session, ssrc, Transport::MediaSource::Node(host));
                session->write(Proto::WEBRTC_ANSWER::Command(e_peer, e_tag, e_scope, e_node, Str(data, "sdp", ""),
                                                             client_endpoint_id)
                                   .Serialize());
            } else {
                const auto mline = data.find("sdp_mline_index");
                // A missing or non-integer index counts as 0.
                const int index = mline != data.end() && mline->is_number_integer() ? mline->get<int>() : 0;
                session->write(Proto::WEBRTC_ICE_CANDIDATE::Command(e_peer, e_tag, e_scope, e_node,
                                                                    Str(data, "candidate", ""),
                                                                    Str(data, "sdp_mid", ""), index, client_endpoint_id)
                                   .Serialize());
            }
            return;
        }
        if (status == "failed") {
            EndpointState record;
            // Removing the record decides who handles the failure. If the deadline thread or the
            // end of the session took it first, this returns false and no second retry starts. A
            // failure reported after an answer is handled the same way.
            if (RemoveEndpoint(endpoint_id, &record)) {
                manager_.RemoveJobHandler(record.job_id);
                TryNextOfferNode(record, "worker_failed", true);
            }
        }
    }

    // The node-closed handler (the callback state's mutex is held).
    void NodeLost(const std::string& node_id, const std::string& role)
    {
        // The handler is told of nodes of every role, and only those that carry endpoints matter
        // here.
        if (role != kRtcNodeRole)
            return;
        std::vector<EndpointState> lost;
        {
            std::lock_guard lock(mutex_);
            for (auto it = endpoints_.begin(); it != endpoints_.end();) {
                if (it->second.node_id == node_id) {
                    lost.push_back(std::move(it->second));
                    it = endpoints_.erase(it);
                } else {
                    ++it;
                }
            }
            // The index is cleaned in one pass by dropping every id without a record, and sessions
            // left with no ids are dropped too.
            for (auto it = session_endpoints_.begin(); it != session_endpoints_.end();) {
                auto& ids = it->second;
                ids.erase(std::remove_if(ids.begin(), ids.end(),
                                         [&](const std::string& id) { return endpoints_.count(id) == 0; }),
                          ids.end());
                it = ids.empty() ? session_endpoints_.erase(it) : std::next(it);
            }
        }
        for (const auto& e : lost) {
            // The offer is not retried on another node here. The client is told that the route is
            // gone and gets its own endpoint id, not the internal one, so that it can match the
            // notice.
            manager_.RemoveJobHandler(e.job_id);
            if (e.session)
                e.session->write(json{{"webrtc_route_lost",
                                       {{"conference_tag", e.conference_tag},
                                        {"device_id", e.device_id},
                                        {"endpoint_id", e.client_endpoint_id},
                                        {"peer_id", e.peer_id},
                                        {"rtc_node_id", node_id},
                                        {"scope", e.scope}}}}
                                     .dump());
        }
        if (!lost.empty())
            system_log_->warn("External RTC node lost, clients notified (node_id: {}, endpoints: {})", node_id,
                              lost.size());
    }

private:
    void ToFallbackOffer(const Session& session, const Proto::WEBRTC_OFFER::Command& offer, std::string_view key,
                         std::int64_t user)
    {
        // Without an in-process gateway the offer ends here and nothing is written to the client.
        if (fallback_)
            fallback_->HandleOffer(session, offer, key, user);
    }

    // Makes one attempt: stores the record, submits the start job and arms the deadline. A
    // rejected job leads through TryNextOfferNode back into this method with the next index, so
    // the depth of the recursion is bounded by the number of candidates.
    void StartOfferAttempt(const Session& session, const Proto::WEBRTC_OFFER::Command& offer, std::string secure_key,
                           std::vector<std::string> candidates, std::size_t attempt)
    {
        if (attempt >= candidates.size())
            return SendEmptyAnswer(session, offer.peer_id, offer.conference_tag, offer.scope, offer.rtc_node_id,
                                   offer.endpoint_id);
        EndpointState e;
        e.session = session;
        e.node_id = candidates[attempt];
        e.endpoint_id =
            MakeEndpointId(session, e.node_id, offer.peer_id, offer.conference_tag, offer.scope, offer.endpoint_id);
        e.peer_id = offer.peer_id;
        e.conference_tag = offer.conference_tag;
        e.scope = offer.scope;
        e.device_id = offer.device_id;
        e.author_ssrc = offer.author_ssrc;
        e.client_endpoint_id = offer.endpoint_id;
        // Each attempt has its own job id, which lets a deadline from an earlier attempt be told
        // from the current one.
        e.job_id = MakeJobId("rtc-offer");
        e.offer = offer;
        e.secure_key = std::move(secure_key);
        e.candidate_nodes = std::move(candidates);
        e.attempt = attempt;

        const json job{{"job_id", e.job_id},
                       {"job_type", kRtcStartJob},
                       {"payload",
                        {{"endpoint_id", e.endpoint_id},
                         {"rtc_node_id", e.node_id},
                         {"client_endpoint_id", offer.endpoint_id},
                         {"peer_id", offer.peer_id},
                         {"conference_tag", offer.conference_tag},
                         {"scope", offer.scope},
                         {"sdp", offer.sdp},
                         {"device_id", offer.device_id},
                         {"author_ssrc", offer.author_ssrc},
                         {"receiver_ssrc", offer.receiver_ssrc},
                         {"translator_host", translator_host_},
                         {"translator_port", offer.port}}},
                       {"required_capability", kRtcCapability},
                       {"target_node_id", e.node_id}};
        // Copied before the record is moved into the map, because the handler, the log and the
        // error path still need them.
        const std::string endpoint_id = e.endpoint_id, job_id = e.job_id, node = e.node_id;
        {
            std::lock_guard lock(mutex_);
            const std::string prefix = MakeSessionPrefix(session);
            // The record must be stored before the job is submitted: the node may answer before
            // SubmitJobJson returns, and a message without a record is discarded.
            endpoints_.insert_or_assign(endpoint_id, std::move(e));
            session_endpoints_[prefix].push_back(endpoint_id);
        }
        std::weak_ptr<CallbackState> weak = callback_state_;
        int status = 0;
        const std::string response =
            manager_.SubmitJobJson(job.dump(), &status, [weak, endpoint_id, node](std::string text) {
                const auto state = weak.lock();
                if (!state)
                    return;
                std::lock_guard lock(state->mutex);
                if (state->gateway)
                    state->gateway->OnStartJobMessage(endpoint_id, node, text);
            });
        // The deadline starts once the job is accepted. If the answer has already come by then,
        // the entry is harmless, as the record is marked answered.
        if (status == 200)
            return ArmDeadline(endpoint_id, job_id);
        error_log_->warn(
            "External RTC offer job failed, trying next RTC node (peer_id: {}, scope: {}, node_id: {}, ret: {}, "
            "response: {})",
            offer.peer_id, offer.scope, node, status, response);
        manager_.RemoveJobHandler(job_id);
        EndpointState record;
        // The stop job is left out, since the submission was rejected and there is nothing to stop
        // on the node.
        if (RemoveEndpoint(endpoint_id, &record))
            TryNextOfferNode(record, "submit_failed", false);
    }

    // Takes the record out of both maps in one step. Of several callers competing for an endpoint,
    // one gets true and with it the duty to finish the attempt.
    bool RemoveEndpoint(const std::string& endpoint_id, EndpointState* out)
    {
        std::lock_guard lock(mutex_);
        const auto it = endpoints_.find(endpoint_id);
        if (it == endpoints_.end())
            return false;
        // Has to come before the move, because it reads the endpoint id from the record.
        RemoveEndpointFromSessionLocked(it->second);
        if (out)
            *out = std::move(it->second);
        endpoints_.erase(it);
        return true;
    }

    void RemoveEndpointFromSessionLocked(const EndpointState& e)
    {
        // The index key is the part of the id before the first '|': "4096|n1|p|t|s|" is looked up
        // under "4096".
        const auto it = session_endpoints_.find(e.endpoint_id.substr(0, e.endpoint_id.find('|')));
        if (it == session_endpoints_.end())
            return;
        auto& ids = it->second;
        ids.erase(std::remove(ids.begin(), ids.end(), e.endpoint_id), ids.end());
        if (ids.empty())
            session_endpoints_.erase(it);
    }

    // Tells the node to drop the endpoint. A refusal is logged and not repeated, because the
    // record is already gone on this side.
    void SubmitStop(const EndpointState& e)
    {
        const json job{{"job_id", MakeJobId("rtc-stop")},
                       {"job_type", kRtcStopJob},
                       {"payload", {{"endpoint_id", e.endpoint_id}, {"rtc_node_id", e.node_id}}},
                       {"required_capability", kRtcCapability},
                       {"target_node_id", e.node_id}};
        int status = 0;
        const std::string response = manager_.SubmitJobJson(job.dump(), &status);
        if (status != 200)
            error_log_->warn("External RTC stop job failed (endpoint_id: {}, ret: {}, response: {})", e.endpoint_id,
                             status, response);
    }

    // Must be called without mutex_ held, since the next attempt locks it. The record has to be
    // out of the map already and is used up here: its key and candidate list are moved on.
    void TryNextOfferNode(EndpointState& record, std::string_view reason, bool stop_first)
    {
        // Used when the node had accepted the job, so that a late or failed worker does not keep
        // the endpoint alive.
        if (stop_first)
            SubmitStop(record);
        const std::size_t next = record.attempt + 1;
        // With three candidates, attempt 0 moves on to index 1, while attempt 2 gives 3, which is
        // past the end, and the client gets the empty answer.
        if (next < record.candidate_nodes.size()) {
            system_log_->info(
                "Retrying external RTC offer on next node (peer_id: {}, scope: {}, previous_node: {}, next_node: {}, "
                "reason: {})",
                record.peer_id, record.scope, record.node_id, record.candidate_nodes[next], reason);
            StartOfferAttempt(record.session, record.offer, std::move(record.secure_key),
                              std::move(record.candidate_nodes), next);
            return;
        }
        error_log_->warn(
            "External RTC offer failed on all candidate nodes, returning empty answer for WSM fallback (peer_id: {}, "
            "scope: {}, attempts: {}, reason: {})",
            record.peer_id, record.scope, record.candidate_nodes.size(), reason);
        SendEmptyAnswer(record.session, record.peer_id, record.conference_tag, record.scope, record.node_id,
                        record.client_endpoint_id);
    }

    static void SendEmptyAnswer(const Session& session, const std::string& peer_id, const std::string& tag,
                                const std::string& scope, const std::string& node, const std::string& endpoint_id)
    {
        // An answer with an empty SDP tells the client that no node took the offer, so it need not
        // wait for one.
        if (session)
            session->write(Proto::WEBRTC_ANSWER::Command(peer_id, tag, scope, node, "", endpoint_id).Serialize());
    }

    void ArmDeadline(const std::string& endpoint_id, const std::string& job_id)
    {
        const auto timeout = std::chrono::milliseconds(offer_timeout_ms_);
        {
            std::lock_guard lock(mutex_);
            // During shutdown the thread may already have left its loop, so a new entry would not
            // be looked at.
            if (stopping_)
                return;
            deadlines_.push_back({SteadyClock::now() + timeout, endpoint_id, job_id});
            std::push_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
        }
        // Wakes the thread even if it is waiting for another entry, because the new one may fall
        // due sooner.
        deadline_cv_.notify_one();
    }

    // Holds mutex_ except while waiting and while handling an expired offer. Each pass handles at
    // most one entry and then looks at the front of the heap again.
    void DeadlineLoop()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (deadlines_.empty()) {
                deadline_cv_.wait(lock);
                continue;
            }
            // A copy: the heap may grow, and move its elements, while the wait has the lock released.
            const SteadyClock::time_point next = deadlines_.front().deadline;
            // A wake-up before the deadline means a new entry or shutdown, so the loop starts over
            // with the current front.
            if (deadline_cv_.wait_until(lock, next) != std::cv_status::timeout)
                continue;
            // The lock was released during the wait, so the state is tested again before the front
            // is taken.
            if (stopping_ || deadlines_.empty() || deadlines_.front().deadline > SteadyClock::now())
                continue;
            std::pop_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
            const OfferDeadline due = std::move(deadlines_.back());
            deadlines_.pop_back();
            const auto it = endpoints_.find(due.endpoint_id);
            // Drops entries that no longer matter: the endpoint is gone, it was replaced by an
            // attempt with another job id, or it has been answered.
            if (it == endpoints_.end() || it->second.job_id != due.job_id || it->second.answered)
                continue;
            // The record is taken while still locked, so a failure message arriving now finds
            // nothing and cannot start a second retry.
            EndpointState record = std::move(it->second);
            RemoveEndpointFromSessionLocked(record);
            endpoints_.erase(it);
            // The retry locks mutex_ itself when it stores its record and arms its deadline, so
            // holding it here would deadlock the thread.
            lock.unlock();
            manager_.RemoveJobHandler(due.job_id);
            error_log_->warn(
                "External RTC offer timed out, trying next RTC node (endpoint_id: {}, node_id: {}, peer_id: {}, scope: "
                "{}, timeout_ms: {})",
                due.endpoint_id, record.node_id, record.peer_id, record.scope, offer_timeout_ms_);
            TryNextOfferNode(record, "timeout", true);
            // The loop condition and the heap are read under the lock, so it is taken back before
            // the next pass.
            lock.lock();
        }
    }

    // Held by reference, so the manager must outlive this gateway, whose destructor still calls
    // it.
    CanManager& manager_;
    // Owned, and may be null, so each use tests it first.
    std::unique_ptr<IWebRTCGateway> fallback_;
    MediaBinder binder_;
    const int offer_timeout_ms_;
    const std::string translator_host_;
    std::shared_ptr<spdlog::logger> system_log_, error_log_;
    std::shared_ptr<CallbackState> callback_state_;
    // Guards the endpoint map, its session index, the deadline heap and the stopping flag.
    std::mutex mutex_;
    std::map<std::string, EndpointState> endpoints_;
    // Session prefix to the ids of its endpoints, so that ending or replacing a session need not
    // scan every record.
    std::map<std::string, std::vector<std::string>> session_endpoints_;
    // Kept as a heap, so entries may be added and removed only through the heap functions.
    std::vector<OfferDeadline> deadlines_;
    std::condition_variable deadline_cv_;
    bool stopping_ = false;
    std::thread deadline_thread_;
};

}  // namespace

// Takes ownership of the fallback and returns a running gateway. Start is separate from the
// constructor so that the thread and the node handler see a fully built object.
std::unique_ptr<IWebRTCGateway> CreateCanRtcGateway(CanManager& manager, std::unique_ptr<IWebRTCGateway> fallback,
                                                    const Common::ServerConfig& config)
{
    auto gateway = std::make_unique<CanRtcGateway>(manager, std::move(fallback), config);
    gateway->Start();
    return gateway;
}

}  // namespace Processor
