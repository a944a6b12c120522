// The read side of the node service: the statistics document, the JSON form of one job and the
// node queries. Payload credentials never leave through here.
#include <algorithm>

#include "nodes/CanInternal.h"

namespace Processor {

using can::json;

namespace {

json JobObject(const CanManager::Job& job)
{
    json events = json::array();
    for (const auto& e : job.events)
        events.push_back(can::ParseStored(e));
    return json{{"assigned_node_id", job.assigned_node_id},
                {"created_at", can::ToMs(job.created_at)},
                {"events", std::move(events)},
                {"job_id", job.job_id},
                {"job_type", job.job_type},
                {"payload", can::MaskCredentials(can::ParseStored(job.payload))},
                {"required_capability", job.required_capability},
                {"status", job.status},
                {"target_node_id", job.target_node_id},
                {"target_role", job.target_role},
                {"updated_at", can::ToMs(job.updated_at)}};
}

json NodeObject(const CanManager::Node& node)
{
    json out{{"authorized", node.authorized},
             {"capabilities", node.capabilities},
             {"connected_at", can::ToMs(node.connected_at)},
             {"events_in", node.events_in},
             {"last_heartbeat_ms", node.last_heartbeat_ms},
             {"last_seen", can::ToMs(node.last_seen)},
             {"messages_in", node.messages_in},
             {"node_id", node.node_id},
             {"role", node.role},
             {"version", node.version}};
    if (!node.heartbeat.empty()) {
        json report = can::ParseLoose(node.heartbeat);
        if (!report.is_discarded())
            out["heartbeat"] = std::move(report);
    }
    return out;
}

bool Qualifies(const CanManager::Node& node, std::string_view role, std::string_view capability)
{
    return node.authorized && !node.node_id.empty() && (role.empty() || node.role == role) &&
           (capability.empty() ||
            std::find(node.capabilities.begin(), node.capabilities.end(), capability) != node.capabilities.end());
}

}  // namespace

std::string CanManager::JobToJson(const Job& job) const
{
    return can::Dump(json{{"job", JobObject(job)}, {"result", 200}});
}

std::string CanManager::StatsJson()
{
    json out{{"enabled", IsEnabled()},
             {"finished_job_ttl_sec", FinishedJobTtl()},
             {"max_events_per_job", MaxEventsPerJob()},
             {"max_jobs", MaxJobs()},
             {"max_stats_jobs", MaxStatsJobs()}};
    json nodes = json::array();
    json jobs = json::array();
    const int limit = MaxStatsJobs();

    std::lock_guard lock(mutex_);
    PruneJobsLocked(false);
    for (const auto& [session, node] : nodes_)
        nodes.push_back(NodeObject(node));

    std::vector<const Job*> active, finished;
    for (const auto& [id, job] : jobs_)
        (IsTerminalJob(job) ? finished : active).push_back(&job);
    const auto newest_first = [](const Job* a, const Job* b) { return a->updated_at > b->updated_at; };
    std::sort(active.begin(), active.end(), newest_first);
    // Only as many finished jobs as are shown need ordering.
    std::size_t shown_finished = finished.size();
    if (limit > 0)
        shown_finished = active.size() >= static_cast<std::size_t>(limit)
                             ? 0
                             : std::min(finished.size(), static_cast<std::size_t>(limit) - active.size());
    std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(shown_finished),
                      finished.end(), newest_first);
    for (const Job* job : active)
        jobs.push_back(JobObject(*job));
    for (std::size_t i = 0; i < shown_finished; ++i)
        jobs.push_back(JobObject(*finished[i]));
    if (limit > 0 && jobs_.size() > static_cast<std::size_t>(limit)) {
        out["jobs_truncated"] = true;
        out["jobs_total"] = jobs_.size();
        out["jobs_active"] = active.size();
        out["jobs_terminal"] = finished.size();
        if (active.size() > static_cast<std::size_t>(limit))
            out["jobs_active_over_limit"] = true;
    }
    out["nodes"] = std::move(nodes);
    out["jobs"] = std::move(jobs);
    return can::Dump(out);
}

bool CanManager::HasNode(std::string_view role, std::string_view capability) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [session, node] : nodes_)
        if (Qualifies(node, role, capability))
            return true;
    return false;
}

std::vector<CanManager::NodeInfo> CanManager::ListNodes(std::string_view role, std::string_view capability) const
{
    std::vector<NodeInfo> out;
    std::lock_guard lock(mutex_);
    for (const auto& [session, node] : nodes_)
        if (Qualifies(node, role, capability))
            out.push_back({node.node_id, node.role, node.version, node.capabilities, node.messages_in, node.events_in});
    return out;
}

}  // namespace Processor
