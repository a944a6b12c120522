#pragma once
// Orders the changes to one conference's media wiring: which participant receives which device,
// and the notices that tell them so.
//
// A device's announcement to a viewer and its withdrawal are each a change of the registries
// followed by a notice written to the viewer. Two such changes of one conference running side by
// side could write their notices in the other order than they changed the registries: a viewer
// would then hold a device that is gone, or be announced a device twice. So the commands that
// change a conference's wiring (joins, leaves, device connects and disconnects, the catch-up of a
// restored session) hold its lock from the change through the last notice.
//
// Conferences share a fixed set of locks by the hash of their tags. A holder takes no other
// conference's lock and no handover pass (it takes its pass first).
#include <array>
#include <functional>
#include <mutex>
#include <string_view>

namespace Processor {

class ConferenceWiring {
public:
    [[nodiscard]] std::unique_lock<std::mutex> Hold(std::string_view tag)
    {
        return std::unique_lock(locks_[std::hash<std::string_view>{}(tag) % locks_.size()]);
    }

private:
    std::array<std::mutex, 64> locks_;
};

}  // namespace Processor
