#pragma once
// A WebRTC peer connection that answers a browser's offer: ICE-lite on one UDP socket, DTLS 1.2
// server, SRTP media tracks. Once answered it is served by one thread of the transport's I/O pool
// (IoThread); callbacks run there (the one exception: the Closed state of a connection closed
// before setLocalDescription, reported on the caller's), never under a lock of the connection.
#include "webrtc/rtc/Candidate.h"
#include "webrtc/rtc/Configuration.h"
#include "webrtc/rtc/Description.h"
#include "webrtc/rtc/IoThread.h"
#include "webrtc/rtc/Track.h"

#include <functional>
#include <memory>
#include <optional>

namespace rtc {

namespace impl {
class PeerConnectionImpl;
class Testing;
}  // namespace impl

class PeerConnection {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
    enum class IceState : int {
        New = 0,
        Checking = 1,
        Connected = 2,
        Completed = 3,
        Failed = 4,
        Disconnected = 5,
        Closed = 6
    };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    // Stops the connection without calling any callback.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // A local track for the m= section of the offer with the same mid (else the first unmatched
    // section of its kind). Must come before setLocalDescription.
    std::shared_ptr<Track> addTrack(Description::Media description);

    // The browser's offer. Throws std::invalid_argument for an offer this transport cannot answer
    // (no ICE credentials or fingerprint, DTLS client role asked of us) and std::logic_error for a
    // second offer or an answer.
    void setRemoteDescription(Description description);
    // Makes the answer (onLocalDescription), binds the socket and reports its candidates
    // (onLocalCandidate). Throws std::runtime_error "Failed to gather local ICE candidates: ..."
    // when no port of the range can be bound.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // A browser candidate; an ICE-lite endpoint only checks that it parses. The empty candidate
    // (end of candidates) is accepted.
    void addRemoteCandidate(Candidate candidate);
    // Sends DTLS close_notify, reports the Closed state and leaves the I/O thread. Returns once
    // that is done, except on an I/O thread, where it happens right after the current callback.
    void close();

    State state() const;
    IceState iceState() const;
    GatheringState gatheringState() const;
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    // The I/O thread that serves this connection: a socket read there (SocketReader) can feed its
    // tracks without any lock or hand-over.
    IoThread& ioThread() const;

    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onIceStateChange(std::function<void(IceState state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    // A remote track the offer carries and no local track answers.
    void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);

private:
    friend class impl::Testing;
    std::shared_ptr<impl::PeerConnectionImpl> impl_;
};

}  // namespace rtc
