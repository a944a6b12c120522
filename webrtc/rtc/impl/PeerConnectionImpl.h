#pragma once
// The working part of a peer connection: its socket, thread, ICE-lite agent, DTLS transport,
// SRTP session and the packet paths between them and the tracks.
#include "media/transport/Address.h"
#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/Candidate.h"
#include "webrtc/rtc/Configuration.h"
#include "webrtc/rtc/Description.h"
#include "webrtc/rtc/DtlsTransport.h"
#include "webrtc/rtc/IceLite.h"
#include "webrtc/rtc/PeerConnection.h"
#include "webrtc/rtc/SrtpSession.h"
#include "webrtc/rtc/Track.h"
#include "webrtc/rtc/impl/Callback.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtc::impl {

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    using Clock = std::chrono::steady_clock;
    using State = PeerConnection::State;
    using IceState = PeerConnection::IceState;
    using GatheringState = PeerConnection::GatheringState;

    static constexpr size_t kMaxDatagram = 65536;
    static constexpr size_t kMaxSsrcs = 16;

    explicit PeerConnectionImpl(Configuration config);
    ~PeerConnectionImpl();

    std::shared_ptr<Track> addTrack(Description::Media description);
    void setRemoteDescription(Description description);
    void setLocalDescription();
    void addRemoteCandidate(const Candidate& candidate);
    void close();
    void shutdown();

    State state() const { return state_.load(); }
    IceState iceState() const { return iceState_.load(); }
    GatheringState gatheringState() const { return gatheringState_.load(); }
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    SyncCallback<Description> localDescriptionCallback;
    SyncCallback<Candidate> localCandidateCallback;
    SyncCallback<State> stateCallback;
    SyncCallback<IceState> iceStateCallback;
    SyncCallback<GatheringState> gatheringStateCallback;
    SyncCallback<std::shared_ptr<Track>> trackCallback;

    // The send path of a track: through its handlers when `chain`, then SRTP and the socket.
    bool sendFromTrack(Track& track, const std::byte* data, size_t size, bool chain);

    // The receive path of one datagram (receive thread).
    void handleDatagram(std::byte* data, size_t size, const Transport::Address& from, const Transport::Address& local,
                        Clock::time_point now);

    // Test and benchmark seams (see impl/Testing.h).
    Description makeAnswerForTesting();
    void connectForTesting(SrtpSession::Profile profile, const std::byte* keyingMaterial, size_t size,
                           const Transport::Address& remote);
    void setSinkForTesting(std::function<void(const std::byte*, size_t)> sink);

private:
    Description createAnswer();
    void post(std::function<void()> task);
    void wake();
    void run();
    void runTasks();
    void finalize(bool notify);
    void handleTimers(Clock::time_point now);
    void handleStun(const std::byte* data, size_t size, const Transport::Address& from, const Transport::Address& local,
                    Clock::time_point now);
    void handleDtls(const std::byte* data, size_t size, const Transport::Address& from);
    void handleSrtp(std::byte* data, size_t size);
    void startSrtp();
    void openTracks();
    void fail(const std::string& reason, bool ice);
    void changeState(State s);
    void changeIceState(IceState s);
    void changeGatheringState(GatheringState s);
    bool sendDatagram(const std::byte* data, size_t size, const Transport::Address& to, const Transport::Address* from);
    Track* trackForRtp(uint32_t ssrc, uint8_t payloadType);
    bool onOwnThread() const;

    const Configuration config_;
    mutable std::mutex apiMutex_;  // descriptions, tracks before the answer, thread start
    std::optional<Description> remote_;
    std::optional<Description> local_;
    std::vector<std::shared_ptr<Track>> tracks_;       // every track, in addTrack order
    std::vector<std::shared_ptr<Track>> negotiated_;   // answered tracks; fixed once answered
    std::shared_ptr<const DtlsCertificate> certificate_;
    std::string localUfrag_;
    std::string localPwd_;

    std::atomic<State> state_{State::New};
    std::atomic<IceState> iceState_{IceState::New};
    std::atomic<GatheringState> gatheringState_{GatheringState::New};

    // Thread and its task queue.
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    int wakeFd_ = -1;
    std::mutex taskMutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> closeRequested_{false};
    std::once_flag finalizeOnce_;

    // Receive-thread state.
    std::unique_ptr<Transport::UDPSocket> socket_;
    IceLite ice_;
    std::unique_ptr<DtlsTransport> dtls_;
    Transport::Address dtlsPeer_;
    Clock::time_point started_{};
    std::optional<Clock::time_point> firstCheck_;
    Clock::time_point nextTick_{};
    bool disconnected_ = false;
    std::unique_ptr<std::byte[]> receiveBuffer_;
    struct SsrcRoute {
        uint32_t ssrc = 0;
        Track* track = nullptr;  // null: dropped (retransmission streams, unknown sources)
    };
    SsrcRoute routes_[kMaxSsrcs];
    size_t routeCount_ = 0;

    // Send state, under sendMutex_.
    std::mutex sendMutex_;
    std::unique_ptr<SrtpSession> srtp_;
    Transport::Address destination_;
    Transport::Address destinationLocal_;
    std::unique_ptr<std::byte[]> sendBuffer_;
    std::function<void(const std::byte*, size_t)> sink_;
};

}  // namespace rtc::impl
