#pragma once
// The capture devices (cameras, microphones, screen demonstrations) that one session announced.
// A plain value inside Processor::Client: the client registry's lock guards it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/MediaTypes.h"

namespace Processor {

struct DeviceValues {
    Proto::DeviceType type{};
    std::uint32_t resolution = 0xFFFFFFFF;  // "not announced"
    // Nothing sets the codecs: every device is announced to others with 1 and 1.
    Video::CodecType video_codec{1};
    Audio::CodecType audio_codec{1};
    std::string name;
    std::string metadata;

    bool operator==(const DeviceValues&) const = default;
};

// Device id as the session announced it -> its values.
using DeviceMap = std::unordered_map<std::int32_t, DeviceValues>;

class DeviceContainer {
public:
    DeviceContainer() = default;

    // Replaces any device filed under the id.
    void AddDevice(std::int32_t device_id, Proto::DeviceType type, std::uint32_t resolution, std::string_view name,
                   std::string_view metadata);
    void DeleteDevice(std::int32_t device_id);

    // Unknown ids: 0, 0xFFFFFFFF, "".
    Proto::DeviceType GetType(std::int32_t device_id) const;
    std::uint32_t GetResolution(std::int32_t device_id) const;
    std::string GetName(std::int32_t device_id) const;
    // Unknown ids are left alone: no device is created.
    void SetResolution(std::int32_t device_id, std::uint32_t resolution);

    bool Has(std::int32_t device_id) const { return devices_.count(device_id) != 0; }
    bool empty() const { return devices_.empty(); }
    std::size_t size() const { return devices_.size(); }
    const DeviceMap& Map() const { return devices_; }
    DeviceMap::const_iterator begin() const { return devices_.begin(); }
    DeviceMap::const_iterator end() const { return devices_.end(); }

    bool operator==(const DeviceContainer&) const = default;

private:
    DeviceMap devices_;
};

}  // namespace Processor
