// RTP and RTCP parsing on arbitrary datagrams: no crash, no read outside the input, and whatever
// parses writes back within bounds and reads back the same.
#include "media/transport/Packet.h"
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" const char* const* ZvFuzzSeeds()
{
    // Seeds are texts, so none holds a zero byte.
    static const char* const seeds[] = {
        "\x80\x60\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a payload",                  // RTP
        "\x92\xe0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x11\x11\x11\x11\x22\x22\x22\x22"
        "\xbe\xde\x01\x01\x33\x33\x33\x33xy",                                        // CSRCs + extension
        "\xa0\x7d\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x01\x01\x01\x03",          // padding
        "\x8f\x6f\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a",                          // 15 CSRCs announced
        "\x80\xcc\x01\x04\x01\x02\x03\x04\x01\x01\x01\x05\x01\x02\x03\x04\x05\x06\x07\x08",  // APP
        "\x81\xc9\x01\x01\x01\x02\x03\x04",                                          // receiver report
        nullptr,
    };
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so any read past the input is out of bounds for the sanitizer.
    std::vector<uint8_t> input(data, data + size);
    const uint8_t* in = input.empty() ? nullptr : input.data();
    const uint32_t len = static_cast<uint32_t>(size);
    static std::vector<uint8_t> out(Transport::kMaxDatagram);

    const int type = Transport::GetPacketType(in, len);
    if (type != Transport::kNotMedia && type != Transport::kRTP && type != Transport::kRTCP)
        std::abort();

    Transport::RTPPacket rtp;
    const bool parsed = rtp.Parse(in, len);
    if (Transport::CheckRTPDatagram(in, len) && !parsed)
        std::abort();  // whatever the relay forwards is a well-formed RTP header
    if (parsed) {
        if (rtp.payload < in || rtp.payload + rtp.payload_len > in + len)
            std::abort();
        uint32_t written = 0;
        if (rtp.Serialize(out.data(), &written)) {
            if (written > Transport::kMaxDatagram)
                std::abort();
            Transport::RTPPacket again;
            if (!again.Parse(out.data(), written) || again.header.ssrc != rtp.header.ssrc ||
                again.payload_len != rtp.payload_len ||
                std::memcmp(again.payload, rtp.payload, rtp.payload_len) != 0)
                std::abort();
        } else if (written != 0 ||
                   (rtp.header.csrc_count <= Transport::RTPPacket::kMaxCSRC &&
                    (!rtp.header.extension || rtp.header.extension_length <= Transport::RTPPacket::kMaxExtension))) {
            std::abort();  // refused only what the record cannot hold
        }
    }

    Transport::RTCPPacket rtcp;
    if (rtcp.Parse(in, len)) {
        rtcp.length = rtcp.length >= 2 ? 1 : 0;
        uint32_t written = 0;
        if (!rtcp.Serialize(out.data(), &written) || (written != 4 && written != 16))
            std::abort();
    }
    if (Transport::CheckRTCPApp(in, len) && !rtcp.Parse(in, len))
        std::abort();
    return 0;
}
