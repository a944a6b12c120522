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
        // founder under the tag alone, and only where its author could read it. None: the
        // members of any.
        std::function<ConferenceChat(std::string_view tag)> conversation;
        // Whether a message of the conversation still links the file (one deleted or edited away,
        // or never written, does not). None: any noted file counts.
        std::function<bool(const ConferenceChat& chat, std::string_view blob_id)> links;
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
    // Grants the message's readers the files it links that its sender may read, and notes a
    // conference message's files in its conversation: that of the conference of `founder`
    // under its tag (-1: the conference live under the tag now; 0: none noted).
    void AttachToMessage(const Proto::Message& message, std::uint32_t sender_grants, std::int64_t founder = -1);
    void DeleteForDeletedMessages(const Proto::DELIVERY_MESSAGES::Command& command);
    // The one-time passes over the chat history at start: the read scopes its messages grant, then
    // the conversations a file was brought into before the server noted them (see the
    // definition for which).
    void BackfillMessageAccess();
    // The start-up collection of abandoned uploads and unfinished writes; the uploads that stay
    // open then hold the room they announced and have not yet filled.
    void GarbageCollect();

private:
    // The one-time pass that notes the conversations the history's messages brought files into.
    void BackfillConversations();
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
