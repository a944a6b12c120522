/*
 * Keeps one session's devices in a hash map keyed by device id; nothing here locks, so callers
 * must already hold the lock that guards the enclosing record.
 */
#include "state/Devices.h"

namespace Processor {

void DeviceContainer::AddDevice(std::int32_t device_id, Proto::DeviceType type, std::uint32_t resolution,
                                std::string_view name, std::string_view metadata)
{
    DeviceValues values;
    values.type = type;
    values.resolution = resolution;
    values.name = name;
    values.metadata = metadata;
    // A repeated id overwrites the whole record, so a resolution stored since by SetResolution is
    // lost with the old name and metadata.
    devices_.insert_or_assign(device_id, std::move(values));
}

void DeviceContainer::DeleteDevice(std::int32_t device_id)
{
    devices_.erase(device_id);
}

Proto::DeviceType DeviceContainer::GetType(std::int32_t device_id) const
{
    const auto it = devices_.find(device_id);
    return it == devices_.end() ? Proto::DeviceType{} : it->second.type;
}

std::uint32_t DeviceContainer::GetResolution(std::int32_t device_id) const
{
    const auto it = devices_.find(device_id);
    // 0xFFFFFFFF is also the default of a stored device, so this result doesn't prove the id
    // unknown; Has does.
    return it == devices_.end() ? 0xFFFFFFFF : it->second.resolution;
}

std::string DeviceContainer::GetName(std::int32_t device_id) const
{
    const auto it = devices_.find(device_id);
    return it == devices_.end() ? std::string() : it->second.name;
}

void DeviceContainer::SetResolution(std::int32_t device_id, std::uint32_t resolution)
{
    const auto it = devices_.find(device_id);
    if (it != devices_.end())
        it->second.resolution = resolution;
}

}  // namespace Processor
