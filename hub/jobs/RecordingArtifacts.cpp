/*
 * Turns job events of recorder nodes into rows of the records database and moves the blobs they
 * name into the scope of their conference. An event passes checks of its form, its data and the
 * job it came from before anything is written; then the blobs move, the row is stored and the
 * ready hook is called. Finished jobs from a statistics document take the same path, so repeating
 * an event must be harmless. The repair pass works from the stored rows instead and moves only
 * blobs of service accounts. The object keeps no state between calls beyond its references and
 * hooks.
 */
#include "hub/jobs/RecordingArtifacts.h"

#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "hub/logon/Passwords.h"
#include "hub/logon/ServiceTokens.h"
#include "state/UserList.h"
#include "hub/stores/RecordingStore.h"
#include "nodes/CanManager.h"

namespace Processor {

using json = nlohmann::json;

namespace {

constexpr std::string_view kArtifactSchema = "zentrovia.recording.artifact.v1";
constexpr std::string_view kRecordingJobPrefix = "recording.";
constexpr std::string_view kDefaultRecordingAccount = "recorder";

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Str(const json& object, const char* key, std::string_view def = {})
{
    const auto it = object.find(key);
    return it == object.end() ? std::string(def) : it->get<std::string>();
}

// As with texts, only an absent key gives the default; a value that is not a number raises the
// type error.
std::int64_t Int(const json& object, const char* key, std::int64_t def)
{
    const auto it = object.find(key);
    return it == object.end() ? def : it->get<std::int64_t>();
}

// Keeps an empty value visible in a log line.
std::string Dash(const std::string& s)
{
    return s.empty() ? std::string("-") : s;
}

// The blobs an artefact description names, each once, in ascending order.
std::set<std::string> RecordingBlobIds(const json& data)
{
    std::set<std::string> ids;
    if (!data.is_object())
        return ids;
    // Values that are not strings and empty strings are skipped without an error, so a partly
    // filled description still yields its other blobs.
    const auto add = [&](const json& v) {
        if (v.is_string() && !v.get_ref<const std::string&>().empty())
            ids.insert(v.get<std::string>());
    };
    for (const char* key : {"report_blob_id", "report_jsonl_blob_id", "manifest_blob_id", "events_blob_id"})
        if (const auto it = data.find(key); it != data.end())
            add(*it);
    if (const auto files = data.find("files"); files != data.end() && files->is_array())
        for (const auto& f : *files)
            if (f.is_object())
                if (const auto b = f.find("blob_id"); b != f.end())
                    add(*b);
    return ids;
}

// Pairs each blob id with its target scope: the tag "room1" gives "recording:room1" for every id.
// The repair pass builds the same scope text, and the two must stay alike.
std::vector<std::pair<std::string, std::string>> InScope(const std::set<std::string>& ids, const std::string& tag)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& id : ids)
        out.emplace_back(id, "recording:" + tag);
    return out;
}

std::int64_t NowSec()
{
    return NowMs() / 1000;
}

// Which of `candidates` the job's own credentials stand for: a login with its password, or an
// access token of this server, in the payload itself or in its "auth" object. Only credentials
// that hold count, so naming a user in a job claims none of that user's files.
std::set<std::int64_t> CredentialUsers(const json& payload, const std::set<std::int64_t>& candidates,
                                       const HubContext& ctx, const RecordingArtifacts::TokenUser& token_user)
{
    std::set<std::int64_t> users;
    // Returns a pointer into the JSON value instead of a copy, valid only while the payload lives
    // unchanged. A missing key and a value of another type both give null, so odd credentials are
    // ignored and raise nothing.
    const auto text = [](const json& holder, const char* key) -> const std::string* {
        const auto it = holder.find(key);
        return it != holder.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto check = [&](const json& holder) {
        if (!holder.is_object())
            return;
        if (const std::string* token = text(holder, "access_token"); token && token_user) {
            // The hook answers -1 for a token that stands for nobody; any other user counts only
            // when among the candidates.
            if (const std::int64_t user = token_user(*token); candidates.contains(user))
                users.insert(user);
        }
        const std::string* login = text(holder, "login");
        const std::string* password = text(holder, "password");
        if (login && password) {
            const Client user = ctx.users.GetClient(std::string_view(*login));
            // The password is checked only for a user whose files are waiting.
            if (user.id != -1 && candidates.contains(user.id) && !users.contains(user.id) &&
                Password::Verify(*password, user.password).ok)
                users.insert(user.id);
        }
    };
    // Both places are checked, so one job can stand for two users, for example by a token in the
    // payload and a login in "auth".
    check(payload);
    if (const auto auth = payload.find("auth"); auth != payload.end())
        check(*auth);
    return users;
}

// Moves the artefact blobs into the conference's recording scope: those of the job's service
// account and those stored under the credentials the job carries; anybody else's stay.
void MoveArtefactBlobs(const HubContext& ctx, const RecordingArtifacts::TokenUser& token_user, const json& data,
                       const std::string& tag, const std::string& job_payload)
{
    const auto moves = InScope(RecordingBlobIds(data), tag);
    if (moves.empty())
        return;
    // Leaving early when nobody's blobs are waiting saves the account lookup and the password
    // check, which matters because events are indexed repeatedly.
    const std::set<std::int64_t> waiting = OwnersOfBlobsToMove(ctx.db.storage, moves);
    if (waiting.empty())
        return;
    // A payload that does not parse is no object: the default account is then used and no
    // credentials are read.
    const json payload = json::parse(job_payload, nullptr, false);
    std::string account(kDefaultRecordingAccount);
    if (payload.is_object())
        if (const auto a = payload.find("service_account"); a != payload.end() && a->is_string())
            account = a->get<std::string>();
    std::set<std::int64_t> owners;
    ServiceAccount service;
    // The service account counts only when it is found at the present time and owns some of the
    // waiting blobs.
    if (FindServiceAccount(ctx.db.main, account, NowSec(), service) == ServiceAccountLookup::found &&
        waiting.contains(service.client_id))
        owners.insert(service.client_id);
    // Credentials are looked at only if some owner is still unaccounted for. With owners {5, 9}
    // waiting and service account 5, they are checked for 9; with {5} alone they are not.
    if (owners.size() < waiting.size() && payload.is_object())
        owners.merge(CredentialUsers(payload, waiting, ctx, token_user));
    MoveBlobsToScope(ctx.db.storage, moves, owners, NowSec());
}

}  // namespace

// Checks, moves the blobs, stores the row and notifies, in that order. Each refusal ends the call
// with nothing stored, and the caller gets no result: failures show only in the error log.
void RecordingArtifacts::IndexFromCanEvent(const std::string& event_json) const
{
    const json event = json::parse(event_json, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return;
    const auto& error_log = ctx_.error_log;
    // Fields of the wrong type raise inside this block, so one malformed event ends as a log line
    // and does not disturb the caller.
    try {
        const std::string type = Str(event, "type");
        const std::string event_status = Str(event, "status");
        if (type != "job_event" || (event_status != "artifact_ready" && event_status != "completed"))
            return;
        // Any kind of job can end as "completed", so one without recording data is passed over
        // quietly; "artifact_ready" promises an artefact, and its absence is worth a warning.
        const bool announced = event_status == "artifact_ready";
        const std::string event_job_id = Str(event, "job_id");
        // Absent data becomes an empty object and fails the schema test below; an explicit null is
        // no object and stops at the next check.
        const json data = event.contains("data") ? event.at("data") : json::object();
        if (!data.is_object()) {
            if (announced)
                error_log->warn("Cannot index recording artifact: artifact_ready event has no object data (job_id: {0})",
                     Dash(event_job_id));
            return;
        }
        const auto rec_it = data.find("recording");
        const bool has_recording = rec_it != data.end() && rec_it->is_object();
        // Any one of three signs is enough: the known schema, a report blob id or a "recording"
        // object.
        if (Str(data, "schema") != kArtifactSchema && !data.contains("report_blob_id") && !has_recording) {
            if (announced)
                error_log->warn("Cannot index recording artifact: artifact_ready event has unexpected data schema (job_id: "
                     "{0}, schema: {1})",
                     Dash(event_job_id), Dash(data.contains("schema") && data["schema"].is_string()
                                                  ? data["schema"].get<std::string>()
                                                  : std::string()));
            return;
        }

        // Only a recorder node's recording job speaks for recordings.
        const auto origin = can_.FindJobOrigin(event_job_id);
        // The search at position 0 is a prefix test: "recording.start" passes and
        // "transcriber.start" does not. The job type and node role come from the hub's own record
        // of the job, not from the event.
        if (!origin || origin->job_type.rfind(kRecordingJobPrefix, 0) != 0 || origin->node_role != kRecorderRole) {
            error_log->warn("Cannot index recording artifact: not a recording job of a recorder node (job_id: {0})",
                 Dash(event_job_id));
            return;
        }

        const json recording = has_recording ? *rec_it : json::object();
        RecordingRow row;
        row.job_id = Str(recording, "job_id", event_job_id);
        // The job id names the row, so later events of one job update the same row; the report
        // blob id stands in only when the job id is empty.
        row.id = row.job_id.empty() ? Str(data, "report_blob_id") : row.job_id;
        if (row.id.empty()) {
            error_log->warn("Cannot index recording artifact: empty recording id (job_id: {0}, report_blob_id: {1})",
                 Dash(row.job_id), Dash(Str(data, "report_blob_id")));
            return;
        }
        row.status = Str(recording, "status", event_status);
        row.conference_tag = Str(recording, "conference_tag");
        // The recording's own session id wins over the one beside it in the data, and 0 means that
        // neither is given.
        row.conference_session_id = Int(recording, "conference_session_id", Int(data, "conference_session_id", 0));
        // A tagged recording must belong to a session; one without a tag is stored even with
        // session 0.
        if (!row.conference_tag.empty() && row.conference_session_id < 1) {
            error_log->warn("Cannot index recording artifact without conference_session_id (id: {0}, conference: {1})", row.id,
                 row.conference_tag);
            return;
        }
        row.profile = Str(recording, "profile");
        row.started_at_ms = Int(recording, "started_at_ms", 0);
        row.ended_at_ms = Int(recording, "ended_at_ms", 0);
        row.duration_ms = Int(recording, "duration_ms", 0);
        row.output_dir = Str(data, "output_dir");
        row.report_blob_id = Str(data, "report_blob_id");
        row.report_url = Str(data, "report_url");
        row.report_jsonl_blob_id = Str(data, "report_jsonl_blob_id");
        row.report_jsonl_url = Str(data, "report_jsonl_url");
        row.manifest_blob_id = Str(data, "manifest_blob_id");
        row.manifest_url = Str(data, "manifest_url");
        row.events_blob_id = Str(data, "events_blob_id");
        row.events_url = Str(data, "events_url");
        // The JSON library keeps object keys sorted, so equal descriptions give equal text
        // whatever their key order. The comparison with the stored row below relies on this.
        row.artifact_json = data.dump();

        // Runs before the row is compared or written, so a repeated event tries the move again
        // even when its row is already up to date. Without a tag there is no scope to move to.
        if (!row.conference_tag.empty())
            MoveArtefactBlobs(ctx_, token_user_, data, row.conference_tag, origin->payload);

        RecordingStore store(ctx_.db.records);
        std::string error;
        if (!store.Usable(error)) {
            error_log->warn("Cannot index recording artifact: records database unavailable (path: {0}, error: {1})",
                 ctx_.db.records, error);
            return;
        }
        const auto stored = store.Find(row.id);
        // An unchanged description leaves the row and its times alone but still calls the hook,
        // which must therefore tolerate hearing of the same recording more than once.
        if (stored && stored->artifact_json == row.artifact_json) {
            if (ready_)
                ready_(row.artifact_json);
            return;
        }
        row.updated_at = NowMs();
        // The first indexing time survives updates, so a later change does not make an old
        // recording look newly indexed.
        row.created_at = stored ? stored->created_at : row.updated_at;
        Stores::WriteError failure;
        if (!store.Put(row, failure)) {
            error_log->warn(
                "Cannot index recording artifact: insert failed (id: {0}, db: {1}, result: {2:d}, error: {3})", row.id,
                ctx_.db.records, failure.code, failure.message);
            return;
        }
        ctx_.system_log->info(
            "Recording artifact indexed (id: {0}, job_id: {1}, conference_tag: {2}, conference_session_id: {3}, "
            "status: {4}, db: {5})",
            row.id, Dash(row.job_id), Dash(row.conference_tag), row.conference_session_id, Dash(row.status),
            ctx_.db.records);
        // Called only once the row is stored. An exception from the hook is caught below and
        // logged as an indexing failure, though the row remains.
        if (ready_)
            ready_(row.artifact_json);
    } catch (const std::exception& e) {
        error_log->warn("Cannot index recording artifact: {0}", e.what());
    }
}

// Feeds stored events back through IndexFromCanEvent, which makes the real checks. Entries of an
// unexpected shape are skipped one by one, so they do not keep the rest from being indexed.
void RecordingArtifacts::IndexFinishedJobs(std::string_view can_stats_json) const
{
    const json stats = json::parse(can_stats_json, nullptr, false);
    if (!stats.is_object())
        return;
    const auto jobs = stats.find("jobs");
    if (jobs == stats.end() || !jobs->is_array())
        return;
    for (const json& job : *jobs) {
        if (!job.is_object())
            continue;
        const auto events = job.find("events");
        if (events == job.end() || !events->is_array())
            continue;
        const auto id = job.find("job_id");
        const std::string job_id = id != job.end() && id->is_string() ? id->get<std::string>() : std::string();
        for (const json& event : *events) {
            if (!event.is_object())
                continue;
            const auto status = event.find("status");
            const std::string text = status != event.end() && status->is_string() ? status->get<std::string>() : "";
            const auto data = event.find("data");
            // Sorts out events that could not give a row before they are copied, which also avoids
            // a warning for each of them on every pass.
            if ((text != "completed" && text != "artifact_ready") || data == event.end() || !data->is_object())
                continue;
            json copy = event;
            // The job id may stand only on the job, but the indexing needs it in the event to find
            // the job's origin; an id already in the event is kept.
            if (!job_id.empty() && !copy.contains("job_id"))
                copy["job_id"] = job_id;
            // Bad UTF-8 is replaced instead of raising, since this call to dump lies outside the
            // try block of the indexing.
            IndexFromCanEvent(copy.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
}

std::vector<std::pair<std::string, std::int64_t>> RecordingArtifacts::IndexedWithin(std::int64_t window_sec) const
{
    // The window is in seconds and the stored times in milliseconds: 60 asks for rows since now
    // minus 60000.
    return RecordingStore(ctx_.db.records).TaggedSince(NowMs() - window_sec * 1000);
}

// False means that one of the databases could not be used, so the caller can tell a failed pass
// from one with nothing to repair; unreadable descriptions are skipped and do not fail it.
bool RecordingArtifacts::RepairStorageScopes() const
{
    bool usable = false;
    const auto rows = RecordingStore(ctx_.db.records).TaggedArtifacts(usable);
    if (!usable) {
        ctx_.error_log->error("Cannot verify recording artifact storage scopes: recordings unreadable (db: {0})",
                              ctx_.db.records);
        return false;
    }
    std::size_t count = 0;
    // Keyed by blob id, so each blob gets one target; if two recordings name the same blob, the
    // later row decides.
    std::map<std::string, std::string> scopes;
    for (const auto& [tag, text] : rows) {
        const json data = json::parse(text, nullptr, false);
        if (data.is_discarded() || !data.is_object())
            continue;
        ++count;
        for (const auto& id : RecordingBlobIds(data))
            scopes[id] = "recording:" + tag;
    }
    if (!scopes.empty()) {
        const std::vector<std::pair<std::string, std::string>> pairs(scopes.begin(), scopes.end());
        // The jobs' credentials are not at hand here, so only blobs owned by service accounts are
        // moved, and files of other users stay where they are.
        if (!MoveBlobsToScope(ctx_.db.storage, pairs, ServiceAccountUsers(ctx_.db.main), NowSec())) {
            ctx_.error_log->warn(
                "Cannot verify recording artifact storage scopes: storage database unavailable (db: {0})",
                ctx_.db.storage);
            return false;
        }
    }
    if (count != 0)
        ctx_.system_log->info("Recording artifact storage scopes verified (recordings: {0})", count);
    return true;
}

}  // namespace Processor
