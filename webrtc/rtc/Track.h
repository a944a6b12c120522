#pragma once
// A media track of a peer connection: RTP and RTCP in (decrypted) and out (to be encrypted), with
// a chain of media handlers in between.
#include "webrtc/rtc/Common.h"
#include "webrtc/rtc/Description.h"
#include "webrtc/rtc/MediaHandler.h"
#include "webrtc/rtc/impl/Callback.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

namespace impl {
class PeerConnectionImpl;
}

class Channel {
public:
    virtual ~Channel();

    virtual bool send(const std::byte* data, size_t size) = 0;
    bool send(const binary& data) { return send(data.data(), data.size()); }
    virtual bool isOpen() const = 0;

    // Runs once, on the transport's thread, when the channel can carry data.
    void onOpen(std::function<void()> callback);
    // Runs for every message, on the transport's thread; the bytes are valid during the call.
    // A media track carries no text, so its string callback never runs.
    void onMessage(std::function<void(const binary&)> binaryCallback,
                   std::function<void(const std::string&)> stringCallback = nullptr);

protected:
    impl::SyncCallback<> openCallback_;
    impl::SyncCallback<const binary&> binaryCallback_;
    impl::SyncCallback<const std::string&> stringCallback_;
};

class Track final : public Channel {
public:
    // Tracks are made by PeerConnection::addTrack, or announced through onTrack.
    Track(std::weak_ptr<impl::PeerConnectionImpl> transport, Description::Media description);
    ~Track() override;

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    // Sends one RTP (or RTCP) packet through the handler chain; false when the track is not
    // open or the packet cannot be sent.
    bool send(const std::byte* data, size_t size) override;
    using Channel::send;
    bool isOpen() const override { return open_.load(std::memory_order_acquire); }

    // Asks the media handlers to request a keyframe from the remote sender; true when one did.
    bool requestKeyframe();

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    // Appends to the end of the current chain (or starts it).
    void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    // Appends the memory a send on this track reads: the track, its handlers, and its
    // connection's sending state (keys, socket). On the connection's thread once the track is
    // open (in its open callback, say): before, the keys are not there yet.
    void sendState(MemorySpans& out) const;

private:
    friend class impl::PeerConnectionImpl;

    class Output : public MediaHandler::Output {
    public:
        explicit Output(Track& track) : track_(track) {}
        bool sendRtp(const std::byte* data, size_t size) override;
        bool sendRtcp(const std::byte* data, size_t size) override;
        std::optional<uint32_t> remoteSsrc() const override;
        uint32_t clockRate(uint8_t payloadType) const override;
        bool isLocalSsrc(uint32_t ssrc) const override;

    private:
        Track& track_;
    };

    MediaHandler* head() const { return handlerRaw_.load(std::memory_order_acquire); }
    // Called by the peer connection.
    void negotiated(Description::Media local, const Description::Media& remote);
    void open();
    void closeTrack();
    void deliver(const std::byte* data, size_t size, bool rtcp);
    void tick(std::chrono::steady_clock::time_point now);
    void runOutgoing(const std::byte* data, size_t size, bool rtcp);
    void clearCallbacks();

    std::weak_ptr<impl::PeerConnectionImpl> transport_;
    mutable std::mutex mutex_;  // description_, handler_ and retired_
    Description::Media description_;
    std::shared_ptr<MediaHandler> handler_;
    // The packet paths follow this without a lock; a replaced chain stays alive in retired_
    // until the track goes, so a packet in flight never meets a destroyed handler.
    std::atomic<MediaHandler*> handlerRaw_{nullptr};
    std::vector<std::shared_ptr<MediaHandler>> retired_;
    std::atomic<bool> open_{false};
    Output output_{*this};

    // Fixed once the answer is made, before any packet flows.
    std::vector<uint32_t> remoteSsrcs_;
    std::vector<uint32_t> remoteRtxSsrcs_;
    std::vector<uint32_t> localSsrcs_;
    std::vector<std::pair<uint8_t, uint32_t>> clockRates_;
    // Receive-thread buffer handed to onMessage; keeps its capacity between packets (as large as
    // the largest packet yet: a sending track receives reports only).
    binary message_;
};

}  // namespace rtc
