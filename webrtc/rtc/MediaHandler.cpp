#include "webrtc/rtc/MediaHandler.h"

namespace rtc {

MediaHandler::~MediaHandler() = default;

void MediaHandler::incoming(const std::byte*, size_t, bool, Output&) {}

void MediaHandler::outgoing(const std::byte*, size_t, bool) {}

void MediaHandler::tick(Clock::time_point, Output&) {}

bool MediaHandler::requestKeyframe(Output&)
{
    return false;
}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler)
{
    if (!handler || handler.get() == this)
        return;
    MediaHandler* last = this;
    while (MediaHandler* n = last->next())
        last = n;
    // A chain only grows, so the raw links that the packet paths follow stay valid as long as
    // the head is alive.
    std::lock_guard lock(last->chainMutex_);
    last->next_ = std::move(handler);
    last->nextRaw_.store(last->next_.get(), std::memory_order_release);
}

std::shared_ptr<MediaHandler> MediaHandler::nextShared() const
{
    std::lock_guard lock(chainMutex_);
    return next_;
}

}  // namespace rtc
