#pragma once
// The RTP rewriting between browsers and translators: translators expect a bare 12-byte header,
// browsers the payload type their answer names.
#include <cstddef>
#include <cstdint>

namespace RTC {

// The whole header length (CSRCs and extension included); false when the data cannot hold it.
bool get_rtp_header_length(const uint8_t* data, size_t size, size_t& length);

// Writes a browser's RTP packet as the translator expects it into out (at least size bytes):
// version 2 without extension or CSRCs, padding and marker bits kept, the given payload type and
// SSRC, sequence number, timestamp and payload unchanged. The new length, or 0 when the header
// does not leave at least one payload byte.
size_t normalize_browser_rtp(const uint8_t* data, size_t size, uint8_t payload_type, uint32_t ssrc, uint8_t* out);

// Rewrites a translator's packet in place for a browser: CSRCs and extension removed, the payload
// type replaced, everything else kept. The new length, or 0 for an unusable header.
size_t strip_rtp_for_browser(uint8_t* data, size_t size, uint8_t payload_type);

}  // namespace RTC
