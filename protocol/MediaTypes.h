#pragma once
// Codes of capture devices and media streams carried by the device commands.
#include <cstdint>

namespace Proto {
// Kind of a capture device. Other values are accepted, stored and returned to their author, but
// set no member state.
enum class DeviceType : std::int32_t {
    None = 0,
    Camera = 1,
    Demonstration = 2,  // screen sharing
    Microphone = 4
};
}  // namespace Proto

// Stored and copied without interpretation; 1 is the default of every record.
namespace Video {
enum class ColorSpace : std::int32_t {};
enum class CodecType : std::int32_t {};
}  // namespace Video

namespace Audio {
enum class CodecType : std::int32_t {};
}  // namespace Audio
