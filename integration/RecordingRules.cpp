/*
 * Turns JSON texts from other services into yes-or-no answers, keys and event data. Input is read
 * leniently: a text that does not parse, or a member of the wrong type, counts as absent and gives
 * false, nullopt or a default. ReadArtifactKey and RecordingReadyData read the same artefact
 * document, the first yielding the key that the second takes back as an argument. The typed
 * look-ups go through the small helpers at the top, and calls share no changing state.
 */
#include "integration/RecordingRules.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <nlohmann/json.hpp>

#include "integration/IntegrationText.h"

namespace Integration {

using json = nlohmann::json;

namespace {

constexpr const char* kActiveJobStatuses[] = {"pending", "dispatched", "accepted", "acknowledged", "running"};
constexpr const char* kArtifactRefs[] = {"report_blob_id",   "report_url",   "report_jsonl_blob_id",
                                         "report_jsonl_url", "manifest_blob_id", "manifest_url",
                                         "events_blob_id",   "events_url"};

// Absent and wrongly typed members both read as "", so callers have one case to test.
std::string StringAt(const json& o, const char* name)
{
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A float such as 12.0 or a string such as "12" gives the fallback, not a converted number.
std::int64_t IntAt(const json& o, const char* name, std::int64_t fallback)
{
    auto it = o.find(name);
    return it != o.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

void MakeUrlAbsolute(json& value, std::string_view base)
{
    if (value.is_string())
        value = AbsolutePublicUrl(value.get<std::string>(), base);
}

const json& RecordingOf(const json& doc)
{
    // Static, so the reference returned for a missing "recording" stays valid. In the other case
    // it points into doc, which must outlive it.
    static const json empty = json::object();
    auto it = doc.find("recording");
    return it != doc.end() && it->is_object() ? *it : empty;
}

}  // namespace

bool RecordingOnItsWay(std::string_view can_stats_json, std::string_view tag)
{
    // With exceptions off, a parse error gives a discarded value, which the is_object test turns
    // away.
    const auto stats = json::parse(can_stats_json, nullptr, false);
    if (!stats.is_object())
        return false;
    auto jobs = stats.find("jobs");
    if (jobs == stats.end() || !jobs->is_array())
        return false;
    return std::any_of(jobs->begin(), jobs->end(), [&](const json& job) {
        if (!job.is_object() || StringAt(job, "job_type") != "recording.start")
            return false;
        // A job without a status reads as "" and so matches none of the active ones.
        const std::string status = StringAt(job, "status");
        if (std::none_of(std::begin(kActiveJobStatuses), std::end(kActiveJobStatuses),
                         [&](const char* s) { return status == s; }))
            return false;
        auto payload = job.find("payload");
        return payload != job.end() && payload->is_object() && StringAt(*payload, "conference_tag") == tag;
    });
}

std::optional<ArtifactKey> ReadArtifactKey(std::string_view artifact_json)
{
    const auto doc = json::parse(artifact_json, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    const json& rec = RecordingOf(doc);
    ArtifactKey key{StringAt(rec, "conference_tag"), StringAt(rec, "job_id")};
    // For example, {"recording":{"conference_tag":"t"},"report_blob_id":"b7"} gives the key {t,
    // b7}.
    if (key.id.empty())
        key.id = StringAt(doc, "report_blob_id");
    if (key.tag.empty() || key.id.empty())
        return std::nullopt;
    return key;
}

std::string RecordingReadyData(std::string_view artifact_json, const ArtifactKey& key, std::string_view external_id,
                               std::string_view base_url)
{
    auto doc = json::parse(artifact_json, nullptr, false);
    // The event is still built from an unreadable document: key, status "ready", zero times and
    // null files.
    if (!doc.is_object())
        doc = json::object();
    const json& rec = RecordingOf(doc);
    const std::string job_id = StringAt(rec, "job_id");
    auto status = rec.find("status");
    // The session id is looked for in the recording, then at the top level, then is 0. A status
    // that is an empty string is kept; "ready" stands in for a missing or non-string one.
    json recording{{"id", key.id},
                   {"job_id", job_id.empty() ? key.id : job_id},
                   {"conference_tag", key.tag},
                   {"conference_session_id",
                    IntAt(rec, "conference_session_id", IntAt(doc, "conference_session_id", 0))},
                   {"profile", StringAt(rec, "profile")},
                   {"status", status != rec.end() && status->is_string() ? status->get<std::string>()
                                                                          : std::string("ready")},
                   {"started_at_ms", IntAt(rec, "started_at_ms", 0)},
                   {"ended_at_ms", IntAt(rec, "ended_at_ms", 0)},
                   {"duration_ms", IntAt(rec, "duration_ms", 0)}};
    // References the document lacks are left out of the event, not sent as null.
    for (const char* name : kArtifactRefs) {
        auto it = doc.find(name);
        if (it == doc.end())
            continue;
        json value = *it;
        if (std::string_view(name).ends_with("_url"))
            MakeUrlAbsolute(value, base_url);
        recording[name] = std::move(value);
    }
    // The event has a "files" member in any case: null when absent, and a value that is no array
    // goes through unchanged.
    json files = doc.contains("files") ? doc["files"] : json(nullptr);
    if (files.is_array())
        for (auto& f : files)
            if (f.is_object() && f.contains("url"))
                MakeUrlAbsolute(f["url"], base_url);
    recording["files"] = std::move(files);
    const json data{{"recording", std::move(recording)}, {"room", {{"external_id", external_id}, {"tag", key.tag}}}};
    // Invalid UTF-8 is replaced here, where a plain dump() would throw.
    return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace Integration
