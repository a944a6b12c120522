#pragma once
// A link of a track's media-handler chain: it sees every decrypted packet that arrives on the
// track and every packet the track sends, and may send RTCP or RTP of its own. Its packet paths
// and timers run on the connection's I/O thread only (before the connection runs, on its
// caller's), so its state needs no lock; what other threads read of it is atomic.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace rtc {

class MediaHandler {
public:
    using Clock = std::chrono::steady_clock;

    // The track's side of the transport, as a handler may use it.
    class Output {
    public:
        // Encrypted and sent as they are, without passing through the chain again.
        virtual bool sendRtp(const std::byte* data, size_t size) = 0;
        virtual bool sendRtcp(const std::byte* data, size_t size) = 0;
        // The first media SSRC that the remote description announces for the track, if any.
        virtual std::optional<uint32_t> remoteSsrc() const = 0;
        // The clock rate of a payload type in the track's description, 0 when unknown.
        virtual uint32_t clockRate(uint8_t payloadType) const = 0;
        // Whether the track's own description lists this SSRC (true when it lists none).
        virtual bool isLocalSsrc(uint32_t ssrc) const = 0;

    protected:
        ~Output() = default;
    };

    MediaHandler() = default;
    virtual ~MediaHandler();
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    // A packet from the network, decrypted: RTP, or a compound RTCP packet when `rtcp`.
    virtual void incoming(const std::byte* data, size_t size, bool rtcp, Output& out);
    // A packet the track is about to send, before encryption; it must not send.
    virtual void outgoing(const std::byte* data, size_t size, bool rtcp);
    // Called about ten times a second while the track is open.
    virtual void tick(Clock::time_point now, Output& out);
    // Asks the remote sender for a keyframe; true when this handler sent the request. May run on
    // any thread: it only sends.
    virtual bool requestKeyframe(Output& out);

    // Appends `handler` (and what follows it) at the end of this handler's chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    MediaHandler* next() const { return nextRaw_.load(std::memory_order_acquire); }
    std::shared_ptr<MediaHandler> nextShared() const;

private:
    mutable std::mutex chainMutex_;
    std::shared_ptr<MediaHandler> next_;
    std::atomic<MediaHandler*> nextRaw_{nullptr};
};

}  // namespace rtc
