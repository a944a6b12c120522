#pragma once
// The CAN node service. Minimal form until worker nodes are built: it holds the hub's two
// observers and knows no nodes.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Processor {

class CanManager {
public:
    using NodeRegisteredHandler =
        std::function<void(std::string node_id, std::string role, std::vector<std::string> capabilities)>;
    using JobEventObserver = std::function<void(std::string event_json)>;

    struct NodeInfo {
        std::string node_id, role, version;
        std::vector<std::string> capabilities;
        unsigned long long messages_in = 0, events_in = 0;
    };

    CanManager() = default;

    // Replace the stored function (an empty one clears it).
    void SetNodeRegisteredHandler(NodeRegisteredHandler handler);
    void SetJobEventObserver(JobEventObserver observer);

    // The authorised nodes of a role with a capability: none yet.
    std::vector<NodeInfo> ListNodes(std::string_view role, std::string_view capability) const;

private:
    mutable std::mutex mutex_;
    NodeRegisteredHandler node_registered_;
    JobEventObserver job_event_;
};

}  // namespace Processor
