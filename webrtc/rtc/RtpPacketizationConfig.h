#pragma once
// What a sender-report handler needs to know about the RTP stream a track sends.
#include <cstdint>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
public:
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate)
        : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate)
    {
    }

    uint32_t ssrc;
    std::string cname;
    uint8_t payloadType;
    uint32_t clockRate;
};

}  // namespace rtc
