/*
 * Scans incoming RTCP for keyframe requests that name one of the track's own SSRCs and then runs
 * the callback. RTP packets are ignored, and without a callback nothing is parsed.
 */
#include "webrtc/rtc/PliHandler.h"

#include "media/transport/RTCPPacket.h"
#include "webrtc/rtc/impl/Log.h"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(const std::byte* data, size_t size, bool rtcp, Output& out)
{
    if (!rtcp || !onPli_)
        return;
    Transport::RTCPReader reader(data, size);
    Transport::RTCPBlock p;
    // Gathers the result over the whole compound packet, so a PLI and a FIR arriving together
    // cause one call, not two.
    bool asked = false;
    while (reader.Next(p)) {
        // The common feedback part takes 12 bytes: header, sender SSRC, media SSRC. FIR entries of
        // 8 bytes follow, so a 28-byte FIR names two targets, at 12 and 20.
        if (p.type != Transport::RTCP::kPayloadFeedback || p.size < 12)
            continue;
        if (p.count == 1 && out.isLocalSsrc(Transport::FeedbackMediaSSRC(p)))
            asked = true;
        // FIR names its targets in the FCI entries; the media SSRC field is unused (RFC 5104).
        if (p.count == 4)
            for (size_t pos = 12; pos + 8 <= p.size; pos += 8)
                if (out.isLocalSsrc(Transport::ReadBE32(p.data + pos)))
                    asked = true;
    }
    if (!asked)
        return;
    // An exception from the callback is logged and ends here, so it cannot unwind into the thread
    // delivering packets.
    try {
        onPli_();
    } catch (const std::exception& e) {
        impl::Log(LogLevel::Error, "PLI callback failed: {}", e.what());
    } catch (...) {
        impl::Log(LogLevel::Error, "PLI callback failed");
    }
}

}  // namespace rtc
