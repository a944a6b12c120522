#pragma once
// The worker-node service: the registry of nodes connected on "/can" (and of browser clients that
// registered as control nodes), and the job queue that feeds them. One mutex guards both. Writes
// of "hello_ok", "job" and "job_cancel" are queued on sessions under that mutex (queueing is all
// a session's write does); every other write, every close and every callback happens after the
// mutex is released, on the calling thread.
//
// Settings are read anew at every use ([CAN] Enabled, ServiceToken, MaxJobs, MaxStatsJobs,
// MaxEventsPerJob, FinishedJobTtlSec, with their ZV_CAN_* environment overrides).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class IWSSession;

namespace Processor {

// Roles, capabilities and job types the server itself names.
inline constexpr std::string_view kControlNodeRole = "browser-client";
inline constexpr std::string_view kRecorderRole = "recorder";
inline constexpr std::string_view kRtcNodeRole = "rtc-translator";
inline constexpr std::string_view kRtcCapability = "rtc";
inline constexpr std::string_view kRtcStartJob = "rtc.endpoint.start";
inline constexpr std::string_view kRtcIceJob = "rtc.endpoint.ice";
inline constexpr std::string_view kRtcStopJob = "rtc.endpoint.stop";

class CanManager {
public:
    using Session = std::shared_ptr<IWSSession>;
    using NodeRegisteredHandler =
        std::function<void(std::string node_id, std::string role, std::vector<std::string> capabilities)>;
    using NodeClosedHandler = std::function<void(std::string node_id, std::string role)>;
    using JobEventObserver = std::function<void(std::string event_json)>;
    using JobHandler = std::function<void(std::string message_json)>;
    using Clock = std::chrono::system_clock;

    struct Node {
        Session session;
        bool authorized = false;
        bool control = false;  // a browser client's command session, not a "/can" channel
        std::string node_id, role, version;
        std::vector<std::string> capabilities;
        Clock::time_point connected_at{}, last_seen{};
        std::int64_t last_heartbeat_ms = 0;
        std::string heartbeat;  // compact JSON of the last report, or empty
        std::uint64_t messages_in = 0, events_in = 0;
    };

    struct Job {
        std::string job_id, job_type, target_node_id, target_role, required_capability;
        std::string assigned_node_id;
        std::string assigned_role;                // role of the node it was dispatched to
        std::weak_ptr<IWSSession> assigned_session;  // the only session whose reports count
        std::string status;
        std::string payload;      // compact JSON text
        std::string payload_shown;  // the same with its credentials masked, for every listing
        std::string endpoint_id;  // payload's "endpoint_id" for the RTC endpoint jobs
        Clock::time_point created_at{}, updated_at{};
        std::vector<std::string> events;
    };

    struct NodeInfo {
        std::string node_id, role, version;
        std::vector<std::string> capabilities;
        std::uint64_t messages_in = 0, events_in = 0;
    };

    // What the recording indexer needs to know of the job an event belongs to.
    struct JobOrigin {
        std::string job_type;
        std::string node_role;
        std::string payload;  // compact JSON text, credentials included (never shown)
    };

    CanManager();
    ~CanManager();
    CanManager(const CanManager&) = delete;
    CanManager& operator=(const CanManager&) = delete;

    bool IsEnabled() const;
    std::string ConfiguredToken() const;
    // True only for a configured, non-empty token equal to `token` (compared in constant time).
    bool CheckToken(std::string_view token) const;
    int MaxJobs() const;
    int MaxStatsJobs() const;
    int MaxEventsPerJob() const;
    int FinishedJobTtl() const;

    void Open(Session session, std::string_view bearer_token);
    void Message(Session session, std::string_view text);
    void Close(Session session);
    void RegisterControlNode(Session session, std::string_view node_id, std::string_view role,
                             std::string_view version, std::vector<std::string> capabilities);

    void SetNodeRegisteredHandler(NodeRegisteredHandler handler);
    void SetNodeClosedHandler(NodeClosedHandler handler);
    void SetJobEventObserver(JobEventObserver observer);

    std::string SubmitJobJson(std::string_view json, int* status);
    std::string SubmitJobJson(std::string_view json, int* status, JobHandler handler);
    std::string CancelJobJson(std::string_view json, int* status);
    void RemoveJobHandler(std::string_view job_id);

    std::string StatsJson();
    bool HasNode(std::string_view role, std::string_view capability) const;
    std::vector<NodeInfo> ListNodes(std::string_view role, std::string_view capability) const;
    std::optional<JobOrigin> FindJobOrigin(std::string_view job_id) const;

private:
    struct Outbox;
    struct JobMessage;  // a parsed node message (CanInternal.h)
    using NodeMap = std::map<Session, Node, std::owner_less<Session>>;

    // The job messages ("job_ack", "job_event", "error") of an authorised node; releases the lock.
    void HandleJobMessageLocked(Node& node, const std::string& type, const JobMessage& message,
                                std::unique_lock<std::mutex>& lock, Outbox& out);
    void DispatchPendingLocked(Outbox& out);
    bool DispatchJobLocked(Job& job, Outbox& out);
    bool NodeMatchesJob(const Node& node, const Job& job) const;
    void Track(const Job& job, int delta);
    bool NodeHasActiveJobLocked(std::string_view node_id) const;
    bool NodeServesEndpointLocked(std::string_view node_id, std::string_view endpoint_id) const;
    std::size_t FailAssignedJobsLocked(std::string_view node_id, std::string_view reason);
    void TrimJobEvents(Job& job) const;
    static bool IsTerminalJob(const Job& job);
    void PruneJobsLocked(bool make_room);
    std::string JobToJson(const Job& job) const;
    bool SendCancelLocked(Job& job, std::string_view reason);
    void SendHelloOk(Node& node);

    mutable std::mutex mutex_;
    NodeMap nodes_;
    std::map<std::string, Job, std::less<>> jobs_;
    std::map<std::string, JobHandler, std::less<>> handlers_;
    // Indexes kept in step with the jobs (Track), so that neither a dispatch nor pruning walks them all.
    std::map<std::string, int, std::less<>> active_;  // unfinished jobs per node_id
    std::set<std::string, std::less<>> pending_;       // ids of the pending jobs, in job order
    std::set<std::pair<Clock::time_point, std::string>> finished_;  // finished jobs, oldest change first
    JobEventObserver observer_;
    NodeClosedHandler node_closed_;
    NodeRegisteredHandler node_registered_;
};

}  // namespace Processor
