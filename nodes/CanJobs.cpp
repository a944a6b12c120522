// The job queue: submission, dispatch to idle matching nodes, the nodes' acknowledgements, events
// and errors, cancellation, and pruning of finished jobs.
#include <algorithm>
#include <optional>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/SettingKeys.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "nodes/CanInternal.h"

namespace Processor {

using can::json;

namespace {

// Keeps a map of jobs that moves each one from pending through dispatched to completed, failed or
// cancelled. A submission is parsed without the mutex, then checked against the limits, stored and
// offered to the connected nodes while the mutex is held; what a node reports later changes the
// status, and a finishing report offers the waiting jobs again. Methods ending in Locked expect
// the mutex to be held by their caller. The pending, active, finished and per-client indexes are
// derived from the jobs, so a change of status or time sits between two Track calls. Observers,
// handlers and most log lines run after the mutex is released, from copies taken under it.
constexpr std::string_view kPending = "pending";

// 128 random bits in lower-case hexadecimal: nobody can name a job he was not told of. None when
// the random source fails.
std::optional<std::string> MakeJobId()
{
    // Sixteen bytes become 32 hexadecimal characters.
    unsigned char bytes[16];
    // RAND_bytes reports success only with 1; on another result the buffer must not be used as an
    // id.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    return Common::toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A negative setting becomes 0, which the queue code reads as "no limit" or "no expiry", because
// it tests these values with > 0 before using them.
int Limit(const Common::Setting::Number& limit)
{
    return std::max(0, Common::Setting::Get(limit));
}

// A text shorter than the prefix is compared whole and so fails: "rtc" does not start with "rtc.".
bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Trickle ICE and the stop of an RTC endpoint ride along the endpoint's start job: they neither
// wait for it nor count as the node's unfinished job.
bool IsEndpointSideJob(const CanManager::Job& job)
{
    return job.job_type == kRtcIceJob || job.job_type == kRtcStopJob;
}

// Work that may go to a browser client's command session: never media or recording work.
bool IsControlNodeJob(const CanManager::Job& job)
{
    return !StartsWith(job.job_type, "rtc.") && !StartsWith(job.job_type, "recording.") &&
           !StartsWith(job.job_type, "transcriber.");
}

// Compares the owners rather than the pointers, so it needs no lock() and gives a right answer
// even when the job's session has expired. A job that was never assigned has an empty weak pointer
// and matches no live session; a null b matches nothing.
bool SameSession(const std::weak_ptr<IWSSession>& a, const std::shared_ptr<IWSSession>& b)
{
    return b && !a.owner_before(b) && !b.owner_before(a);
}

// Sets the caller's status and repeats the code in the body as "result", so that both agree. A 404
// for job "a" reads {"job_id":"a","message":"CAN job not found","result":404}.
std::string Refusal(int* status, int code, json body)
{
    *status = code;
    body["result"] = code;
    return can::Dump(body);
}

}  // namespace

int CanManager::MaxJobs() const
{
    return Limit(Common::Setting::kCanMaxJobs);
}
int CanManager::MaxStatsJobs() const
{
    return Limit(Common::Setting::kCanMaxStatsJobs);
}
int CanManager::MaxEventsPerJob() const
{
    return Limit(Common::Setting::kCanMaxEventsPerJob);
}
int CanManager::FinishedJobTtl() const
{
    return Limit(Common::Setting::kCanFinishedJobTtlSec);
}
int CanManager::PendingJobTtl() const
{
    return Limit(Common::Setting::kCanPendingJobTtlSec);
}
int CanManager::MaxJobsPerClient() const
{
    return Limit(Common::Setting::kCanMaxJobsPerClient);
}

// These three texts are the only final ones. Nodes may report other status texts, and a job
// holding one of those still counts as unfinished for the limits, for its node and for
// cancellation.
bool CanManager::IsTerminalJob(const Job& job)
{
    return job.status == "completed" || job.status == "failed" || job.status == "cancelled";
}

// Client id 0 marks a job that belongs to no client: it is exempt from the client limits and is
// not counted in the per-client index.
std::string CanManager::SubmitJobJson(std::string_view text, int* status)
{
    return Submit(text, status, nullptr, 0);
}

std::string CanManager::SubmitJobJson(std::string_view text, int* status, JobHandler handler)
{
    return Submit(text, status, std::move(handler), 0);
}

std::string CanManager::SubmitClientJobJson(std::string_view text, std::int64_t client_id, int* status)
{
    return Submit(text, status, nullptr, client_id);
}

// Answers 503, 400, 409 or 429 without storing anything, or 200 with the job as it stands after
// the first dispatch attempt. 200 therefore means accepted, not taken by a node: the reply may
// still show "pending". A text member of another JSON type raises the JSON type error out of this
// call, before the mutex is taken.
std::string CanManager::Submit(std::string_view text, int* status, JobHandler handler, std::int64_t client_id)
{
    if (!IsEnabled())
        return Refusal(status, 503, {{"message", "CAN is disabled"}});
    const json in = can::ParseLoose(text);
    if (in.is_discarded() || !in.is_object())
        return Refusal(status, 400, {{"message", "Invalid CAN job JSON"}});

    Job job;
    job.job_id = can::Str(in, "job_id");
    job.job_type = can::Str(in, "job_type");
    job.target_node_id = can::Str(in, "target_node_id");
    job.target_role = can::Str(in, "target_role");
    job.required_capability = can::Str(in, "required_capability");
    job.client_id = client_id;
    if (job.job_id.empty()) {
        auto id = MakeJobId();
        if (!id)
            return Refusal(status, 503, {{"message", "CAN job id unavailable"}});
        job.job_id = std::move(*id);
    }
    job.status = kPending;
    job.created_at = job.updated_at = Clock::now();
    if (const auto p = in.find("payload"); p != in.end()) {
        // Two texts are kept: the one sent to the node with its credentials intact, and a masked
        // one for showing.
        job.payload = can::Dump(*p);
        job.payload_shown = can::Dump(can::MaskCredentials(*p));
        // The endpoint id is what later ties a side job to the node running that endpoint's start
        // job, so it is taken only from endpoint jobs and only when it is a string.
        if (StartsWith(job.job_type, "rtc.endpoint.") && p->is_object())
            if (const auto e = p->find("endpoint_id"); e != p->end() && e->is_string())
                job.endpoint_id = e->get<std::string>();
        if (p->is_object())
            if (const auto t = p->find("conference_tag"); t != p->end() && t->is_string())
                job.conference_tag = t->get<std::string>();
    } else {
        job.payload = job.payload_shown = "{}";
    }
    if (job.job_type.empty())
        return Refusal(status, 400, {{"message", "job_type is required"}});

    const int max_jobs = MaxJobs();
    const int per_client = client_id != 0 ? MaxJobsPerClient() : 0;
    // Declared outside the locked block so that Run can follow the release of the mutex.
    Outbox out;
    std::string reply;
    {
        std::lock_guard lock(mutex_);
        // A full queue makes room by forgetting finished jobs first.
        PruneJobsLocked(true);
        if (jobs_.count(job.job_id) != 0)
            return Refusal(status, 409, {{"job_id", job.job_id}, {"message", "CAN job already exists"}});
        // Pruning has already dropped finished jobs to make a place, so this refusal means that
        // unfinished jobs alone fill the queue.
        if (max_jobs > 0 && jobs_.size() >= static_cast<std::size_t>(max_jobs))
            return Refusal(status, 429, {{"max_jobs", max_jobs}, {"message", "CAN job queue limit exceeded"}});
        // With max_jobs at 100, a client's job is refused once 50 jobs are unfinished, whoever
        // submitted them, which leaves the other half to the server's own work. Finished jobs are
        // subtracted because they can be pruned at need.
        if (client_id != 0) {
            // Clients' jobs never fill more than half of the queue, nor one client more than his share.
            const std::size_t unfinished = jobs_.size() - finished_.size();
            const auto own = client_unfinished_.find(client_id);
            if ((max_jobs > 0 && unfinished >= static_cast<std::size_t>(max_jobs) / 2) ||
                (per_client > 0 && own != client_unfinished_.end() && own->second >= per_client))
                return Refusal(status, 429, {{"max_jobs_per_client", per_client},
                                             {"message", "CAN client job limit exceeded"}});
        }
        auto [it, inserted] = jobs_.emplace(job.job_id, std::move(job));
        Track(it->second, +1);
        // Stored under the same lock as the job, so no report from a node can be handled before
        // its handler is in place.
        if (handler)
            handlers_.insert_or_assign(it->first, std::move(handler));
        DispatchJobLocked(it->second, out);
        reply = JobToJson(it->second);
    }
    out.Run();
    *status = 200;
    return reply;
}

// Empty targets and an empty capability match any node, and those that are set must all hold.
// Whether the node is busy is not considered here; DispatchJobLocked decides that.
bool CanManager::NodeMatchesJob(const Node& node, const Job& job) const
{
    if (!node.authorized || node.node_id.empty())
        return false;
    if (!job.target_node_id.empty() && job.target_node_id != node.node_id)
        return false;
    if (!job.target_role.empty() && job.target_role != node.role)
        return false;
    if (!job.required_capability.empty() &&
        std::find(node.capabilities.begin(), node.capabilities.end(), job.required_capability) ==
            node.capabilities.end())
        return false;
    // A browser client takes only the diagnostic work addressed to it by id or by its role.
    if (node.control)
        return IsControlNodeJob(job) && (job.target_node_id == node.node_id || job.target_role == node.role);
    return true;
}

// The indexes of the jobs (pending ids, unfinished jobs per node, finished jobs by age), kept in
// step with every change of a job's status, node or time: Track(job, -1) before, Track(job, +1)
// after.
void CanManager::Track(const Job& job, int delta)
{
    if (job.client_id != 0 && !IsTerminalJob(job)) {
        auto it = client_unfinished_.try_emplace(job.client_id, 0).first;
        it->second += delta;
        if (it->second <= 0)
            client_unfinished_.erase(it);
    }
    if (job.status == kPending) {
        auto key = std::make_pair(job.updated_at, job.job_id);
        if (delta > 0)
            pending_.insert(std::move(key));
        else
            pending_.erase(key);
        return;
    }
    if (IsTerminalJob(job)) {
        auto key = std::make_pair(job.updated_at, job.job_id);
        if (delta > 0)
            finished_.insert(std::move(key));
        else
            finished_.erase(key);
        return;
    }
    if (job.assigned_node_id.empty() || IsEndpointSideJob(job))
        return;
    // Counted per session, not per node id: a node that connects again with a new session starts
    // with no active work.
    auto it = active_.try_emplace(job.assigned_session, 0).first;
    it->second += delta;
    if (it->second <= 0)
        active_.erase(it);
}

// Counts that reach zero are erased by Track, so the mere presence of an entry means the node is
// busy.
bool CanManager::NodeHasActiveJobLocked(const Node& node) const
{
    return node.session && active_.find(node.session) != active_.end();
}

// Walks all jobs, but DispatchJobLocked asks only for a side job and a busy node, so ordinary
// dispatch does not pay for the scan.
bool CanManager::NodeServesEndpointLocked(const Node& node, std::string_view endpoint_id) const
{
    if (!node.session || endpoint_id.empty())
        return false;
    for (const auto& [id, job] : jobs_)
        if (job.job_type == kRtcStartJob && job.endpoint_id == endpoint_id && !IsTerminalJob(job) &&
            SameSession(job.assigned_session, node.session))
            return true;
    return false;
}

// Gives the job to the first node that matches and is free, and returns false, leaving it pending,
// when there is none. A busy node is passed over unless the job is a side job for an endpoint that
// this node is serving: such a job must reach the node while the start job is still running.
bool CanManager::DispatchJobLocked(Job& job, Outbox& out)
{
    if (job.status != kPending)
        return false;
    for (auto& [session, node] : nodes_) {
        if (!NodeMatchesJob(node, job))
            continue;
        if (NodeHasActiveJobLocked(node) &&
            !(IsEndpointSideJob(job) && NodeServesEndpointLocked(node, job.endpoint_id)))
            continue;
        // The stored payload is the library's own compact text: written as it is.
        std::string message = "{\"job_id\":";
        // The fixed text is 62 bytes, the quotes around the two ids 4 and a present-day time in
        // milliseconds 13, so 80 covers them without growing the string; escaped characters may
        // still make it grow.
        message.reserve(job.payload.size() + job.job_id.size() + job.job_type.size() + 80);
        can::AppendQuoted(message, job.job_id);
        message += ",\"job_type\":";
        can::AppendQuoted(message, job.job_type);
        message += ",\"payload\":";
        message += job.payload;
        message += ",\"server_time\":";
        message += std::to_string(can::NowMs());
        message += ",\"type\":\"job\"}";
        session->write(std::move(message));
        Track(job, -1);
        job.assigned_node_id = node.node_id;
        job.assigned_role = node.role;
        job.assigned_session = session;
        job.status = "dispatched";
        job.updated_at = Clock::now();
        Track(job, +1);
        // Only the log entry is put off until the mutex is released; the message itself was
        // written above.
        out.dispatched.push_back({job.job_id, job.job_type, node.node_id});
        return true;
    }
    return false;
}

// A job that no node can take stays in the index and does not hold up those behind it.
void CanManager::DispatchPendingLocked(Outbox& out)
{
    // Longest waiting first. A dispatched job leaves the index: step past it first.
    for (auto it = pending_.begin(); it != pending_.end();) {
        const auto job = jobs_.find((it++)->second);
        if (job != jobs_.end())
            DispatchJobLocked(job->second, out);
    }
}

// Fails the unfinished jobs of this node's session and returns how many there were. They are
// matched by session, so work given to another session under the same node id is untouched. Their
// handlers are dropped without being called.
std::size_t CanManager::FailAssignedJobsLocked(const Node& node, std::string_view reason)
{
    if (!node.session)
        return 0;
    std::size_t count = 0;
    for (auto& [id, job] : jobs_) {
        if (IsTerminalJob(job) || !SameSession(job.assigned_session, node.session))
            continue;
        Track(job, -1);
        job.status = "failed";
        job.updated_at = Clock::now();
        Track(job, +1);
        handlers_.erase(id);
        job.events.push_back(can::Dump(json{{"message", reason},
                                            {"node_id", node.node_id},
                                            {"status", "failed"},
                                            {"time", can::NowMs()},
                                            {"type", "node_closed"}}));
        TrimJobEvents(job);
        ++count;
    }
    return count;
}

void CanManager::TrimJobEvents(Job& job) const
{
    const int max = MaxEventsPerJob();
    // Drops the oldest events: with a limit of 3 and 5 events the first two go. A limit of 0 keeps
    // them all.
    if (max > 0 && job.events.size() > static_cast<std::size_t>(max))
        job.events.erase(job.events.begin(), job.events.end() - max);
}

void CanManager::ExpirePendingLocked()
{
    const int ttl = PendingJobTtl();
    if (ttl <= 0)
        return;
    const auto now = Clock::now();
    const auto cutoff = now - std::chrono::seconds(ttl);
    std::size_t expired = 0;
    // The index is ordered by time, so the first job young enough ends the search. Track removes
    // the front entry on each pass, which is what moves the loop on.
    while (!pending_.empty() && pending_.begin()->first < cutoff) {
        const auto it = jobs_.find(pending_.begin()->second);
        if (it == jobs_.end()) {
            pending_.erase(pending_.begin());
            continue;
        }
        Job& job = it->second;
        Track(job, -1);
        job.status = "failed";
        job.updated_at = now;
        Track(job, +1);
        handlers_.erase(job.job_id);
        job.events.push_back(can::Dump(json{{"message", "pending_job_expired"},
                                            {"status", "failed"},
                                            {"time", can::ToMs(now)},
                                            {"type", "expired"}}));
        TrimJobEvents(job);
        ++expired;
    }
    if (expired > 0)
        Common::ErrorLog()->warn("CAN pending jobs expired, no node took them (jobs: {}, pending_job_ttl_sec: {})",
                                 expired, ttl);
}

// Expiry of pending jobs comes first, because it turns them into finished ones that the steps
// below can forget. Unfinished jobs are never removed here, so the map may stay above the limit.
void CanManager::PruneJobsLocked(bool make_room)
{
    ExpirePendingLocked();
    const auto forget_oldest = [this] {
        // The id is taken before its index entry is erased, since the two maps still have to be
        // searched with it.
        const std::string id = std::move(finished_.begin()->second);
        finished_.erase(finished_.begin());
        handlers_.erase(id);
        jobs_.erase(id);
    };
    const int ttl = FinishedJobTtl();
    if (ttl > 0) {
        const auto cutoff = Clock::now() - std::chrono::seconds(ttl);
        while (!finished_.empty() && finished_.begin()->first < cutoff)
            forget_oldest();
    }
    const int max = MaxJobs();
    if (max <= 0)
        return;
    // Down to the limit; a submission makes one place more for itself. Oldest change first, among
    // equals the lower job_id.
    const std::size_t keep = make_room ? static_cast<std::size_t>(max) - 1 : static_cast<std::size_t>(max);
    while (jobs_.size() > keep && !finished_.empty())
        forget_oldest();
}

// Expects the mutex locked through lock and returns with it released on both normal paths. Node
// and job references must not be used after the unlock, as other threads may then change or remove
// them; whatever is needed later is copied first.
void CanManager::HandleJobMessageLocked(Node& node, const std::string& type, const JobMessage& parsed,
                                        std::unique_lock<std::mutex>& lock, Outbox& out)
{
    const json& message = parsed.json;
    const std::string job_id = can::Str(message, "job_id");
    const std::string status = can::Str(message, "status");
    const std::string text = can::Dump(message);

    // Only the session the job went to may report on it.
    const auto it = job_id.empty() ? jobs_.end() : jobs_.find(job_id);
    // An unknown id and a job given to another session get the same answer, so the sender cannot
    // tell them apart.
    if (it == jobs_.end() || !SameSession(it->second.assigned_session, node.session)) {
        const Session session = node.session;
        lock.unlock();
        out.Error(session, "job_not_assigned", "CAN job is not assigned to this node", false);
        return out.Run();
    }

    Job& job = it->second;
    Track(job, -1);
    job.assigned_node_id = node.node_id;
    job.updated_at = Clock::now();
    // A finished job keeps its status whatever arrives late, for instance a "completed" after a
    // cancellation. The report is still added to its events and renews its time, so its retention
    // starts again.
    if (!IsTerminalJob(job)) {
        // An acknowledgement may carry any status: with "completed" it finishes the job at once,
        // and with none the job becomes "acknowledged". An error fails the job whatever status it
        // names.
        if (type == "job_ack")
            job.status = status.empty() ? std::string("acknowledged") : status;
        else if (type == "error")
            job.status = "failed";
        else if (!status.empty())
            job.status = status;
    }
    Track(job, +1);
    // Records the status as it was sent, so an acknowledgement without one shows an empty text
    // here although the job says "acknowledged".
    json record{{"status", status}, {"time", can::NowMs()}, {"type", type}};
    if (const auto d = message.find("data"); d != message.end())
        record["data"] = *d;
    if (const auto m = message.find("message"); m != message.end())
        record["message"] = *m;
    job.events.push_back(can::Dump(record));
    TrimJobEvents(job);
    const bool terminal = IsTerminalJob(job);

    JobHandler handler;
    if (const auto h = handlers_.find(job_id); h != handlers_.end()) {
        // Copied, because the handler runs after the unlock and may call back into the manager,
        // which would deadlock under the mutex. The finishing report is the last one it receives.
        handler = h->second;
        if (terminal)
            handlers_.erase(h);
    }
    const JobEventObserver observer = observer_;
    const std::string node_id = node.node_id;
    // The node may have just become free, so the waiting jobs are offered again before the mutex
    // is released.
    if (terminal)
        DispatchPendingLocked(out);
    lock.unlock();
    Common::SystemLog()->info("CAN event received (node_id: {}, type: {}, job_id: {}, status: {})", node_id, type,
                              can::DashIfEmpty(job_id), can::DashIfEmpty(status));
    out.Run();
    if (observer)
        observer(text);
    if (handler)
        handler(text);
}

// Returns whether a cancel message was written, not whether the node obeyed. A job still pending
// has no node and gives false.
bool CanManager::SendCancelLocked(Job& job, std::string_view reason)
{
    if (job.assigned_node_id.empty())
        return false;
    const Session session = job.assigned_session.lock();
    // The session object can outlive its place among the nodes, so a live pointer alone is not
    // enough.
    if (!session || nodes_.find(session) == nodes_.end())
        return false;
    session->write(can::Dump(json{{"job_id", job.job_id},
                                  {"job_type", job.job_type},
                                  {"reason", reason},
                                  {"server_time", can::NowMs()},
                                  {"type", "job_cancel"}}));
    return true;
}

std::string CanManager::CancelJobJson(std::string_view text, int* status)
{
    return Cancel(text, status, nullptr);
}

std::string CanManager::CancelJobJson(std::string_view text, int* status, std::string_view job_type,
                                      std::string_view conference_tag)
{
    // The scope only refers to the caller's texts, which is enough because Cancel finishes before
    // they go away.
    const CancelScope scope{job_type, conference_tag};
    return Cancel(text, status, &scope);
}

// A null scope allows any job. With a scope, a job of another type or conference is answered as
// not found, exactly like an unknown id.
std::string CanManager::Cancel(std::string_view text, int* status, const CancelScope* scope)
{
    const json in = can::ParseLoose(text);
    if (in.is_discarded() || !in.is_object())
        return Refusal(status, 400, {{"message", "Invalid CAN cancel JSON"}});
    const std::string job_id = can::Str(in, "job_id");
    const std::string reason = can::Str(in, "reason", "cancelled_by_admin");
    if (job_id.empty())
        return Refusal(status, 400, {{"message", "job_id is required"}});

    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end() ||
        (scope && (it->second.job_type != scope->job_type || it->second.conference_tag != scope->conference_tag)))
        return Refusal(status, 404, {{"job_id", job_id}, {"message", "CAN job not found"}});
    Job& job = it->second;
    if (IsTerminalJob(job))
        return Refusal(status, 409,
                       {{"job_id", job_id}, {"message", "CAN job is already finished"}, {"status", job.status}});
    // The job counts as cancelled whether or not the node could be told; the result is only
    // recorded in the event, the log and the reply's history.
    const bool sent = SendCancelLocked(job, reason);
    // The handler is dropped without a call: the submitter hears nothing more through it, even if
    // the node goes on reporting.
    handlers_.erase(job_id);
    Track(job, -1);
    job.status = "cancelled";
    job.updated_at = Clock::now();
    Track(job, +1);
    job.events.push_back(can::Dump(json{{"message", reason},
                                        {"sent_to_worker", sent},
                                        {"status", "cancelled"},
                                        {"time", can::NowMs()},
                                        {"type", "job_cancel"}}));
    TrimJobEvents(job);
    Common::SystemLog()->info(
        "CAN job cancelled (job_id: {}, job_type: {}, assigned_node_id: {}, sent_to_worker: {})", job.job_id,
        job.job_type, can::DashIfEmpty(job.assigned_node_id), sent ? "Y" : "N");
    *status = 200;
    return JobToJson(job);
}

// Does nothing for an unknown id. A report being handled on another thread may have copied the
// handler already, so one last call can still come after this returns.
void CanManager::RemoveJobHandler(std::string_view job_id)
{
    std::lock_guard lock(mutex_);
    if (const auto it = handlers_.find(job_id); it != handlers_.end())
        handlers_.erase(it);
}

// Returns copies, which stay valid after the job is pruned. The payload is the unmasked text, and
// the role is empty until a node has taken the job.
std::optional<CanManager::JobOrigin> CanManager::FindJobOrigin(std::string_view job_id) const
{
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end())
        return std::nullopt;
    return JobOrigin{it->second.job_type, it->second.assigned_role, it->second.payload};
}

}  // namespace Processor
