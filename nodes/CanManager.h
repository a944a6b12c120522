#pragma once
// The worker-node service: the registry of nodes connected on "/can" (and of browser clients that
// registered as control nodes), and the job queue that feeds them. One mutex guards both. Writes
// of "hello_ok", "job" and "job_cancel" are queued on sessions under that mutex (queueing is all
// a session's write does); every other write, every close and every callback happens after the
// mutex is released, on the calling thread.
//
// Settings are read anew at every use ([CAN] Enabled, ServiceToken, MaxJobs, MaxStatsJobs,
// MaxEventsPerJob, FinishedJobTtlSec, PendingJobTtlSec, MaxJobsPerClient, with their ZV_CAN_*
// environment overrides), so that an operator's change applies to the next node and job without
// a restart.
//
// A node is its session: which node runs a job, whether a node is busy and which jobs fail when a
// node goes are decided by the session the job was sent on, never by the node_id a session named.
// Jobs that clients' own messages and requests make (their diagnostics, the transcription they
// start and stop for a conference) are held to a number per client and together to half of the
// queue, so that they never take what administrative and media jobs need; a job that no node took
// within the pending time to live fails.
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
        std::string conference_tag;  // payload's "conference_tag", when it names one
        std::int64_t client_id = 0;  // the client whose own message made the job; 0 for others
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
    int PendingJobTtl() const;
    int MaxJobsPerClient() const;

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
    // A job made by a logged-on client's own message or request: refused (429) when that client
    // already holds MaxJobsPerClient unfinished jobs, or when half of MaxJobs are unfinished. With
    // client id 0 it is the server's own job, as SubmitJobJson makes it.
    std::string SubmitClientJobJson(std::string_view json, std::int64_t client_id, int* status);
    std::string CancelJobJson(std::string_view json, int* status);
    // The same, for a job of `job_type` whose payload names `conference_tag` only; any other job
    // is answered as one that is not held (404).
    std::string CancelJobJson(std::string_view json, int* status, std::string_view job_type,
                              std::string_view conference_tag);
    void RemoveJobHandler(std::string_view job_id);

    std::string StatsJson();
    bool HasNode(std::string_view role, std::string_view capability) const;
    std::vector<NodeInfo> ListNodes(std::string_view role, std::string_view capability) const;
    // The address a registered node's channel comes from; empty when no authorised channel has
    // that node id.
    std::string NodeHost(std::string_view node_id) const;
    std::optional<JobOrigin> FindJobOrigin(std::string_view job_id) const;

private:
    struct Outbox;
    struct JobMessage;  // a parsed node message (CanInternal.h)
    using NodeMap = std::map<Session, Node, std::owner_less<Session>>;
    struct CancelScope {
        std::string_view job_type, conference_tag;
    };

    std::string Submit(std::string_view json, int* status, JobHandler handler, std::int64_t client_id);
    std::string Cancel(std::string_view json, int* status, const CancelScope* scope);

    // The job messages ("job_ack", "job_event", "error") of an authorised node; releases the lock.
    void HandleJobMessageLocked(Node& node, const std::string& type, const JobMessage& message,
                                std::unique_lock<std::mutex>& lock, Outbox& out);
    void DispatchPendingLocked(Outbox& out);
    bool DispatchJobLocked(Job& job, Outbox& out);
    bool NodeMatchesJob(const Node& node, const Job& job) const;
    void Track(const Job& job, int delta);
    bool NodeHasActiveJobLocked(const Node& node) const;
    bool NodeServesEndpointLocked(const Node& node, std::string_view endpoint_id) const;
    // Fails the unfinished jobs sent on the node's session.
    std::size_t FailAssignedJobsLocked(const Node& node, std::string_view reason);
    void TrimJobEvents(Job& job) const;
    static bool IsTerminalJob(const Job& job);
    // Fails the pending jobs past their time to live, then forgets finished jobs: those past
    // theirs, and the oldest while more than MaxJobs are held (one place more for a submission).
    void PruneJobsLocked(bool make_room);
    void ExpirePendingLocked();
    std::string JobToJson(const Job& job) const;
    bool SendCancelLocked(Job& job, std::string_view reason);
    void SendHelloOk(Node& node);

    mutable std::mutex mutex_;
    NodeMap nodes_;
    std::map<std::string, Job, std::less<>> jobs_;
    std::map<std::string, JobHandler, std::less<>> handlers_;
    // Indexes kept in step with the jobs (Track), so that neither a dispatch nor pruning walks them all.
    std::map<std::weak_ptr<IWSSession>, int, std::owner_less<>> active_;  // unfinished jobs per node session
    std::set<std::pair<Clock::time_point, std::string>> pending_;   // pending jobs, longest waiting first
    std::set<std::pair<Clock::time_point, std::string>> finished_;  // finished jobs, oldest change first
    std::map<std::int64_t, int> client_unfinished_;  // unfinished jobs of each client that made some
    JobEventObserver observer_;
    NodeClosedHandler node_closed_;
    NodeRegisteredHandler node_registered_;
};

}  // namespace Processor
