#pragma once
// The stored-content records: the object rows (blobs), their extra read scopes (blob_acl), the
// upload sessions (blob_uploads) and the storage markers (storage_meta) in storage.db, and the
// chat history lookups that decide which blobs a message links. Every call opens its own
// connection; reads that fail say so (std::nullopt or false) instead of reading as "nothing".
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/stores/Write.h"
#include "protocol/Message.h"

namespace Processor {

struct BlobRow {
    std::string id;
    std::int64_t owner_id = 0;
    std::string scope;
    std::string object_key;
    std::string content_type;
    std::string filename;
    std::int64_t visibility = 0;
    int state = 0;  // 0 pending upload, 1 ready
    std::uint64_t size = 0;
    std::string etag;
};

struct UploadRow {
    std::string id;
    std::string blob_id;
    std::int64_t owner_id = 0;
    std::string object_key;
    std::string content_type;
    std::uint64_t total_size = 0;
    std::uint64_t received_size = 0;
    std::uint64_t max_size = 0;
    int state = 0;  // 0 active, 1 completed
    std::string limit_key;  // the address that started it (Common::LimitKey); empty when unknown
};

// A chat history row as the attachment rules read it.
struct HistoryMessage {
    std::int64_t id = 0;  // the row's
    std::int64_t sender_id = 0;
    std::int64_t subscriber_id = 0;
    std::string conference_tag;
    std::int64_t conference_founder = 0;  // the founder of its conversation (0: none noted)
    Proto::MessageStatus status = Proto::MessageStatus::New;
    std::string text;
    std::string preview;
    std::string url;
};

// An upload session still active, as the start finds it.
struct OpenUploadRow {
    std::string id;
    std::int64_t owner_id = 0;
    std::uint64_t remaining = 0;  // bytes announced and not yet received
    std::int64_t updated_at = 0;  // its start or last append
    std::string address;          // the limit key it started from; empty for rows of older releases
};

struct KeyedBlob {
    std::string id;
    std::string object_key;
};

class BlobStore {
public:
    BlobStore(std::string storage_db, std::string history_db)
        : storage_db_(std::move(storage_db)), history_db_(std::move(history_db))
    {
    }
    const std::string& storage_db() const { return storage_db_; }
    const std::string& history_db() const { return history_db_; }
    bool HasHistory() const { return !history_db_.empty(); }

    // --- objects ---
    // The row of any state; nullopt when there is none or it cannot be read.
    std::optional<BlobRow> Find(std::string_view id) const;
    std::vector<std::string> ExtraScopes(std::string_view blob_id) const;
    // Inserts a ready row, or replaces the attributes of the existing one; with `only_new`, false
    // when a row of that id exists.
    bool WriteReady(const BlobRow& row, std::int64_t now, bool only_new = false);

    // --- uploads ---
    // Inserts the rows of a new upload unless its owner already has `max_open` sessions active
    // since `active_since` (counted in the same transaction, so starts at once cannot overshoot).
    enum class Inserted { ok, too_many, failed };
    Inserted InsertUpload(const BlobRow& blob, const UploadRow& upload, std::int64_t now, std::uint64_t max_open,
                          std::int64_t active_since);
    std::optional<UploadRow> FindUpload(std::string_view id) const;
    // The active sessions changed since `active_since` that still expect bytes; nullopt when they
    // cannot be read.
    std::optional<std::vector<OpenUploadRow>> OpenUploads(std::int64_t active_since) const;
    // Moves the received size from `from` to `to`; false when the session no longer stands at
    // `from` (another append got there first) or the write failed; `full`, when given, tells
    // whether it failed for the database's disk being full. The advances of appends that arrive
    // together share one transaction: each caller waits for the commit of its group.
    bool AdvanceUpload(const UploadRow& upload, std::uint64_t from, std::uint64_t to, std::int64_t now,
                       bool* full = nullptr);
    bool CompleteUpload(const UploadRow& upload, std::uint64_t size, std::string_view etag, std::int64_t now);
    // Sets an active session standing at `from` back to 0 bytes received (its bytes were lost).
    bool RestartUpload(const UploadRow& upload, std::uint64_t from, std::int64_t now);

    // --- attachment ---
    // Moves each blob still unattached and owned by the sender into the scope and adds the scope
    // as an extra read scope.
    bool Attach(const std::vector<std::string>& ids, std::string_view scope, std::int64_t sender_id, std::int64_t now);
    // Removes the rows of a blob (its upload session and extra scopes with it).
    bool DeleteRows(std::string_view blob_id);

    // --- history ---
    // The stored message with this guid: nullopt when the lookup failed, an empty optional
    // inside when there is no such row.
    std::optional<std::optional<HistoryMessage>> HistoryByGuid(std::string_view guid) const;
    // Guids of the messages other than deleted ones that link the blob; nullopt when the lookup
    // failed.
    std::optional<std::vector<std::string>> LiveLinkers(std::string_view blob_id) const;
    // The next stored messages whose text links stored content, oldest first: those of row ids
    // above `after`, at most `max_rows` of them and, past the first, no more than `max_bytes` of
    // text together (a long history is read in such batches, never whole). False, with the
    // database's message in `error`, when the history could not be read to the batch's end (the
    // rows read before stay in `out`).
    bool MessagesWithLinks(std::int64_t after, std::size_t max_rows, std::size_t max_bytes,
                           std::vector<HistoryMessage>& out, std::string& error) const;
    // Notes, in the history, the files messages an older server wrote share (message row id, blob
    // id); one transaction.
    bool NoteShares(const std::vector<std::pair<std::int64_t, std::string>>& shares) const;

    // --- figures ---
    // The named counts of objects and upload sessions (see the definition for the names); false
    // with the reason when the database cannot be opened or a count cannot be read (the counts
    // not read stay 0).
    bool Counts(std::vector<std::pair<const char*, long long>>& counts, std::string& error) const;

    // --- markers and collection ---
    bool HasMarker(std::string_view key) const;
    // The marker's value; empty when it is not set (or cannot be read).
    std::string MarkerValue(std::string_view key) const;
    bool SetMarker(std::string_view key, std::string_view value);
    // Sets each of `keys` to `value` and removes the marker `drop`, in one transaction.
    bool SetMarkers(const std::vector<std::string_view>& keys, std::string_view value, std::string_view drop);
    std::vector<KeyedBlob> PendingBefore(std::int64_t limit) const;
    std::vector<KeyedBlob> OrphansBefore(std::int64_t limit) const;
    bool DeleteCollected(std::int64_t pending_limit, std::int64_t orphan_limit);

private:
    struct Advance;
    // The database's result code of the group's write when it failed (0 when it did not).
    int CommitAdvances(const std::vector<Advance*>& group);

    std::string storage_db_;
    std::string history_db_;
    // Writers of this process queue here rather than in SQLite's sleeping busy wait.
    std::mutex write_mutex_;
    // The advances waiting for the next group commit, and whether a group is being committed.
    std::mutex advance_mutex_;
    std::condition_variable advance_done_;
    std::vector<Advance*> advances_;
    bool committing_ = false;
};

}  // namespace Processor
