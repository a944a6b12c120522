#pragma once
// Stored content of the hub: downloads under the read rules, whole-object writes, chunked uploads,
// the read grants and clean-up that chat messages bring, and the start-up collection. The object
// bytes live in the object store, the records in storage.db (BlobStore); who a token names and
// who belongs to a conference the hub answers through the hooks.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace spdlog {
class logger;
}

#include "foundation/SettingKeys.h"
#include "hub/content/FreeSpaceFloor.h"
#include "hub/stores/ChatHistoryStore.h"
#include "seam/StorageUpload.h"
#include "seam/StoredContent.h"

namespace Storage {
class Store;
}
namespace Proto {
class Message;
}
namespace Proto::DELIVERY_MESSAGES {
class Command;
}

namespace Processor {

class BlobStore;
struct HistoryMessage;
struct UploadRow;

// Limits read anew on every use, so that a settings save applies to the next upload without a
// restart: the environment variable when set, else the [Storage] key, else the default; a text
// that does not begin with a digit reads as 0.
std::uint64_t GetStorageLimit(const Common::Setting::Size& limit);

class StoredContentArea {
public:
    struct Hooks {
        // The user and rights mask of an access token accepted for blobs; false when refused.
        std::function<bool(std::string_view token, std::int64_t& user_id, std::uint32_t& grants)> identify;
        std::function<bool(std::string_view tag, std::int64_t user_id)> is_member;
        // The rights mask of a registered user (0 when unknown).
        std::function<std::uint32_t(std::int64_t user_id)> grants_of;
        // Whether the user reads the recordings of the conference without a recording right.
        std::function<bool(std::string_view tag, std::int64_t user_id)> reads_recordings;
        // The conversation of the live conference under the tag (founder -1: none). A file a
        // message brought into a conference is read by the members of a conference of the same
        // founder under the tag alone. None: the members of any.
        std::function<ConferenceChat(std::string_view tag)> conversation;
        // Whether a message of the conversation shares the file: one whose author could read it
        // when he wrote it and that still links it (one deleted or edited away, or never
        // written, does not). None: every file under the tag's scope counts.
        std::function<bool(const ConferenceChat& chat, std::string_view blob_id)> links;
        // The same for the one-to-one messages between two users: one of either that shares the
        // file. None: every file under their direct scope counts.
        std::function<bool(std::int64_t one, std::int64_t other, std::string_view blob_id)> pair_links;
    };

    StoredContentArea(Storage::Store& store, Hooks hooks, std::shared_ptr<spdlog::logger> system_log,
                      std::shared_ptr<spdlog::logger> error_log);
    ~StoredContentArea();
    StoredContentArea(const StoredContentArea&) = delete;
    StoredContentArea& operator=(const StoredContentArea&) = delete;

    // The databases; called at start before anything else here.
    void SetDatabases(std::string storage_db, std::string history_db);

    StoredContent Get(std::string_view token, std::string_view id, std::string_view range) const;
    // `address`: the caller's, whose share of the disk's reservations a write counts against.
    bool Create(std::string_view token, std::string_view data, std::string_view content_type, std::string& id,
                StorageError& error, std::string_view address = {});
    bool StoreAt(std::string_view token, std::string_view id, std::string_view data, std::string_view content_type,
                 StorageError& error, std::string_view address = {});
    StorageUpload StartUpload(std::string_view token, std::string_view content_type, std::string_view filename,
                              std::uint64_t total_size, std::string_view scope, std::string_view address = {});
    StorageUpload AppendUpload(std::string_view token, std::string_view upload_id, std::uint64_t offset,
                               std::string_view chunk, std::string_view address = {});
    StorageUpload CompleteUpload(std::string_view token, std::string_view upload_id);

    bool CanRead(std::int64_t user_id, std::uint32_t grants, std::int64_t owner_id, std::string_view scope,
                 std::int64_t visibility, std::string_view blob_id) const;
    // Grants the message's readers the files it links that its sender may read (the others are
    // logged as refused), and answers those files: what a conference message shares with its
    // conversation, written with its text (ChatHistoryStore::Write). `written`, when given, tells
    // whether the grants were written.
    std::vector<std::string> AttachToMessage(const Proto::Message& message, std::uint32_t sender_grants,
                                             bool* written = nullptr);
    void DeleteForDeletedMessages(const Proto::DELIVERY_MESSAGES::Command& command);
    // The one-time passes over the chat history at start: the read scopes its messages grant, then
    // what its conference messages share (see the definition for which). Each reads the history
    // in batches and is marked done only once it read all of it and wrote what it found; false
    // (logged critical, with the database and the reason) when it could not, and the next start
    // runs it again.
    bool BackfillMessageAccess();
    // The start-up collection of abandoned uploads and unfinished writes; the uploads that stay
    // open then hold the room they announced and have not yet filled.
    void GarbageCollect();

private:
    using Links = std::function<bool(const ConferenceChat& chat, std::string_view blob_id)>;
    using PairLinks = std::function<bool(std::int64_t one, std::int64_t other, std::string_view blob_id)>;
    // CanRead, asking `links` whether a message of a conversation shares the file, and
    // `pair_links` whether a one-to-one message of two users does.
    bool CanReadThrough(std::int64_t user_id, std::uint32_t grants, std::int64_t owner_id, std::string_view scope,
                        std::int64_t visibility, std::string_view blob_id, const Links& links,
                        const PairLinks& pair_links) const;
    // The one-time passes that note what the conference messages, and the one-to-one messages,
    // an older server wrote share.
    bool BackfillConversations();
    // Hands each stored message whose text links stored content to `visit`, oldest first, from
    // the one after row id `after` on, read in batches; `batch_done` runs after each batch, with
    // its last row id. False when the history could not be read whole (logged critical, naming
    // the pass, the database and the reason) or `visit` or `batch_done` answered false.
    bool ForEachLinkingMessage(const char* pass, std::int64_t after,
                               const std::function<bool(const HistoryMessage&)>& visit,
                               const std::function<bool(std::int64_t last)>& batch_done, std::size_t& scanned) const;
    // At most one append per upload session runs at a time; a second one is turned away.
    class UploadGuard;
    bool TryHoldUpload(const std::string& id);
    // An upload whose received bytes are gone starts again from an empty object: the failure
    // that tells the client to resume at 0.
    StorageUpload& RestartLostUpload(const UploadRow& row, StorageUpload& up, const std::string& why);
    void ReleaseUpload(const std::string& id);
    // The floor of free space and the time as a write is decided.
    FreeSpaceFloor::When SpaceMoment() const;
    // Logs a write that found no room: who asked (user, address), what, and the share it was
    // measured against.
    void LogNoRoom(const char* what, std::int64_t user, const std::string& address, std::uint64_t size,
                   FreeSpaceFloor::Room room, const FreeSpaceFloor::Measure& measure) const;

    Storage::Store& store_;
    Hooks hooks_;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
    std::unique_ptr<BlobStore> db_;
    FreeSpaceFloor space_;
    std::mutex uploads_mutex_;
    std::unordered_set<std::string> uploads_busy_;
};

}  // namespace Processor
