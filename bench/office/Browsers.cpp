/*
 * Writes a client's WebRTC offers, reads the server's replies into the peer each one names, and
 * connects peers on worker threads. TakeSignal fills in a peer's description and port, which a
 * Connector worker later reads without the mutex. Both must therefore be set before Connector::Add
 * and left alone until Finish returns, after which `connected` can be read.
 */
#include "bench/office/Browsers.h"

#include <cstdio>

namespace office {

namespace {

// The port of the candidate a "webrtc_ice_candidate" carries ("candidate:1 1 UDP prio address port
// typ host"), as a string or inside an object.
std::uint16_t CandidatePort(const json& message)
{
    const std::string line = message.contains("candidate") && message["candidate"].is_object()
        ? message["candidate"].value("candidate", "")
        : message.value("candidate", "");
    char address[64];
    unsigned port = 0;
    // Starred fields are skipped and not counted, so 2 means both address and port were read:
    // "candidate:1 1 UDP 99 host 5000 typ host" gives 5000. A port of 70000 gives 0, the same as
    // no port.
    if (std::sscanf(line.c_str(), "candidate:%*s %*u %*s %*u %63s %u", address, &port) == 2 && port < 65536)
        return static_cast<std::uint16_t>(port);
    return 0;
}

// ICE check and DTLS handshake with what the server answered; whether it connected.
bool ConnectPeer(OfferedPeer& peer)
{
    peer.browser->useAnswer(peer.sdp, peer.port);
    bool checked = false;
    for (int i = 0; i < 3 && !checked; ++i)
        checked = peer.browser->check(true);
    peer.connected = checked && peer.browser->handshake();
    return peer.connected;
}

}  // namespace

std::string OfferMessage(const std::string& peer_id, const std::string& tag, const std::string& scope,
                         const std::string& sdp, json fields)
{
    fields["peer_id"] = peer_id;
    fields["conference_tag"] = tag;
    fields["scope"] = scope;
    fields["sdp"] = sdp;
    return json{{"webrtc_offer", std::move(fields)}}.dump();
}

bool TakeSignal(const std::string& message, std::map<std::string, OfferedPeer>& peers)
{
    const std::string name = NameOf(message);
    if (name != "webrtc_answer" && name != "webrtc_ice_candidate")
        return false;
    const json j = json::parse(message, nullptr, false);
    // Malformed JSON is parsed to a discarded value instead of throwing; the message still counts
    // as taken.
    if (!j.is_object() || !j[name].is_object())
        return true;
    const json& body = j[name];
    const auto it = peers.find(body.value("peer_id", ""));
    if (it == peers.end())
        return true;
    if (name == "webrtc_answer") {
        it->second.answered = true;
        it->second.sdp = body.value("sdp", "");
    } else if (!it->second.port) {
        // Port 0 means none yet, so the first candidate with a usable port wins and later ones are
        // ignored.
        it->second.port = CandidatePort(body);
    }
    return true;
}

Connector::Connector(Consent& consent, int threads) : consent_(consent)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [&] { return stop_ || next_ < queue_.size(); });
                // Checked before leaving, so peers still queued at stop are tried first.
                if (next_ == queue_.size())
                    return;
                OfferedPeer& peer = *queue_[next_++];
                // Unlocked while connecting, or the workers would go one at a time.
                lock.unlock();
                if (ConnectPeer(peer))
                    consent_.Add(peer.browser.get());
                lock.lock();
                ++done_;
                // Workers and Finish wait on the same condition, so waking just one could miss
                // Finish.
                changed_.notify_all();
            }
        });
}

Connector::~Connector()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void Connector::Add(OfferedPeer& peer)
{
    peer.queued = true;
    std::lock_guard lock(mutex_);
    queue_.push_back(&peer);
    changed_.notify_all();
}

void Connector::Finish()
{
    std::unique_lock lock(mutex_);
    // The queue never shrinks, so its size is the number ever added; with none added this returns
    // at once.
    changed_.wait(lock, [&] { return done_ == queue_.size(); });
}

}  // namespace office
