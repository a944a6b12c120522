/*
 * Prepares worker-node jobs before they reach the queue of CanManager, and turns the diagnostic
 * commands of client sessions into node registrations, job events or new jobs. Submission parses
 * the job text, completes the payload of media jobs through the two hooks given at construction,
 * and passes the result on; a job that cannot be completed is answered here and never reaches the
 * queue. Client commands take their identity from the session's entry in the context's client
 * container, not from the command's text. A field of the wrong JSON type raises an exception that
 * nothing here catches, so callers must expect one.
 */
#include "hub/jobs/NodeJobs.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "nodes/CanManager.h"

namespace Processor {

using json = nlohmann::json;

namespace {

// Serves twice: as the capability of a control node that names none, and as the one required of
// the worker that takes an event job.
constexpr std::string_view kControlCapability = "client-diagnostics";
constexpr std::string_view kDiagnosticsRole = "diagnostics";
constexpr std::string_view kDiagEventJob = "client.diag.event";

// Only an absent key yields the default; a value that is present but not a string, null included,
// raises the JSON type error.
std::string Str(const json& object, const char* key, std::string_view def = {})
{
    const auto it = object.find(key);
    return it == object.end() ? std::string(def) : it->get<std::string>();
}

// Puts the code both in the caller's status and in the body's "result", so the two always agree;
// `status` must not be null.
std::string Refuse(int* status, int code, json body)
{
    *status = code;
    body["result"] = code;
    return body.dump();
}

}  // namespace

NodeJobs::NodeJobs(HubContext& ctx, CanManager& can, TokenIssuer issue_token, ActiveSession active_session)
    : ctx_(ctx), can_(can), issue_token_(std::move(issue_token)), active_session_(std::move(active_session))
{
}

std::string NodeJobs::SubmitCanJob(std::string_view text, int* status, std::int64_t client_id)
{
    json job = json::parse(text.begin(), text.end(), nullptr, false);
    // Text that is no JSON object goes on unchanged, so its answer comes from the same place as
    // that of any other job.
    if (job.is_discarded() || !job.is_object())
        return can_.SubmitClientJobJson(text, client_id, status);
    const std::string job_type = Str(job, "job_type");
    const bool recording = job_type == "recording.start";
    if (recording || job_type == "transcriber.start") {
        // The index operator creates a missing payload as null, and the next check turns null or
        // any other non-object into an empty object that can take fields.
        json& payload = job["payload"];
        if (!payload.is_object())
            payload = json::object();
        const auto auth = payload.find("auth");
        // The mere presence of a credential key counts, whatever its value, while "auth" counts
        // only as an object. With "auth": "x" and no other key, the text is replaced below by a
        // service token.
        const bool has_credentials = payload.contains("access_token") || payload.contains("login") ||
                                     payload.contains("password") || (auth != payload.end() && auth->is_object());
        if (!has_credentials) {
            const std::string account = Str(payload, "service_account", recording ? "recorder" : "transcriber");
            std::string token, error;
            // Without an issuer the job is refused like one whose token failed, with an empty
            // "error" text.
            if (!issue_token_ || !issue_token_(account, token, error))
                return Refuse(status, 400,
                              {{"error", error},
                               {"job_type", job_type},
                               {"message", "Cannot issue service token"},
                               {"service_account", account}});
            payload["auth"] = {{"access_token", std::move(token)}, {"type", "bearer"}};
        }
        const std::string tag = Str(payload, "conference_tag");
        // A recording must name its conference; a transcription without a tag is queued with no
        // session lookup.
        if (recording && tag.empty())
            return Refuse(status, 400,
                          {{"job_type", job_type}, {"message", "conference_tag is required for recording.start"}});
        if (!tag.empty()) {
            const std::int64_t session_id = active_session_ ? active_session_(tag) : 0;
            // A missing hook reads as session 0, so a tagged job is then refused with 409 instead
            // of being queued without a session.
            if (session_id < 1) {
                ctx_.system_log->warn(
                    "CAN media job rejected without active conference statistics session (job_type: {0}, "
                    "conference: {1})",
                    job_type, tag);
                return Refuse(status, 409,
                              {{"conference_tag", tag},
                               {"job_type", job_type},
                               {"message", "Active conference session not found"}});
            }
            // Replaces any session id the submitter gave, so a tagged job carries the live session
            // of its conference.
            payload["conference_session_id"] = session_id;
        }
    }
    return can_.SubmitClientJobJson(job.dump(), client_id, status);
}

// The commands are tried in a fixed order and the first match ends the call: chat mute, hello,
// report, event. False means that the text is no JSON object or holds none of them, so the caller
// may try it as something else; a matched command that is dropped still returns true.
bool NodeJobs::HandleClientDiagnosticCommand(const Session& session, std::string_view text)
{
    const json in = json::parse(text.begin(), text.end(), nullptr, false);
    if (in.is_discarded() || !in.is_object())
        return false;
    // A value that is not an object does not match here, and the text goes on to the checks below.
    if (const auto mute = in.find("chat_mute_update"); mute != in.end() && mute->is_object()) {
        if (chat_mute_)
            chat_mute_(session, mute->dump());
        return true;
    }

    if (const auto hello = in.find("client_diag_hello"); hello != in.end()) {
        const Client client = ctx_.clients.GetClient(session);
        if (client.id == -1) {
            ctx_.error_log->warn("Processor::HandleClientDiagnosticCommand :: diag hello from unauthorized session");
            return true;
        }
        if (hello->is_object()) {
            std::vector<std::string> capabilities;
            // Entries that are not strings are passed over: ["a", 5] registers "a" alone, while
            // [5] or a missing list leads to the default capability.
            if (const auto caps = hello->find("capabilities"); caps != hello->end() && caps->is_array())
                for (const auto& c : *caps)
                    if (c.is_string())
                        capabilities.push_back(c.get<std::string>());
            if (capabilities.empty())
                capabilities.emplace_back(kControlCapability);
            // The node id is the server's, made of the client and his connection: a client never
            // takes the id of another client's node (nor of a worker), and a job addressed to his
            // node reaches this session alone. A name the client asks for is not taken.
            const std::string node_id =
                "web-client-" + std::to_string(client.id) + "-" + std::to_string(client.connection_id);
            // The default is the server's own id, so a hello without "node_id" causes no warning.
            // Client 7 on connection 3 becomes "web-client-7-3".
            const std::string asked = Str(*hello, "node_id", node_id);
            const std::string version = Str(*hello, "version");
            if (asked != node_id)
                ctx_.system_log->warn("Processor::HandleClientDiagnosticCommand :: diag hello names a node id of "
                                      "its own, registered as {0} (client_id: {1})",
                                      node_id, client.id);
            can_.RegisterControlNode(session, node_id, kControlNodeRole, version, std::move(capabilities));
            // The reply follows the registration and tells the client the id under which its node
            // is known.
            session->write(
                json{{"client_diag_hello_response", {{"node_id", node_id}, {"result", 1}, {"role", kControlNodeRole}}}}
                    .dump());
        }
        return true;
    }

    // When both keys are present the report wins and the event is ignored.
    const bool report = in.contains("client_diag_report");
    if (!report && !in.contains("client_diag_event"))
        return false;
    const Client client = ctx_.clients.GetClient(session);
    if (client.id == -1) {
        ctx_.error_log->warn("Processor::HandleClientDiagnosticCommand :: diag report from unauthorized session");
        return true;
    }
    const json& r = in.at(report ? "client_diag_report" : "client_diag_event");
    if (!r.is_object())
        return true;
    json data = json::object();
    if (const auto d = r.find("data"); d != r.end() && !d->is_null())
        data = d->get<json::object_t>();  // any other type raises the type error
    // Written after the client's data is copied, so these three fields replace whatever the client
    // put under the same names.
    data["client_id"] = client.id;
    data["connection_id"] = client.connection_id;
    data["client_socket"] = session->client_ip() + ":" + session->client_port();
    const std::string job_id = Str(r, "job_id");
    // With a job id the data becomes an event of that job, whose status defaults to "completed"
    // for a report and "event" otherwise. Without one, an event becomes a new job and a report is
    // dropped.
    if (!job_id.empty()) {
        const json event{{"data", std::move(data)},
                         {"job_id", job_id},
                         {"status", Str(r, "status", report ? "completed" : "event")},
                         {"type", "job_event"}};
        can_.Message(session, event.dump());
    } else if (!report) {
        // Held to the client's share of the queue; a refusal is not reported.
        int ignored = 0;
        can_.SubmitClientJobJson(json{{"job_type", kDiagEventJob},
                                      {"payload", std::move(data)},
                                      {"required_capability", kControlCapability},
                                      {"target_role", kDiagnosticsRole}}
                                     .dump(),
                                 client.id, &ignored);
    }
    return true;
}

}  // namespace Processor
