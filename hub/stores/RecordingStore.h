#pragma once
// Recording artefacts in the databases: the recordings table of records.db, the scopes of their
// blobs in storage.db and the users behind the service accounts in main.db. Each call opens its
// own connection; every write runs in one Stores::Write.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/stores/Write.h"

namespace Processor {

struct RecordingRow {
    std::string id, job_id, conference_tag;
    std::int64_t conference_session_id = 0;
    std::string profile, status;
    std::int64_t started_at_ms = 0, ended_at_ms = 0, duration_ms = 0;
    std::string output_dir, report_blob_id, report_url, report_jsonl_blob_id, report_jsonl_url, manifest_blob_id,
        manifest_url, events_blob_id, events_url, artifact_json;
    std::int64_t created_at = 0, updated_at = 0;
};

class RecordingStore {
public:
    explicit RecordingStore(std::string path) : path_(std::move(path)) {}

    struct Stored {
        std::int64_t created_at = 0;
        std::string artifact_json;
    };

    // Whether the database opens; `error` says why not.
    bool Usable(std::string& error) const;
    std::optional<Stored> Find(const std::string& id) const;
    // Insert or replace; false with the failed step and message.
    bool Put(const RecordingRow& row, Stores::WriteError& error) const;
    // (conference tag, artifact JSON text) of every row with a tag, in table order; `usable` tells
    // whether the database opened.
    std::vector<std::pair<std::string, std::string>> TaggedArtifacts(bool& usable) const;
    // (artifact JSON text, created_at) of every row with a tag created at `since_ms` or later,
    // oldest first.
    std::vector<std::pair<std::string, std::int64_t>> TaggedSince(std::int64_t since_ms) const;
    // The newest rows first (by end, else start, else update time), at most `limit`; false with
    // the reason when the database cannot be opened.
    bool Latest(std::size_t limit, std::vector<RecordingRow>& rows, std::string& error) const;

private:
    std::string path_;
};

// The owners of the blobs that are ready and not yet in their scope ((blob id, scope) pairs).
std::set<std::int64_t> OwnersOfBlobsToMove(const std::string& storage_db,
                                           const std::vector<std::pair<std::string, std::string>>& id_scope);

// Moves each blob that is ready, owned by one of `owners` and not yet in its scope into it
// ((blob id, scope) pairs), in one write. False when the database cannot be opened.
bool MoveBlobsToScope(const std::string& storage_db, const std::vector<std::pair<std::string, std::string>>& id_scope,
                      const std::set<std::int64_t>& owners, std::int64_t now_sec);

// The users of every configured service account.
std::set<std::int64_t> ServiceAccountUsers(const std::string& main_db);

}  // namespace Processor
