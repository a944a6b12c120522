#pragma once
// Calls back when the receiver of a track's stream asks for a keyframe: a picture loss
// indication (RFC 4585 section 6.3.1) or a full intra request (RFC 5104 section 4.3.1).
#include "webrtc/rtc/MediaHandler.h"

#include <functional>

namespace rtc {

class PliHandler : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(const std::byte* data, size_t size, bool rtcp, Output& out) override;

private:
    std::function<void()> onPli_;
};

}  // namespace rtc
