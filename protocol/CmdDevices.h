#pragma once
// Capture device commands: "device_params" (a new device id and SSRC), "device_connect" (a device
// announced to its author and to the conference) and "device_disconnect" (a device withdrawn).
// Every member is always written; a payload that is not an object reads as a record of defaults.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/MediaTypes.h"

namespace Proto::DEVICE_PARAMS {

inline constexpr std::string_view NAME = "device_params";

class Command {
public:
    Command() = default;
    Command(std::uint32_t id, std::uint32_t ssrc, DeviceType device_type, std::uint32_t ord,
            std::string_view name, std::string_view metadata, std::uint32_t resolution,
            Video::ColorSpace color_space);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::uint32_t id = 0;
    std::uint32_t ssrc = 0;
    DeviceType device_type = DeviceType::None;
    std::uint32_t ord = 0;
    std::string name;
    std::string metadata;
    std::uint32_t resolution = 0;  // width in the low 16 bits, height in the high 16 bits
    Video::ColorSpace color_space{1};
};

}  // namespace Proto::DEVICE_PARAMS

namespace Proto::DEVICE_CONNECT {

inline constexpr std::string_view NAME = "device_connect";

enum class ConnectType : std::int32_t {
    None = 0,
    Confirmation = 1,  // to the device's own author
    Announcement = 2   // another participant's device, to a receiver
};

// 1280x720, the resolution of a device that did not say.
inline constexpr std::uint32_t kDefaultResolution = 47187200;

class Command {
public:
    Command() = default;
    // port is stored as its low 16 bits.
    Command(ConnectType connect_type, DeviceType device_type, std::uint32_t device_id,
            std::int64_t client_id, std::string_view metadata, std::uint32_t receiver_ssrc,
            std::uint32_t author_ssrc, std::string_view address, std::uint32_t port,
            std::string_view name, std::uint32_t resolution, Video::ColorSpace color_space,
            Video::CodecType video_codec, Audio::CodecType audio_codec, bool my,
            std::string_view secure_key);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    ConnectType connect_type = ConnectType::None;
    DeviceType device_type = DeviceType::None;
    std::uint32_t device_id = 0;
    std::int64_t client_id = 0;  // the device's author
    std::string metadata;
    std::uint32_t receiver_ssrc = 0;
    std::uint32_t author_ssrc = 0;
    std::string address;
    std::uint16_t port = 0;
    std::string name;
    // Written as a signed 32-bit number, so a height of 32768 or more comes out negative.
    std::uint32_t resolution = kDefaultResolution;
    Video::ColorSpace color_space{1};
    Video::CodecType video_codec{1};
    Audio::CodecType audio_codec{1};
    bool my = false;  // written as 0 or 1, always
    std::string secure_key;
};

}  // namespace Proto::DEVICE_CONNECT

namespace Proto::DEVICE_DISCONNECT {

inline constexpr std::string_view NAME = "device_disconnect";

class Command {
public:
    Command() = default;
    Command(DeviceType type, std::uint32_t device_id, std::int64_t client_id)
        : type(type), device_id(device_id), client_id(client_id)
    {
    }

    bool Parse(std::string_view text);
    std::string Serialize() const;

    DeviceType type = DeviceType::None;  // key "type"
    std::uint32_t device_id = 0;
    std::int64_t client_id = 0;  // the device's author
};

}  // namespace Proto::DEVICE_DISCONNECT
