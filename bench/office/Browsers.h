#pragma once
// The browsers of the office bench: one per peer connection a client offers, made of the
// transport's own client side (tests/webrtc FakeBrowser) on the client's address. The server's
// answer and candidate come from the client's messages; a peer answered with a description
// connects (ICE check, DTLS handshake) and keeps its consent.
#include <map>
#include <memory>
#include <string>

#include "bench/office/Office.h"
#include "bench/support/Consent.h"
#include "tests/webrtc/FakeBrowser.h"

namespace office {

struct OfferedPeer {
    std::unique_ptr<rtctest::FakeBrowser> browser;
    std::string sdp;         // the answer's description ("" when answered without one)
    std::uint16_t port = 0;  // of the server's first candidate
    bool answered = false;
    bool queued = false;     // handed to a Connector
    bool connected = false;  // written by the Connector's thread that tried it
};

// The text of an offer of the browser's, with the offer's other fields.
std::string OfferMessage(const std::string& peer_id, const std::string& tag, const std::string& scope,
                         const std::string& sdp, json fields = json::object());

// Takes a "webrtc_answer" or "webrtc_ice_candidate" for one of the peers (by peer id); false for
// any other message.
bool TakeSignal(const std::string& message, std::map<std::string, OfferedPeer>& peers);

using zvbench::Consent;

// Connects peers on a few threads of its own, in the order they come, as browsers connect their
// peer connections side by side (one after another, the last would find its peer closed for
// not connecting in time); each connected one goes to the consent.
class Connector {
public:
    explicit Connector(Consent& consent, int threads = 32);
    // Waits until every peer handed over was tried.
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    // A peer with its answer and port; it must stay where it is until the connector goes.
    void Add(OfferedPeer& peer);
    // Waits until every peer handed over so far was tried.
    void Finish();

private:
    Consent& consent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OfferedPeer*> queue_;
    size_t next_ = 0, done_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace office
