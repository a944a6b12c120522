/*
 * Connects one media line to its transport and to a chain of media handlers. Incoming packets pass
 * through each handler in turn and then reach the application's callback; outgoing ones go through
 * the transport, which the track holds only weakly, so sending fails once that is gone. Handlers
 * send their own packets through Track::Output, which also answers their questions about the
 * negotiated SSRCs and clock rates. The open flag gates every send.
 */
#include "webrtc/rtc/Track.h"

#include "webrtc/rtc/impl/PeerConnectionImpl.h"

namespace rtc {

Channel::~Channel() = default;

void Channel::onOpen(std::function<void()> callback)
{
    openCallback_.set(std::move(callback));
}

void Channel::onMessage(std::function<void(const binary&)> binaryCallback,
                        std::function<void(const std::string&)> stringCallback)
{
    binaryCallback_.set(std::move(binaryCallback));
    stringCallback_.set(std::move(stringCallback));
}

Track::Track(std::weak_ptr<impl::PeerConnectionImpl> transport, Description::Media description)
    : transport_(std::move(transport)), description_(std::move(description))
{
}

Track::~Track() = default;

std::string Track::mid() const
{
    std::lock_guard lock(mutex_);
    return description_.mid();
}

Description::Direction Track::direction() const
{
    std::lock_guard lock(mutex_);
    return description_.direction();
}

Description::Media Track::description() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

void Track::negotiated(Description::Media local, const Description::Media& remote)
{
    remoteSsrcs_.clear();
    // Retransmission SSRCs are left out, so the first entry, which Output::remoteSsrc returns, is
    // a media stream: 10 and 11 with 11 as RTX leaves only 10.
    for (uint32_t s : remote.getSSRCs())
        if (std::find(remote.rtxSsrcs().begin(), remote.rtxSsrcs().end(), s) == remote.rtxSsrcs().end())
            remoteSsrcs_.push_back(s);
    remoteRtxSsrcs_ = remote.rtxSsrcs();
    localSsrcs_ = local.getSSRCs();
    clockRates_.clear();
    for (const auto& m : local.rtpMaps())
        clockRates_.emplace_back(static_cast<uint8_t>(m.payloadType), static_cast<uint32_t>(m.clockRate));
    std::lock_guard lock(mutex_);
    description_ = std::move(local);
}

bool Track::send(const std::byte* data, size_t size)
{
    if (!isOpen())
        return false;
    // Holding the shared pointer keeps the transport alive for the length of the call. The final
    // `true` marks application data; Output::sendRtp passes false.
    auto transport = transport_.lock();
    return transport && transport->sendFromTrack(*this, data, size, true);
}

bool Track::requestKeyframe()
{
    if (!isOpen())
        return false;
    // Stops at the first handler that takes the request, so one call does not make several
    // handlers ask.
    for (MediaHandler* m = head(); m; m = m->next())
        if (m->requestKeyframe(output_))
            return true;
    return false;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock(mutex_);
    // The old handler is kept, not released: another thread may still be using the plain pointer
    // it read from `handlerRaw_`, which owns nothing.
    if (handler_)
        retired_.push_back(std::move(handler_));
    handler_ = std::move(handler);
    handlerRaw_.store(handler_.get(), std::memory_order_release);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock(mutex_);
    if (handler_) {
        // The head stays the same, so `handlerRaw_` needs no update.
        handler_->addToChain(std::move(handler));
    } else {
        handler_ = std::move(handler);
        handlerRaw_.store(handler_.get(), std::memory_order_release);
    }
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

void Track::open()
{
    // The exchange lets only one caller through, so repeated or concurrent calls run the callback
    // once until closeTrack resets the flag.
    if (open_.exchange(true, std::memory_order_acq_rel))
        return;
    openCallback_.call();
}

void Track::closeTrack()
{
    open_.store(false, std::memory_order_release);
}

void Track::clearCallbacks()
{
    openCallback_.set(nullptr);
    binaryCallback_.set(nullptr);
    stringCallback_.set(nullptr);
}

void Track::deliver(const std::byte* data, size_t size, bool rtcp)
{
    // Handlers see the packet before the application and cannot hold it back: the callback gets
    // RTP and RTCP alike.
    for (MediaHandler* m = head(); m; m = m->next())
        m->incoming(data, size, rtcp, output_);
    message_.assign(data, data + size);  // grows to the largest packet once, then allocates nothing
    // The callback receives a reference to a buffer the next packet overwrites, so it must copy
    // what it wants to keep.
    binaryCallback_.call(message_);
}

void Track::tick(std::chrono::steady_clock::time_point now)
{
    for (MediaHandler* m = head(); m; m = m->next())
        m->tick(now, output_);
}

void Track::sendState(MemorySpans& out) const
{
    out.push_back({this, sizeof *this});
    // A handler's packet path mostly reads its first lines.
    for (MediaHandler* m = head(); m; m = m->next())
        out.push_back({m, 128});
    if (auto transport = transport_.lock())
        transport->sendState(out);
}

void Track::runOutgoing(const std::byte* data, size_t size, bool rtcp)
{
    for (MediaHandler* m = head(); m; m = m->next())
        m->outgoing(data, size, rtcp);
}

bool Track::Output::sendRtp(const std::byte* data, size_t size)
{
    if (!track_.isOpen())
        return false;
    auto transport = track_.transport_.lock();
    return transport && transport->sendFromTrack(track_, data, size, false);
}

bool Track::Output::sendRtcp(const std::byte* data, size_t size)
{
    // Nothing passed on marks the packet as RTCP; it takes the same route as RTP.
    return sendRtp(data, size);
}

std::optional<uint32_t> Track::Output::remoteSsrc() const
{
    if (track_.remoteSsrcs_.empty())
        return std::nullopt;
    return track_.remoteSsrcs_.front();
}

uint32_t Track::Output::clockRate(uint8_t payloadType) const
{
    for (const auto& [pt, rate] : track_.clockRates_)
        if (pt == payloadType)
            return rate;
    // 0 means an unknown payload type, so check it before dividing by the rate.
    return 0;
}

bool Track::Output::isLocalSsrc(uint32_t ssrc) const
{
    const auto& local = track_.localSsrcs_;
    // With no local SSRCs negotiated, every SSRC counts as local, so nothing is filtered out for
    // lack of a list.
    return local.empty() || std::find(local.begin(), local.end(), ssrc) != local.end();
}

}  // namespace rtc
