// Transcription of a conference's audio by worker nodes, and the participants' reviews of a
// conference. The transcriber routes describe jobs for the node service, which picks a node and
// gives the job the service's credentials; who may start or stop them is the conference's
// business: administrators, its founder and its moderator members.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "api/BodyMembers.h"
#include "hub/stores/ConferenceAccessStore.h"
#include "seam/IProcessor.h"
#include "state/ConferenceContainer.h"

namespace Processor {

namespace {

using nlohmann::json;

constexpr const char* kDefaultAccount = "transcriber";
constexpr const char* kStartJob = "transcriber.start";
constexpr std::array<std::string_view, 4> kRunningStatuses = {"pending", "dispatched", "accepted", "running"};

// A text member of a document the hub wrote; empty when absent or not a text.
std::string TextOf(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A job of the transcriber role; `payload` becomes its "payload".
std::string TranscriberJob(const char* type, json payload)
{
    return json{{"job_type", type},
                {"payload", std::move(payload)},
                {"required_capability", "speech_to_text"},
                {"target_role", "transcriber"}}
        .dump();
}

// The queued job's id in a submission reply; empty when there is none.
std::string SubmittedJobId(const std::string& reply)
{
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object())
        return {};
    const auto job = parsed.find("job");
    return job != parsed.end() && job->is_object() ? TextOf(*job, "job_id") : std::string();
}

// Whether a job of the statistics is a start job of the tag that has not finished.
bool IsRunningStart(const json& job, std::string_view tag)
{
    if (!job.is_object() || TextOf(job, "job_type") != kStartJob)
        return false;
    const std::string status = TextOf(job, "status");
    if (std::find(kRunningStatuses.begin(), kRunningStatuses.end(), status) == kRunningStatuses.end())
        return false;
    const auto payload = job.find("payload");
    return payload != job.end() && payload->is_object() && TextOf(*payload, "conference_tag") == tag;
}

// The most recently updated running start job of the tag (the statistics list the newest first).
std::string RunningStartJob(const std::string& stats, std::string_view tag)
{
    const json parsed = json::parse(stats, nullptr, false);
    if (!parsed.is_object())
        return {};
    const auto jobs = parsed.find("jobs");
    if (jobs == parsed.end() || !jobs->is_array())
        return {};
    for (const json& job : *jobs)
        if (IsRunningStart(job, tag))
            if (std::string id = TextOf(job, "job_id"); !id.empty())
                return id;
    return {};
}

void LogJob(const char* what, std::string_view tag, int status, const std::string& job_id)
{
    if (const auto log = spdlog::get("System"))
        log->info("conference transcriber {} (tag: {}, ret_code: {}, job_id: {})", what, tag, status,
                  job_id.empty() ? std::string_view("-") : std::string_view(job_id));
}

// Who asks, about which conference, once the access check has passed.
struct Access {
    json body;
    std::string tag;
    std::int64_t caller = 0;
    bool administrator = false;
};

// The access check of the transcriber routes, in order: the caller's identity, the body, the tag,
// the live conference, and the caller's place in it. None with `refusal` set when it fails.
std::optional<Access> CheckAccess(IProcessor& hub, std::string_view token, std::string_view body, int* status,
                                  std::string& refusal)
{
    std::int64_t caller = -1;
    std::uint32_t rights = 0;
    if (!hub.GetAccessTokenIdentity(token, caller, rights, "api") || caller < 1) {
        refusal = Failure(status, 401, "Unauthorized");
        return std::nullopt;
    }
    auto parsed = ParseObject(body);
    if (!parsed) {
        refusal = Failure(status, 400, "Bad request");
        return std::nullopt;
    }
    Access access{std::move(*parsed), {}, caller, (rights & kAdminRights) != 0};
    if (auto bad = ReadMembers(status, [&] { access.tag = access.body.value("conference_tag", std::string()); })) {
        refusal = std::move(*bad);
        return std::nullopt;
    }
    if (access.tag.empty()) {
        refusal = Failure(status, 400, "Conference tag is required");
        return std::nullopt;
    }
    ConferenceAccessStore store(MainDbPath());
    const auto conference = store.FindLive(access.tag);
    if (!conference || conference->id < 1) {
        refusal = Failure(status, 404, "Conference not found");
        return std::nullopt;
    }
    const bool allowed = access.administrator || caller == conference->founder_id ||
                         (store.MemberGrants(conference->id, caller) & ParticipantFlags::moderator) != 0;
    if (!allowed) {
        refusal = Failure(status, 403, "Forbidden");
        return std::nullopt;
    }
    return access;
}

// The service account a job runs as: an administrator may name one, anybody else gets the
// default, so that no participant chooses which service's credentials the node receives.
std::string ServiceAccount(const Access& a)
{
    return a.administrator ? a.body.value("service_account", std::string(kDefaultAccount)) : kDefaultAccount;
}

}  // namespace

std::string API::StartConferenceTranscriber(std::string_view token, std::string_view body, int* status)
{
    std::string refusal;
    const auto access = CheckAccess(hub_, token, body, status, refusal);
    if (!access)
        return refusal;
    json payload;
    const auto read = [&] {
        const json& b = access->body;
        payload = {{"conference_tag", access->tag},
                   {"language", b.value("language", std::string("ru"))},
                   {"max_windows", b.value("max_windows", 0)},
                   {"service_account", ServiceAccount(*access)},
                   {"source", {{"type", "conference_audio"}}},
                   {"window_sec", b.value("window_sec", 4)}};
        // Where the node sends its text is the administrators' choice only.
        if (std::string url = access->administrator ? b.value("server_url", std::string()) : std::string();
            !url.empty())
            payload["server_url"] = std::move(url);
        if (std::string model = b.value("model", std::string()); !model.empty())
            payload["model"] = std::move(model);
    };
    if (auto bad = ReadMembers(status, read))
        return *bad;

    // The caller's jobs count against his share of the queue: no founder or moderator fills it.
    std::string reply = hub_.SubmitClientCanJob(TranscriberJob(kStartJob, std::move(payload)), access->caller, status);
    LogJob("start submitted", access->tag, *status, SubmittedJobId(reply));
    return reply;
}

std::string API::StopConferenceTranscriber(std::string_view token, std::string_view body, int* status)
{
    std::string refusal;
    const auto access = CheckAccess(hub_, token, body, status, refusal);
    if (!access)
        return refusal;
    std::string job_id, reason, account;
    const auto read = [&] {
        job_id = access->body.value("job_id", std::string());
        reason = access->body.value("reason", std::string("transcriber_stopped_by_user"));
        account = ServiceAccount(*access);
    };
    if (auto bad = ReadMembers(status, read))
        return *bad;

    if (job_id.empty())
        job_id = RunningStartJob(hub_.GetCanStats(), access->tag);
    if (!job_id.empty()) {
        // Only a start job of this very conference: a job named by its id may be anybody's.
        int cancelled = 200;
        hub_.CancelConferenceCanJob(json{{"job_id", job_id}, {"reason", reason}}.dump(), kStartJob, access->tag,
                                    &cancelled);
        LogJob("start cancel requested", access->tag, cancelled, job_id);
    }
    std::string reply = hub_.SubmitClientCanJob(
        TranscriberJob("transcriber.stop", {{"conference_tag", access->tag}, {"service_account", account}}),
        access->caller, status);
    LogJob("stop submitted", access->tag, *status, SubmittedJobId(reply));
    return reply;
}

std::string API::SubmitConferenceReview(std::string_view token, std::string_view body, int* status)
{
    std::int64_t caller = -1;
    std::uint32_t rights = 0;
    if (!hub_.GetAccessTokenIdentity(token, caller, rights, "api") || caller < 1)
        return Failure(status, 401, "Unauthorized");
    const auto b = ParseObject(body);
    if (!b)
        return Failure(status, 400, "Invalid JSON");
    std::string tag, comment;
    int rating = 0;
    const auto read = [&] {
        tag = b->value("conference_tag", std::string());
        rating = b->value("rating", 0);
        comment = b->value("comment", std::string());
    };
    if (auto bad = ReadMembers(status, read))
        return *bad;
    if (tag.empty() || tag.size() > 256 || rating < 1 || rating > 5 || comment.size() > 2000)
        return Failure(status, 400, "Invalid review");

    std::string error;
    switch (hub_.SubmitConferenceReview(caller, tag, rating, comment, error)) {
    case ReviewResult::Saved:
        return Dump(JsonError(200, "Review saved"));
    case ReviewResult::SessionNotFound:
        return Failure(status, 404, error.c_str());
    case ReviewResult::NotStored:
        return Failure(status, 500, error.empty() ? "Review was not saved" : error.c_str());
    case ReviewResult::Refused:
        break;
    }
    return Failure(status, 400, error.empty() ? "Invalid review" : error.c_str());
}

}  // namespace Processor
