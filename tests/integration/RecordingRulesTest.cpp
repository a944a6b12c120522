// Automatic recording's rules: which jobs count as a recording on its way, and the event data
// made from recorder artefacts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/RecordingRules.h"
#include "tests/support/Peers.h"

namespace {

using nlohmann::json;

// A job counts when its type is recording.start, its status is one of the five unfinished ones and
// its payload carries the tag asked for. The cases start from one matching job and change one
// thing at a time.
TEST(RecordingRules, RecordingOnItsWay)
{
    const auto stats = [](const json& job) { return json{{"jobs", {job}}}.dump(); };
    // The job is taken by value, so the shared sample stays as it was for the next case.
    const auto with = [](json job, const char* name, json value) {
        job[name] = std::move(value);
        return job;
    };
    const json ours{{"job_type", "recording.start"}, {"status", "pending"}, {"payload", {{"conference_tag", "lesson-1"}}}};
    struct Case {
        std::string stats;
        bool active;
    };
    std::vector<Case> cases;
    for (const char* s : {"pending", "dispatched", "accepted", "acknowledged", "running"})
        cases.push_back({stats(with(ours, "status", s)), true});
    // An empty status counts as not active, just like the finished ones.
    for (const char* s : {"completed", "failed", "cancelled", ""})
        cases.push_back({stats(with(ours, "status", s)), false});
    cases.push_back({stats(with(ours, "payload", {{"conference_tag", "lesson-2"}})), false});
    // A payload that is a plain string does not match, even when its text equals the tag.
    cases.push_back({stats(with(ours, "payload", "lesson-1")), false});
    cases.push_back({stats(with(ours, "job_type", "transcriber.start")), false});
    // An entry that is not an object is skipped, and the search goes on to the job after it.
    cases.push_back({json{{"jobs", {5, ours}}}.dump(), true});
    // The jobs must be an array: a matching job standing there directly is not found, and text
    // that is not JSON gives false instead of an exception.
    cases.push_back({json{{"jobs", ours}}.dump(), false});
    cases.push_back({"not json", false});
    for (const auto& c : cases)
        EXPECT_EQ(Integration::RecordingOnItsWay(c.stats, "lesson-1"), c.active) << c.stats;
}

TEST(RecordingRules, ReadyEventData)
{
    const std::string base = "https://zv.example.org";
    // Key: the job id, else the report blob id; both the tag and an id are needed.
    EXPECT_EQ(Integration::ReadArtifactKey(R"({"recording":{"conference_tag":"t","job_id":"j"}})")->id, "j");
    EXPECT_EQ(Integration::ReadArtifactKey(R"({"report_blob_id":"b","recording":{"conference_tag":"t"}})")->id, "b");
    EXPECT_FALSE(Integration::ReadArtifactKey(R"({"recording":{"job_id":"j"}})"));
    // With neither a job id nor a report blob id there is nothing to name the recording by, so no
    // key is returned.
    EXPECT_FALSE(Integration::ReadArtifactKey(R"({"recording":{"conference_tag":"t"}})"));
    EXPECT_FALSE(Integration::ReadArtifactKey("[]"));

    // No job id, status, end time or files here, so the key falls back to blob "b" and the
    // expected event shows the defaults.
    const std::string doc = R"({"report_blob_id":"b","conference_session_id":17,"report_url":"/api/storage/blobs/b",
        "events_url":"https://cdn.example.org/e","manifest_blob_id":7,"output_dir":"/srv/rec",
        "recording":{"conference_tag":"t","profile":"hd","started_at_ms":5,"duration_ms":9}})";
    const auto key = Integration::ReadArtifactKey(doc);
    ASSERT_TRUE(key);
    // Parsed values are compared, so key order and spacing do not matter. The key "b" also fills
    // job_id, the status becomes "ready", ended_at_ms 0 and files null; output_dir is not passed
    // on to the partner.
    EXPECT_EQ(json::parse(Integration::RecordingReadyData(doc, *key, "ext-1", base)),
              json::parse(R"({"recording":{"id":"b","job_id":"b","conference_tag":"t","conference_session_id":17,
                  "profile":"hd","status":"ready","started_at_ms":5,"ended_at_ms":0,"duration_ms":9,
                  "report_blob_id":"b","report_url":"https://zv.example.org/api/storage/blobs/b",
                  "events_url":"https://cdn.example.org/e","manifest_blob_id":7,"files":null},
                  "room":{"external_id":"ext-1","tag":"t"}})"));
    // Here the session id stands inside the recording object, not at the top level as above; both
    // places are read.
    const std::string with_files =
        R"({"files":[{"url":"/f"},{"url":3},"x"],"recording":{"conference_tag":"t","job_id":"j","status":"partial",
            "conference_session_id":4}})";
    const json data = json::parse(Integration::RecordingReadyData(with_files, {"t", "j"}, "e", base));
    // Just the entry whose url is a string is made absolute; a number as url and an entry that is
    // no object pass through as they are.
    EXPECT_EQ(data["recording"]["files"], json::parse(R"([{"url":"https://zv.example.org/f"},{"url":3},"x"])"));
    EXPECT_EQ(data["recording"]["status"], "partial");
    EXPECT_EQ(data["recording"]["conference_session_id"], 4);
}

}  // namespace
