#pragma once
// Recording artefacts reported by recorder nodes: each artefact description of a recording job's
// event becomes a row of records.db, its blobs move into the conference's recording scope of the
// stored content (so the conference's recording audience may download them), and the partner
// integration hears of it. At start the scopes of earlier artefacts are repaired.
//
// Only events of recording jobs that a recorder node ran are indexed, and only blobs owned by the
// job's service account, or by the user whose credentials the job itself carries (when they
// hold), move; a node cannot claim other users' files.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Processor {

class CanManager;
class HubContext;

class RecordingArtifacts {
public:
    using ReadyHook = std::function<void(std::string_view artifact_json)>;
    // The user an access token stands for, by the hub's check of tokens (whatever their scopes);
    // -1 for none.
    using TokenUser = std::function<std::int64_t(std::string_view token)>;

    // The database paths are the context's, read at each call.
    RecordingArtifacts(const HubContext& ctx, const CanManager& can, TokenUser token_user)
        : ctx_(ctx), can_(can), token_user_(std::move(token_user))
    {
    }

    // The partner integration's notice of a ready recording.
    void SetRecordingReady(ReadyHook hook) { ready_ = std::move(hook); }

    void IndexFromCanEvent(const std::string& event_json) const;
    // Indexes again every finished event with data of the jobs in the node service's statistics
    // document (a recording whose indexing failed once, the database being busy, gets its row).
    void IndexFinishedJobs(std::string_view can_stats_json) const;
    bool RepairStorageScopes() const;
    // (artefact JSON text, first indexed at in ms) of the conferences' recordings indexed within
    // the last `window_sec` seconds.
    std::vector<std::pair<std::string, std::int64_t>> IndexedWithin(std::int64_t window_sec) const;

private:
    const HubContext& ctx_;
    const CanManager& can_;
    TokenUser token_user_;
    ReadyHook ready_;
};

}  // namespace Processor
