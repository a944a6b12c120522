// The read side of the node service: the statistics document, the JSON form of one job and the
// node queries. Payload credentials never leave through here.
#include <algorithm>

#include "nodes/CanInternal.h"
#include "seam/IWSSession.h"

namespace Processor {

using can::json;

namespace {

// One job as its JSON object, members in ascending key order. Payload and events are the stored
// compact texts (the payload with its credentials masked), written as they are.
void AppendJob(std::string& out, const CanManager::Job& job)
{
    // Each key is passed with its quotes, colon and, where one is due, its leading comma, so only
    // the value goes through escaping.
    const auto member = [&out](const char* key, std::string_view value) {
        out += key;
        can::AppendQuoted(out, value);
    };
    out += "{";
    member("\"assigned_node_id\":", job.assigned_node_id);
    out += ",\"created_at\":" + std::to_string(can::ToMs(job.created_at));
    out += ",\"events\":[";
    for (std::size_t i = 0; i < job.events.size(); ++i) {
        if (i != 0)
            out += ',';
        // Events go in without quoting, so each must already be a complete JSON value. A malformed
        // one would break the whole document, not just this job.
        out += job.events[i];
    }
    out += "]";
    member(",\"job_id\":", job.job_id);
    member(",\"job_type\":", job.job_type);
    out += ",\"payload\":";
    out += job.payload_shown;
    member(",\"required_capability\":", job.required_capability);
    member(",\"status\":", job.status);
    member(",\"target_node_id\":", job.target_node_id);
    member(",\"target_role\":", job.target_role);
    out += ",\"updated_at\":" + std::to_string(can::ToMs(job.updated_at)) + "}";
}

// Builds one node's entry for the statistics document. The result holds its own values, so it can
// be written out after the manager's lock is released.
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
        // The stored heartbeat is text from the node and may not parse. In that case the key is
        // left out and the rest of the entry stands.
        json report = can::ParseLoose(node.heartbeat);
        if (!report.is_discarded())
            out["heartbeat"] = std::move(report);
    }
    return out;
}

bool Qualifies(const CanManager::Node& node, std::string_view role, std::string_view capability)
{
    // An empty role or capability matches any node, but an unauthorized node or one without an id
    // never qualifies. Role "" with capability "x" therefore accepts nodes of every role that list
    // "x".
    return node.authorized && !node.node_id.empty() && (role.empty() || node.role == role) &&
           (capability.empty() ||
            std::find(node.capabilities.begin(), node.capabilities.end(), capability) != node.capabilities.end());
}

}  // namespace

namespace can {

// Appends text as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8 stays
// as it is and is not checked here.
void AppendQuoted(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(c >> 4) & 0xf];
                out += kHex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace can

std::string CanManager::JobToJson(const Job& job) const
{
    // No lock is taken here, so the job must not change while it is being written.
    std::string out = "{\"job\":";
    AppendJob(out, job);
    out += ",\"result\":200}";
    return out;
}

// Writes the document by hand in ascending key order, which is why the jobs counters come before
// the max_ settings and the nodes last. A key added here has to go in its sorted place.
std::string CanManager::StatsJson()
{
    const bool enabled = IsEnabled();
    const int ttl = FinishedJobTtl(), max_events = MaxEventsPerJob(), max_jobs = MaxJobs();
    std::string out = std::string("{\"enabled\":") + (enabled ? "true" : "false") +
                      ",\"finished_job_ttl_sec\":" + std::to_string(ttl) + ",\"jobs\":[";
    json nodes = json::array();

    std::unique_lock lock(mutex_);
    // Pruning comes before any job pointer is collected, so it cannot leave one dangling, and the
    // list and the counters below describe the same set of jobs.
    PruneJobsLocked(false);
    for (const auto& [session, node] : nodes_)
        nodes.push_back(NodeObject(node));

    const int limit = MaxStatsJobs();
    // These point into jobs_ and are valid only while the lock is held, so the job list is written
    // before the unlock.
    std::vector<const Job*> active, finished;
    for (const auto& [id, job] : jobs_)
        (IsTerminalJob(job) ? finished : active).push_back(&job);
    const auto newest_first = [](const Job* a, const Job* b) { return a->updated_at > b->updated_at; };
    std::sort(active.begin(), active.end(), newest_first);
    // Only as many finished jobs as are shown need ordering.
    std::size_t shown_finished = finished.size();
    // Active jobs are all shown, even past the limit, and finished ones fill the places left. With
    // a limit of 100, 30 active and 200 finished jobs show 70 finished; 120 active jobs show none.
    // A limit of zero or less shows everything.
    if (limit > 0)
        shown_finished = active.size() >= static_cast<std::size_t>(limit)
                             ? 0
                             : std::min(finished.size(), static_cast<std::size_t>(limit) - active.size());
    std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(shown_finished),
                      finished.end(), newest_first);
    bool first = true;
    const auto append = [&](const Job* job) {
        if (!first)
            out += ',';
        first = false;
        AppendJob(out, *job);
    };
    for (const Job* job : active)
        append(job);
    for (std::size_t i = 0; i < shown_finished; ++i)
        append(finished[i]);
    out += "]";
    // The counters appear only when there are more jobs than the limit, so their absence tells a
    // reader that the list is complete.
    if (limit > 0 && jobs_.size() > static_cast<std::size_t>(limit)) {
        out += ",\"jobs_active\":" + std::to_string(active.size());
        if (active.size() > static_cast<std::size_t>(limit))
            out += ",\"jobs_active_over_limit\":true";
        out += ",\"jobs_terminal\":" + std::to_string(finished.size()) +
               ",\"jobs_total\":" + std::to_string(jobs_.size()) + ",\"jobs_truncated\":true";
    }
    // What follows uses local values alone, so the node dump does not hold up other users of the
    // manager.
    lock.unlock();
    out += ",\"max_events_per_job\":" + std::to_string(max_events) + ",\"max_jobs\":" + std::to_string(max_jobs) +
           ",\"max_stats_jobs\":" + std::to_string(limit) + ",\"nodes\":" + can::Dump(nodes) + "}";
    return out;
}

bool CanManager::HasNode(std::string_view role, std::string_view capability) const
{
    // The answer holds only while the lock does. A node may leave before the caller acts on it, so
    // callers must also cope with an empty ListNodes.
    std::lock_guard lock(mutex_);
    for (const auto& [session, node] : nodes_)
        if (Qualifies(node, role, capability))
            return true;
    return false;
}

std::vector<CanManager::NodeInfo> CanManager::ListNodes(std::string_view role, std::string_view capability) const
{
    // The entries are copies, so the caller can use them after the lock is gone and after a node
    // has disconnected.
    std::vector<NodeInfo> out;
    std::lock_guard lock(mutex_);
    for (const auto& [session, node] : nodes_)
        if (Qualifies(node, role, capability))
            out.push_back({node.node_id, node.role, node.version, node.capabilities, node.messages_in, node.events_in});
    return out;
}

std::string CanManager::NodeHost(std::string_view node_id) const
{
    std::lock_guard lock(mutex_);
    // Control connections and nodes without a session are passed over. The result is empty when
    // nothing matches, which callers must check before using it as an address.
    for (const auto& [key, node] : nodes_)
        if (node.authorized && !node.control && node.node_id == node_id && node.session)
            return node.session->client_ip();
    return {};
}

}  // namespace Processor
