#include "nodes/CanManager.h"

namespace Processor {

void CanManager::SetNodeRegisteredHandler(NodeRegisteredHandler handler)
{
    std::lock_guard lock(mutex_);
    node_registered_ = std::move(handler);
}

void CanManager::SetJobEventObserver(JobEventObserver observer)
{
    std::lock_guard lock(mutex_);
    job_event_ = std::move(observer);
}

std::vector<CanManager::NodeInfo> CanManager::ListNodes(std::string_view, std::string_view) const
{
    return {};
}

}  // namespace Processor
